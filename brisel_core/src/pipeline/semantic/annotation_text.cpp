/*
 * Scans annotation texts character by character and cuts them into views, without building a tree
 * or copying characters. The views point into the caller's text, so that text must outlive them.
 * Each split opens one level only: a nested piece comes back whole and takes another call to be
 * cut further.
 */
#include "brisel_core/src/pipeline/semantic/annotation_text.h"

#include "brisel_core/src/common/text.h"

namespace brisel::semantic {

namespace annotation_impl {

std::string_view trim(std::string_view s) { return trim_unicode_whitespace(s); }

// Top-level comma pieces, trimmed, without an empty last piece.
std::vector<std::string_view> split_commas(std::string_view s) {
  std::vector<std::string_view> pieces = split_top_level_commas(s);
  // back() needs at least one piece, so this relies on split_top_level_commas returning one even
  // for an empty text.
  if (pieces.back().empty()) pieces.pop_back();
  return pieces;
}

}  // namespace annotation_impl

std::vector<std::string_view> split_union_annotation(std::string_view text) {
  using annotation_impl::trim;
  std::vector<std::string_view> parts;
  int depth = 0;
  // Once set, the flag holds to the end of the text, so "int | (str) -> a | b" gives "int" and
  // "(str) -> a | b".
  bool arrow = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '(' || c == '[') ++depth;
    else if (c == ')' || c == ']') --depth;
    else if (c == '>' && depth == 0 && i > 0 && text[i - 1] == '-') arrow = true;
    else if (c == '|' && depth == 0 && !arrow) {
      parts.push_back(trim(text.substr(start, i - start)));
      start = i + 1;
    }
  }
  // Runs even when nothing is left, so an empty text gives one empty part.
  parts.push_back(trim(text.substr(start)));
  return parts;
}

std::optional<CallableSpec> parse_callable_spec(std::string_view text) {
  using annotation_impl::trim;
  const std::string_view t = trim(text);
  if (t.empty() || t[0] != '(') return std::nullopt;
  int depth = 0;
  std::size_t close = std::string_view::npos;
  // The leading "(" takes depth to 1, so the first return to 0 is its match: in "(int, list[str])
  // -> x" close is 15.
  for (std::size_t i = 0; i < t.size() && close == std::string_view::npos; ++i) {
    const char c = t[i];
    if (c == '(' || c == '[') ++depth;
    else if ((c == ')' || c == ']') && --depth == 0) {
      // A "]" that brings depth to 0 would pair with the leading "(", so "(a]" is rejected.
      if (c == ')') close = i;
      else return std::nullopt;
    }
  }
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view rest = trim(t.substr(close + 1));
  if (rest.substr(0, 2) != "->") return std::nullopt;
  const std::string_view result = trim(rest.substr(2));
  if (result.empty()) return std::nullopt;
  return CallableSpec{annotation_impl::split_commas(t.substr(1, close - 1)), result};
}

std::optional<std::string_view> container_type_name(std::string_view text) {
  const std::string_view head = annotation_impl::trim(text.substr(0, text.find('[')));
  if (head == "list" || head == "dict" || head == "set" || head == "tuple") return head;
  return std::nullopt;
}

std::vector<std::string_view> split_type_params(std::string_view text) {
  const auto open = text.find('[');
  if (open == std::string_view::npos) return {};
  const auto close = text.rfind(']');
  // Covers "[]" as well as a "]" that stands before the first "[".
  if (close == std::string_view::npos || close <= open + 1) return {};
  return annotation_impl::split_commas(text.substr(open + 1, close - open - 1));
}

}  // namespace brisel::semantic
