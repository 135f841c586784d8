// Did-you-mean ranking, distance and wording.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brisel_tools/src/suggest.h"

namespace brisel::tools {
namespace {

using Names = std::vector<std::string>;

TEST(OsaDistance, Cases) {
  struct Case {
    const char* a;
    const char* b;
    std::size_t d;
  } cases[] = {
      {"ab", "ba", 1},          {"lenght", "length", 1}, {"ca", "abc", 3},  // restricted: no edit after a swap
      {"same", "same", 0},      {"", "abc", 3},          {"abc", "", 3},
      {"e", "\xC3\xA9", 2},     {"kitten", "sitting", 3}, {"retrun", "return", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(osa_distance(c.a, c.b), c.d) << c.a << " / " << c.b;
    EXPECT_EQ(osa_distance(c.b, c.a), c.d) << c.b << " / " << c.a;
  }
}

TEST(SuggestSimilarNames, Threshold) {
  // One edit in three bytes: 2/3; two edits: 1/3.
  EXPECT_EQ(suggest_similar_names("cat", Names{"car"}, 1, 0.6), Names{"car"});
  EXPECT_EQ(suggest_similar_names("cat", Names{"cow"}, 1, 0.6), Names{});
  // Two edits, the longer name 5 bytes: exactly 0.6 is enough.
  EXPECT_EQ(suggest_similar_names("hello", Names{"help"}, 1, 0.6), Names{"help"});
  // Bytes, not characters: e and é are two edits apart.
  EXPECT_EQ(suggest_similar_names("caf\xC3\xA9", Names{"cafe"}, 1, 0.7), Names{});
}

TEST(SuggestSimilarNames, RankingAndLimit) {
  // Equal similarity: byte-wise order; the name itself ranks first.
  EXPECT_EQ(suggest_similar_names("bax", Names{"baz", "bar"}, 5, 0.6), (Names{"bar", "baz"}));
  EXPECT_EQ(suggest_similar_names("bax", Names{"baz", "bar"}, 1, 0.6), Names{"bar"});
  EXPECT_EQ(suggest_similar_names("bar", Names{"baz", "bar", "Bar"}, 5, 0.6), (Names{"bar", "Bar", "baz"}));
  EXPECT_EQ(suggest_similar_names("bax", Names{"baz"}, 0, 0.0), Names{});
  // A long list ranks the same way.
  Names many;
  for (char c = 'y'; c >= 'a'; --c) many.push_back(std::string("q") + c);
  Names sorted(many.rbegin(), many.rend());
  EXPECT_EQ(suggest_similar_names("qz", many, 100, 0.5), sorted);
}

TEST(SuggestSimilarNames, HiddenAndEmptyNamesAreNeverSuggested) {
  EXPECT_EQ(suggest_similar_names("_x", Names{"_x", "", "__x", "x"}, 5, 0.0), Names{"x"});
  std::vector<std::string_view> views{"_len", "len"};
  EXPECT_EQ(suggest_similar_names("_len", views, 5, 0.0), Names{"len"});
}

TEST(DidYouMean, Wording) {
  EXPECT_EQ(did_you_mean_message(Names{}), std::nullopt);
  EXPECT_EQ(did_you_mean_message(Names{"bar"}), "Did you mean 'bar'?");
  EXPECT_EQ(did_you_mean_message(Names{"a", "b"}), "Did you mean one of: 'a', 'b'?");
  EXPECT_EQ(did_you_mean_message(suggest_similar_names("lenght", Names{"length", "lengths", "height"}, 2, 0.6)),
            "Did you mean one of: 'length', 'lengths'?");
}

// A member hint never offers the name that was looked up, even when the
// member list holds it; the next closest name still comes through.
TEST(DidYouMean, OtherThanTheNameItself) {
  EXPECT_EQ(did_you_mean_other("hello", Names{"hello"}), std::nullopt);
  EXPECT_EQ(did_you_mean_other("hello", Names{"hello", "hallo"}), "Did you mean 'hallo'?");
  EXPECT_EQ(did_you_mean_other("helo", Names{"hello"}), "Did you mean 'hello'?");
}

}  // namespace
}  // namespace brisel::tools
