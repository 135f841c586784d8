/*
 * Holds three fixed lists of closing messages as compile-time tables and hands each out as a
 * read-only span. No text is chosen here: a caller picks from the span it gets, taking the length
 * from the span itself. The tables have static storage, so a span and the views in it stay valid
 * for the whole run, need no freeing, and can be read from several threads at once.
 */
#include "brisel_tools/src/exit_texts.h"

#include <array>

namespace brisel::tools {

namespace exit_texts_detail {

// The declared size has to follow the list. One text more than the size does not compile, but a
// size larger than the list compiles and fills the rest with empty views, which a caller could
// then pick as a blank message.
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

// A text belongs to exactly one table, and nothing in the element marks its group, so the group is
// known only from the accessor that was called.
constexpr std::array<std::string_view, 39> kInterrupted = {
    "context destroyed.", "vm is dead.", "execution aborted.", "aborted.", "forced termination.",
    "runtime interrupted.", "signal received.", "panic.", "inconsistent state.", "evaluation aborted.",
    "non-local exit.", "control lost.", "stack corrupted.", "worldline severed.", "causality broken.",
    "branch rejected.", "timeline aborted.", "state discarded.", "partial evaluation.", "side effects lost.",
    "rollback.", "rollback required.", "rollback failed.", "dirty exit.", "emergency stop.", "halted by force.",
    "user interruption.", "constraint violated.", "invariant broken.", "undefined behavior.",
    "resolution failed.", "non convergent.", "runtime instability.", "execution rejected.", "state invalid.",
    "context dropped.", "dimensions rejected.", "evaluation terminated.", "abort complete.",
};

constexpr std::array<std::string_view, 10> kMeta = {
    "this was an exit.", "evaluation evaluated itself.", "the repl has decided.",
    "no further interpretation available.", "this message is final.", "nothing follows.",
    "this statement terminates.", "the rest is silence.", "control returned to nowhere.",
    "the computation noticed you watching.",
};

}  // namespace exit_texts_detail

// The array converts to a span of run-time length, so its size can change without touching the
// signature; the counts noted in the header have to be kept in step by hand.
std::span<const std::string_view> exit_texts_normal() { return exit_texts_detail::kNormal; }
std::span<const std::string_view> exit_texts_interrupted() { return exit_texts_detail::kInterrupted; }
std::span<const std::string_view> exit_texts_meta() { return exit_texts_detail::kMeta; }

}  // namespace brisel::tools
