/*
 * Works out the text offered after the cursor from the line, two fixed tables and the names of the
 * globals. compute_hint() tries an open call first, then a keyword, then a name, and puts what it
 * finds as a HintQuery to signature_hint(), which does the lookup. A hint holds only what is not
 * typed yet, so accept_hint() can append it as it stands.
 */
#include "brisel_repl/src/hints/hints.h"

#include <array>

#include "brisel_core/src/common/text.h"
#include "brisel_repl/src/completer/completer.h"
#include "brisel_repl/src/input/input_buffer.h"

namespace brisel::repl {

namespace {

struct Signature {
  std::string_view name;
  // signature_hint() splits this at ", " to skip given arguments, so no single parameter may
  // contain that sequence.
  std::string_view params;  // the parameters, joined with ", "
};

// Searched in this order.
constexpr std::array<Signature, 29> kBuiltinSignatures = {{
    {"print", "values..."}, {"write", "values..."}, {"write_err", "values..."},
    {"str", "value"}, {"int", "value"}, {"float", "value"},
    {"list", "iterable"}, {"dict", "mapping"}, {"tuple", "iterable"},
    {"set", "iterable"}, {"range", "start, stop, step"}, {"enumerate", "iterable, start"},
    {"zip", "iter1, iter2, ..."}, {"map", "fn, iterable"}, {"filter", "fn, iterable"},
    {"sorted", "iterable, key, reverse"}, {"reversed", "iterable"}, {"len", "obj"},
    {"sum", "iterable, start"}, {"min", "values..."}, {"max", "values..."},
    {"abs", "value"}, {"round", "value, ndigits"}, {"format", "value, spec"},
    {"repr", "obj"}, {"ascii", "obj"}, {"jit", "fn"},
    {"pure", "fn"}, {"cached", "fn"},
}};

struct KeywordHint {
  std::string_view keyword;
  std::string_view suffix;
};

// The order settles shared prefixes: "el" finds "elif" before "else".
constexpr std::array<KeywordHint, 8> kKeywordHints = {{
    {"if", " condition { body }"},
    {"elif", " condition { body }"},
    {"else", " { body }"},
    {"while", " condition { body }"},
    {"for", " x in iterable { body }"},
    {"match", " value { case pattern => result }"},
    {"return", " value"},
    {"pragma", "(\"name\", value)"},
}};

// Equal words do not count, so a word typed in full is not completed.
bool is_proper_prefix(std::string_view word, std::string_view of) {
  return word.size() < of.size() && of.substr(0, word.size()) == word;
}

// `s` without trailing Unicode white space.
std::string_view trim_end(std::string_view s) {
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    // A separate index, because next_code_point() moves it past the character while `start` must
    // still mark the cut.
    std::size_t at = start;
    if (!is_unicode_whitespace(next_code_point(s, at))) break;
    s = s.substr(0, start);
  }
  return s;
}

// The remaining parameters of the call open at the cursor, if any.
std::optional<std::string> call_hint(std::string_view line, const std::vector<std::string>& global_names) {
  std::size_t depth = 0;
  std::size_t open = std::string_view::npos;
  // Runs backwards so that closed pairs cancel out. In `range(len(x), ` the `)` raises the depth
  // to 1, the `(` of len lowers it to 0, and the next `(` is the open one.
  for (std::size_t i = line.size(); i-- > 0;) {
    if (line[i] == ')') {
      ++depth;
    } else if (line[i] == '(') {
      if (depth == 0) {
        open = i;
        break;
      }
      --depth;
    }
  }
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view before = trim_end(line.substr(0, open));
  std::string_view name = word_before_cursor(before, before.size()).text;
  // With no word in front, the parenthesis groups an expression and calls nothing.
  if (name.empty()) return std::nullopt;
  std::size_t commas = 0;
  std::size_t nesting = 0;
  // Only commas at the call's own level separate its arguments: `f([1, 2], ` counts one. The test
  // for `nesting > 0` keeps a stray closing bracket from wrapping the unsigned counter.
  for (char c : line.substr(open + 1)) {
    if (c == '(' || c == '[' || c == '{') ++nesting;
    else if ((c == ')' || c == ']' || c == '}') && nesting > 0) --nesting;
    else if (c == ',' && nesting == 0) ++commas;
  }
  return signature_hint({HintQuery::Kind::Call, name, commas}, global_names);
}

}  // namespace

std::optional<std::string> signature_hint(const HintQuery& query, const std::vector<std::string>& global_names) {
  switch (query.kind) {
    case HintQuery::Kind::Call:
      for (const Signature& sig : kBuiltinSignatures) {
        if (sig.name != query.word) continue;
        // Skip the parameters already given.
        std::string_view rest = sig.params;
        // One comma turns "start, stop, step" into "stop, step". When the parameters run out, as
        // for print after its first comma, only ")" is left.
        for (std::size_t k = 0; k < query.commas && !rest.empty(); ++k) {
          std::size_t sep = rest.find(", ");
          rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 2);
        }
        return std::string(rest) + ")";
      }
      return std::nullopt;
    case HintQuery::Kind::Keyword:
      for (const KeywordHint& k : kKeywordHints) {
        // A keyword typed in full matches here as well and yields just its suffix.
        if (k.keyword.substr(0, query.word.size()) == query.word) {
          return std::string(k.keyword.substr(query.word.size())) + std::string(k.suffix);
        }
      }
      return std::nullopt;
    case HintQuery::Kind::Name:
      // Builtins come before globals: "pr" gives "int(values...)" from print, whatever the globals
      // are called. A global adds only the rest of its name, with no parentheses.
      for (const Signature& sig : kBuiltinSignatures) {
        if (is_proper_prefix(query.word, sig.name)) {
          return std::string(sig.name.substr(query.word.size())) + "(" + std::string(sig.params) + ")";
        }
      }
      for (const std::string& name : global_names) {
        if (is_proper_prefix(query.word, name)) return name.substr(query.word.size());
      }
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> compute_hint(std::string_view line, std::size_t cursor, bool menu_active,
                                        const std::vector<std::string>& global_names) {
  if (menu_active || cursor != line.size() || line.empty()) return std::nullopt;
  // An open call with a known signature wins over the word being typed; for another name the
  // search goes on below.
  if (auto hint = call_hint(line, global_names)) return hint;

  const WordBeforeCursor word = word_before_cursor(line, cursor);
  if (word.text.size() < 2) return std::nullopt;
  std::string_view before = trim_end(line.substr(0, word.start));
  // Keywords are offered at the start of the line or after `;`, `=` or `{`. Elsewhere the word can
  // still be completed as a name.
  if (before.empty() || before.back() == ';' || before.back() == '=' || before.back() == '{') {
    for (const KeywordHint& k : kKeywordHints) {
      if (!is_proper_prefix(word.text, k.keyword)) continue;
      if (auto hint = signature_hint({HintQuery::Kind::Keyword, word.text}, global_names)) return hint;
      break;
    }
  }
  // The same prefix test over the same names as the Name query, so that query finds a match
  // whenever this is true.
  bool named = false;
  for (const Signature& sig : kBuiltinSignatures) named = named || is_proper_prefix(word.text, sig.name);
  for (const std::string& name : global_names) named = named || is_proper_prefix(word.text, name);
  if (named) return signature_hint({HintQuery::Kind::Name, word.text}, global_names);
  return std::nullopt;
}

void accept_hint(InputBuffer& buffer, const std::optional<std::string>& hint) {
  if (hint) buffer.append_to_line(*hint);
}

}  // namespace brisel::repl
