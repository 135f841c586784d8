// The stack floor that stack_too_deep() (utils.h) measures against, for
// code that runs on a stack of its own making.
#pragma once

#include <cstdint>

namespace brisel::parser {

// Names `floor` as the lowest address of the stack this thread now runs on
// (a stack the caller switched to) and returns the one it replaces, which
// the caller names again when it switches back.
std::uintptr_t swap_stack_floor(std::uintptr_t floor);

}  // namespace brisel::parser
