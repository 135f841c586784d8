/*
 * Builds the completion menu from the text left of the cursor. complete takes one of three paths:
 * a line that starts with "/" offers commands, a word right after "." offers members, and any
 * other word offers variables, keywords and builtins. word_before_cursor finds the bytes a
 * candidate will replace, and on the member path also the object before the dot. variable_names_of
 * prepares the variable list that complete later reads from SessionNames.
 */
#include "brisel_repl/src/completer/completer.h"

#include <algorithm>
#include <set>

#include <utf8proc.h>

#include "brisel_core/src/common/text.h"
#include "brisel_repl/src/app/command_table.h"
#include "brisel_repl/src/completer/tables.h"
#include "brisel_tools/src/keywords.h"

namespace brisel::repl {

namespace {

bool is_identifier_char(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '_';
  }
  // Numbers of all three Unicode number categories count as well, so "x²" is one word.
  if (is_alphabetic(cp)) return true;
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return cat == UTF8PROC_CATEGORY_ND || cat == UTF8PROC_CATEGORY_NL || cat == UTF8PROC_CATEGORY_NO;
}

// substr clamps to the length of s, so a name shorter than the prefix does not match, and an empty
// prefix matches every name.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

WordBeforeCursor word_before_cursor(std::string_view line, std::size_t cursor) {
  cursor = std::min(cursor, line.size());
  std::size_t start = cursor;
  while (start > 0) {
    // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte, so that a whole
    // character is decoded: "é" is two bytes and moves start by 2.
    std::size_t prev = start - 1;
    while (prev > 0 && (static_cast<unsigned char>(line[prev]) & 0xC0) == 0x80) --prev;
    std::size_t at = prev;
    if (!is_identifier_char(next_code_point(line, at))) break;
    start = prev;
  }
  return {start, line.substr(start, cursor - start)};
}

void complete(CompletionState& menu, std::optional<std::string>& hint, std::string_view line, std::size_t cursor,
              const SessionNames& names) {
  hint.reset();
  menu.candidates.clear();
  menu.selected = 0;
  menu.active = false;
  cursor = std::min(cursor, line.size());
  if (line.empty() || cursor == 0) return;

  std::vector<Completion>& out = menu.candidates;
  if (line.front() == '/') {
    // cursor is at least 1 after the return above, so the subtraction cannot wrap. "/he" with
    // cursor 3 gives "he", and the candidate replaces bytes 0 to 3, slash included.
    const std::string_view prefix = line.substr(1, cursor - 1);
    for (const CommandInfo& command : kCommands) {
      for_each_command_name(command, [&](std::string_view name) {
        if (starts_with(name, prefix)) out.push_back({"/" + std::string(name), "command", 0, cursor});
      });
    }
  } else {
    const WordBeforeCursor word = word_before_cursor(line, cursor);
    if (word.start > 0 && line[word.start - 1] == '.') {
      // In "foo.ba" with cursor 6 the word starts at 4, the dot is at 3, and the word that ends at
      // 3 is "foo".
      const std::string_view object = word_before_cursor(line, word.start - 1).text;
      if (!object.empty()) {
        for (const auto& [name, members] : names.member_names) {
          if (name != object) continue;
          for (const std::string& member : members) {
            if (starts_with(member, word.text)) out.push_back({member, "method", word.start, cursor});
          }
          break;
        }
      }
      // The fixed lists step in when the object is unknown, is not a plain name, or has no member
      // with this prefix. They are not checked against each other: "cou" lists "count" twice, from
      // strings and from lists.
      if (out.empty()) {
        auto offer = [&](const auto& table) {
          for (std::string_view method : table) {
            if (starts_with(method, word.text)) out.push_back({std::string(method), "method", word.start, cursor});
          }
        };
        offer(kStringMethods);
        offer(kListMethods);
        offer(kDictMethods);
      }
    } else {
      std::set<std::string, std::less<>> offered;
      auto offer = [&](std::string_view name, std::string_view kind, bool once) {
        if (!starts_with(name, word.text)) return;
        if (once && offered.contains(name)) return;
        offered.emplace(name);
        out.push_back({std::string(name), kind, word.start, cursor});
      };
      // Variables go first and are recorded in offered, so a keyword or builtin of the same name
      // is not listed again.
      for (const std::string& name : names.variable_names) offer(name, "variable", false);
      for (const std::string& keyword : tools::grammar_keywords().keywords) offer(keyword, "keyword", true);
      for (std::string_view builtin : kBuiltinNames) offer(builtin, "builtin", true);
    }
  }
  menu.active = !out.empty();
}

std::vector<std::string> variable_names_of(const std::vector<std::string>& globals) {
  const auto& keywords = tools::grammar_keywords().keywords;
  std::vector<std::string> out;
  for (const std::string& name : globals) {
    // A global that rebinds a builtin name is dropped here too; complete still offers that name,
    // as "builtin".
    if (std::find(kBuiltinNames.begin(), kBuiltinNames.end(), name) != kBuiltinNames.end()) continue;
    if (keywords.contains(name)) continue;
    out.push_back(name);
  }
  return out;
}

}  // namespace brisel::repl
