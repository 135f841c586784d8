// The input being edited: lines with a cursor whose column is a byte
// offset into the current line (always on a UTF-8 character boundary).
// The buffer also shows history entries while the user browses them.
//
//   InputBuffer b;
//   b.insert_char(U'x');
//   b.split_line(tools::compute_indent(b.input_text(), 4));
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace brisel::repl {

class InputBuffer {
 public:
  // Absent while fresh input is edited; k while the k-th newest entry of
  // the history is shown (0 = the newest).
  std::optional<std::size_t> history_index;
  // Never empty; no line holds a line feed.
  std::vector<std::string> lines{std::string()};
  // The lines as they were when history browsing began.
  std::vector<std::string> saved_lines;
  std::size_t cursor_row = 0;
  std::size_t cursor_col = 0;

  // The lines joined with "\n".
  std::string input_text() const;
  const std::string& current_line() const { return lines[cursor_row]; }

  void insert_char(char32_t c);
  // Appends `text` (which holds no line feed) at the end of the current
  // line and puts the cursor after it.
  void append_to_line(const std::string& text);
  void backspace();
  void delete_char();
  void delete_word_before();
  void clear_line();

  void move_left();
  void move_right();
  void move_word_left();
  void move_word_right();
  void move_home() { cursor_col = 0; }
  void move_end() { cursor_col = current_line().size(); }

  // Cuts the line at the cursor; the rest goes to a new next line after
  // `indent` spaces, where the cursor lands at column `indent`.
  void split_line(std::size_t indent);

  // `entries` is the history, oldest first.
  void history_prev(const std::vector<std::string>& entries);
  void history_next(const std::vector<std::string>& entries);

  void reset();

 private:
  void show_entry(const std::vector<std::string>& entries, std::size_t index);
  void show_lines(std::vector<std::string> shown);
};

}  // namespace brisel::repl
