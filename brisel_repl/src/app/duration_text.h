// Durations as the benchmark report writes them: in the largest of s, ms,
// µs and ns that the value reaches, the fraction exact and without
// trailing zeros ("1.5s", "12.345678ms", "3µs", "250ns").
#pragma once

#include <cstdint>
#include <string>

namespace brisel::repl {

std::string duration_text(std::uint64_t nanoseconds);

}  // namespace brisel::repl
