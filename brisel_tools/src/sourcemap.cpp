#include "brisel_tools/src/sourcemap.h"

#include <algorithm>
#include <tuple>

#include "brisel_core/src/common/text.h"

namespace brisel::tools {

const std::vector<std::uint64_t>& SourceMap::line_starts() {
  if (!line_starts_) {
    std::vector<std::uint64_t> starts{0};
    for (std::size_t i = 0; i < source_.size(); ++i)
      if (source_[i] == '\n') starts.push_back(i + 1);
    line_starts_ = std::move(starts);
  }
  return *line_starts_;
}

std::uint64_t SourceMap::line_count() { return line_starts().size(); }

std::pair<std::uint64_t, std::uint64_t> SourceMap::byte_to_line_col(std::uint64_t offset) {
  const auto& starts = line_starts();
  // The last entry <= offset; entry 0 is 0, so there always is one.
  const auto it = std::upper_bound(starts.begin(), starts.end(), offset) - 1;
  const auto index = static_cast<std::uint64_t>(it - starts.begin());
  return {index + 1, offset - *it + 1};
}

std::optional<std::uint64_t> SourceMap::line_to_offset(std::uint64_t line) {
  const auto& starts = line_starts();
  if (line == 0 || line > starts.size()) return std::nullopt;
  return starts[line - 1];
}

std::string SourceMap::get_line(std::uint64_t line) {
  const auto& starts = line_starts();
  if (line == 0 || line > starts.size()) return {};
  const std::uint64_t begin = starts[line - 1];
  // The next line's start is one past this line's feed.
  const std::uint64_t end = line < starts.size() ? starts[line] - 1 : source_.size();
  return to_valid_utf8(std::string_view(source_).substr(begin, end - begin));
}

namespace sourcemap_detail {

std::uint64_t decimal_digits(std::uint64_t n) {
  std::uint64_t d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

void append_padded(std::string& out, std::uint64_t n, std::uint64_t width) {
  const std::string digits = std::to_string(n);
  if (digits.size() < width) out.append(width - digits.size(), ' ');
  out += digits;
}

}  // namespace sourcemap_detail

std::string SourceMap::get_snippet(std::uint64_t start_byte, std::uint64_t end_byte, std::uint64_t context_lines) {
  // Offsets past the end of the text point at its end: the marker is built
  // from columns, and a wild offset must not ask for a marker of that many
  // spaces.
  start_byte = std::min<std::uint64_t>(start_byte, source_.size());
  end_byte = std::min<std::uint64_t>(end_byte, source_.size());
  const auto [start_line, start_col] = byte_to_line_col(start_byte);
  std::uint64_t end_line = start_line;
  std::uint64_t end_col = start_col + 1;
  if (end_byte > start_byte) std::tie(end_line, end_col) = byte_to_line_col(end_byte);

  // The width comes from the sum even when the text has fewer lines.
  // Saturating: a huge context must not wrap around.
  const std::uint64_t last_wanted =
      context_lines > UINT64_MAX - start_line ? UINT64_MAX : start_line + context_lines;
  const std::uint64_t width = sourcemap_detail::decimal_digits(last_wanted);
  const std::uint64_t first = start_line > context_lines ? start_line - context_lines : 1;

  std::vector<std::string> rows;
  auto source_row = [&](std::uint64_t n) {
    std::string row = "  ";
    sourcemap_detail::append_padded(row, n, width);
    row += " | ";
    row += get_line(n);
    rows.push_back(std::move(row));
  };
  for (std::uint64_t n = first; n <= start_line; ++n) source_row(n);

  // A span that leaves the start line covers the rest of it and its feed.
  std::uint64_t span;
  if (end_line == start_line) {
    span = end_col > start_col ? end_col - start_col : 0;
  } else {
    const std::uint64_t line_len = get_line(start_line).size();
    span = line_len + 2 > start_col ? line_len + 2 - start_col : 0;
  }
  std::string marker = "  ";
  marker.append(width, ' ');
  marker += " | ";
  marker.append(start_col - 1, ' ');
  marker += '^';
  if (span >= 2) marker.append(span - 1, '~');
  rows.push_back(std::move(marker));

  const std::uint64_t last = std::min(line_count(), last_wanted);
  for (std::uint64_t n = start_line + 1; n <= last; ++n) source_row(n);

  std::string out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += '\n';
    out += rows[i];
  }
  return out;
}

}  // namespace brisel::tools
