// The one-line message printed when a REPL session ends, picked by the
// sub-second nanoseconds of the wall clock.
#pragma once

#include <cstdint>
#include <string_view>

namespace brisel::repl {

// The quip for a clock reading with `nanos` sub-second nanoseconds: a
// meta text when `nanos` is a multiple of 100, else one of the normal or,
// for an interrupted exit, the interrupted texts.
std::string_view exit_quip_at(std::uint32_t nanos, bool interrupted);

// The quip for the wall clock now; the first meta text when the clock
// cannot be read.
std::string_view exit_quip(bool interrupted);

}  // namespace brisel::repl
