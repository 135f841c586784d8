/*
 * Edits a multi-line text in place and swaps it for history entries and back. The editing methods
 * change `lines` and move the cursor with it; at a line's edge some of them join or cross to the
 * neighbouring line. Character steps go through two boundary helpers, so the column stays on a
 * UTF-8 boundary. While history is browsed, the fresh input waits in `saved_lines`, and a shown
 * entry is cut into lines that replace `lines`.
 */
#include "brisel_repl/src/input/input_buffer.h"

#include <utility>

#include "brisel_core/src/common/text.h"

namespace brisel::repl {

namespace {

// Word operations split at ASCII white space only.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// UTF-8 continuation bytes have the form 10xxxxxx.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The start of the character that ends at `col` (col > 0).
std::size_t previous_boundary(const std::string& line, std::size_t col) {
  // For "aé" (bytes 61 C3 A9) and column 3, this steps to 2, finds the continuation byte A9, and
  // stops at 1.
  do --col;
  while (col > 0 && is_continuation(line[col]));
  return col;
}

// The end of the character that starts at `col` (col < size).
std::size_t next_boundary(const std::string& line, std::size_t col) {
  do ++col;
  while (col < line.size() && is_continuation(line[col]));
  return col;
}

// The start of the word before `col`: back over white space, then back
// over the rest.
std::size_t word_start_before(const std::string& line, std::size_t col) {
  while (col > 0 && is_space(line[col - 1])) --col;
  while (col > 0 && !is_space(line[col - 1])) --col;
  // The white space bytes are ASCII and never occur inside a multi-byte character, so the result
  // is a character boundary. In "foo bar  " column 9 goes back to 7, then to 4.
  return col;
}

// The reverse of `input_text`: "a\n" gives "a" and an empty line, and an empty entry gives one
// empty line.
std::vector<std::string> split_entry(const std::string& entry) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t lf = entry.find('\n', start);
    if (lf == std::string::npos) {
      out.push_back(entry.substr(start));
      return out;
    }
    out.push_back(entry.substr(start, lf - start));
    start = lf + 1;
  }
}

}  // namespace

std::string InputBuffer::input_text() const {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

// Takes one character of the line; a line feed has to go through `split_line`, or a line would
// hold one. The column advances by the encoded byte count, for instance 2 for é.
void InputBuffer::insert_char(char32_t c) {
  std::string bytes;
  append_utf8(bytes, static_cast<std::uint32_t>(c));
  lines[cursor_row].insert(cursor_col, bytes);
  cursor_col += bytes.size();
}

void InputBuffer::append_to_line(const std::string& text) {
  lines[cursor_row] += text;
  cursor_col = lines[cursor_row].size();
}

void InputBuffer::backspace() {
  std::string& line = lines[cursor_row];
  if (cursor_col > 0) {
    std::size_t start = previous_boundary(line, cursor_col);
    line.erase(start, cursor_col - start);
    cursor_col = start;
  } else if (cursor_row > 0) {
    // The text is moved out before the erase, which invalidates `line`.
    std::string rest = std::move(line);
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(cursor_row));
    --cursor_row;
    cursor_col = lines[cursor_row].size();
    lines[cursor_row] += rest;
  }
}

void InputBuffer::delete_char() {
  std::string& line = lines[cursor_row];
  if (cursor_col < line.size()) {
    line.erase(cursor_col, next_boundary(line, cursor_col) - cursor_col);
  } else if (cursor_row + 1 < lines.size()) {
    line += lines[cursor_row + 1];
    // `line` stays valid here, because erasing a vector element leaves references to earlier ones
    // intact.
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(cursor_row + 1));
  }
}

void InputBuffer::delete_word_before() {
  // Unlike `backspace`, this does not join lines at column 0.
  if (cursor_col == 0) return;
  std::string& line = lines[cursor_row];
  std::size_t start = word_start_before(line, cursor_col);
  line.erase(start, cursor_col - start);
  cursor_col = start;
}

void InputBuffer::clear_line() {
  lines[cursor_row].clear();
  cursor_col = 0;
}

void InputBuffer::move_left() {
  if (cursor_col > 0) {
    cursor_col = previous_boundary(current_line(), cursor_col);
  } else if (cursor_row > 0) {
    --cursor_row;
    cursor_col = current_line().size();
  }
}

void InputBuffer::move_right() {
  if (cursor_col < current_line().size()) {
    cursor_col = next_boundary(current_line(), cursor_col);
  } else if (cursor_row + 1 < lines.size()) {
    ++cursor_row;
    cursor_col = 0;
  }
}

void InputBuffer::move_word_left() {
  if (cursor_col > 0) {
    cursor_col = word_start_before(current_line(), cursor_col);
  } else if (cursor_row > 0) {
    --cursor_row;
    cursor_col = current_line().size();
  }
}

// Stops at the start of the next word: in "foo  bar" column 0 becomes 5. At the end of a line it
// goes to the start of the next one.
void InputBuffer::move_word_right() {
  const std::string& line = current_line();
  if (cursor_col < line.size()) {
    while (cursor_col < line.size() && !is_space(line[cursor_col])) ++cursor_col;
    while (cursor_col < line.size() && is_space(line[cursor_col])) ++cursor_col;
  } else if (cursor_row + 1 < lines.size()) {
    ++cursor_row;
    cursor_col = 0;
  }
}

void InputBuffer::split_line(std::size_t indent) {
  std::string& line = lines[cursor_row];
  // Both halves are finished before the insert below, which may reallocate `lines` and leave
  // `line` dangling.
  std::string rest = std::string(indent, ' ') + line.substr(cursor_col);
  line.erase(cursor_col);
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(cursor_row + 1), std::move(rest));
  ++cursor_row;
  cursor_col = indent;
}

void InputBuffer::history_prev(const std::vector<std::string>& entries) {
  if (entries.empty()) return;
  std::size_t index = 0;
  if (!history_index) {
    // Saved only when browsing starts, so further steps back do not replace the fresh input with a
    // shown entry.
    saved_lines = lines;
  } else {
    index = *history_index + 1;
    // At the oldest entry nothing changes, not even edits made to the shown text.
    if (index >= entries.size()) return;
  }
  history_index = index;
  show_entry(entries, index);
}

void InputBuffer::history_next(const std::vector<std::string>& entries) {
  if (!history_index) return;
  if (*history_index > 0) {
    history_index = *history_index - 1;
    show_entry(entries, *history_index);
    return;
  }
  history_index.reset();
  // The step past the newest entry brings back the fresh input, with the cursor at its end rather
  // than where it was.
  show_lines(saved_lines);
}

void InputBuffer::show_entry(const std::vector<std::string>& entries, std::size_t index) {
  // The history may have changed under a shown index; an index past it
  // shows nothing new rather than reading outside the list.
  if (index >= entries.size()) return;
  // Entries are stored oldest first but indexed from the newest: with three entries, index 0 reads
  // element 2.
  show_lines(split_entry(entries[entries.size() - 1 - index]));
}

// Takes its argument by value, so showing `saved_lines` leaves that member intact. An empty list
// becomes one empty line, since the cursor needs a line to stand on.
void InputBuffer::show_lines(std::vector<std::string> shown) {
  if (shown.empty()) shown.emplace_back();
  lines = std::move(shown);
  cursor_row = lines.size() - 1;
  cursor_col = lines.back().size();
}

void InputBuffer::reset() {
  history_index.reset();
  lines.assign(1, std::string());
  saved_lines.clear();
  cursor_row = 0;
  cursor_col = 0;
}

}  // namespace brisel::repl
