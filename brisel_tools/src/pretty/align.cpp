#include "brisel_tools/src/pretty/align.h"

#include <algorithm>
#include <deque>

#include "brisel_core/src/common/text.h"

namespace brisel::tools::pretty {

namespace {

// Split at every line feed, an empty last piece kept; one array of the
// final size.
Lines split_lines(std::string_view text) {
  Lines lines;
  lines.reserve(count_line_feeds(text) + 1);
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The byte length of the leading white space of `s`.
std::size_t leading_space(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!is_ascii_space(c)) break;
      ++i;
      continue;
    }
    std::size_t j = i;
    if (!is_unicode_whitespace(next_code_point(s, j))) break;
    i = j;
  }
  return i;
}

}  // namespace

std::string_view trim_end_whitespace(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.back()) < 0x80) {
    if (!is_ascii_space(static_cast<unsigned char>(s.back()))) return s;
    s.remove_suffix(1);
  }
  if (s.empty()) return s;
  // A multi-byte character at the end: find where the last non-blank
  // character ends, from the front.
  std::size_t keep = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const char32_t cp = next_code_point(s, i);
    if (!is_unicode_whitespace(cp)) keep = i;
  }
  return s.substr(0, keep);
}

namespace {

std::string_view trim_end(std::string_view s) { return trim_end_whitespace(s); }

bool is_blank(std::string_view s) { return leading_space(s) == s.size(); }

// The first byte after the leading white space, or 0 for a blank line.
char first_visible(std::string_view s) {
  const std::size_t i = leading_space(s);
  return i < s.size() ? s[i] : '\0';
}

bool is_quote(char c) { return c == '"' || c == '\''; }

enum class Target : std::uint8_t { Arrow, Comment };

// The scanners of one line with fresh state: the offset of the first "=>"
// at bracket depth 0, or of the first "#", outside single-line strings.
std::optional<std::size_t> find_target(std::string_view line, Target target) {
  // Most lines hold neither: a search for the bytes alone passes them by.
  if (target == Target::Comment ? line.find('#') == std::string_view::npos
                                : line.find("=>") == std::string_view::npos) {
    return std::nullopt;
  }
  char quote = 0;
  int depth = 0;
  for (std::size_t p = 0; p < line.size(); ++p) {
    const char c = line[p];
    if (quote) {
      if (c == '\\') ++p;
      else if (c == quote) quote = 0;
      continue;
    }
    if (is_quote(c)) {
      quote = c;
    } else if (c == '#') {
      if (target == Target::Comment) return p;
      return std::nullopt;
    } else if (target == Target::Arrow) {
      if (c == '(' || c == '[') ++depth;
      else if ((c == ')' || c == ']') && depth > 0) --depth;
      else if (c == '=' && depth == 0 && p + 1 < line.size() && line[p + 1] == '>') return p;
    }
  }
  return std::nullopt;
}

struct RunEntry {
  std::size_t line;
  std::size_t offset;
};

class Aligner {
 public:
  Aligner(std::string_view text, const std::vector<std::uint64_t>& row_map, std::string_view source)
      : lines_(split_lines(text)), in_string_(starts_in_string(lines_)), source_lines_(split_lines(source)),
        row_map_(row_map) {}

  std::string run() {
    pass(Target::Arrow);
    pass(Target::Comment);
    std::string out;
    std::size_t size = lines_.size();
    for (std::string_view l : lines_) size += l.size();
    out.reserve(size);
    for (std::size_t k = 0; k < lines_.size(); ++k) {
      if (k) out.push_back('\n');
      out.append(lines_[k]);
    }
    return out;
  }

 private:
  std::string_view source_line(std::size_t k) const {
    if (k < row_map_.size() && row_map_[k] < source_lines_.size()) return source_lines_[row_map_[k]];
    return {};
  }

  bool source_check(Target target, std::size_t a, std::size_t b) const {
    const std::string_view sa = source_line(a), sb = source_line(b);
    if (target == Target::Comment) {
      if (sa.empty() || sb.empty() || first_visible(sa) == '#' || first_visible(sb) == '#') return false;
    }
    // Measured from each line's own indentation: the output re-indents
    // the lines, and a line the author indented by mistake would otherwise
    // be aligned only once the first format had moved it (formatting the
    // formatted text must change nothing).
    const auto ta = find_target(sa, target), tb = find_target(sb, target);
    return ta && tb && *ta - leading_space(sa) == *tb - leading_space(sb);
  }

  void pass(Target target) {
    const std::size_t n = lines_.size();
    std::size_t o = 0;
    std::vector<RunEntry> run;
    while (o < n) {
      std::size_t l = o;
      while (l < n && (in_string_[l] || is_blank(lines_[l]))) ++l;
      if (l == n) return;
      const std::size_t d = leading_space(lines_[l]);
      run.clear();
      std::size_t k = l;
      for (; k < n; ++k) {
        const std::string_view line = lines_[k];
        const std::size_t indent = leading_space(line);
        if (indent == line.size() || indent != d || in_string_[k]) break;
        if (target == Target::Comment && line[indent] == '#') break;
        const auto t = find_target(line, target);
        if (!t) break;
        run.push_back({k, *t});
      }
      if (run.size() >= 2 && source_check(target, run[0].line, run[1].line)) {
        align(run);
        o = k;
      } else {
        o = std::max(k, l + 1);
      }
    }
  }

  void align(const std::vector<RunEntry>& run) {
    std::size_t goal = 0;
    for (const RunEntry& e : run) goal = std::max(goal, e.offset);
    for (const RunEntry& e : run) {
      if (e.offset == goal) continue;
      const std::string_view line = lines_[e.line];
      const std::string_view head = trim_end(line.substr(0, e.offset));
      std::string& rebuilt = storage_.emplace_back();
      rebuilt.reserve(goal + line.size() - e.offset);
      rebuilt.append(head);
      rebuilt.append(goal - head.size(), ' ');
      rebuilt.append(line.substr(e.offset));
      lines_[e.line] = rebuilt;
    }
  }

  Lines lines_;
  std::vector<bool> in_string_;
  Lines source_lines_;
  const std::vector<std::uint64_t>& row_map_;
  std::deque<std::string> storage_;  // rebuilt lines; a deque keeps them in place
};

}  // namespace

std::vector<bool> starts_in_string(const Lines& lines) {
  std::vector<bool> flags(lines.size(), false);
  bool in_string = false;
  bool triple = false;
  char quote = 0;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    flags[k] = in_string;
    const std::string_view line = lines[k];
    const std::size_t n = line.size();
    std::size_t p = 0;
    while (p < n) {
      const char c = line[p];
      if (!in_string) {
        if (is_quote(c)) {
          in_string = true;
          quote = c;
          triple = p + 2 < n && line[p + 1] == c && line[p + 2] == c;
          p += triple ? 3 : 1;
        } else if (c == '#') {
          break;
        } else {
          ++p;
        }
      } else if (c == '\\') {
        p += 2;
      } else if (c == quote && (!triple || (p + 2 < n && line[p + 1] == c && line[p + 2] == c))) {
        in_string = false;
        p += triple ? 3 : 1;
      } else {
        ++p;
      }
    }
  }
  return flags;
}

std::optional<std::size_t> find_arrow(std::string_view line) { return find_target(line, Target::Arrow); }

std::string align_text(std::string_view text, const std::vector<std::uint64_t>& row_map, std::string_view source) {
  return Aligner(text, row_map, source).run();
}

std::string clean_up_text(std::string_view text) {
  const Lines lines = split_lines(text);
  const std::vector<bool> in_string = starts_in_string(lines);
  std::string out;
  out.reserve(text.size() + 1);
  bool blank_run = false;
  bool started = false;  // leading blank lines are dropped
  for (std::size_t k = 0; k < lines.size(); ++k) {
    std::string_view line = lines[k];
    // A line that begins inside a string literal is program data, and so
    // is the end of a line whose line feed lies inside one.
    const bool data_start = in_string[k];
    const bool data_end = k + 1 < lines.size() && in_string[k + 1];
    if (!data_start && is_blank(line)) {
      if (blank_run || !started) continue;
      blank_run = true;
      out.push_back('\n');
      continue;
    }
    blank_run = false;
    if (!data_start && !data_end) line = trim_end(line);
    if (started) out.push_back('\n');
    out.append(line);
    started = true;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  out.push_back('\n');
  return out;
}

}  // namespace brisel::tools::pretty
