// Keyword, operator and block-keyword sets from grammar documents.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brisel_tools/src/keywords.h"

namespace brisel::tools {
namespace {

using List = std::vector<std::string>;

// The lists are compared whole and in byte order, so capitals come before small letters. A word or
// operator added to the language grammar must be added here at its sorted place, and a new keyword
// also changes the count of 35 in the next test.
TEST(GrammarKeywords, SetsOfTheLanguageGrammar) {
  const GrammarKeywords& kw = grammar_keywords();
  EXPECT_EQ(kw.keywords.items(),
            (List{"False", "None", "True", "abs", "and", "break", "continue", "dict", "elif", "else", "enum", "except",
                  "extends", "finally", "for", "if", "implements", "in", "is", "list", "match", "not", "op", "or",
                  "pragma", "raise", "return", "set", "struct", "trait", "try", "tuple", "union", "while", "with"}));
  EXPECT_EQ(kw.operators.items(),
            (List{"!", "!=", "%", "&", "*", "**", "+", "-", "->", ".[", "/", "//", "<", "<<", "<=", "=", "==", "=>", ">",
                  ">=", ">>", "@", "^", "|", "~", "~>", "~[]", "~~"}));
  // A subset of the keywords: "return" and "break" are missing because no block follows them
  // directly.
  EXPECT_EQ(kw.block_keywords.items(), (List{"elif", "else", "enum", "except", "finally", "for", "if", "match",
                                             "struct", "trait", "try", "union", "while", "with"}));
  EXPECT_TRUE(kw.keywords.contains("return"));
  EXPECT_FALSE(kw.block_keywords.contains("return"));
  EXPECT_FALSE(kw.operators.contains("??"));
  // Lookup takes whole words; a prefix of a keyword is not a member.
  EXPECT_FALSE(kw.keywords.contains("retur"));
}

TEST(GrammarKeywords, BuiltOnceForConcurrentFirstUsers) {
  // Sized before the threads start, so the elements stay in place and each thread writes a slot of
  // its own without a lock.
  std::vector<const GrammarKeywords*> seen(8);
  std::vector<std::thread> threads;
  // The index is captured by value because the loop changes it while the threads run. The slots
  // are read only after the joins, which make the writes visible to this thread.
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &grammar_keywords(); });
  for (auto& t : threads) t.join();
  // Equal addresses show that all eight callers got the same object, not equal copies.
  for (const auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(seen[0]->keywords.size(), 35u);
}

// A small grammar document exercising each rule of the three walks.
const char* const kFixture = R"json({
  "name": "fixture",
  "rules": {
    "a_if": {"type": "PREC", "value": 1, "content":
      {"type": "SEQ", "members": [{"type": "STRING", "value": "when"},
                                  {"type": "FIELD", "name": "body", "content":
                                    {"type": "FIELD", "name": "inner", "content": {"type": "SYMBOL", "name": "block"}}}]}},
    "b_brace": {"type": "SEQ", "members": [{"type": "STRING", "value": "loop"}, {"type": "STRING", "value": "{"}]},
    "c_noblock": {"type": "SEQ", "members": [{"type": "STRING", "value": "give"}, {"type": "SYMBOL", "name": "expr"}]},
    "d_fieldless": {"type": "SEQ", "members": [{"type": "STRING", "value": "stay"}, {"type": "FIELD", "name": "x"}]},
    "e_late": {"type": "SEQ", "members": [{"type": "SYMBOL", "name": "expr"}, {"type": "STRING", "value": "late"},
                                          {"type": "SYMBOL", "name": "block"}]},
    "f_emptyprec": {"type": "PREC_LEFT", "value": 1, "content": {}},
    "g_words": {"type": "CHOICE", "members": [
      {"type": "STRING", "value": "\u03bb\u03bc"}, {"type": "STRING", "value": "\u03bb"},
      {"type": "STRING", "value": "\u2192\u2192\u2192"}, {"type": "STRING", "value": "a+b+"},
      {"type": "STRING", "value": "?:"}, {"type": "STRING", "value": "#"}, {"type": "STRING", "value": "'''"},
      {"type": "STRING", "value": "\\"}, {"type": "STRING", "value": ""}, {"type": "STRING", "value": 7},
      {"type": "STRING", "value": "x1"}, {"type": "STRING", "value": "x"},
      {"type": "STRING", "value": "outer", "hidden": {"type": "STRING", "value": "inner"}}]}
  }
})json";

TEST(GrammarKeywords, WalksOfAFixtureGrammar) {
  // Some rows traced: "when" is found through PREC, and its block through two nested FIELDs.
  // "late" has an expression before it and "give" has no block after it, so both are plain
  // keywords. One Greek letter is two bytes but one character, too short for a keyword; three
  // arrows are nine bytes but three characters, still an operator; "a+b+" has four and is dropped.
  // "x1" counts as an operator because of its digit. The number 7, the FIELD without content and
  // the empty PREC_LEFT content are passed over without spoiling the rest.
  GrammarKeywords kw = build_grammar_keywords(kFixture);
  // Two or more alphabetic characters (counted as code points); the walk
  // does not look inside a terminal.
  EXPECT_EQ(kw.keywords.items(),
            (List{"give", "late", "loop", "outer", "stay", "when", "\xCE\xBB\xCE\xBC"}));
  // At most three characters (not bytes), with a non-letter, no skipped
  // punctuation, no "?" and no backslash.
  EXPECT_EQ(kw.operators.items(), (List{"x1", "\xE2\x86\x92\xE2\x86\x92\xE2\x86\x92"}));
  // A leading keyword and a block (through FIELDs and PREC), or "{".
  EXPECT_EQ(kw.block_keywords.items(), (List{"loop", "when"}));
}

TEST(GrammarKeywords, UnreadableDocumentsGiveEmptySets) {
  // Four ways to fail: no JSON at all, a good object with text after it, an object without
  // "rules", and an array at the top. The second is paired with the last check of this test, where
  // the same object followed by white space gives its one keyword, so it is the trailing "x" that
  // empties the sets.
  for (const char* doc : {"not json", R"({"rules": {"r": {"type": "STRING", "value": "if"}}} x)",
                          R"({"grammar": {"type": "STRING", "value": "if"}})", R"([{"type": "STRING", "value": "if"}])"}) {
    GrammarKeywords kw = build_grammar_keywords(doc);
    EXPECT_TRUE(kw.keywords.empty() && kw.operators.empty() && kw.block_keywords.empty()) << doc;
  }
  // Trailing white space is fine.
  EXPECT_EQ(build_grammar_keywords("{\"rules\": {\"r\": {\"type\": \"STRING\", \"value\": \"if\"}}}\n\t ").keywords.size(),
            1u);
}

}  // namespace
}  // namespace brisel::tools
