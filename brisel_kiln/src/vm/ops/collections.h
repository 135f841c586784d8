// Collection literals, slices, f-string parts, unpacking, broadcasts and ND
// operations: the out-of-line parts of their opcodes.
//
// Every object built here is a Python object held as a PyObj value.
// Functions that take a span of values take over their references (the
// values are released once their Python objects exist); the values are in
// stack order, the deepest first.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "brisel_kiln/src/vm/frame/vm.h"
#include "brisel_kiln/src/vm/host/host.h"
#include "brisel_kiln/src/vm/value/small_ints.h"

namespace brisel::kiln::vm {

enum class SequenceKind : std::uint8_t { List, Tuple, Set };

HostResult<Value> build_sequence(VM& vm, SequenceKind kind, std::span<const Value> values, StructRegistry* registry);
// Two or three values; any other count fails after releasing them.
HostResult<Value> build_slice(std::span<const Value> values, StructRegistry* registry);
// key1 value1 ... keyN valueN, inserted in that order: a repeated key keeps
// its first place and takes its last value, as in a Python dict literal.
// The literal's own order is kept (not its keys' sort order) and the last
// duplicate wins: that is what a reader of the literal expects, and what
// the dict gives when the program builds it entry by entry.
HostResult<Value> build_dict(std::span<const Value> pairs, StructRegistry* registry);
// build_dict of the `n` pairs below `*top` on an operand stack, their words
// replaced by the dict's when every key is a number, nil, a bool or an
// exact str (whose hashes and comparisons run no code and cannot fail):
// true, `*top` moved down. False with nothing done for other keys or
// without memory, for build_dict to decide.
bool build_dict_on_stack(Value** top, std::size_t n, StructRegistry* registry);
// `spec` null: the empty spec. Conversion 0 none, 1 str, 2 repr, 3 ascii.
HostResult<Value> format_value(Value value, const Value* spec, unsigned conversion, StructRegistry* registry);
// The concatenation of the parts that are Python strings.
HostResult<Value> build_string(std::span<const Value> parts, StructRegistry* registry);
// BuildString whose parts at the indices set in `int_parts` may be Ints
// that the FormatValue before them left unformatted (the hot loop's
// f-string pieces): such an Int stands for its digits. Takes the parts but
// those set in `lent`, words the caller lends (a code's constants), which
// it keeps.
HostResult<Value> build_string_with_ints(std::span<Value> parts, std::uint32_t int_parts, std::uint32_t lent,
                                         StructRegistry* registry);
// That BuildString and the `receiver.append(str)` call behind it at once,
// for an exact list and parts the plain join takes: the str goes into the
// list without a handle of its own. Nullopt, with nothing done, otherwise.
// On a failure the parts are taken (but the lent), and the receiver too
// when `*receiver_taken` says so (the append's failure; else the join's).
std::optional<HostResult<void>> append_built_string(Value receiver, std::span<Value> parts, std::uint32_t int_parts,
                                                    std::uint32_t lent, bool* receiver_taken);

// The key of an item operation as a new reference: taken out of the word
// when `taking` (a handle's object, the slot's own reference when it was the
// last handle), made beside it otherwise; a new object for an immediate
// word. Null, with nothing done, for the other words and for a handle the
// object table's common case does not take (the host's path decides those).
PyObject* item_key_object(Value key, bool taking);

// GetItem and SetItem on an exact list, tuple or dict behind a PyObj handle,
// answered as the hosts answer them but with the container borrowed from
// the table and the key's object taken out of its word rather than
// converted (a key or value that is a word of its own is made a Python
// object). An answer takes the operands (a struct word of the stored value
// is released through `registry`); nullopt: another object or key, the
// values stay the caller's and the host decides.
std::optional<HostResult<Value>> get_item_taking(Value object, Value key);
// The same with both words borrowed: the caller keeps them.
std::optional<HostResult<Value>> get_item_borrowing(Value object, Value key);
std::optional<HostResult<void>> set_item_taking(Value object, Value key, Value value, StructRegistry* registry);
// The item of an exact list or tuple at an int index in range, as a value
// of its own (a number is a word, an object a new handle; no Python code
// runs): true with `*out` set, both words left to the caller. False, with
// nothing done, for anything else. The face of a live instance of
// `registry` (a list of structs) is that instance's word, its count taken.
bool read_sequence_item(Value object, Value key, Value* out, StructRegistry* registry);

// The `n` items of an exact tuple of `n` items behind `object` (borrowed),
// first item first, each a value of its own as read_sequence_item makes it
// (no Python code runs). False, with nothing made, for anything else.
bool read_tuple_items(Value object, std::uint32_t n, Value* out);

// Room for the values one operation gives: the usual few in the caller's
// frame, more on the heap.
class ValueRoom {
 public:
  ValueRoom() = default;
  ValueRoom(const ValueRoom&) = delete;
  ValueRoom& operator=(const ValueRoom&) = delete;
  // Room for `n` values; what it held before is not kept.
  Value* make(std::size_t n) {
    if (n > kInPlace) {
      heap_.resize(n);
      data_ = heap_.data();
    }
    return data_;
  }
  Value* data() { return data_; }

 private:
  static constexpr std::size_t kInPlace = 8;
  Value in_place_[kInPlace];
  std::vector<Value> heap_;
  Value* data_ = in_place_;
};

// Unpacks `value` (taken over) into `n` items, or into `before` items, a
// list and `after` items. On success `out` holds them in push order (n, or
// before + 1 + after values; its room is made once the items are counted);
// on failure it holds nothing (the values converted so far are released).
HostResult<void> unpack_sequence(Value value, std::uint32_t n, ValueRoom& out, StructRegistry* registry);
HostResult<void> unpack_ex(Value value, std::uint32_t before, std::uint32_t after, ValueRoom& out,
                           StructRegistry* registry);

// What an operation that finds fewer values on the stack than it takes
// fails with.
VMError operand_shortfall(std::string_view opcode, std::size_t need, std::size_t have);

// Broadcast with bits 2 and 3 clear, through the host; `operand` may be null.
// The values are taken over. `slot`, when not null, is the local slot the
// result is stored into next, replacing its value: a list only that slot's
// handle holds may take the result (the host's `spare`), which then is the
// slot's value already: *stored is set and the result is nil, for the store
// to be left out.
HostResult<Value> broadcast_plain(const Host& host, Value target, Value op, const Value* operand, bool is_filter,
                                  StructRegistry* registry, const Value* slot = nullptr, bool* stored = nullptr);
// The ND broadcast forms (recursion when `recursion`, else map), and
// NdRecursion 0 and NdMap 0: one host operation of (first, function).
enum class NdOperation : std::uint8_t { BroadcastRecursion, BroadcastMap, Recursion, Map };
HostResult<Value> nd_apply(const Host& host, NdOperation which, Value first, Value function, StructRegistry* registry);
// NdRecursion with a function alone: the declaration of `function` (taken
// over), an NDDeclaration bound to the host's context when it has one, else
// an NDVmDecl that memoizes.
HostResult<Value> nd_declare(const Host& host, Value function, StructRegistry* registry);
// The VM's cached `brisel.nd.NDTopos.instance()` as a new value.
HostResult<Value> nd_empty_topos(VM& vm);

}  // namespace brisel::kiln::vm
