// The loop marks: what the JIT's loop hooks left for the loops to read at
// each turn, one word per instruction of a code object (CodeObject::
// jit_marks), at the loop's head (a while loop's back-edge target, a
// for-range loop's ForRangeInt). With a mark that says so, a turn passes
// without the hook: both interpreter loops test it inline, and only the
// hook writes marks other than a count.
//
// A word: the detector's stamp (HotLoopDetector::stamp) in bits 63..32, the
// kind in bits 31..30, and for a count two 15-bit numbers, the turns `k`
// the hook handed out (bits 29..15) and the ones left `n` (bits 14..0).
//   kSlow     every turn goes to the hook (hot, recording, compiled, ...)
//   kCount    the loop is counted and not yet hot: a turn with n > 1 takes
//             one off n and passes; at n = 1 it goes to the hook, which
//             counts k - n + 1 turns at once, so that the loop becomes hot
//             at the very turn it would have with every turn counted there
//   kSettled  nothing is left to do at its turns: recorded and found not
//             compilable, or a compiled trace that kept failing at once
// A word of another stamp (another VM, or before a reset) is no mark: the
// hook takes the turn and writes its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "brisel_kiln/src/vm/frame/code_object.h"
#include "brisel_kiln/src/vm/frame/vm.h"
#include "brisel_kiln/src/vm/jit/hot_loop_detector.h"

namespace brisel::kiln::vm {

namespace loop_marks {
inline constexpr std::uint32_t kSlow = 0;
inline constexpr std::uint32_t kCount = 1;
inline constexpr std::uint32_t kSettled = 2;
inline constexpr std::uint32_t kMaxTurns = 0x7FFF;

constexpr std::uint64_t word(std::uint32_t stamp, std::uint32_t kind, std::uint32_t k = 0, std::uint32_t n = 0) {
  return (std::uint64_t{stamp} << 32) | (std::uint64_t{kind} << 30) | (std::uint64_t{k & kMaxTurns} << 15) |
         (n & kMaxTurns);
}
constexpr std::uint32_t kind_of(std::uint64_t w) { return static_cast<std::uint32_t>(w >> 30) & 3; }
constexpr std::uint32_t handed_of(std::uint64_t w) { return static_cast<std::uint32_t>(w >> 15) & kMaxTurns; }
constexpr std::uint32_t left_of(std::uint64_t w) { return static_cast<std::uint32_t>(w) & kMaxTurns; }
}  // namespace loop_marks

// The mark word of the loop at `head` of `code` for the VM's detector, or
// null when the code has no marks there.
inline std::atomic<std::uint64_t>* jit_mark_at(const CodeObject& code, std::uint64_t head) {
  return head < code.jit_marks_size ? &code.jit_marks[head] : nullptr;
}

// A turn of the loop at `head` that needs no hook: its mark is the VM's and
// says it is settled, or counts it here. `turn` false (a for-range loop
// leaving) only reads the mark. For loops that no recording is open in.
inline bool jit_turn_passes(const VM& vm, const CodeObject& code, std::uint64_t head, bool turn = true) {
  const HotLoopDetector* d = vm.hot_loop_detector.get();
  std::atomic<std::uint64_t>* m = jit_mark_at(code, head);
  if (!d || !m) return false;
  const std::uint64_t w = m->load(std::memory_order_relaxed);
  if (static_cast<std::uint32_t>(w >> 32) != d->stamp) return false;
  const std::uint32_t kind = loop_marks::kind_of(w);
  if (kind == loop_marks::kSettled) return true;
  if (kind != loop_marks::kCount) return false;
  if (!turn) return true;
  if (loop_marks::left_of(w) <= 1) return false;
  m->store(w - 1, std::memory_order_relaxed);
  return true;
}

// The turns of a for-range loop that go to the hook at its head: in the hot
// loop, ForRangeStep runs the head's test itself (passing the head's hook)
// unless `code.jit_watches_ranges`. The hooks at a head keep it: set when
// the loop there is not settled, cleared when it is and no other for-range
// loop of the code is hot, recorded or compiled (a kSlow mark of this VM).
// Every loop runs its head's hook at its entry, which sets the flag again
// for one not settled; a loop still counted around a settled one is then
// counted at its entries only (the inner loop would keep its trace from
// compiling anyway). Codes longer than this stay watched.
inline constexpr std::size_t kWatchScanLimit = 4096;
void watch_range_turns(const VM& vm, const CodeObject& code, std::uint64_t head);

// jit_turn_passes out of line, for the hot loop, whose registers an inline
// copy would crowd; it keeps the code's watch (watch_range_turns).
bool jit_turn_passes_outlined(const VM& vm, const CodeObject& code, std::uint64_t head, bool turn);

}  // namespace brisel::kiln::vm
