/*
 * Derives three word sets from a JSON grammar by walking its rule tree once per set, each walk
 * with its own visitor that tests nodes and inserts matches. The sets are sorted vectors, so
 * insertion and lookup have to agree on the same byte-wise order. The process-wide copy is built
 * from the embedded grammar on first use and then only read.
 */
#include "brisel_tools/src/keywords.h"

#include <algorithm>
#include <array>

#include "grammar/include/brisel_grammar.h"
#include "brisel_core/src/common/text.h"
#include "brisel_core/src/json/reader.h"

namespace brisel::tools {

// Finds the first item not less than `s`; if that is not `s` itself, it is the place that keeps
// the vector sorted, which the binary search in contains depends on.
bool OrderedSet::insert(std::string_view s) {
  auto it = std::lower_bound(items_.begin(), items_.end(), s,
                             [](const std::string& a, std::string_view b) { return std::string_view(a) < b; });
  if (it != items_.end() && *it == s) return false;
  items_.insert(it, std::string(s));
  return true;
}

bool OrderedSet::contains(std::string_view s) const {
  // The comparison is generic because the search calls it both ways round, with the stored string
  // on the left and then on the right.
  return std::binary_search(items_.begin(), items_.end(), s, [](const auto& a, const auto& b) {
    return std::string_view(a) < std::string_view(b);
  });
}

namespace keywords_detail {

using json::Value;

// Punctuation and quoting tokens that are not operators.
constexpr std::array<std::string_view, 16> kSkipList = {
    "{", "}", "(", ")", "[", "]", ",", ";", ":", ".", "_", "'", "\"", "'''", "\"\"\"", "#",
};

// Counts code points rather than bytes, as next_code_point moves i past each one; a two-byte
// letter is thus one character and too short for a keyword.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) next_code_point(s, i);
  return n;
}

bool keyword_like(std::string_view s) {
  if (char_count(s) < 2) return false;
  for (std::size_t i = 0; i < s.size();)
    if (!is_alphabetic(next_code_point(s, i))) return false;
  return true;
}

// Needs at least one non-alphabetic character, so no text can be both keyword and operator: "=>"
// passes, "not" fails as all letters, and "{" fails through the skip list.
bool operator_like(std::string_view s) {
  if (s.empty() || char_count(s) > 3) return false;
  if (std::find(kSkipList.begin(), kSkipList.end(), s) != kSkipList.end()) return false;
  if (s.find('\\') != std::string_view::npos || s.find('?') != std::string_view::npos) return false;
  for (std::size_t i = 0; i < s.size();)
    if (!is_alphabetic(next_code_point(s, i))) return true;
  return false;
}

// The pointer refers into the JSON document, so it is usable only while that document lives.
const std::string* string_member(const Value& v, std::string_view name) {
  if (v.kind() != Value::Kind::Object) return nullptr;
  const Value* m = v.find(name);
  return m && m->kind() == Value::Kind::String ? &m->as_string() : nullptr;
}

bool has_type(const Value& v, std::string_view type) {
  const std::string* t = string_member(v, "type");
  return t && *t == type;
}

// The text of a terminal ({"type": "STRING", "value": ...}); null for
// anything else, and for a terminal whose value is not a string.
const std::string* terminal_text(const Value& v) {
  return has_type(v, "STRING") ? string_member(v, "value") : nullptr;
}

// Looks through nested FIELD wrappers only. A block inside a CHOICE or REPEAT member does not
// count for the sequence around it.
bool opens_block(const Value* v) {
  while (v && has_type(*v, "FIELD")) v = v->find("content");
  if (!v) return false;
  if (has_type(*v, "SYMBOL")) {
    const std::string* name = string_member(*v, "name");
    return name && *name == "block";
  }
  const std::string* text = terminal_text(*v);
  return text && *text == "{";
}

// Visits arrays element by element and objects member by member (in key
// order); `visit` sees every object first and returns whether to descend.
template <class Visit>
void walk(const Value& v, Visit& visit) {
  if (v.kind() == Value::Kind::Array) {
    for (const Value& item : v.items()) walk(item, visit);
  } else if (v.kind() == Value::Kind::Object) {
    if (!visit(v)) return;
    for (const json::Member& m : v.members()) walk(m.value, visit);
  }
}

// Unwraps one precedence layer to reach the SEQ. The walk later visits that inner SEQ by itself
// too, and the set drops the repeated word.
void add_block_keyword(const Value& x, OrderedSet& out) {
  const Value* s = &x;
  const std::string* type = string_member(x, "type");
  if (type && (*type == "PREC" || *type == "PREC_LEFT" || *type == "PREC_RIGHT" || *type == "PREC_DYNAMIC")) {
    const Value* content = x.find("content");
    if (!content || content->kind() != Value::Kind::Object || content->members().empty()) return;
    s = content;
  }
  if (!has_type(*s, "SEQ")) return;
  const Value* members = s->find("members");
  if (!members || members->kind() != Value::Kind::Array || members->items().empty()) return;
  const auto& m = members->items();
  // The leading member must be a bare STRING; a sequence that starts with a symbol or a FIELD adds
  // nothing.
  const std::string* first = terminal_text(m.front());
  if (!first || !keyword_like(*first)) return;
  if (std::any_of(m.begin(), m.end(), [](const Value& e) { return opens_block(&e); })) out.insert(*first);
}

}  // namespace keywords_detail

GrammarKeywords build_grammar_keywords(std::string_view grammar_json) {
  using namespace keywords_detail;
  GrammarKeywords kw;
  // The document is local to this call, which works because OrderedSet stores its own copy of each
  // text.
  auto doc = json::parse(grammar_json);
  if (!doc) return kw;
  if (doc->kind() != Value::Kind::Object) return kw;
  const Value* rules = doc->find("rules");
  if (!rules) return kw;

  auto keywords = [&](const Value& v) {
    const std::string* text = terminal_text(v);
    // Tests the type rather than `text`, so a STRING whose value is not a string also ends the
    // descent.
    if (has_type(v, "STRING")) {
      if (text && keyword_like(*text)) kw.keywords.insert(*text);
      return false;
    }
    return true;
  };
  auto operators = [&](const Value& v) {
    const std::string* text = terminal_text(v);
    if (has_type(v, "STRING")) {
      if (text && operator_like(*text)) kw.operators.insert(*text);
      return false;
    }
    return true;
  };
  auto blocks = [&](const Value& v) {
    add_block_keyword(v, kw.block_keywords);
    // Descends even after a match, since sequences can be nested inside other sequences.
    return true;
  };
  walk(*rules, keywords);
  walk(*rules, operators);
  walk(*rules, blocks);
  return kw;
}

const GrammarKeywords& grammar_keywords() {
  // A function-local static: the first caller builds, concurrent first
  // callers wait, and the record is never freed.
  static const GrammarKeywords* const kw = new GrammarKeywords(
      build_grammar_keywords(std::string_view(brisel_grammar_json(), brisel_grammar_json_size())));
  return *kw;
}

}  // namespace brisel::tools
