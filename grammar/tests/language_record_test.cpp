// The generated language record and the embedded grammar document.
#include <gtest/gtest.h>
#include <tree_sitter/api.h>
// The record's layout, for the counts the public interface does not give.
#include "grammar/src/tree_sitter/parser.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "grammar/include/brisel_grammar.h"

namespace brisel::grammar_test {
namespace {

// The counts describe one generated set of tables, so a grammar change that alters them has to
// update these numbers too. Pointers are checked with ASSERT before they are dereferenced, while
// the plain facts use EXPECT so that one run reports every count that moved.
TEST(LanguageRecord, Facts) {
  const TSLanguage *lang = tree_sitter_brisel();
  ASSERT_NE(lang, nullptr);
  EXPECT_EQ(lang, tree_sitter_brisel());
  EXPECT_EQ(ts_language_abi_version(lang), 15u);
  EXPECT_STREQ(ts_language_name(lang), "brisel");
  const TSLanguageMetadata *meta = ts_language_metadata(lang);
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(meta->major_version, 0);
  EXPECT_EQ(meta->minor_version, 1);
  EXPECT_EQ(meta->patch_version, 2);

  EXPECT_EQ(ts_language_symbol_count(lang), 307u);
  EXPECT_EQ(ts_language_state_count(lang), 1125u);
  EXPECT_EQ(ts_language_field_count(lang), 23u);
  // Token ids come first, so 108 tokens take ids 0 to 107: the external _newline is the last of
  // them, and 108 is the first id of a rule.
  EXPECT_EQ(lang->token_count, 108u);
  EXPECT_EQ(lang->external_token_count, 1u);
  EXPECT_EQ(lang->alias_count, 0u);
  // States 0 to 164 have a full row in the parse table; the other 960 of the 1125 are kept as
  // lists.
  EXPECT_EQ(lang->large_state_count, 165u);
  EXPECT_EQ(lang->production_id_count, 43u);
  EXPECT_EQ(lang->max_alias_sequence_length, 10);
  EXPECT_EQ(lang->supertype_count, 0u);
  EXPECT_EQ(lang->max_reserved_word_set_size, 0);

  EXPECT_STREQ(ts_language_symbol_name(lang, 0), "end");
  EXPECT_STREQ(ts_language_symbol_name(lang, 1), "identifier");
  EXPECT_EQ(lang->keyword_capture_token, 1);
  EXPECT_STREQ(ts_language_symbol_name(lang, 107), "_newline");
  EXPECT_EQ(ts_language_symbol_type(lang, 107), TSSymbolTypeAuxiliary);
  ASSERT_NE(lang->external_scanner.symbol_map, nullptr);
  // The index is the scanner's own token number, BRISEL_TOKEN_NEWLINE = 0, and the entry is the
  // grammar's symbol id. Reordering the scanner's enum would break this mapping.
  EXPECT_EQ(lang->external_scanner.symbol_map[0], 107);
  // Two external lexer states: _newline not valid, _newline valid.
  EXPECT_FALSE(lang->external_scanner.states[0]);
  // The table is flat, with external_token_count flags per lexer state. With a single external
  // token, index 1 is therefore the first flag of state 1.
  EXPECT_TRUE(lang->external_scanner.states[1]);

  const std::vector<std::string> fields = {
      "attr",      "attribute",   "binding", "body",     "condition",   "consequence",
      "default",   "enum_name",   "fields",  "guard",    "handler",     "key",
      "method",    "method_name", "name",    "namespace", "op_symbol",  "return_type",
      "struct_name", "type",      "type_params", "value", "variant_name"};
  std::vector<std::string> got;
  // Field ids start at 1, since 0 stands for no field, hence the inclusive upper bound.
  for (TSFieldId id = 1; id <= ts_language_field_count(lang); id++)
    got.emplace_back(ts_language_field_name_for_id(lang, id));
  EXPECT_EQ(got, fields);
}

TEST(LanguageRecord, ParserAcceptsRecordAndScannerHasNoState) {
  TSParser *parser = ts_parser_new();
  EXPECT_TRUE(ts_parser_set_language(parser, tree_sitter_brisel()));
  ts_parser_delete(parser);

  const TSLanguage *lang = tree_sitter_brisel();
  // The calls go through the record's function pointers, so they also check that the scanner is
  // wired into the tables.
  void *state = lang->external_scanner.create();
  EXPECT_EQ(state, nullptr);
  char buffer[TREE_SITTER_SERIALIZATION_BUFFER_SIZE];
  EXPECT_EQ(lang->external_scanner.serialize(state, buffer), 0u);
  // Serialize wrote nothing, so the buffer is still uninitialized; a length of 0 is valid here
  // because the scanner ignores both arguments.
  lang->external_scanner.deserialize(state, buffer, 0);
  lang->external_scanner.destroy(state);
}

// The runtime's lookup in a state kept as a list of (value, symbols) groups.
uint16_t listed_value(const TSLanguage *lang, uint32_t state, uint32_t symbol) {
  // Only for states at or above large_state_count: the map starts at the first listed state, and a
  // smaller state would make the unsigned subtraction wrap.
  const uint16_t *data = &lang->small_parse_table[lang->small_parse_table_map[state - lang->large_state_count]];
  const uint16_t group_count = *data++;
  // Each group is a value, a symbol count and then its symbols. For the data 2, 7, 2, 5, 9, 12, 1,
  // 3, symbol 9 gives 7, symbol 3 gives 12 and symbol 4 gives 0. The inner loop has to step over
  // every symbol of a group without a match, so that data ends on the next group's value.
  for (uint16_t g = 0; g < group_count; g++) {
    const uint16_t value = *data++;
    const uint16_t symbol_count = *data++;
    for (uint16_t k = 0; k < symbol_count; k++)
      if (*data++ == symbol) return value;
  }
  // A symbol in no group has no entry, which a full row stores as 0, so both forms can be compared
  // directly.
  return 0;
}

// The fast record has every state as a row; each row holds what the
// generator's record gives for the state, and the rest of the record is the
// generator's.
TEST(LanguageRecord, FastRecordHoldsEveryStateAsARow) {
  const TSLanguage *rows = tree_sitter_brisel_fast();
  const TSLanguage *lists = brisel_grammar_fast_generated();
  ASSERT_NE(rows, lists);
  EXPECT_EQ(rows, tree_sitter_brisel_fast());
  EXPECT_EQ(rows->state_count, lists->state_count);
  // With both counts equal, no state falls in the listed range, so every lookup is a plain row
  // index.
  EXPECT_EQ(rows->large_state_count, rows->state_count);
  EXPECT_LT(lists->large_state_count, lists->state_count);
  EXPECT_STREQ(ts_language_name(rows), "brisel_fast");
  EXPECT_EQ(rows->symbol_count, lists->symbol_count);
  // These compare addresses, not contents: both records must share the same tables. Parse table
  // values for tokens are indexes into parse_actions, so equal cells mean equal actions only while
  // that table is shared.
  EXPECT_EQ(rows->parse_actions, lists->parse_actions);
  EXPECT_EQ(rows->lex_modes, lists->lex_modes);
  EXPECT_EQ(rows->lex_fn, lists->lex_fn);
  EXPECT_EQ(rows->symbol_metadata, lists->symbol_metadata);
  EXPECT_EQ(rows->external_scanner.scan, lists->external_scanner.scan);

  unsigned mismatches = 0, listed = 0;
  for (uint32_t state = 0; state < lists->state_count; state++) {
    for (uint32_t symbol = 0; symbol < lists->symbol_count; symbol++) {
      const uint16_t want = state < lists->large_state_count
                                ? lists->parse_table[state * lists->symbol_count + symbol]
                                : listed_value(lists, state, symbol);
      // Counts the non-empty entries that came from lists, so the test can't pass merely because
      // listed_value found nothing and the rows were empty as well.
      if (state >= lists->large_state_count && want != 0) listed++;
      // The increment runs only on a mismatch, so all are counted but just the first five are
      // printed.
      if (rows->parse_table[state * rows->symbol_count + symbol] != want && mismatches++ < 5)
        ADD_FAILURE() << "state " << state << " symbol " << symbol;
    }
  }
  EXPECT_EQ(mismatches, 0u);
  EXPECT_GT(listed, 10000u);
}

// Returns an empty string both when BRISEL_SOURCE_DIR is unset and when the file can't be opened,
// so callers must check for that. Binary mode keeps line endings as they are, which a byte
// comparison needs.
std::string read_source_file(const std::string &relative) {
  const char *root = std::getenv("BRISEL_SOURCE_DIR");
  if (!root) return {};
  std::ifstream in(std::string(root) + "/" + relative, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string_view embedded_document() {
  return std::string_view(brisel_grammar_json(), brisel_grammar_json_size());
}

TEST(GrammarDocument, EmbeddedTextIsTheFileByteForByte) {
  std::string file = read_source_file("grammar/grammar.json");
  ASSERT_FALSE(file.empty()) << "BRISEL_SOURCE_DIR not set or grammar.json unreadable";
  EXPECT_EQ(embedded_document(), file);
  // The reported size leaves out the terminator, so the text can also be used as a C string.
  EXPECT_EQ(brisel_grammar_json()[brisel_grammar_json_size()], '\0');
}

// Decodes the JSON string literal that starts at text[pos] (a quote);
// the document's literals use only the \" and \\ escapes besides plain text.
std::string json_string_at(std::string_view text, size_t pos) {
  std::string out;
  // A backslash is dropped and the character after it is taken literally, so an escaped quote
  // doesn't end the loop: "\"\"\"" decodes to three quotes. An escape such as \n would come out as
  // a plain n. A literal without a closing quote runs to the end of the text.
  for (size_t i = pos + 1; i < text.size() && text[i] != '"'; i++) {
    if (text[i] == '\\' && i + 1 < text.size()) i++;
    out += text[i];
  }
  return out;
}

TEST(GrammarDocument, LiteralTokens) {
  std::string_view doc = embedded_document();
  std::set<std::string> words, punctuation;
  const std::string_view marker = "\"type\": \"STRING\",";
  const std::string_view value_key = "\"value\": ";
  // Relies on "value" following "type" within a STRING object, so the next value key after the
  // marker belongs to it.
  for (size_t at = doc.find(marker); at != std::string_view::npos; at = doc.find(marker, at + 1)) {
    size_t v = doc.find(value_key, at);
    ASSERT_NE(v, std::string_view::npos);
    std::string lit = json_string_at(doc, v + value_key.size());
    bool word = !lit.empty();
    // The cast is needed because isalnum is undefined for negative char values. An underscore
    // alone counts as a word; an empty literal or one starting with a digit does not.
    for (char c : lit)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) word = false;
    if (word && std::isdigit(static_cast<unsigned char>(lit[0]))) word = false;
    (word ? words : punctuation).insert(lit);
  }
  const std::set<std::string> expected_words = {
      "False", "None",  "True",       "_",      "abs",    "and",    "break",  "continue", "dict",
      "elif",  "else",  "enum",       "except", "extends", "finally", "for",  "if",       "implements",
      "in",    "is",    "list",       "match",  "not",    "op",     "or",     "pragma",   "raise",
      "return", "set",  "struct",     "trait",  "try",    "tuple",  "union",  "while",    "with"};
  const std::set<std::string> expected_punctuation = {
      "!",  "!=", "\"", "\"\"\"", "#",  "%",  "&",  "'",  "'''", "(",  ")",  "*",
      "**", "+",  ",",  "-",      "->", ".",  ".[", "/",  "//",  ":",  ";",  "<",
      "<<", "<=", "=",  "==",     "=>", ">",  ">=", ">>", "??",  "@",  "[",  "\\",
      "]",  "^",  "{",  "|",      "}",  "~",  "~>", "~[]", "~~"};
  // The sets collapse repeated literals, so this counts distinct words, not uses.
  EXPECT_EQ(words.size(), 36u);
  EXPECT_EQ(words, expected_words);
  EXPECT_EQ(punctuation.size(), 45u);
  EXPECT_EQ(punctuation, expected_punctuation);
}

TEST(GrammarDocument, SettingsAndRuleOrder) {
  std::string_view doc = embedded_document();
  EXPECT_NE(doc.find("\n  \"name\": \"brisel\",\n  \"word\": \"identifier\",\n"), std::string_view::npos);
  // The rules are the members of "rules" indented by four spaces.
  size_t begin = doc.find("\n  \"rules\": {\n");
  size_t end = doc.find("\n  },\n  \"extras\"");
  ASSERT_NE(begin, std::string_view::npos);
  ASSERT_NE(end, std::string_view::npos);
  std::vector<std::string> rules;
  // A newline and four spaces are five characters, so at + 5 is the opening quote of the name.
  // Deeper members have another space where the quote is expected and don't match. When nothing
  // more is found, npos is greater than end and the loop stops.
  for (size_t at = doc.find("\n    \"", begin); at < end; at = doc.find("\n    \"", at + 1))
    rules.push_back(json_string_at(doc, at + 5));
  // Fatal on a wrong count, because front, back and rules[1] below need the elements to exist.
  ASSERT_EQ(rules.size(), 186u);
  EXPECT_EQ(rules.front(), "source_file");
  EXPECT_EQ(rules[1], "_statements");
  EXPECT_EQ(rules.back(), "comment");
  // The generator numbers the named rules in document order.
  const TSLanguage *lang = tree_sitter_brisel();
  // Id 108 equals the token count, so the first rule in the document gets the first id after the
  // tokens.
  EXPECT_STREQ(ts_language_symbol_name(lang, 108), "source_file");
  EXPECT_NE(doc.find("\"externals\": [\n    {\n      \"type\": \"SYMBOL\",\n      \"name\": \"_newline\"\n    }\n  ]"),
            std::string_view::npos);
}

}  // namespace
}  // namespace brisel::grammar_test
