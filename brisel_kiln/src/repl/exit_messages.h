// The farewell texts of the REPL, by reason, and the pick among them.
#pragma once

#include <string_view>

namespace brisel::kiln::repl {

// "abort" and "weird" pick their own lists (exact match); any other reason
// the normal texts. The index is the wall clock's nanoseconds within the
// second, modulo the list's length.
std::string_view exit_message(std::string_view reason);

}  // namespace brisel::kiln::repl
