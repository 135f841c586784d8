// The IR: the tree that the syntax front end builds and every later stage
// reads (semantic passes, both bytecode compilers, the Python bridge, the
// serialised forms).
//
// Model
//   `IR` is a tagged variant of 26 kinds (`Kind`, in declaration order; the
//   kind's number is the variant index that the binary form writes). Each
//   kind has a payload struct of the same name in this namespace (`ir::Op`,
//   `ir::Ref`, ...), listed below with their fields in declaration order.
//   A node exclusively owns its children: a tree has no shared nodes and no
//   cycles, dropping a node drops its subtree, and copies are always deep.
//
// Ownership and copying
//   `IR` is a 16-byte handle, move-only: moving is two word copies and leaves
//   the source a `None` node. Int, Float, Bool, None and PatternWildcard live
//   in the handle; every other payload lives in one heap block owned by it,
//   a block of the block pool (common/block_pool.h): a tree makes and drops
//   one per node, which the pool serves for a few instructions each.
//   Deep copies are explicit: `ir_clone(node)` (or `node.clone()`),
//   `ir_vec_clone`, `ir_slice_to_vec`.
//   Destruction, `ir_clone`, `ir_eq` and the display form are iterative, so
//   trees of any depth (hundreds of thousands of nested operations) are
//   dropped, copied, compared and printed without exhausting the C stack.
//   Moving a child over its own ancestor (`node = std::move(child_of_node)`)
//   is safe.
//
// Access
//   node.kind()                 the Kind
//   node.is<ir::Op>()           kind test
//   node.as<ir::Op>()           pointer to the payload, or nullptr
//   node.get<ir::Op>()          reference to the payload (asserts the kind)
//   Build nodes from payloads:  IR n = ir::Int{5};
//                               IR op = ir::Op(IROpCode::Add, ir::nodes(std::move(a), std::move(b)));
//   Op and Call have constructors taking their fields in declaration order
//   (trailing ones default to empty / false / 0); the other payloads are
//   aggregates.
//
// Keyword map (`KwMap`, the kwargs of Op and Call)
//   Insertion-ordered map from keyword text (exact bytes) to an owned node.
//   Inserting a new key appends; inserting a present key replaces that
//   entry's node in place (position and first key text kept) and hands the
//   old node back (`kwargs_insert_full`). Lookup is by exact key. Most maps
//   are empty, so an empty map costs two empty vectors; a map of more than a
//   few entries keeps a hash index of its keys, so lookups and insertions
//   take constant time however many entries a call or a document carries.
//   Keys never change once inserted (the mutable entry access is for the
//   nodes).
//
// Children and traversal
//   Sequences are `Nodes` (std::vector<IR>); required single children are
//   `IR` members; the optional Broadcast target and operand are `OptionalIR`
//   (the interface of std::optional<IR>). `for_each_child` visits the direct
//   children in field order; ir/walk.h walks whole trees field by field.
//
// Related headers: ir/display.h (display form), ir/json.h (IR JSON form),
// ir/pure.h (compact JSON form), ir/binary.h (compact binary form).
//
// Invariants that producers keep (nothing validates them): opcodes are codes
// 1..80, texts are UTF-8 (`Bytes` may hold any bytes).
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "brisel_core/src/common/block_pool.h"
#include "brisel_core/src/ir/opcode.h"

namespace brisel::ir {

enum class Kind : std::uint8_t {
  Int,              // 0
  Float,            // 1
  String,           // 2
  Bytes,            // 3
  Bool,             // 4
  None,             // 5
  Decimal,          // 6
  Imaginary,        // 7
  Op,               // 8
  Identifier,       // 9
  Ref,              // 10
  List,             // 11
  Program,          // 12
  Tuple,            // 13
  Dict,             // 14
  Set,              // 15
  Call,             // 16
  PatternLiteral,   // 17
  PatternVar,       // 18
  PatternWildcard,  // 19
  PatternOr,        // 20
  PatternTuple,     // 21
  PatternStruct,    // 22
  PatternEnum,      // 23
  Slice,            // 24
  Broadcast,        // 25
};

inline constexpr unsigned kKindCount = 26;

// The variant's name ("PatternWildcard").
std::string_view kind_name(Kind kind);
// All 26 names in variant order.
std::span<const std::string_view> kind_names();

// Kinds whose payload is written with field names (Op, Call, the struct and
// enum patterns, Slice, Broadcast) in the display and JSON forms.
constexpr bool has_named_fields(Kind k) {
  switch (k) {
    case Kind::Op: case Kind::Call: case Kind::PatternStruct: case Kind::PatternEnum:
    case Kind::Slice: case Kind::Broadcast:
      return true;
    default:
      return false;
  }
}

// Kinds whose payload holds child nodes.
constexpr bool kind_has_children(Kind k) {
  switch (k) {
    case Kind::Op: case Kind::List: case Kind::Program: case Kind::Tuple: case Kind::Dict:
    case Kind::Set: case Kind::Call: case Kind::PatternLiteral: case Kind::PatternOr:
    case Kind::PatternTuple: case Kind::Slice: case Kind::Broadcast:
      return true;
    default:
      return false;
  }
}

// Payloads stored inside the handle.
struct Int {
  std::int64_t value = 0;
};
struct Float {
  double value = 0.0;
};
struct Bool {
  bool value = false;
};
struct None {};
struct PatternWildcard {};

// Payloads stored in a heap block (defined below).
struct String;
struct Bytes;
struct Decimal;
struct Imaginary;
struct Op;
struct Identifier;
struct Ref;
struct List;
struct Program;
struct Tuple;
struct Dict;
struct Set;
struct Call;
struct PatternLiteral;
struct PatternVar;
struct PatternOr;
struct PatternTuple;
struct PatternStruct;
struct PatternEnum;
struct Slice;
struct Broadcast;

// Maps a payload type to its Kind.
template <class T>
struct PayloadTraits;

#define BRISEL_IR_PAYLOAD(type, in_handle)                    \
  template <>                                                 \
  struct PayloadTraits<type> {                                \
    static constexpr Kind kind = Kind::type;                  \
    static constexpr bool inline_payload = in_handle;         \
  };
BRISEL_IR_PAYLOAD(Int, true)
BRISEL_IR_PAYLOAD(Float, true)
BRISEL_IR_PAYLOAD(String, false)
BRISEL_IR_PAYLOAD(Bytes, false)
BRISEL_IR_PAYLOAD(Bool, true)
BRISEL_IR_PAYLOAD(None, true)
BRISEL_IR_PAYLOAD(Decimal, false)
BRISEL_IR_PAYLOAD(Imaginary, false)
BRISEL_IR_PAYLOAD(Op, false)
BRISEL_IR_PAYLOAD(Identifier, false)
BRISEL_IR_PAYLOAD(Ref, false)
BRISEL_IR_PAYLOAD(List, false)
BRISEL_IR_PAYLOAD(Program, false)
BRISEL_IR_PAYLOAD(Tuple, false)
BRISEL_IR_PAYLOAD(Dict, false)
BRISEL_IR_PAYLOAD(Set, false)
BRISEL_IR_PAYLOAD(Call, false)
BRISEL_IR_PAYLOAD(PatternLiteral, false)
BRISEL_IR_PAYLOAD(PatternVar, false)
BRISEL_IR_PAYLOAD(PatternWildcard, true)
BRISEL_IR_PAYLOAD(PatternOr, false)
BRISEL_IR_PAYLOAD(PatternTuple, false)
BRISEL_IR_PAYLOAD(PatternStruct, false)
BRISEL_IR_PAYLOAD(PatternEnum, false)
BRISEL_IR_PAYLOAD(Slice, false)
BRISEL_IR_PAYLOAD(Broadcast, false)
#undef BRISEL_IR_PAYLOAD

template <class T>
concept Payload = requires { PayloadTraits<T>::kind; };
template <class T>
concept HeapPayload = Payload<T> && !PayloadTraits<T>::inline_payload;

class IR {
 public:
  // A `None` node.
  IR() noexcept : kind_(Kind::None) { s_.heap = nullptr; }

  IR(Int v) noexcept : kind_(Kind::Int) { s_.i = v; }
  IR(Float v) noexcept : kind_(Kind::Float) { s_.f = v; }
  IR(Bool v) noexcept : kind_(Kind::Bool) { s_.b = v; }
  IR(None) noexcept : IR() {}
  IR(PatternWildcard) noexcept : kind_(Kind::PatternWildcard) { s_.heap = nullptr; }
  template <HeapPayload T>
  IR(T payload) : kind_(PayloadTraits<T>::kind) {
    static_assert(sizeof(T) <= kPoolMaxBlock && alignof(T) <= 16);
    void* block = pool_take(PoolUser::IR, sizeof(T));
    if (block == nullptr) throw std::bad_alloc();
    s_.heap = ::new (block) T(std::move(payload));
  }

  IR(IR&& other) noexcept : kind_(other.kind_), s_(other.s_) { other.reset_to_none(); }
  IR& operator=(IR&& other) noexcept {
    if (this != &other) {
      // Take the other node first: it may live inside this node's tree.
      const Kind k = other.kind_;
      const Storage s = other.s_;
      other.reset_to_none();
      release();
      kind_ = k;
      s_ = s;
    }
    return *this;
  }
  IR(const IR&) = delete;
  IR& operator=(const IR&) = delete;
  ~IR() { release(); }

  Kind kind() const noexcept { return kind_; }

  template <Payload T>
  bool is() const noexcept {
    return kind_ == PayloadTraits<T>::kind;
  }
  template <Payload T>
  T* as() noexcept {
    return is<T>() ? payload<T>() : nullptr;
  }
  template <Payload T>
  const T* as() const noexcept {
    return is<T>() ? const_cast<IR*>(this)->payload<T>() : nullptr;
  }
  template <Payload T>
  T& get() noexcept {
    assert(is<T>());
    return *payload<T>();
  }
  template <Payload T>
  const T& get() const noexcept {
    assert(is<T>());
    return *const_cast<IR*>(this)->payload<T>();
  }

  // Deep copy (ir_clone).
  IR clone() const;

 private:
  union Storage {
    Int i;
    Float f;
    Bool b;
    void* heap;
    Storage() : heap(nullptr) {}
  };

  template <Payload T>
  T* payload() noexcept {
    if constexpr (std::is_same_v<T, Int>) return &s_.i;
    else if constexpr (std::is_same_v<T, Float>) return &s_.f;
    else if constexpr (std::is_same_v<T, Bool>) return &s_.b;
    else if constexpr (std::is_same_v<T, None>) return &none_payload_;
    else if constexpr (std::is_same_v<T, PatternWildcard>) return &wildcard_payload_;
    else return static_cast<T*>(s_.heap);
  }

  void reset_to_none() noexcept {
    kind_ = Kind::None;
    s_.heap = nullptr;
  }
  static constexpr bool kind_in_handle(Kind k) {
    return k == Kind::Int || k == Kind::Float || k == Kind::Bool || k == Kind::None ||
           k == Kind::PatternWildcard;
  }
  void release() noexcept {
    if (!kind_in_handle(kind_)) release_heap();
  }
  // Drops the heap payload and, without recursion, every node below it.
  void release_heap() noexcept;
  // Deletes the heap payload block as it is (children included).
  void delete_payload() noexcept;

  Kind kind_;
  Storage s_;

  // Shared empty payloads of the two kinds without data.
  static inline None none_payload_{};
  static inline PatternWildcard wildcard_payload_{};
};

static_assert(sizeof(IR) == 16);

using Nodes = std::vector<IR>;

// An optional child (Broadcast target and operand), with the interface of
// std::optional<IR>. Moving from it leaves it absent.
class OptionalIR {
 public:
  OptionalIR() = default;
  OptionalIR(std::nullopt_t) {}
  OptionalIR(IR node) : node_(std::move(node)), present_(true) {}
  OptionalIR(OptionalIR&& other) noexcept : node_(std::move(other.node_)), present_(other.present_) {
    other.present_ = false;
  }
  OptionalIR& operator=(OptionalIR&& other) noexcept {
    if (this != &other) {
      // `other` may live inside node_'s tree: touch it only before node_ is
      // replaced (IR's own assignment takes the node before dropping ours).
      const bool present = other.present_;
      other.present_ = false;
      node_ = std::move(other.node_);
      present_ = present;
    }
    return *this;
  }
  OptionalIR& operator=(IR node) {
    node_ = std::move(node);
    present_ = true;
    return *this;
  }
  OptionalIR& operator=(std::nullopt_t) {
    reset();
    return *this;
  }

  bool has_value() const { return present_; }
  explicit operator bool() const { return present_; }
  IR& operator*() { assert(present_); return node_; }
  const IR& operator*() const { assert(present_); return node_; }
  IR* operator->() { return &**this; }
  const IR* operator->() const { return &**this; }
  IR& value() { return **this; }
  const IR& value() const { return **this; }
  IR& emplace(IR node = IR()) {
    node_ = std::move(node);
    present_ = true;
    return node_;
  }
  void reset() {
    node_ = IR();
    present_ = false;
  }

 private:
  IR node_;
  bool present_ = false;
};

// One keyword entry of a KwMap.
struct KwEntry {
  std::string key;
  IR value;
};

class KwMap {
 public:
  KwMap() = default;
  KwMap(KwMap&&) noexcept = default;
  KwMap& operator=(KwMap&&) noexcept = default;

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  // Position of the key's entry, if present.
  std::optional<std::size_t> position(std::string_view key) const;
  IR* find(std::string_view key);
  const IR* find(std::string_view key) const;

  // Entries in insertion order.
  std::span<const KwEntry> entries() const { return entries_; }
  std::span<KwEntry> entries() { return entries_; }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  auto begin() { return entries_.begin(); }
  auto end() { return entries_.end(); }
  const KwEntry& operator[](std::size_t i) const { return entries_[i]; }
  KwEntry& operator[](std::size_t i) { return entries_[i]; }

  void reserve(std::size_t additional) { entries_.reserve(entries_.size() + additional); }

  // Appends without checking for the key; only for callers that copy a map
  // whose keys are known to be unique (ir_clone).
  void append_unique(std::string key, IR value) {
    entries_.push_back(KwEntry{std::move(key), std::move(value)});
    if (!index_.empty() || entries_.size() > kLinearLimit) index_append();
  }

  // Maps up to this many entries are searched linearly, larger ones through
  // the index.
  static constexpr std::size_t kLinearLimit = 8;

 private:
  void index_append();
  void index_rebuild(std::size_t slots);

  std::vector<KwEntry> entries_;
  // Open addressing over the entries: each slot holds an entry position
  // plus one (0 marks a free slot); at most half of the slots are used.
  std::vector<std::uint32_t> index_;
};

// Result of kwargs_insert_full: the entry's position, and the node it held
// before when the key was already present.
struct KwInsertResult {
  std::size_t position;
  std::optional<IR> previous;
};

KwInsertResult kwargs_insert_full(KwMap& map, std::string key, IR node);
KwMap kwargs_with_capacity(std::size_t n);
inline void kwargs_reserve(KwMap& map, std::size_t n) { map.reserve(n); }

// ---- heap payloads, fields in declaration order -----------------------------

struct String {
  std::string value;
};
struct Bytes {
  std::vector<std::uint8_t> value;
};
// The digits of a decimal literal (suffix dropped).
struct Decimal {
  std::string value;
};
// The digits of an imaginary literal (suffix dropped).
struct Imaginary {
  std::string value;
};
struct Op {
  IROpCode opcode = IROpCode::Nop;
  Nodes args;
  KwMap kwargs;
  bool tail = false;
  std::uint64_t start_byte = 0;
  std::uint64_t end_byte = 0;

  Op() = default;
  explicit Op(IROpCode opcode_, Nodes args_ = {}, KwMap kwargs_ = {}, bool tail_ = false,
              std::uint64_t start_byte_ = 0, std::uint64_t end_byte_ = 0)
      : opcode(opcode_),
        args(std::move(args_)),
        kwargs(std::move(kwargs_)),
        tail(tail_),
        start_byte(start_byte_),
        end_byte(end_byte_) {}
};
struct Identifier {
  std::string name;
};
// A reference to a name; -1, -1 for names the front end generates.
struct Ref {
  std::string name;
  std::int64_t start = 0;
  std::int64_t end = 0;
};
struct List {
  Nodes items;
};
struct Program {
  Nodes items;
};
struct Tuple {
  Nodes items;
};
struct DictEntry {
  IR key;
  IR value;
};
struct Dict {
  std::vector<DictEntry> entries;
};
struct Set {
  Nodes items;
};
// Note the field order: `tail` comes after the offsets (unlike Op).
struct Call {
  IR func;
  Nodes args;
  KwMap kwargs;
  std::uint64_t start_byte = 0;
  std::uint64_t end_byte = 0;
  bool tail = false;

  Call() = default;
  explicit Call(IR func_, Nodes args_ = {}, KwMap kwargs_ = {}, std::uint64_t start_byte_ = 0,
                std::uint64_t end_byte_ = 0, bool tail_ = false)
      : func(std::move(func_)),
        args(std::move(args_)),
        kwargs(std::move(kwargs_)),
        start_byte(start_byte_),
        end_byte(end_byte_),
        tail(tail_) {}
};
struct PatternLiteral {
  IR value;
};
struct PatternVar {
  std::string name;
};
struct PatternOr {
  Nodes items;
};
struct PatternTuple {
  Nodes items;
};
struct PatternStruct {
  std::string name;
  std::optional<std::string> variant;
  std::vector<std::string> fields;
};
struct PatternEnum {
  std::string enum_name;
  std::string variant_name;
};
struct Slice {
  IR start;
  IR stop;
  IR step;
};
struct Broadcast {
  OptionalIR target;
  IR operator_;  // the `operator` field
  OptionalIR operand;
  BroadcastType broadcast_type = BroadcastType::Binary;
};

// Builds a node sequence from nodes passed by value: ir::nodes(std::move(a), IR(ir::Int{1})).
template <class... Ts>
Nodes nodes(Ts&&... items) {
  Nodes out;
  out.reserve(sizeof...(items));
  (out.push_back(IR(std::forward<Ts>(items))), ...);
  return out;
}

// Calls f(child) for every direct child node, in field order: Op args then
// keyword values; Call func, args, keyword values; Dict key then value of
// each entry; Slice start, stop, step; Broadcast target (when present),
// operator, operand (when present); PatternLiteral its node; sequences their
// items. Leaves have no children.
template <class Node, class F>
  requires std::is_same_v<std::remove_const_t<Node>, IR>
void for_each_child(Node& node, F&& f) {
  auto each = [&](auto& seq) {
    for (auto& child : seq) f(child);
  };
  switch (node.kind()) {
    case Kind::Op: {
      auto& op = node.template get<Op>();
      each(op.args);
      for (auto& e : op.kwargs) f(e.value);
      break;
    }
    case Kind::Call: {
      auto& call = node.template get<Call>();
      f(call.func);
      each(call.args);
      for (auto& e : call.kwargs) f(e.value);
      break;
    }
    case Kind::List: each(node.template get<List>().items); break;
    case Kind::Program: each(node.template get<Program>().items); break;
    case Kind::Tuple: each(node.template get<Tuple>().items); break;
    case Kind::Set: each(node.template get<Set>().items); break;
    case Kind::PatternOr: each(node.template get<PatternOr>().items); break;
    case Kind::PatternTuple: each(node.template get<PatternTuple>().items); break;
    case Kind::Dict:
      for (auto& e : node.template get<Dict>().entries) {
        f(e.key);
        f(e.value);
      }
      break;
    case Kind::PatternLiteral: f(node.template get<PatternLiteral>().value); break;
    case Kind::Slice: {
      auto& s = node.template get<Slice>();
      f(s.start);
      f(s.stop);
      f(s.step);
      break;
    }
    case Kind::Broadcast: {
      auto& b = node.template get<Broadcast>();
      if (b.target) f(*b.target);
      f(b.operator_);
      if (b.operand) f(*b.operand);
      break;
    }
    default:
      break;
  }
}

// ---- structural operations ---------------------------------------------------

// Deep copy: same variant, equal payload, nothing shared. Floats, the opcode,
// flags and offsets are copied bit for bit; keyword maps keep their order.
IR ir_clone(const IR& node);
Nodes ir_vec_clone(const Nodes& nodes);
Nodes ir_slice_to_vec(std::span<const IR> nodes);

// Structural equality: Float by IEEE equality (NaN unequal to itself, 0.0
// equal to -0.0); keyword maps equal regardless of entry order; every other
// sequence (Set included) position by position; offsets count.
bool ir_eq(const IR& a, const IR& b);

inline IR IR::clone() const { return ir_clone(*this); }

// Whether some path from `node` down to a leaf has more than `levels` nodes
// below `node`. Iterative, as destruction and copying are: the answer for a
// tree deeper than the native stack.
bool ir_deeper_than(const IR& node, std::size_t levels);

}  // namespace brisel::ir
