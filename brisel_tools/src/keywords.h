// The language's words and operator tokens, derived from the grammar
// document that is embedded in the module (no hand-written table).
//
//   const auto& kw = tools::grammar_keywords();
//   if (kw.keywords.contains(name)) ...
//
// Built once per process on first use (concurrent first callers wait for
// the one build) and read-only afterwards, from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brisel::tools {

// Strings in byte-wise order (a proper prefix before its extensions), each
// once. Iterates in that order; lookups are binary searches.
class OrderedSet {
 public:
  using const_iterator = std::vector<std::string>::const_iterator;

  // Inserts `s` at its place; false when it was present.
  bool insert(std::string_view s);
  bool contains(std::string_view s) const;
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  // All items in order, for APIs that take a span.
  const std::vector<std::string>& items() const { return items_; }

 private:
  std::vector<std::string> items_;
};

struct GrammarKeywords {
  // String terminals of at least two characters, all alphabetic.
  OrderedSet keywords;
  // String terminals of at most three characters with a non-alphabetic
  // character, without punctuation, quotes, "#", "?" and backslashes.
  OrderedSet operators;
  // The leading keyword of every sequence rule that contains a block.
  OrderedSet block_keywords;
};

// The process-wide sets of the embedded grammar.
const GrammarKeywords& grammar_keywords();

// The sets of any grammar document (JSON text with a "rules" member). A
// text that does not parse, has trailing characters or has no "rules"
// member gives three empty sets.
GrammarKeywords build_grammar_keywords(std::string_view grammar_json);

}  // namespace brisel::tools
