// The table of terminal operations the terminal layer works through: the
// real terminal (tty.h) fills it, and tests put a fake terminal in its
// place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "brisel_core/src/common/result.h"

namespace brisel::repl::term {

struct Size {
  std::uint16_t cols = 0, rows = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// What one read brought: bytes, or the news that the window changed size, or
// neither when the time-out passed.
struct ReadResult {
  std::size_t bytes = 0;
  bool resized = false;
};

struct TermOps {
  void* self = nullptr;
  // Waits for input at most `timeout_ms` (-1: without limit) and reads up
  // to `cap` bytes into `buf`.
  Result<ReadResult, std::string> (*read)(void* self, char* buf, std::size_t cap, int timeout_ms) = nullptr;
  // Writes all of `bytes`.
  Result<void, std::string> (*write)(void* self, std::string_view bytes) = nullptr;
  Result<Size, std::string> (*size)(void* self) = nullptr;
};

}  // namespace brisel::repl::term
