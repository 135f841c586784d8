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
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "brisel_core/src/common/text.h"
#include "brisel_core/src/jit/trace.h"

namespace brisel::jit {

inline constexpr std::uint64_t kMaxTraceOps = 10000;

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
  std::uint64_t max_ops = kMaxTraceOps;
  // The slot of the next new scope name (from local_count up).
  std::uint64_t next_slot = 0;
  bool recording = false;

  void start_loop(std::uint64_t loop_start, std::uint64_t local_count);
  void start_function(std::string name, std::uint64_t local_count, std::uint64_t param_count);

  // Appends `op` for the instruction at `offset`; dropped while not recording.
  void push(TraceOp op, std::uint64_t offset);
  // A frame local that holds an exact list: GuardList (once) and LoadLocal.
  void record_load_list(std::uint64_t slot, std::uint64_t offset);
  // The float item read (list index -> item) or store (list index value ->)
  // of an exact list at an Int index.
  void record_list_item(bool store, std::uint64_t offset);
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
  // Scope names of the Python objects this recording loaded, by word: the
  // name a method call's receiver came from.
  std::unordered_map<std::uint64_t, std::string> object_names;
  void record_const_int(std::int64_t value, std::uint64_t offset);
  void record_const_float(double value, std::uint64_t offset);
  void record_fallback(std::uint8_t opcode, std::uint64_t offset);
  // GuardFalse when a == b, else GuardTrue; then PopTop.
  void record_branch_guard(bool a, bool b, std::uint64_t offset);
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

  // Ends the recording: the trace, or nothing when there was none or when
  // its own stores contradict its name guards or function slots.
  std::optional<Trace> finish();
  // Stops the recording and drops the trace.
  void abandon();
  // Back to the state of a new recorder.
  void reset();

  // The slot joins the trace's slots unless it is there.
  void touch_slot(std::uint64_t slot);
};

// In a function trace: each CallSelf followed, past DupTop and PopTop only,
// by Exit becomes TailCallSelf. A CallSelf that is the last op stays.
void mark_trace_tail_calls(std::vector<TraceOp>& ops);

}  // namespace brisel::jit
