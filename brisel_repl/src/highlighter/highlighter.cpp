/*
 * Cuts a line of source into styled spans by way of a tree-sitter parse. create() pairs a parser,
 * with the grammar set, with the colours of a theme. highlight() parses the text, walk() records a
 * byte range and a style for the leaves that are not white space, and the sorted records become
 * spans, with unstyled text filling the gaps. The parser is reused from call to call, while a tree
 * lives only within one.
 */
#include "brisel_repl/src/highlighter/highlighter.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>

#include <tree_sitter/api.h>

#include "grammar/include/brisel_grammar.h"
#include "brisel_tools/src/keywords.h"

namespace brisel::repl {

namespace {

using term::Color;
using term::Rgb;
using term::Style;

// Takes 0xRRGGBB; each cast keeps the low byte, so 0x5074c2 gives 0x50, 0x74 and 0xc2.
constexpr Rgb rgb(std::uint32_t hex) {
  return {static_cast<std::uint8_t>(hex >> 16), static_cast<std::uint8_t>(hex >> 8), static_cast<std::uint8_t>(hex)};
}

// A half-open byte range of the highlighted text.
struct Record {
  std::uint32_t start;
  std::uint32_t end;
  Style style;
};

Style colored(Rgb c, bool bold = false) { return Style{Color::true_color(c), bold, false}; }

bool is_one_of(std::string_view kind, std::initializer_list<std::string_view> kinds) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// The first match wins, so a kind in one of the fixed lists keeps that style even if the keyword
// or operator set holds it too. Only identifiers are judged by their text; the rest go by the
// grammar's node kind, and an unknown kind stays unstyled.
Style leaf_style(const Highlighter& hl, std::string_view kind, std::string_view text) {
  const ThemeColors& c = hl.colors;
  if (is_one_of(kind, {"(", ")", ",", ".", ":", ";", "[", "]", "{", "}"})) return colored(c.punctuation);
  if (kind == "=") return colored(c.op);
  if (is_one_of(kind, {"true", "false", "none"})) return colored(c.constant, hl.constant_bold);
  if (is_one_of(kind, {"set", "dict", "list", "tuple"})) return colored(c.type_name);
  if (is_one_of(kind, {"integer", "decimal", "float", "imaginary"})) return colored(c.number);
  if (kind == "string") return colored(c.string);
  if (kind == "comment") return colored(c.comment);
  if (kind == "identifier") return is_builtin_name(text) ? colored(c.builtin) : Style{};
  const auto& words = tools::grammar_keywords();
  if (words.keywords.contains(kind)) return colored(c.keyword, hl.keyword_bold);
  if (words.operators.contains(kind)) return colored(c.op);
  return Style{};
}

void walk(const Highlighter& hl, TSNode node, std::string_view text, std::vector<Record>& out) {
  const std::string_view kind = ts_node_type(node);
  if (kind == "\t" || kind == "\n" || kind == " ") return;
  const std::uint32_t children = ts_node_child_count(node);
  if (children > 0) {
    // An inner node gets no record itself, so bytes between its children stay unrecorded until
    // highlight() fills them in.
    for (std::uint32_t i = 0; i < children; ++i) walk(hl, ts_node_child(node, i), text, out);
    return;
  }
  // Both ends are held within the text and `end` not below `start`, so substr() cannot throw and
  // the length cannot wrap around.
  const std::uint32_t start = std::min<std::uint32_t>(ts_node_start_byte(node), static_cast<std::uint32_t>(text.size()));
  const std::uint32_t end = std::clamp<std::uint32_t>(ts_node_end_byte(node), start, static_cast<std::uint32_t>(text.size()));
  out.push_back({start, end, leaf_style(hl, kind, text.substr(start, end - start))});
}

}  // namespace

ThemeColors theme_colors(Theme theme) {
  if (theme == Theme::Light) {
    // The colours are matched by position and must follow the field order of ThemeColors.
    return {rgb(0x5074c2), rgb(0xbd7500), rgb(0x007785), rgb(0xff544e), rgb(0xec3975),
            rgb(0x7854ce), rgb(0x2c8e66), rgb(0x0066ab), rgb(0x44484d)};
  }
  return {rgb(0x587dcc), rgb(0xcc8321), rgb(0x61c3aa), rgb(0xff544e), rgb(0xec3975),
          rgb(0x8c6ae6), rgb(0x2c8e66), rgb(0x0088cf), rgb(0xd1d6dc)};
}

bool is_builtin_name(std::string_view text) {
  static constexpr std::array<std::string_view, 27> kNames = {
      "len",  "str",  "int",  "abs",   "set",   "dir",   "max",   "min",    "sum",    "any",      "all",      "zip",
      "map",  "type", "bool", "list",  "dict",  "vars",  "help",  "print",  "float",  "range",    "tuple",    "sorted",
      "filter", "reversed", "enumerate",
  };
  return std::find(kNames.begin(), kNames.end(), text) != kNames.end();
}

void Highlighter::ParserDeleter::operator()(TSParser* p) const { ts_parser_delete(p); }

std::optional<Highlighter> Highlighter::create(Theme theme) {
  TSParser* parser = ts_parser_new();
  if (!parser) return std::nullopt;
  if (!ts_parser_set_language(parser, tree_sitter_brisel())) {
    // No unique_ptr owns the parser yet, so it is deleted by hand; on success the Highlighter
    // takes it over.
    ts_parser_delete(parser);
    return std::nullopt;
  }
  return Highlighter(parser, theme_colors(theme));
}

std::vector<term::StyledSpan> Highlighter::highlight(std::string_view text) {
  std::vector<term::StyledSpan> spans;
  TSTree* tree = ts_parser_parse_string(parser_.get(), nullptr, text.data(), static_cast<std::uint32_t>(text.size()));
  if (!tree) {
    // Even without a tree the spans must add up to the text, so it comes back as a single plain
    // one.
    spans.push_back({std::string(text), Style{}});
    return spans;
  }
  std::vector<Record> records;
  walk(*this, ts_tree_root_node(tree), text, records);
  // The records hold offsets and styles but no nodes, so the tree can go before they are used.
  ts_tree_delete(tree);
  std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) { return a.start < b.start; });

  // The first byte not drawn yet. With leaves at [0,1), [2,3) and [4,5) of "x = 1" it moves to 1,
  // 3 and 5, and the two blanks become plain spans.
  std::uint32_t p = 0;
  for (const Record& r : records) {
    // Zero-width leaves (tokens the parser supplied for a broken line)
    // draw nothing; no byte is drawn twice.
    if (r.end <= p || r.end == r.start) continue;
    // A record that begins before `p` overlaps one already drawn and adds only its tail.
    const std::uint32_t start = std::max(r.start, p);
    if (start > p) spans.push_back({std::string(text.substr(p, start - p)), Style{}});
    spans.push_back({std::string(text.substr(start, r.end - start)), r.style});
    p = r.end;
  }
  if (p < text.size()) spans.push_back({std::string(text.substr(p)), Style{}});
  return spans;
}

}  // namespace brisel::repl
