/*
 * Keeps at most one pending message per thread, which noting fills and taking empties; the abort
 * path bypasses it and ends the process.
 */
#include "brisel_core/src/value/fatal.h"

#include <cstdio>
#include <cstdlib>
#include <new>

namespace brisel::value {
namespace fatal_detail {

thread_local std::optional<std::string> pending_fatal;

}  // namespace fatal_detail

void fatal_abort(std::string_view message) {
  // The precision bounds the read, since a string_view need not be null-terminated.
  std::fprintf(stderr, "fatal internal error: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

void note_fatal_error(std::string message) {
  if (!fatal_detail::pending_fatal) fatal_detail::pending_fatal = std::move(message);
}

bool has_fatal_error() { return fatal_detail::pending_fatal.has_value(); }

std::optional<std::string> take_fatal_error() {
  std::optional<std::string> out;
  // The swap empties the slot so a later error can be noted; a moved-from optional would still
  // hold a value.
  out.swap(fatal_detail::pending_fatal);
  return out;
}

void* allocate_or_die(std::size_t size) {
  void* p = ::operator new(size, std::nothrow);
  if (!p) fatal_abort("memory allocation failed");
  return p;
}

}  // namespace brisel::value
