// The JIT hooks of loops: the backward Jump that closes a while loop and
// the for-range opcodes. At each turn they run the loop's compiled code when
// there is one and its entry tests hold, and otherwise count the turn; a
// loop that becomes hot is loaded from the trace cache or recorded during
// one turn, and the finished recording is compiled (and cached).
//
// The handlers call these only while the JIT is on (one test of
// `jit_enabled`, or of `trace_recording` at ForRangeStep), after bringing
// the frame's record up to date; they must take their flags anew afterwards,
// since a recording may have started or ended.
#pragma once

#include <cstdint>
#include <optional>

#include "brisel_kiln/src/vm/frame/frame.h"
#include "brisel_kiln/src/vm/frame/vm.h"
#include "brisel_kiln/src/vm/host/host.h"

namespace brisel::kiln::vm {

// Where the frame goes on: nothing for "as the handler would", else the
// instruction index.
using LoopHookResult = HostResult<std::optional<std::uint64_t>>;

// Jump(target) with target at or before the Jump at `index`, not to a
// for-range head.
LoopHookResult jit_while_back_edge(VM& vm, Frame& frame, const Host& host, std::uint64_t index, std::uint64_t target);
// ForRangeInt at `index` whose test passed (the body follows).
LoopHookResult jit_for_range_turn(VM& vm, Frame& frame, const Host& host, std::uint64_t index, std::uint32_t arg);
// ForRangeInt at `index` leaving its loop.
void jit_for_range_exit(VM& vm, std::uint64_t index, std::uint32_t arg);
// ForRangeStep at `index`, while a recording is open.
void jit_for_range_step(VM& vm, std::uint64_t index, std::uint32_t arg);

// A loop recording reached an instruction outside its loop (the loop ended
// before the turn did): the recording is dropped, and the loop may become
// hot again at its next counted turn, to be recorded during a whole turn.
void leave_loop_recording(VM& vm);
// leave_loop_recording for a turn that left the loop on its own way (a
// break, a return): after a few such recordings of one loop it stays
// settled instead.
void drop_loop_recording(VM& vm);

// The recorded turn broke out of a while loop inside the recorded one
// before that loop's first back edge: the trace would hold the way out
// alone, and every later turn that stays in the inner loop would leave the
// compiled code. True when the recording is dropped, to be made again at a
// later turn (a few times per loop, after which the recording goes on).
bool retry_loop_recording(VM& vm);

// The loop at `offset` of the running code was recorded and gave nothing to
// run: its turns are no longer counted (it is not reported hot again).
void settle_loop(VM& vm, std::uint64_t offset);

// The code id of the running code: loop keys and the JIT state's tables
// are made with it.
void set_code_id(VM& vm, std::uint64_t code_id);

}  // namespace brisel::kiln::vm
