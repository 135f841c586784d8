// Fatal internal errors of the value layer: states a correct program cannot
// reach (a dead handle, a borrow conflict, a count overflow).
//
// Nothing unwinds across the Python boundary, so there are two forms:
// - fatal_abort ends the process. Used where going on would corrupt memory or
//   where the state is unrecoverable by design (allocation failure, a
//   conflicting borrow of a container being iterated).
// - note_fatal_error records the error on the calling thread (the first one
//   wins) for operations that have no result channel (value_clone and
//   value_release of a dead handle). The Python boundary takes it with
//   take_fatal_error and raises the panic exception.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brisel::value {

[[noreturn]] void fatal_abort(std::string_view message);

void note_fatal_error(std::string message);
bool has_fatal_error();
std::optional<std::string> take_fatal_error();

// Raw allocation that never returns null: failure ends the process.
void* allocate_or_die(std::size_t size);

}  // namespace brisel::value
