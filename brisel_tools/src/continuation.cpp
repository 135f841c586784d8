/*
 * Decides from plain text whether an input is unfinished, and folds unfinished lines into one. No
 * parsing takes place: the tests look at bracket counts and at the end of the text, with tokens
 * and keywords supplied by grammar_keywords(). Both needs_continuation and join_continuation_lines
 * rest on ends_with_continuation; the joiner ignores brackets and block keywords. White space is
 * judged by code point, which is why the trimming helpers step through the text with
 * next_code_point.
 */
#include "brisel_tools/src/continuation.h"

#include <cstddef>
#include <vector>

#include "brisel_core/src/common/text.h"
#include "brisel_tools/src/keywords.h"

namespace brisel::tools {

namespace continuation_detail {

// Scans forward, since code points are decoded from the front; end stays just past the last one
// that is not white space. For "a b  " it goes to 1, then 3, and stays there, giving "a b".
std::string_view trim_end(std::string_view s) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const char32_t cp = next_code_point(s, i);
    if (!is_unicode_whitespace(cp)) end = i;
  }
  return s.substr(0, end);
}

std::string_view trim_start(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    if (!is_unicode_whitespace(next_code_point(s, i))) return s.substr(at);
  }
  return {};
}

// The last white-space separated word of a text without trailing white space.
std::string_view last_word(std::string_view s) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    const char32_t cp = next_code_point(s, i);
    if (is_unicode_whitespace(cp)) start = i;
  }
  return s.substr(start);
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A method-chain line: after its indentation, "." and then "(", "[", "_"
// or an ASCII letter.
bool starts_chain(std::string_view line) {
  const std::string_view t = trim_start(line);
  if (t.size() < 2 || t[0] != '.') return false;
  const char c = t[1];
  return c == '(' || c == '[' || c == '_' || is_ascii_letter(c);
}

}  // namespace continuation_detail

bool ends_with_continuation(std::string_view text) {
  const std::string_view t = continuation_detail::trim_end(text);
  if (t.empty()) return false;
  if (t.back() == ',') return true;
  for (const std::string& op : grammar_keywords().operators) {
    if (t.size() >= op.size() && t.substr(t.size() - op.size()) == op) return true;
  }
  return false;
}

bool needs_continuation(std::string_view text) {
  std::size_t braces = 0, close_braces = 0, parens = 0, close_parens = 0, brackets = 0, close_brackets = 0;
  for (char c : text) {
    switch (c) {
      case '{': ++braces; break;
      case '}': ++close_braces; break;
      case '(': ++parens; break;
      case ')': ++close_parens; break;
      case '[': ++brackets; break;
      case ']': ++close_brackets; break;
      default: break;
    }
  }
  // Only totals per kind are compared: ")(" counts as closed, and surplus closers do not ask for
  // more input.
  if (braces > close_braces || parens > close_parens || brackets > close_brackets) return true;
  if (ends_with_continuation(text)) return true;
  // last_word needs the trimmed text: "} else  " would otherwise yield an empty word.
  const std::string_view word = continuation_detail::last_word(continuation_detail::trim_end(text));
  if (word.empty()) return false;
  return grammar_keywords().block_keywords.contains(word);
}

std::string join_continuation_lines(std::string_view code) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const std::size_t nl = code.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(code.substr(start));
      break;
    }
    lines.push_back(code.substr(start, nl - start));
    start = nl + 1;
  }
  if (lines.size() == 1) return std::string(code);

  std::vector<std::string> joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view head = continuation_detail::trim_end(lines[i]);
    if (!ends_with_continuation(head)) {
      joined.emplace_back(lines[i]);
      continue;
    }
    std::string group(head);
    // The inner loop advances i, so lines taken into the group are not visited again. "x = 1 +", "
    // 2 +", "  3" become "x = 1 + 2 + 3".
    while (i + 1 < lines.size()) {
      const std::string_view next = continuation_detail::trim_start(lines[++i]);
      group += ' ';
      group += next;
      if (!ends_with_continuation(next)) break;
    }
    joined.push_back(std::move(group));
  }

  std::vector<std::string> out;
  for (std::string& line : joined) {
    // out.back() may itself be a merged line, so chains build up: "a", "  .b()", "  .c()" become
    // "a.b().c()", with no space added. A chain on the very first line stays as it is.
    if (!out.empty() && continuation_detail::starts_chain(line)) {
      std::string merged(continuation_detail::trim_end(out.back()));
      merged += continuation_detail::trim_start(line);
      out.back() = std::move(merged);
    } else {
      out.push_back(std::move(line));
    }
  }
  std::string result;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i) result += '\n';
    result += out[i];
  }
  return result;
}

}  // namespace brisel::tools
