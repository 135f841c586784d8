// Terminal input as events: the decoder turns the bytes a terminal sends
// (characters, control bytes, escape sequences, bracketed pastes) into key
// presses, pastes and cursor-position reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brisel::repl::term {

enum class KeyCode : std::uint8_t {
  Char, Enter, Tab, BackTab, Backspace, Delete, Insert, Esc,
  Left, Right, Up, Down, Home, End, PageUp, PageDown,
};

// Modifier bits of a key.
inline constexpr std::uint8_t kShift = 1;
inline constexpr std::uint8_t kControl = 2;
inline constexpr std::uint8_t kAlt = 4;

struct Key {
  KeyCode code = KeyCode::Char;
  char32_t ch = 0;  // KeyCode::Char only
  std::uint8_t mods = 0;
  friend bool operator==(const Key&, const Key&) = default;
};

// A bracketed paste: the pasted bytes as the terminal sent them.
struct Paste {
  std::string text;
  friend bool operator==(const Paste&, const Paste&) = default;
};

// The terminal's answer to a cursor-position query, 0-based.
struct CursorReport {
  std::uint16_t col = 0, row = 0;
  friend bool operator==(const CursorReport&, const CursorReport&) = default;
};

// The terminal's window changed size (columns and rows as now).
struct Resize {
  std::uint16_t cols = 0, rows = 0;
  friend bool operator==(const Resize&, const Resize&) = default;
};

using Event = std::variant<Key, Paste, CursorReport, Resize>;

// How long a lone ESC waits for the rest of an escape sequence before it
// counts as the Esc key.
inline constexpr int kEscTimeoutMs = 50;

class KeyDecoder {
 public:
  void feed(std::string_view bytes);

  // The next complete event, or nothing when the buffered bytes end in an
  // incomplete sequence (or there are none). Unknown escape sequences are
  // skipped whole.
  std::optional<Event> next();

  // True when next() is waiting for the rest of an escape sequence or
  // character outside a paste: the reader then waits kEscTimeoutMs at most
  // and calls expire().
  bool waiting() const;

  // The rest did not come: a lone ESC is the Esc key; any other
  // incomplete sequence is dropped.
  std::optional<Event> expire();

 private:
  std::string buf_;
  std::size_t pos_ = 0;
  bool in_paste_ = false;
  std::string paste_;
};

}  // namespace brisel::repl::term
