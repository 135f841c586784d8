// The code generator's working state, shared by the function frame
// (codegen.cpp) and the lowering of the operations (codegen_lower.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "brisel_core/src/common/result.h"
#include "brisel_core/src/jit/backend/function_builder.h"
#include "brisel_core/src/jit/codegen.h"
#include "brisel_core/src/jit/codegen_analysis.h"
#include "brisel_core/src/jit/trace.h"

namespace brisel::jit {

inline constexpr std::uint64_t kIntTagWord = 0x7FF8000000000000;
inline constexpr std::int64_t kFailedWord = -1;  // all ones
// A widened slot's Int entry while the slot holds a float (no payload Int
// is -2^63).
inline constexpr std::int64_t kNotWidenedInt = -0x7FFFFFFFFFFFFFFF - 1;

struct Emitter {
  Emitter(backend::FunctionBuilder& builder, const Trace& t, const TraceLayout& l, bool function, std::uint64_t id)
      : b(builder), trace(t), layout(l), is_function(function), memo_id(id) {}

  backend::FunctionBuilder& b;
  const Trace& trace;
  const TraceLayout& layout;
  bool is_function;
  std::uint64_t memo_id;

  std::unordered_map<std::uint64_t, std::size_t> slot_index;  // slot -> position in `slots`
  // The slot variables' current values, then the nil flags.
  std::vector<backend::Value> slots;
  std::vector<std::int32_t> nil_of;   // per slot entry: its nil flag's place after the slots, or -1
  // A loop local an Int at one store and a float at another (`x = 0` before
  // an inner loop that makes it `x + 0.5`), which the code keeps as a float
  // with an entry after the slots that holds the Int it stands for, or
  // kNotWidenedInt when it holds a float: per slot entry that entry's place
  // after the slots, or -1 (empty: none). Its values, read by a LoadLocal,
  // may meet only the float operations, where an Int of the payload and
  // its float give the same result; the exits give the Int back.
  std::vector<std::int32_t> widen_of;
  std::unordered_set<std::uint32_t> widened_values;  // value ids read from such a slot
  // Set by the first build: per slot entry, an Int slot stored a float
  // (the slots generate_trace may build again as widened).
  std::vector<bool>* float_stored_in_int = nullptr;
  std::int32_t widened_place(std::size_t s) const { return s < widen_of.size() ? widen_of[s] : -1; }
  std::vector<backend::Value> stack;  // the virtual operand stack, bottom first
  // A loop trace's slots as the current turn began (the first block's
  // parameters): a failure hands these back, so that the interpreter runs
  // the failing turn again from its start instead of repeating the part of
  // it that already ran.
  std::vector<backend::Value> turn_start;
  // Per check point (the trace's head, then each inner loop's head,
  // TraceLayout::loop_heads): the slots there, and the failure exit that
  // hands them back, returning all ones less the check point's number.
  std::vector<std::vector<backend::Value>> checkpoint_slots;
  // Per check point past the head, by slot entry: the slot's every read
  // after the check point follows a store of it there (a value an inner
  // turn computes first). A failure there hands back its current value:
  // the interpreter, running the turn again from the check point, stores
  // the same value before anything reads it, so that the value the check
  // point saw is needed nowhere and the loop need not carry it along.
  std::vector<std::vector<bool>> stored_after_checkpoint;
  // Slots kept in a word of the frame (generate_trace tells which): per
  // slot entry its word, or -1; and whether the block being lowered has
  // not read or stored it yet, so that its value is the frame's.
  std::vector<std::int32_t> frame_pos;
  std::vector<bool> frame_stale;
  std::uint32_t frame_count = 0;
  backend::Value frame;
  std::vector<backend::Block> failure_exits;
  std::uint32_t checkpoint = 0;  // the check point of the block being lowered
  std::vector<backend::Block> blocks;  // per trace block (reached ones get code)
  // Per trace block: reached only by falling through from the block before
  // it, so that it takes no parameters and goes on with that block's values
  // (which dominate it): no copies at the edge.
  std::vector<bool> inherits;
  backend::Block normal_exit, failure_exit;
  backend::Value values, depth;

  std::optional<backend::Import> unbox_int, unbox_float, memo_lookup, memo_store, float_type;
  // The int type and the small ints' run word (runtime_entry.h), for the
  // Int items of lists.
  std::optional<backend::Import> int_type, small_int_run;
  // The compiled callees' traces (generate_trace), and, while a callee's
  // operations are emitted in place, the caller's emitter: a failing test
  // of the callee leaves through the caller's failure exit.
  std::span<const CalleeBody> callee_bodies;
  Emitter* outer = nullptr;
  // A loop trace's float constants, by bits, loaded once on entry (the
  // builder's hoist point) and used by every turn; a function trace's are
  // loaded where they are used.
  std::unordered_map<std::uint64_t, backend::Value> hoisted_floats;
  backend::Value hoisted_float(double v);
  // A float loaded on entry, if any (the back end's itof may use it).
  std::optional<backend::Value> settled_float() const;
  // The callee's result of a call with `num_args` arguments on the stack,
  // computed by its trace's operations in place; nothing (and no code)
  // when its trace does not run straight through or its parameters' types
  // differ from the arguments'.
  Result<std::optional<backend::Value>, std::string> expand_compiled_call(const Trace& callee, std::uint64_t num_args);
  // A loop trace's undo log of its list stores: per ListSetFloat or
  // ListSetInt operation (by op index, in order) two words, an address 16
  // bytes before the word stored (0 when the store has not run in this
  // turn: a float's number, a list's item) and the word before. Zeroed as
  // each turn begins; a failure puts the numbers back, latest first, so
  // that the interpreter runs the failing turn on the lists as it began.
  //
  // Where every way from the last check point to a list store has passed
  // the same number of list stores (straight-line turns, the common case),
  // the entries are numbered by that count instead: the k-th store since
  // the check point writes entry k, each way to the failure exit passes
  // how many have run, and no entry is zeroed as a turn begins.
  std::unordered_map<std::size_t, std::uint32_t> undo_entry;
  std::uint32_t undo_count = 0;
  backend::Value undo;
  bool undo_counted = false;
  std::vector<std::uint32_t> undo_at_block;  // per trace block: the stores since the check point as it begins
  std::uint32_t undo_now = 0;                 // the same where the lowering is
  // A loop trace with slots written first: a word that is 0 during the
  // first turn and 1 after it (set at each way back to the head).
  std::optional<backend::Value> later_turn;
  // A loop trace's turns left before it hands the thread back (a word of
  // the frame, counted down at every loop head).
  std::optional<backend::Value> poll_turns;
  bool memoised = false;  // recursive calls consult the memo table

  // What is known of Int values' bounds, by value id: a value not listed
  // lies anywhere in the 47-bit payload, as every Int of a trace does.
  // Bounds come from constants, from an operation's operands, and from the
  // test of a conditional on its way on when the block there is entered
  // from the test alone: what a test teaches holds in the blocks that block
  // dominates. A sum that stays inside the payload by its operands' bounds
  // needs no range test.
  struct Bounds {
    std::int64_t lo, hi;
  };
  std::unordered_map<std::uint32_t, Bounds> bounds;  // of the values themselves
  struct Learnt {
    std::uint32_t block, value;
    Bounds bounds;
  };
  std::vector<Learnt> learnt;  // from tests, in the blocks their ways on begin
  struct IntCompare {
    backend::Cmp cmp;
    backend::Value a, b;
  };
  std::unordered_map<std::uint32_t, IntCompare> compares;  // by the 0-or-1 value's id
  Bounds bounds_of(backend::Value v) const;
  // The comparison that gave `cond` holds (or, when !holds, does not) in
  // trace block `block` and those it dominates.
  void learn(backend::Value cond, bool holds, std::uint32_t block);
  // a + b or a - b. A result the bounds do not keep inside the payload
  // but keep well inside 64 bits is exact as it is: it stays a wide value,
  // tested only where it is used as an Int of the payload (payload()), so
  // that a chain of sums takes one test. Past that, the operands are made
  // payload values and the result is tested.
  backend::Value add_or_sub(bool add, backend::Value a, backend::Value b);
  // Wide values (by id), and where each was last tested into the payload.
  std::unordered_map<std::uint32_t, std::uint32_t> wide;
  std::unordered_map<std::uint32_t, std::uint32_t> wide_tested;
  bool is_wide(backend::Value v) const { return wide.contains(v.id); }
  // v, left through the failure exit when it is a wide value outside the
  // payload (once per value on a way: a test dominating the block holds).
  backend::Value payload(backend::Value v);
  // The operations that take wide operands as they are (exact 64-bit
  // arithmetic, a remainder's dividend, tests and comparisons of the exact
  // number); every other
  // one gets its operands through payload().
  static bool takes_wide_operands(TraceOpKind kind);

  // The results of pure arithmetic by operation and operand ids: the same
  // operation on the same values again (a bytecode that computes i + j
  // twice) takes the first result, tested already where it was made: in
  // the blocks its own block dominates.
  std::map<std::tuple<unsigned, std::uint32_t, std::uint32_t>, std::pair<backend::Value, std::uint32_t>> pure_results;  // with its block

  // The floats that IntToFloat and IntToFloatBelow made, by value id: the
  // Int each was made from (a division by one tests the Int for zero).
  std::unordered_map<std::uint32_t, backend::Value> converted_ints;

  // The float items met so far, by list and index value ids, with the block
  // of their tests.
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::pair<backend::Value, std::uint32_t>> list_items;
  // The float items read and their numbers, while nothing since can have
  // changed them (no list store, no call, the same trace block): a store
  // over one logs that number instead of reading it again.
  struct ItemRead {
    std::uint32_t item, block;
    backend::Value number;
  };
  std::vector<ItemRead> item_reads;

  // A list's size and items address, by list value id and field offset,
  // with the block of their load: no operation of a trace resizes a list,
  // so a load that dominates the block is used again.
  std::map<std::pair<std::uint32_t, std::int32_t>, std::pair<backend::Value, std::uint32_t>> list_fields;
  // The same fields of the list slots, loaded once as the code begins: a
  // list slot is never stored, and nothing the code runs resizes a list,
  // so they hold for every turn.
  std::map<std::pair<std::uint32_t, std::int32_t>, backend::Value> entry_list_fields;
  backend::Value list_field(backend::Value list, std::int32_t offset);

  // Boxing of the Value format; unboxing trusts the slot types.
  backend::Value box_int(backend::Value v);
  backend::Value unbox_int_inline(backend::Value word);
  backend::Value box(backend::Value v);  // by the value's own type
  // The word of slot entry k: a list slot's word goes back as it came.
  backend::Value slot_word(std::size_t k, backend::Value v);
  // What a slot stored before its reads holds until its first store
  // (TraceLayout::slot_flagged), and the 0-or-1 test of it at the exits.
  backend::Value unstored_mark(backend::Type type);
  backend::Value is_unstored(backend::Value v);

  // Which slots a trace block takes as parameters. A block whose ways in
  // all bring one slot the value of the same definition (a loop's head for
  // a slot the loop never stores, a join after a branch that stored it on
  // neither side) takes that value as it is: the definition dominates the
  // block. Per block and slot entry: the definition the slot holds coming
  // in, or a parameter of the block itself.
  struct Def {
    // Frame: the slot lives in the frame (frame_pos) and is read there.
    enum Kind : std::uint8_t { Top, Entry, Op, Param, Frame } kind = Top;
    std::size_t at = 0;  // the operation (Op) or the block (Param)
    friend bool operator==(const Def&, const Def&) = default;
  };
  std::vector<std::vector<Def>> in_def;
  std::vector<std::vector<backend::Value>> param_values;  // per block and slot entry (where in_def is its Param)
  std::vector<backend::Value> entry_values;               // the slots as the entry read them
  std::map<std::pair<std::size_t, std::size_t>, backend::Value> def_values;  // (operation, slot entry) -> value stored
  std::vector<std::vector<bool>> dominates;  // [a][b]: trace block a dominates block b
  std::uint32_t current_block = 0;
  // The value a definition gives, once it has been lowered.
  std::optional<backend::Value> def_value(const Def& d, std::size_t slot) const;
  // The arguments of an edge to trace block k with the slots `slot_values`
  // (none when it inherits); a slot the block does not take must hold the
  // value it expects, else the code is refused.
  Result<std::vector<backend::Value>, std::string> args_for(std::size_t k, const std::vector<backend::Value>& slot_values);
  Result<std::vector<backend::Value>, std::string> args_for(std::size_t k) { return args_for(k, slots); }
  // The arguments of an edge to the normal exit: the slots and the stack,
  // except that a function trace's stack values go as boxed words (its
  // result may be a float; the exit returns the word as it is).
  std::vector<backend::Value> exit_args();
  // The slot entries the exits write back (those the trace stores), in
  // order; an exit takes these, then the nil flags, then its stack words.
  std::vector<std::size_t> written_back;
  // `values` (slots, then flags) as an exit takes them.
  std::vector<backend::Value> exit_slots(const std::vector<backend::Value>& values) const;

  // Leaves through the failure exit when cmp(a, b), else goes on in a new
  // block (values computed so far stay usable there).
  void fail_if(backend::Cmp cmp, backend::Value a, backend::Value b);
  // The same on the word at address + offset.
  void fail_if_word(backend::Cmp cmp, backend::Value address, std::int32_t offset, backend::Value b);
  // Counts the word at `area` down by one and leaves when it reaches 0.
  void fail_when_counted_down(backend::Value area);
  // The failure exit's arguments: the slots (a loop trace's as its turn
  // began, or as they were at the inner loop head that is the current
  // check point) and a 0 per exit-stack word.
  std::vector<backend::Value> failure_args();
  // The failure exit of the current check point.
  backend::Block failure_block() const { return failure_exits[checkpoint]; }
  // r outside -2^46 .. 2^46-1 leaves through the failure exit.
  void check_int_range(backend::Value r);

  // Lowers operation i of a reached block (codegen_lower.cpp).
  Result<void, std::string> lower(std::size_t i);
  Result<void, std::string> check_widened_operands(const TraceOp& op);
  Result<void, std::string> lower_arithmetic(std::size_t i);  // lower without the reuse of results
};

}  // namespace brisel::jit
