// The generic JSON layer: float text, writer layouts, value, reader tokens.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "brisel_core/src/json/float_text.h"
#include "brisel_core/src/json/reader.h"
#include "brisel_core/src/json/value.h"
#include "brisel_core/src/json/writer.h"

namespace brisel::json {
namespace {

// Checks the JSON layer in both directions. Writer tests append to a string the test owns, value
// tests build a tree and print it with to_text, and reader tests go from text to a tree with parse
// or pass over one value with skip_value. Key order and nesting are mostly judged on printed text,
// so those tests lean on the writer. Refused input is compared by its whole message, line and
// column included.
std::string float_text(double v) {
  std::string out;
  append_json_float(out, v);
  return out;
}

// Whole numbers keep a trailing .0, so 1.0 stays distinct from the integer 1. In this table 1e15
// is still written in plain digits and 1e16 switches to an exponent with a plus sign; downwards
// 0.00001 is plain and 1e-7 is not. NaN and infinity become null because JSON has no number for
// them.
TEST(JsonFloatText, ShortestDigitsInTheJsonWindow) {
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},
      {100.0, "100.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1e-7, "1e-7"},
      {0.00001, "0.00001"},
      {0.001, "0.001"},
      {1.5e-7, "1.5e-7"},
      {12.34, "12.34"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {2.5e100, "2.5e+100"},
      {5e-324, "5e-324"},
      {1e20, "1e+20"},
      {-123456.789, "-123456.789"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(float_text(v), text);
}

TEST(JsonWriter, StringEscapes) {
  std::string out;
  // The length 16 is given because the last byte is a NUL, where a plain C string would end. The
  // slash, DEL and the two UTF-8 bytes come out unescaped.
  append_json_string(out, std::string("q\"b\\/\b\f\n\r\t\x01\x1b\x7f\xc3\xa9\0", 16));
  EXPECT_EQ(out, "\"q\\\"b\\\\/\\b\\f\\n\\r\\t\\u0001\\u001b\x7f\xc3\xa9\\u0000\"");
}

TEST(JsonWriter, Layouts) {
  auto emit = [](Writer& w) {
    w.begin_object();
    w.key("a");
    w.begin_array();
    w.integer(-1);
    w.unsigned_integer(UINT64_MAX);
    w.begin_object();
    w.end_object();
    w.end_array();
    w.key("b");
    w.begin_array();
    w.end_array();
    w.key("c");
    w.null();
    w.end_object();
  };
  std::string min, ind;
  Writer wm(min, Layout::Minified);
  emit(wm);
  Writer wi(ind, Layout::Indented);
  emit(wi);
  // The writers are still alive here, so the text has to be complete once the outermost end_object
  // returns, not when a writer is destroyed. Empty containers stay on one line even when indented.
  EXPECT_EQ(min, "{\"a\":[-1,18446744073709551615,{}],\"b\":[],\"c\":null}");
  EXPECT_EQ(ind,
            "{\n  \"a\": [\n    -1,\n    18446744073709551615,\n    {}\n  ],\n  \"b\": [],\n  \"c\": null\n}");
}

TEST(JsonValue, ObjectsSortByNameAndReplace) {
  Value o = Value::object();
  o.set("b", 1);
  o.set("a", "x");
  o.set("ab", Value::array());
  o.set("b", true);
  EXPECT_EQ(to_text(o, Layout::Minified), "{\"a\":\"x\",\"ab\":[],\"b\":true}");
  ASSERT_NE(o.find("b"), nullptr);
  EXPECT_TRUE(o.find("b")->as_bool());
  EXPECT_EQ(o.find("c"), nullptr);
}

// Members set in any order end up sorted, the last value of a name kept;
// 400,000 of them set in descending order would take minutes if each
// insertion shifted the members after it.
TEST(JsonValue, LargeObjectsBuildInAnyOrder) {
  constexpr int kMembers = 400000;
  // Names are padded to seven digits so that byte order equals number order; unpadded, 10 would
  // sort before 9. The largest index, 399999, has six digits, so the padding length never drops
  // below 1.
  auto name = [](int i) {
    std::string n = std::to_string(i);
    return std::string(7 - n.size(), '0') + n;
  };
  Value o = Value::object();
  for (int i = kMembers; i-- > 0;) o.set(name(i), i);
  for (int i = 0; i < kMembers; i += 1000) o.set(name(i), -i);
  const auto ms = o.members();
  ASSERT_EQ(ms.size(), static_cast<std::size_t>(kMembers));
  for (int i = 0; i < kMembers; ++i) {
    ASSERT_EQ(ms[i].name, name(i));
    ASSERT_EQ(ms[i].value.as_int(), i % 1000 == 0 ? -i : i);
  }
  ASSERT_NE(o.find(name(2000)), nullptr);
  EXPECT_EQ(o.find(name(2000))->as_int(), -2000);
  o.set(name(5), "late");
  EXPECT_EQ(o.find(name(5))->as_string(), "late");
  EXPECT_EQ(o.members().size(), static_cast<std::size_t>(kMembers));
}

TEST(JsonValue, DeepValueIsPrintedAndDropped) {
  Value v = Value::array();
  // Each round moves the value into a new outer level, so no deep tree is copied. The last round,
  // 199999, is odd and makes an array, which is why the text starts with a bracket. Printing or
  // destroying with one call per level would risk running out of stack at this depth.
  for (int i = 0; i < 200000; ++i) {
    Value outer = (i % 2) ? Value::array() : Value::object();
    if (outer.kind() == Value::Kind::Array) outer.push_back(std::move(v));
    else outer.set("k", std::move(v));
    v = std::move(outer);
  }
  const std::string text = to_text(v, Layout::Minified);
  EXPECT_TRUE(text.starts_with("[{\"k\":[{\"k\":"));
  EXPECT_EQ(text.size(), 100000u * 8 + 2);  // "[" "]" and "{\"k\":" "}" per pair of levels
}

TEST(JsonReader, ParsesDocuments) {
  auto v = parse(" {\"b\": [1, -2, 2.5e3, true, null, \"\\u00e9\\ud83d\\ude00\"], \"a\": {}} ");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(to_text(*v, Layout::Minified), "{\"a\":{},\"b\":[1,-2,2500.0,true,null,\"é😀\"]}");
  // UINT64_MAX still fits an integer, and one more falls back to a float. The text -0 becomes a
  // float because an integer would lose the sign, and 1e-400 underflows to zero, whereas 1e400 is
  // an error in the table below.
  auto big = parse("[18446744073709551615, 18446744073709551616, -9223372036854775808, -0, 1e-400]");
  ASSERT_TRUE(big);
  const auto& items = big->items();
  EXPECT_EQ(items[0].kind(), Value::Kind::UInt);
  EXPECT_EQ(items[1].kind(), Value::Kind::Float);
  EXPECT_EQ(items[2].as_int(), INT64_MIN);
  EXPECT_TRUE(items[3].kind() == Value::Kind::Float && std::signbit(items[3].as_float()));
  EXPECT_EQ(items[4].as_float(), 0.0);
}

// Syntax errors: message and position (just past the offending byte).
TEST(JsonReader, SyntaxErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"ab", "EOF while parsing a string at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1.5e99999", "number out of range at line 1 column 10"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"[1]\n x", "trailing characters at line 2 column 2"},
      {"\n\n  ]", "expected value at line 3 column 3"},
  };
  for (const auto& [input, text] : cases) {
    auto v = parse(input);
    ASSERT_FALSE(v) << input;
    EXPECT_EQ(v.error().text(), text) << input;
  }
}

TEST(JsonReader, DepthBudget) {
  std::string ok(127, '['), too_deep(128, '[');
  ok += std::string(127, ']');
  too_deep += std::string(128, ']');
  EXPECT_TRUE(parse(ok));
  auto e = parse(too_deep);
  ASSERT_FALSE(e);
  // Column 128 is the last opening bracket, so the limit is hit on the way in, before any closing
  // bracket is read.
  EXPECT_EQ(e.error().text(), "recursion limit exceeded at line 1 column 128");
}

// Skipping a value checks its syntax without recursion or depth budget.
TEST(JsonReader, SkipValue) {
  std::string deep(200000, '[');
  deep += "{\"a\":[1,\"x\",null,{}]}";
  deep += std::string(200000, ']');
  Reader r(deep);
  ASSERT_TRUE(r.skip_value());
  EXPECT_TRUE(r.at_end());

  // The case [1} shows that the kind of each open bracket is remembered, not just how many are
  // open.
  const std::pair<const char*, const char*> bad[] = {
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[[1]", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\":1,2}", "key must be a string at line 1 column 8"},
      {"[1}", "expected `,` or `]` at line 1 column 3"},
      {"[-]", "invalid number at line 1 column 3"},
  };
  for (const auto& [input, text] : bad) {
    Reader br(input);
    auto s = br.skip_value();
    ASSERT_FALSE(s) << input;
    EXPECT_EQ(s.error().text(), text) << input;
  }
}

}  // namespace
}  // namespace brisel::json
