// A program text with its file name, answering position questions: the
// line and column of a byte offset, where a line starts, a line's text,
// the number of lines, and a rendered snippet with a marker under a span.
//
//   tools::SourceMap map(source, "main.brs");
//   auto [line, col] = map.byte_to_line_col(offset);
//   std::string s = map.get_snippet(start, end, 2);
//
// Lines and columns are 1-based; columns count bytes. Only line feeds end
// lines (a carriage return stays at the end of its line). The line-start
// table is built on the first question and kept; the object is not locked,
// so callers that share one serialise its use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisel::tools {

class SourceMap {
 public:
  explicit SourceMap(std::string source, std::string filename = "<input>")
      : source_(std::move(source)), filename_(std::move(filename)) {}

  const std::string& source() const { return source_; }
  const std::string& filename() const { return filename_; }

  // Line feeds plus one: the empty text has one line.
  std::uint64_t line_count();
  // An offset past the end lies on the last line, past its end.
  std::pair<std::uint64_t, std::uint64_t> byte_to_line_col(std::uint64_t offset);
  // Nothing for line 0 and lines above line_count().
  std::optional<std::uint64_t> line_to_offset(std::uint64_t line);
  // Without its line feed; invalid UTF-8 becomes U+FFFD; empty out of range.
  std::string get_line(std::uint64_t line);
  // Numbered rows of the start line and up to `context_lines` lines on each
  // side, with a marker row ("^~~") under the span on the start line. Rows
  // are joined by "\n" with none at the end.
  std::string get_snippet(std::uint64_t start_byte, std::uint64_t end_byte, std::uint64_t context_lines);

 private:
  const std::vector<std::uint64_t>& line_starts();

  std::string source_;
  std::string filename_;
  std::optional<std::vector<std::uint64_t>> line_starts_;
};

}  // namespace brisel::tools
