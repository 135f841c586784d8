#include "brisel_kiln/src/repl/exit_messages.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <span>

namespace brisel::kiln::repl {

namespace exit_messages_detail {

constexpr std::array<std::string_view, 41> kNormal = {
    "state resolved.", "collapse complete.", "reality committed.", "no more universes.", "halt.", "done.",
    "execution finished.", "session closed.", "context released.", "evaluation complete.",
    "final state reached.", "steady state achieved.", "nothing left to compute.", "all branches resolved.",
    "timeline collapsed.", "determinism restored.", "output committed.", "vm halted.", "runtime quiet.",
    "dimensions collapsed.", "superposition cleared.", "result fixed.", "fixed point reached.",
    "evaluation converged.", "normal termination.", "clean exit.", "control returned.", "stack unwound.",
    "heap stable.", "worldline closed.", "causality preserved.", "entropy minimized.", "final form assumed.",
    "state accepted.", "resolution complete.", "all paths exhausted.", "computation satisfied.",
    "no pending effects.", "effects committed.", "interpretation complete.", "program exhausted.",
};

constexpr std::array<std::string_view, 39> kAbort = {
    "context destroyed.", "vm is dead.", "execution aborted.", "aborted.", "forced termination.",
    "runtime interrupted.", "signal received.", "panic.", "inconsistent state.", "evaluation aborted.",
    "non-local exit.", "control lost.", "stack corrupted.", "worldline severed.", "causality broken.",
    "branch rejected.", "timeline aborted.", "state discarded.", "partial evaluation.", "side effects lost.",
    "rollback.", "rollback required.", "rollback failed.", "dirty exit.", "emergency stop.", "halted by force.",
    "user interruption.", "constraint violated.", "invariant broken.", "undefined behavior.",
    "resolution failed.", "non convergent.", "runtime instability.", "execution rejected.", "state invalid.",
    "context dropped.", "dimensions rejected.", "evaluation terminated.", "abort complete.",
};

constexpr std::array<std::string_view, 10> kWeird = {
    "this was an exit.", "evaluation evaluated itself.", "the repl has decided.",
    "no further interpretation available.", "this message is final.", "nothing follows.",
    "this statement terminates.", "the rest is silence.", "control returned to nowhere.",
    "the computation noticed you watching.",
};

std::uint64_t subsecond_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  if (ns < 0) return 0;
  return static_cast<std::uint64_t>(ns % 1'000'000'000);
}

}  // namespace exit_messages_detail

std::string_view exit_message(std::string_view reason) {
  std::span<const std::string_view> list = exit_messages_detail::kNormal;
  if (reason == "abort") list = exit_messages_detail::kAbort;
  else if (reason == "weird") list = exit_messages_detail::kWeird;
  return list[exit_messages_detail::subsecond_nanos() % list.size()];
}

}  // namespace brisel::kiln::repl
