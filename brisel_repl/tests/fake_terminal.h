// A fake terminal for the terminal layer's tests: a screen of cells that
// understands the sequences the layer writes (cursor moves, line and
// screen clears, line feeds that scroll, SGR ignored), answers cursor
// position queries, and hands out queued input.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "brisel_repl/src/term/ops.h"
#include "brisel_repl/src/term/width.h"

namespace brisel::repl::test {

// Written bytes go through interpret, which draws into cells_ and passes escape sequences to csi.
// A cursor query puts its answer into the same queue that read empties, so the layer gets it as if
// typed. The table from ops holds this object's address, so the terminal must stay in place while
// that table is in use.
class FakeTerminal {
 public:
  FakeTerminal(int cols, int rows) : cols_(cols), rows_(rows), cells_(rows, std::vector<std::string>(cols, " ")) {}

  term::TermOps ops() { return {this, &read, &write, &size}; }

  // Input the next reads hand out, one chunk per read; a resize chunk
  // makes a read report a size change.
  void type(std::string bytes) { input_.push_back({std::move(bytes), false}); }
  // The top left part of the screen is kept without reflowing lines. The new size is visible
  // through size at once, while the notice waits its turn behind input already queued.
  void resize_to(int cols, int rows) {
    cols_ = cols;
    rows_ = rows;
    cells_.resize(rows, std::vector<std::string>(cols, " "));
    for (auto& r : cells_) r.resize(cols, " ");
    cur_row_ = std::min(cur_row_, rows - 1);
    cur_col_ = std::min(cur_col_, cols - 1);
    input_.push_back({"", true});
  }
  void put_cursor(int col, int row) {
    cur_col_ = col;
    cur_row_ = row;
  }

  // The text of a row without trailing blanks.
  std::string row(int r) const {
    std::string s;
    for (const auto& c : cells_[r]) s += c;
    // On a blank row the search gives npos, and npos + 1 wraps to 0, so the whole string is
    // erased.
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
  }
  std::vector<std::string> rows() const {
    std::vector<std::string> out;
    for (int r = 0; r < rows_; ++r) out.push_back(row(r));
    return out;
  }
  int cursor_row() const { return cur_row_; }
  int cursor_col() const { return cur_col_; }
  // Everything written so far, escapes and all.
  const std::string& written() const { return written_; }
  void forget_written() { written_.clear(); }

 private:
  struct Chunk {
    std::string bytes;
    bool resize;
  };

  static Result<term::ReadResult, std::string> read(void* self, char* buf, std::size_t cap, int timeout_ms) {
    auto& t = *static_cast<FakeTerminal*>(self);
    if (t.input_.empty()) {
      // An empty queue counts as a timeout when the caller set one. A negative timeout means
      // waiting without end, which would hang the test, so it is an error.
      if (timeout_ms >= 0) return term::ReadResult{};
      return unexpected(std::string("no more input"));
    }
    Chunk& c = t.input_.front();
    if (c.resize) {
      t.input_.pop_front();
      return term::ReadResult{0, true};
    }
    // A chunk longer than the buffer stays at the front with its rest: 10 bytes read with a cap of
    // 4 come out as 4, 4 and 2.
    std::size_t n = std::min(cap, c.bytes.size());
    c.bytes.copy(buf, n);
    c.bytes.erase(0, n);
    if (c.bytes.empty()) t.input_.pop_front();
    return term::ReadResult{n, false};
  }
  // No parser state is kept between calls, so an escape sequence or a character has to arrive
  // whole in one write.
  static Result<void, std::string> write(void* self, std::string_view bytes) {
    auto& t = *static_cast<FakeTerminal*>(self);
    t.written_ += bytes;
    t.interpret(bytes);
    return {};
  }
  static Result<term::Size, std::string> size(void* self) {
    auto& t = *static_cast<FakeTerminal*>(self);
    return term::Size{static_cast<std::uint16_t>(t.cols_), static_cast<std::uint16_t>(t.rows_)};
  }

  // On the bottom row the top line is dropped and a blank one added, and the cursor row stays. The
  // column is left alone in both cases.
  void line_feed() {
    if (cur_row_ + 1 < rows_) {
      ++cur_row_;
      return;
    }
    cells_.erase(cells_.begin());
    cells_.push_back(std::vector<std::string>(cols_, " "));
  }

  void csi(std::string_view params, char final) {
    std::vector<int> n;
    int v = 0;
    bool any = false;
    for (char c : params) {
      if (c == ';') {
        n.push_back(any ? v : 0);
        v = 0;
        any = false;
      } else if (c >= '0' && c <= '9') {
        v = v * 10 + (c - '0');
        any = true;
      }
    }
    // The last number is pushed even when params is empty, so n[0] exists for the cases below.
    n.push_back(any ? v : 0);
    // A missing number and a 0 both give the default. ";7" with H parses to {0, 7} and puts the
    // cursor at row 0, column 6, counted from zero.
    auto arg = [&](std::size_t i, int dflt) { return i < n.size() && n[i] ? n[i] : dflt; };
    if (!params.empty() && params[0] == '?') return;  // modes: cursor, paste
    switch (final) {
      case 'H':
        cur_row_ = std::min(arg(0, 1), rows_) - 1;
        cur_col_ = std::min(arg(1, 1), cols_) - 1;
        wrap_ = false;
        break;
      case 'A':
        cur_row_ = std::max(0, cur_row_ - arg(0, 1));
        wrap_ = false;
        break;
      case 'K':
        if (n[0] == 2) cells_[cur_row_].assign(cols_, " ");
        else for (int c = cur_col_; c < cols_; ++c) cells_[cur_row_][c] = " ";
        break;
      case 'J':
        for (int c = cur_col_; c < cols_; ++c) cells_[cur_row_][c] = " ";
        for (int r = cur_row_ + 1; r < rows_; ++r) cells_[r].assign(cols_, " ");
        break;
      case 'n':
        // The answer counts from one: a cursor at row 0, column 4 is reported as "1;5".
        if (n[0] == 6) input_.push_back({"\x1b[" + std::to_string(cur_row_ + 1) + ";" + std::to_string(cur_col_ + 1) + "R", false});
        break;
      default:
        break;  // SGR and the rest draw nothing
    }
  }

  void interpret(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
      char c = s[i];
      if (c == '\x1b') {
        std::size_t len = term::escape_length(s, i);
        // The two-byte introducer and the final byte are cut off: "\x1b[2K" has length 4 and
        // leaves the parameter "2" and the final 'K'.
        if (len > 2) csi(s.substr(i + 2, len - 3), s[i + len - 1]);
        // A length of 0 still moves on by one byte, or the loop would never end.
        i += len ? len : 1;
      } else if (c == '\r') {
        cur_col_ = 0;
        wrap_ = false;
        ++i;
      } else if (c == '\n') {
        line_feed();
        wrap_ = false;
        ++i;
      } else {
        std::size_t len = term::grapheme_length(s, i);
        std::string_view g = s.substr(i, len);
        i += len;
        int w = term::grapheme_width(g);
        if (w == 0) continue;
        // A full row does not wrap until the next visible character. With 5 columns "abcde" leaves
        // the cursor on column 4, and an "f" after it lands on column 0 of the next row. A
        // carriage return or line feed in between cancels the pending wrap.
        if (wrap_) {
          cur_col_ = 0;
          line_feed();
          wrap_ = false;
        }
        cells_[cur_row_][cur_col_] = std::string(g);
        // The right half of a wide character is an empty cell, so row adds the character once and
        // no extra blank.
        if (w == 2 && cur_col_ + 1 < cols_) cells_[cur_row_][cur_col_ + 1] = "";
        cur_col_ += w;
        if (cur_col_ >= cols_) {
          cur_col_ = cols_ - 1;
          wrap_ = true;
        }
      }
    }
  }

  int cols_, rows_;
  // Indexed by row, then column, and kept at rows_ by cols_. Each cell holds one grapheme, a
  // blank, or nothing for the right half of a wide one.
  std::vector<std::vector<std::string>> cells_;
  int cur_col_ = 0, cur_row_ = 0;
  bool wrap_ = false;
  std::deque<Chunk> input_;
  std::string written_;
};

}  // namespace brisel::repl::test
