/*
 * Annotation text goes in at parse_type_spec and comes out as a TypeSpec tree. The text is cut at
 * top-level bars, and parse_single tries each part as a callable, a built-in container, a generic,
 * a primitive and a plain name, with Any as the fallback. Bracketed parameters go back through
 * parse_type_spec, so nesting is handled by recursion. The way back to text is recursive too:
 * type_spec_to_string and append_joined call each other down the tree. No state is kept between
 * calls.
 */
#include "brisel_core/src/vm/type_spec.h"

#include <array>

#include "brisel_core/src/common/text.h"

namespace brisel::vm {
namespace type_spec_detail {

// The position of a text is its PrimitiveKind value, so the order must match the enum;
// parse_single also relies on the container kinds standing last, from "list" on.
constexpr std::array<std::string_view, kPrimitiveKindCount> kPrimitiveTexts = {
    "int", "float", "str", "bool", "None", "list", "dict", "set", "tuple",
};

// Annotation texts are trimmed of Unicode white space.
std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t next = i;
    // The position moves on only after a whole white-space code point, so the cut never falls
    // inside a multi-byte character.
    if (!is_unicode_whitespace(next_code_point(s, next))) break;
    i = next;
  }
  return s.substr(i);
}

std::string_view trim(std::string_view s) { return trim_unicode_whitespace(s); }

// ASCII letters, digits and underscores only, with no leading digit. A dotted text such as "a.B"
// is therefore no name and ends up as Any in parse_single.
bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!alpha(s[0])) return false;
  for (char c : s.substr(1))
    if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

int primitive_index(std::string_view s) {
  for (std::size_t k = 0; k < kPrimitiveTexts.size(); ++k)
    if (kPrimitiveTexts[k] == s) return static_cast<int>(k);
  return -1;
}

// The parameters between the first "[" and the last "]"; an empty last piece
// (a trailing comma) is no parameter.
std::vector<TypeSpec> bracket_params(std::string_view t) {
  const auto open = t.find('[');
  if (open == std::string_view::npos) return {};
  const auto close = t.rfind(']');
  // "list[]" has its "]" directly after the "[", which gives no parameters, the same as a bare
  // "list".
  if (close == std::string_view::npos || close <= open + 1) return {};
  auto pieces = split_top_level_commas(t.substr(open + 1, close - open - 1));
  if (!pieces.empty() && pieces.back().empty()) pieces.pop_back();
  std::vector<TypeSpec> params;
  params.reserve(pieces.size());
  // Each piece is a full annotation of its own: "dict[str, int | None]" gives a primitive and a
  // union.
  for (auto piece : pieces) params.push_back(parse_type_spec(piece));
  return params;
}

// "(a, b) -> r": the parameter count, or -1 when the text is no callable.
long long callable_arity(std::string_view t) {
  if (t.empty() || t[0] != '(') return -1;
  int depth = 0;
  std::size_t close = std::string_view::npos;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '(' || c == '[') {
      ++depth;
    } else if (c == ')') {
      // Depth 1 means this parenthesis matches the one at index 0. In "((int) -> str, bool) ->
      // int" the inner one is met at depth 2 and passed over, and the arity is 2.
      if (depth == 1) {
        close = i;
        break;
      }
      --depth;
    } else if (c == ']') {
      --depth;
    }
  }
  if (close == std::string_view::npos) return -1;
  auto rest = trim_start(t.substr(close + 1));
  if (rest.substr(0, 2) != "->") return -1;
  if (trim(rest.substr(2)).empty()) return -1;
  auto pieces = split_top_level_commas(t.substr(1, close - 1));
  auto n = static_cast<long long>(pieces.size());
  // An empty last piece is not counted, so "(int,) -> str" has arity 1.
  if (pieces.back().empty()) --n;
  return n;
}

TypeSpec parse_single(std::string_view text) {
  const auto t = trim(text);
  if (auto arity = callable_arity(t); arity >= 0) return TypeSpec::callable(static_cast<std::uint32_t>(arity));

  const auto bracket = t.find('[');
  const auto head = trim(t.substr(0, bracket));
  const int head_kind = primitive_index(head);
  // Without a bracket the head is the whole text, so a bare "list" becomes a Container with no
  // parameters, never a Primitive. The primitive test further down thus only meets kinds 0 to 4.
  if (head_kind >= static_cast<int>(PrimitiveKind::List))
    return TypeSpec::container(static_cast<PrimitiveKind>(head_kind), bracket_params(t));

  // A primitive head is refused here, so "int[str]" matches no form and becomes Any.
  if (!t.empty() && t.back() == ']' && bracket != std::string_view::npos && is_identifier(head) && head_kind < 0)
    return TypeSpec::generic(std::string(head), bracket_params(t));

  if (int k = primitive_index(t); k >= 0) return TypeSpec::primitive(static_cast<PrimitiveKind>(k));
  if (is_identifier(t)) return TypeSpec::named(std::string(t));
  return TypeSpec::any();
}

void append_joined(std::string& out, const std::vector<TypeSpec>& specs, std::string_view sep) {
  bool first = true;
  for (const auto& s : specs) {
    if (!first) out += sep;
    first = false;
    out += type_spec_to_string(s);
  }
}

}  // namespace type_spec_detail

std::string_view primitive_kind_text(std::uint8_t kind) {
  return kind < kPrimitiveKindCount ? type_spec_detail::kPrimitiveTexts[kind] : std::string_view("?");
}

TypeSpec parse_type_spec(std::string_view text) {
  using namespace type_spec_detail;
  // Split at "|" outside brackets; once an arrow has been seen the rest is a
  // callable's return type and is never split.
  std::vector<std::string_view> parts;
  int depth = 0;
  bool arrow = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '(' || c == '[') {
      ++depth;
    } else if (c == ')' || c == ']') {
      --depth;
    } else if (c == '>' && depth == 0 && i > 0 && text[i - 1] == '-') {
      // "(int) -> str | None" stays one callable, while "int | (int) -> str" is still split,
      // because its bar comes before the arrow.
      arrow = true;
    } else if (c == '|' && depth == 0 && !arrow) {
      parts.push_back(trim(text.substr(start, i - start)));
      start = i + 1;
    }
  }
  parts.push_back(trim(text.substr(start)));

  if (parts.size() == 1) return parse_single(parts[0]);
  std::vector<TypeSpec> kept;
  for (auto part : parts) {
    TypeSpec s = parse_single(part);
    // An empty part, as in "int | ", parses as Any and so makes the whole union Any.
    if (s.is_any()) return TypeSpec::any();
    bool seen = false;
    for (const auto& k : kept) seen = seen || k == s;
    if (!seen) kept.push_back(std::move(s));
  }
  // Duplicates are dropped in order of first appearance, so "int | int" collapses to plain int and
  // a Union made here has at least two members.
  if (kept.size() == 1) return std::move(kept[0]);
  return TypeSpec::union_of(std::move(kept));
}

std::string type_spec_to_string(const TypeSpec& s) {
  using namespace type_spec_detail;
  // std::visit needs an overload for every alternative, so a new variant type must be added here
  // as well.
  struct Show {
    std::string operator()(const type_desc::Any&) const { return "?"; }
    std::string operator()(const type_desc::Primitive& p) const { return std::string(primitive_kind_text(p.kind)); }
    std::string operator()(const type_desc::Named& n) const { return n.name; }
    std::string operator()(const type_desc::Union& u) const {
      std::string out;
      append_joined(out, u.members, " | ");
      return out;
    }
    std::string operator()(const type_desc::Container& c) const {
      std::string out(primitive_kind_text(c.kind));
      if (c.params.empty()) return out;
      out += '[';
      append_joined(out, c.params, ", ");
      out += ']';
      return out;
    }
    std::string operator()(const type_desc::Generic& g) const {
      std::string out = g.name;
      if (g.params.empty()) return out;
      out += '[';
      append_joined(out, g.params, ", ");
      out += ']';
      return out;
    }
    std::string operator()(const type_desc::Callable& c) const {
      return "a callable taking " + std::to_string(c.count) + " argument(s)";
    }
  };
  return std::visit(Show{}, s.v);
}

std::string type_specs_to_string(const std::vector<TypeSpec>& specs) {
  std::string out;
  type_spec_detail::append_joined(out, specs, " | ");
  return out;
}

}  // namespace brisel::vm
