// The memo table behind memo_lookup and memo_store (runtime_entry.h): one
// hash map per thread from two key words to a value, created empty on the
// thread's first use and dropped when the thread ends; -1 doubles as the
// answer for a missing entry.
//
// Compiled functions key their entries by an id drawn from one process-wide
// counter, never by their name: a function defined again, or the same name
// in another VM, gets a new id and never sees another's results.
#pragma once

#include <cstdint>

namespace brisel::jit {

// A fresh memo id (never 0, never repeated in the process).
std::uint64_t new_memo_id();

// Drops the calling thread's entries whose first key is `id`; the JIT
// state does it for each of its functions when it is dropped. Entries of
// other threads stay until their thread ends, unreachable since the id is
// never handed out again.
void memo_forget(std::uint64_t id);

}  // namespace brisel::jit
