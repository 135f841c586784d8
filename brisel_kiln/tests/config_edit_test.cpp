// The settings editor on real TOML texts: each edit changes the one entry
// and keeps every other byte; tables it cannot edit are refused.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "brisel_kiln/src/config/toml_edit.h"

namespace brisel::kiln::config {
namespace {

// One edit with the complete text before and after it. Since after is the whole text, a change
// anywhere outside the entry shows up as a difference.
struct EditCase {
  const char* what;
  const char* before;
  const char* section;
  const char* name;
  // The new value as TOML source, so a string carries its own quotes. nullopt asks for the entry
  // to be removed.
  std::optional<std::string> value;
  const char* after;
};

TEST(ConfigEdit, EditsKeepEverythingElse) {
  // The cases fix where a new entry goes: after the table's last entry and before the blank line,
  // or as a dotted key if the table exists only through dotted keys. In the byte-order-mark cases
  // positions matter: in `theme = "é"` the value starts at column 9 and its closing quote is at
  // column 11, but at byte 12, because é takes two bytes. Treating columns as byte offsets would
  // cut the line in the wrong place.
  const EditCase cases[] = {
      {"empty text gets the table", "", "optimize", "jit", "true", "[optimize]\njit = true\n"},
      {"replace keeps key, spacing and comments",
       "# top\n\n[optimize]\n# about jit\n\"jit\"   =  false  # keep\ntco = true\n", "optimize", "jit", "1",
       "# top\n\n[optimize]\n# about jit\n\"jit\"   =  1  # keep\ntco = true\n"},
      {"replace a multi-line value", "[repl]\ntheme = \"\"\"a\nb\"\"\"\nno_color = true\n", "repl", "theme",
       "\"dark\"", "[repl]\ntheme = \"dark\"\nno_color = true\n"},
      {"remove takes only the entry's lines", "[optimize]\n# above stays\nmemory_limit = [\n 1,\n 2] # goes\njit = true\n",
       "optimize", "memory_limit", std::nullopt, "[optimize]\n# above stays\njit = true\n"},
      {"remove a missing entry changes nothing", "[optimize]\njit = true\n", "optimize", "tco", std::nullopt,
       "[optimize]\njit = true\n"},
      {"new entry after the last entry, before the gap", "[optimize]\njit = true\n\n# next\n[repl]\nx = 1\n",
       "optimize", "tco", "false", "[optimize]\njit = true\ntco = false\n\n# next\n[repl]\nx = 1\n"},
      {"new entry under an empty header without a final newline", "[cache]", "cache", "enable_cache", "false",
       "[cache]\nenable_cache = false\n"},
      {"dotted sub-tables count as the table's entries", "[optimize]\nsub.x = 1\n[optimize.t]\ny = 2\n", "optimize",
       "jit", "true", "[optimize]\nsub.x = 1\njit = true\n[optimize.t]\ny = 2\n"},
      {"a table of dotted keys gets a dotted key", "optimize.jit = true\nx = 1\n\n[repl]\n", "optimize", "tco",
       "true", "optimize.jit = true\noptimize.tco = true\nx = 1\n\n[repl]\n"},
      {"a table implied by a sub-table header gets its own header", "[optimize.sub]\nq = 1\n", "optimize", "jit",
       "true", "[optimize.sub]\nq = 1\n\n[optimize]\njit = true\n"},
      {"removing from a missing table leaves an empty one", "x = 1", "format", "align", std::nullopt,
       "x = 1\n\n[format]\n"},
      {"carriage returns are kept and used", "[repl]\r\ntheme = \"auto\"\r\n", "repl", "no_color", "true",
       "[repl]\r\ntheme = \"auto\"\r\nno_color = true\r\n"},
      {"columns count code points after a byte-order mark", "\xEF\xBB\xBF" "a = \"\xC3\xA9\xC3\xA9\"\n[repl]\ntheme = \"\xC3\xA9\" # c\n",
       "repl", "theme", "\"x\"", "\xEF\xBB\xBF" "a = \"\xC3\xA9\xC3\xA9\"\n[repl]\ntheme = \"x\" # c\n"},
      {"byte-order mark on the entry's own line", "\xEF\xBB\xBF" "optimize.jit = \"\xC3\xA9\" # c\n", "optimize",
       "jit", "false", "\xEF\xBB\xBF" "optimize.jit = false # c\n"},
  };
  for (const EditCase& c : cases) {
    auto out = set_toml_entry(c.before, c.section, c.name, c.value);
    // The message is evaluated only when the assertion fails, which is the only time out holds an
    // error to read.
    ASSERT_TRUE(out) << c.what << ": " << out.error().message;
    EXPECT_EQ(*out, c.after) << c.what;
  }
}

// Each case sets a key under optimize to true. It is refused when optimize is a number, an inline
// table or an array of tables, and also when the key itself is a table, as in [optimize.jit]. Text
// that doesn't parse gets a kind of its own.
TEST(ConfigEdit, RefusesWhatItCannotEditAndBadText) {
  struct Refusal {
    const char* text;
    const char* name;
    TomlEditError::Kind kind;
  };
  const Refusal cases[] = {
      {"optimize = 3\n", "jit", TomlEditError::Kind::NotATable},
      {"optimize = { jit = true }\n", "jit", TomlEditError::Kind::NotATable},
      {"[[optimize]]\njit = true\n", "jit", TomlEditError::Kind::NotATable},
      {"[optimize.jit]\nx = 1\n", "jit", TomlEditError::Kind::NotATable},
      {"[optimize]\njit = [\n", "jit", TomlEditError::Kind::InvalidToml},
  };
  for (const Refusal& c : cases) {
    auto out = set_toml_entry(c.text, "optimize", c.name, std::string("true"));
    ASSERT_FALSE(out) << c.text;
    EXPECT_EQ(out.error().kind, c.kind) << c.text << ": " << out.error().message;
  }
  // Removing an entry that isn't there still requires valid TOML: the parse error is reported even
  // though there would be nothing to remove.
  auto bad = set_toml_entry("a = [\n", "repl", "theme", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("Invalid TOML: ")) << bad.error().message;
}

TEST(ConfigEdit, StringsReadBackAsTheirText) {
  const std::string tricky = "q\"b\\s\ttab\x01\x7F\xC3\xA9";
  const std::string literal = toml_basic_string(tricky);
  EXPECT_EQ(literal, "\"q\\\"b\\\\s\\ttab\\u0001\\u007F\xC3\xA9\"");
  // The editor's own read-back check compares the value with the text.
  auto out = set_toml_entry("", "repl", "theme", literal);
  // Success is all that is checked here; the resulting text is not compared.
  ASSERT_TRUE(out) << out.error().message;
}

}  // namespace
}  // namespace brisel::kiln::config
