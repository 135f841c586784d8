// Literals, strings, byte strings and f-strings, through the real grammar.
#include <gtest/gtest.h>

#include "brisel_core/src/parser/pure_transforms/literals.h"
#include "brisel_core/tests/parser_test_support.h"

namespace brisel::parser {
namespace {

using testing::display_source;
using testing::Parsed;
using testing::sketch;
using testing::sketch_source;

// Decimal integers stop at 9223372036854775807, the largest signed 64-bit value; one more becomes
// a Float instead of an error. The suffixes d, j and J keep the digits as text, so 1.50d retains
// its trailing zero.
TEST(ParserLiterals, NumbersByTheirText) {
  testing::expect_sketches({
      {"0x1F", "31"},
      {"0b101", "5"},
      {"0o17", "15"},
      {"0x1D", "29"},  // a prefixed integer is never a decimal
      {"007", "7"},
      {"9223372036854775807", "9223372036854775807"},
      {"9223372036854775808", "Float(9.223372036854776e18)"},
      {"1.5", "Float(1.5)"},
      {".5", "Float(0.5)"},
      {"1e3", "Float(1000.0)"},
      {"1e400", "Float(inf)"},
      {"3d", "Decimal(\"3\")"},
      {"1.50d", "Decimal(\"1.50\")"},
      {"1.5J", "Imaginary(\"1.5\")"},
      {"2j", "Imaginary(\"2\")"},
      {"None", "None"},
      {"True", "true"},
      {"False", "false"},
      {"~[]", "NdEmptyTopos[]"},
  });
  // The sketch prints integers bare; the display form also names the node type, which shows that
  // hex input ends up as a plain Int.
  EXPECT_EQ(display_source("0x1F"), "Program([Int(31)])");
  EXPECT_EQ(display_source("9223372036854775808"), "Program([Float(9.223372036854776e18)])");
}

// Integers with a base prefix have no Float fallback: outside the signed 64-bit range they are
// errors, unlike long decimals.
TEST(ParserLiterals, NumberErrors) {
  EXPECT_EQ(sketch_source("0xFFFFFFFFFFFFFFFF"),
            "error: Invalid base-16 number: 0xFFFFFFFFFFFFFFFF (number too large to fit in target type)");
  EXPECT_EQ(sketch_source("x = 0b1111111111111111111111111111111111111111111111111111111111111111"),
            "error: Invalid base-2 number: 0b1111111111111111111111111111111111111111111111111111111111111111 "
            "(number too large to fit in target type)");
  // Texts the grammar does not produce but the conversion still judges.
  auto text = [](std::string_view t) {
    auto r = number_from_text(t);
    return r ? sketch(*r) : "error: " + r.error();
  };
  EXPECT_EQ(text("0o19"), "error: Invalid base-8 number: 0o19 (invalid digit found in string)");
  // A sign after the prefix is accepted, so the range has a lower end too. The next case is one
  // below the minimum of -2^63 and gets the "too small" message.
  EXPECT_EQ(text("0x-1"), "-1");
  EXPECT_EQ(text("0x-8000000000000001"),
            "error: Invalid base-16 number: 0x-8000000000000001 (number too small to fit in target type)");
  EXPECT_EQ(text("12abc"), "error: Invalid number: 12abc");
  // With no digits after the prefix the general message is used, not the base-16 one.
  EXPECT_EQ(text("0x"), "error: Invalid number: 0x");
  // Underflow gives zero and overflow gives infinity (1e400 above); neither is an error.
  EXPECT_EQ(text("1e-400"), "Float(0.0)");
}

TEST(ParserLiterals, Strings) {
  testing::expect_sketches({
      {R"("abc")", R"("abc")"},
      {R"('abc')", R"("abc")"},
      {R"("")", R"("")"},
      {R"("""""")", R"("")"},
      {R"("""a "quoted" b""")", R"("a \"quoted\" b")"},
      {R"('''it's''')", R"("it's")"},
      {R"("\x41")", R"("\\x41")"},  // kept as written: four characters
      {R"("\n\t\r\"\'\\")", R"("\n\t\r\"'\\")"},
      {R"("\u00e9\0")", R"("\\u00e9\\0")"},
      {R"("é")", R"("é")"},
  });
}

// Byte strings decode more than strings do: \x41 becomes 65 and \0 becomes 0, where a string keeps
// both as written.
TEST(ParserLiterals, ByteStrings) {
  testing::expect_sketches({
      {R"(b"\x41")", "Bytes([65])"},
      {R"(b"")", "Bytes([])"},
      {R"(b"""""")", "Bytes([])"},
      {R"(B"""ab""")", "Bytes([97, 98])"},
      {R"(b'\0\n\t\r\\\'')", "Bytes([0, 10, 9, 13, 92, 39])"},
  });
}

TEST(ParserLiterals, ByteStringEscapesBeyondTheGrammar) {
  // Writes each byte as a decimal number followed by a space, so the expected texts end in a
  // space.
  auto bytes = [](std::string_view s) {
    std::string out;
    for (auto b : unescape_bytes(s)) out += std::to_string(b) + " ";
    return out;
  };
  // Two hex digits make one byte: 4 * 16 + 10 = 74. When the two characters after \x don't form a
  // number, the cases below show the backslash, the x and the rest copied as they are.
  EXPECT_EQ(bytes(R"(\x4a)"), "74 ");
  EXPECT_EQ(bytes(R"(\x+4)"), "4 ");           // a sign as an unsigned parser takes it
  EXPECT_EQ(bytes(R"(\xZZ)"), "92 120 90 90 ");  // not hex: copied
  EXPECT_EQ(bytes(R"(\x4)"), "92 120 52 ");      // one character left
  EXPECT_EQ(bytes(R"(\x)"), "92 120 ");
  EXPECT_EQ(bytes("\\"), "92 ");
  EXPECT_EQ(bytes("\\\xC3\xA9"), "92 195 169 ");  // a backslash before é keeps both
  // The C++ literal is split before A because a hex escape takes as many hex digits as follow, and
  // A would be read as part of \xA9.
  EXPECT_EQ(bytes("\\x\xC3\xA9" "A"), "92 120 195 169 65 ");
}

// Calls the text conversions directly, with quotes cut short in ways that would otherwise leave
// fewer characters than the delimiters need.
TEST(ParserLiterals, TextGuards) {
  auto str = [](std::string_view t) {
    auto r = string_from_text(t);
    return r ? sketch(*r) : r.error();
  };
  auto bytes = [](std::string_view t) {
    auto r = bytes_from_text(t);
    return r ? sketch(*r) : r.error();
  };
  EXPECT_EQ(str("'"), "String literal too short");
  EXPECT_EQ(str(R"("a\qb")"), R"("a\\qb")");  // an unknown escape keeps its backslash
  EXPECT_EQ(str(R"("ab\")"), R"("ab\\")");   // so does a final backslash
  // Four quotes open like a triple-quoted string but are shorter than the six that its delimiters
  // take, so the length is judged again for that form.
  EXPECT_EQ(str(R"("""")"), "Triple-quoted string literal too short");
  EXPECT_EQ(bytes("b'"), "Byte string literal too short");
  EXPECT_EQ(bytes(R"(b"""")"), "Triple-quoted byte string literal too short");
  EXPECT_EQ(bytes("b''"), "Bytes([])");

  // The parser reads Tru as an identifier, which gives a real node to hand to the bool conversion;
  // the conversion judges the text and not the node's kind.
  Parsed p("Tru");
  EXPECT_EQ(transform_bool_literal(p.find("identifier"), p.text()).error(), "Invalid bool literal: Tru");
}

TEST(ParserLiterals, FStrings) {
  // An interpolation becomes a tuple of expression, conversion code and format text. The = form
  // also puts the source text before it, here "x=". Offsets count from the start of the f-string,
  // so x sits at 3, after f, the quote and the brace.
  EXPECT_EQ(display_source(R"(f"{x=}")"),
            "Program([Op { opcode: Fstring, args: [String(\"x=\"), Tuple([Ref(\"x\", 3, 4), Int(0), None])], "
            "kwargs: {}, tail: false, start_byte: 0, end_byte: 7 }])");
  // The conversion codes are 0 for none, 1 for !s, 2 for !r and 3 for !a. An f-string without
  // interpolations collapses to a plain string. With =, the text starts right after the brace, so
  // a leading space is kept.
  testing::expect_sketches({
      {R"(f"{x!r:>10}")", "Fstring[(x@3:4, 2, \">10\")]@0:12"},
      {R"(f"{x!s}{y!a}")", "Fstring[(x@3:4, 1, None), (y@8:9, 3, None)]@0:13"},
      {R"(f"hello")", R"("hello")"},
      {R"(f"")", R"("")"},
      {R"(f"a{x}b")", R"(Fstring["a", (x@4:5, 0, None), "b"]@0:8)"},
      {R"(f"{ x=}")", R"(Fstring[" x=", (x@4:5, 0, None)]@0:8)"},
      {R"(f"{a + b=}")", R"(Fstring["a + b=", (Add[a@3:4, b@7:8]@3:8, 0, None)]@0:11)"},
      {R"(f"a\n{x}")", R"(Fstring["a", "\n", (x@6:7, 0, None)]@0:9)"},  // text parts are not merged
      {R"(f"wow!{x}")", R"(Fstring["wow", "!", (x@7:8, 0, None)]@0:10)"},
      {R"(f'''{x}''')", "Fstring[(x@5:6, 0, None)]@0:10"},
      {R"(F"{f"{y}"}")", "Fstring[(Fstring[(y@6:7, 0, None)]@3:9, 0, None)]@0:11"},
  });
  // An error inside an interpolation becomes the result of the whole program.
  EXPECT_EQ(sketch_source(R"(f"{0xFFFFFFFFFFFFFFFF}")"),
            "error: Invalid base-16 number: 0xFFFFFFFFFFFFFFFF (number too large to fit in target type)");
}

}  // namespace
}  // namespace brisel::parser
