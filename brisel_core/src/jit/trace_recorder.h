// The trace recorder: turns one execution of a hot loop body, or one
// top-level call of a hot function, into a Trace. It interprets nothing: the
// interpreter feeds it each instruction it runs (record_opcode, which maps a
// VM instruction to trace operations) and calls the record operations from
// inside the opcodes whose effect depends on what they found (constants,
// scope names, branches, calls), then ends the recording with `finish`.
//
// Every record operation does nothing while no recording is under way (those
// with a result answer false). The recorder belongs to one VM and takes no
// lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "brisel_core/src/common/text.h"
#include "brisel_core/src/jit/inliner.h"
#include "brisel_core/src/jit/trace.h"

namespace brisel::jit {

inline constexpr std::uint64_t kMaxTraceOps = 10000;

// A loop inside the loop being recorded: its head instruction and the
// instruction after it. Its first turn is recorded up to its back edge
// (`closed` then), where the trace jumps back to the ops of its head; its
// later turns are not recorded, and the recording goes on at its exit.
struct InnerLoop {
  std::uint64_t head = 0;
  std::uint64_t exit = 0;
  bool closed = false;
};

// What the recorder does with the next instruction (inner_loop_step).
enum class InnerStep : std::uint8_t { Record, Skip, Leave };

struct TraceRecorder {
  // The counted loop being traced: the offset of its header instruction
  // and the offset where it exits. Set by the interpreter after start_loop;
  // cleared by start_function; start_loop and finish leave them.
  std::optional<std::uint64_t> loop_header;
  std::optional<std::uint64_t> loop_exit;
  // Per local slot: its type guard has been recorded.
  std::vector<bool> guarded_slots;
  // The trace under construction; absent while not recording.
  std::optional<Trace> current;
  // Trace slot of each scope name seen in this recording.
  std::unordered_map<std::string, std::uint64_t, TextHash, std::equal_to<>> name_slots;
  // Names stored to in this recording.
  std::unordered_set<std::string, TextHash, std::equal_to<>> written_names;
  // The loops inside the recorded one that the recording is in, outermost
  // first.
  std::vector<InnerLoop> inner_loops;
  // The branch guards of this recording: an inner while loop's test is one
  // until its back edge shows that it is the loop's way out.
  struct BranchNote {
    std::size_t op = 0;        // the guard's index in the trace
    std::uint64_t index = 0;   // the conditional jump's instruction
    std::uint64_t target = 0;  // and its target
    bool taken = false;
    bool if_false = false;
    // The target of the unconditional jump the way not taken begins with.
    std::optional<std::uint64_t> untaken_jump;
  };
  std::vector<BranchNote> branches;
  // The exit of the inner loop the recording has just left, until the next
  // operation is recorded: the jumps to it go to that operation's offset
  // (instructions with no operations, a PopBlock, may come first).
  std::optional<std::uint64_t> landing;
  std::uint64_t max_ops = kMaxTraceOps;
  // The instructions of inner loops' later turns passed by in this
  // recording, and how many it may pass by: a recording runs every
  // instruction through the interpreter's slow road, so a turn too long for
  // that is not recorded whole (its inner loops run compiled on their own).
  std::uint64_t skipped = 0;
  std::uint64_t max_skipped = 4 * kMaxTraceOps;
  // The slot of the next new scope name (from local_count up).
  std::uint64_t next_slot = 0;
  // Per loop (code id, offset): the recordings dropped since a turn broke
  // out of an inner while loop before its first back edge, which leaves
  // the loop's later turns out of the trace.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint32_t> early_break_retries;
  // Per loop (code id, offset): the recordings not compiled since their
  // turn made an Int local it read first a float.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint32_t> type_change_retries;
  // Per local slot: it holds nil since a block ended (StoreNil), until it
  // is stored again; and a load of such a slot whose StoreLocal the next
  // instruction is.
  std::vector<bool> nil_slots;
  bool pending_nil = false;
  bool recording = false;
  // A Fallback is in the trace under construction: it will not be
  // compiled, so the interpreter stops recording it (start_* clear it).
  bool refused = false;
  // The recorded function's instructions and constants, for a function
  // trace (start_function clears it; the interpreter sets it after): at
  // finish, a branch of an Int-only trace whose way not taken runs straight
  // to the function's return on Ints (`if n < 2 { return n }`) becomes a
  // conditional jump with that way translated beside the recorded one, so
  // that the compiled code takes both (a recursion reaches its base case).
  std::shared_ptr<const CalleeSummary> function_body;
  // The recorded loop's code, for a loop trace (start_loop clears it; the
  // interpreter sets it after): at finish, a branch guard whose way not
  // taken is a few statements on Int locals becomes a conditional jump
  // with that way translated beside the recorded one (loop_branch_joins).
  std::shared_ptr<const CalleeSummary> loop_body;
  // Per frame local, what it held as the recorded loop's turn began (set
  // with loop_body): an Int, a float or another value. A way not taken may
  // read an Int local the recorded turn never touched, guarded as an Int,
  // and a join may make the entry test a local's type where it held it.
  static constexpr std::uint8_t kBeganOther = 0, kBeganInt = 1, kBeganFloat = 2;
  std::vector<std::uint8_t> began_locals;

  void start_loop(std::uint64_t loop_start, std::uint64_t local_count);
  void start_function(std::string name, std::uint64_t local_count, std::uint64_t param_count);

  // Appends `op` for the instruction at `offset`; dropped while not recording.
  void push(TraceOp op, std::uint64_t offset);
  // A frame local that holds an exact list: GuardList (once) and LoadLocal.
  void record_load_list(std::uint64_t slot, std::uint64_t offset);
  // The float or Int item read (list index -> item) or store (list index
  // value ->) of an exact list at an Int index.
  void record_list_item(bool store, bool is_int, std::uint64_t offset);
  // `receiver.sqrt(x)` where the receiver, read from the scope name
  // `receiver`, is the math module: the name guard "{receiver}.sqrt" (the
  // name still gives that module's sqrt) and SqrtFloat.
  void record_sqrt(std::string_view receiver, std::uint64_t offset);
  // A / or // whose operands were Ints (true for each) or floats: true
  // division converts the Int operands (IntToFloatBelow for the left,
  // IntToFloat for the right) and divides as floats (DivFloat);
  // floor division of two Ints is FloorDivInt, of anything else a fallback.
  // False (the recording abandoned) past the op limit.
  bool record_division(bool floor, bool left_int, bool right_int, std::uint64_t offset);
  // + - * or a comparison of an Int (or Bool) and a float: the Int operand
  // converted (IntToFloatBelow when it is the left one, IntToFloat when the
  // right), then the float form, as the interpreter computes it. False (the
  // recording abandoned) past the op limit.
  bool record_mixed_float(std::uint8_t opcode, bool left_int, std::uint64_t offset);
  // Scope names of the Python objects this recording loaded, by word: the
  // name a method call's receiver came from.
  std::unordered_map<std::uint64_t, std::string> object_names;
  void record_const_int(std::int64_t value, std::uint64_t offset);
  void record_const_float(double value, std::uint64_t offset);
  void record_fallback(std::uint8_t opcode, std::uint64_t offset);
  // GuardFalse when a == b, else GuardTrue; then PopTop.
  void record_branch_guard(bool a, bool b, std::uint64_t offset);
  // The conditional jump at `index` to `target` (JumpIfFalse when
  // `if_false`), taken or not: its branch guard, noted for an inner while
  // loop's back edge. `untaken_jump`: the way not taken begins with a jump
  // there (a `break` is one).
  void record_branch(bool taken, bool if_false, std::uint64_t index, std::uint64_t target,
                     std::optional<std::uint64_t> untaken_jump = std::nullopt);
  // The test of a for-range loop inside the recorded one (ForRangeInt at
  // `offset` with `arg`), entering its body or not. At the first test the
  // loop is opened (the test becomes a jump to its exit) or, when it does
  // not enter, a guard that it does not; later tests record nothing.
  void record_inner_range_head(std::uint32_t arg, bool enters, std::uint64_t offset);
  // Before the instruction at `offset` of the recorded frame: Skip during
  // the later turns of an inner loop, Leave when the recording left a
  // closed inner loop other than through its exit or has passed by more
  // than max_skipped instructions, else Record.
  InnerStep inner_loop_step(std::uint64_t offset);
  // The end of a block whose slots start at `start` (PopBlock). When it
  // saved nothing, its slots hold nil. The trace records nothing for it:
  // the compiler reads a slot of an ended block only to copy it (the `i`
  // a second `for i` saves and restores), which becomes StoreNil of the
  // copy; the other slots are dead there and keep what the trace held.
  void record_pop_block(std::uint64_t start, bool saved);
  // LoadLocal of a slot that holds nil: true (nothing recorded, the next
  // StoreLocal becomes StoreNil) when the trace knows it nil.
  bool record_nil_load(std::uint64_t slot);
  // The StoreLocal after record_nil_load: StoreNil.
  void record_store_nil(std::uint64_t slot, std::uint64_t offset);
  // The first value given for a name wins.
  void record_name_guard(std::string_view name, std::uint64_t value);
  bool record_load_var(std::string_view name, std::int64_t value, std::uint64_t offset);
  // (true, the slot used) while recording; (false, 0) otherwise.
  std::pair<bool, std::uint64_t> record_store_var(std::string_view name, std::uint64_t offset, bool has_slot,
                                                  std::uint64_t explicit_slot);
  bool record_call(std::string_view name, std::uint64_t arg_count, bool is_pure, std::uint64_t offset);

  // Maps one executed VM instruction to trace operations. `is_int`: the
  // operand that decides the form (the right operand of an operator, the
  // loaded local) is an integer. False when not recording, and when the
  // recording stops here (the op limit is reached, or an exception opcode
  // cannot be traced).
  bool record_opcode(std::uint8_t opcode, std::uint32_t arg, bool is_int, std::uint64_t offset);

  // A `break` (the Jump at `index`) out of a while loop inside the recorded
  // one, in that loop's first turn: whether the finish will lay the rest of
  // the loop's turn beside it (the way past the `if c { break }` is a few
  // statements on Int locals the trace has guarded so far), so that the
  // trace holds the loop's later turns too.
  bool break_joins_later(std::uint64_t index) const;

  // Ends the recording: the trace, or nothing when there was none or when
  // its own stores contradict its name guards or function slots.
  std::optional<Trace> finish();
  // Stops the recording and drops the trace.
  void abandon();
  // Back to the state of a new recorder.
  void reset();

  // The slot joins the trace's slots unless it is there.
  void touch_slot(std::uint64_t slot);

 private:
  // The back edge at `back_edge` of a while loop inside the recorded one,
  // whose head is `head`.
  void close_inner_while(std::uint64_t head, std::uint64_t back_edge);
  // The breaks of the first turn of the inner loop from `head` to `exit`
  // become jumps to its exit.
  void join_breaks(std::uint64_t head, std::uint64_t exit);
  // At a function trace's finish: the ways not taken to the return (see
  // function_body).
  void join_function_returns();
  // At a loop trace's finish: the ways not taken that loop_body gives.
  void join_loop_branches();
  // At a loop trace's finish: the left side of a short-circuit `and`
  // (`or`) of a conditional, recorded as a guard of the way it went,
  // becomes a jump to where its other truth leads (past the test after the
  // right side, or where that test jumps) when the trace holds that place:
  // an inner while loop's exit, the body of a loop, the end of an `if`. A
  // turn whose left side decides the other way stays in compiled code.
  void join_short_circuits();
  // One such join on `t`: false (t partly changed) where the branch's
  // ways are not of that shape. `moves`: how the joins before moved the
  // ops after a position (to find a branch's guard), this one's appended.
  bool join_loop_branch(Trace& t, const BranchNote& b, const std::set<std::uint64_t>& int_slots,
                        std::vector<std::pair<std::size_t, std::int64_t>>& moves) const;
};

// Whether every jump of a loop trace lands on an operation of its own, after
// the jump when it goes forward and at or before it when it goes back:
// otherwise the code generator would take the jump for the trace's end.
bool trace_jumps_land(const Trace& t);

// In a function trace: each CallSelf followed, past DupTop and PopTop only,
// by Exit becomes TailCallSelf. A CallSelf that is the last op stays.
void mark_trace_tail_calls(std::vector<TraceOp>& ops);

}  // namespace brisel::jit
