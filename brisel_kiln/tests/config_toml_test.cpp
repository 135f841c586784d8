// Configuration scalars and policy tables read from real TOML text.
#include <string>

#include <gtest/gtest.h>

#include "brisel_kiln/src/config/toml_read.h"
#include "brisel_kiln/src/config/toml_scalar.h"
#include "brisel_kiln/src/policy/policy_table.h"
#include "brisel_kiln/tests/embedded_python.h"

namespace brisel::kiln::config {
namespace {

// A parse error is recorded as a failure and an empty table is returned, so the helper always
// yields a table and the calling test goes on.
toml::table parsed(std::string_view text) {
  auto t = parse_toml(text);
  EXPECT_TRUE(t) << (t ? "" : t.error());
  return t ? std::move(*t) : toml::table{};
}

// The repr of the Python value of `key`, or "nothing".
std::string scalar_repr(const toml::table& t, const char* key) {
  // The key must exist in the table, since the looked-up node is dereferenced unchecked. Null
  // without an exception is a regular answer, meaning the value has no scalar form; the check on
  // the next line tells it apart from an error.
  PyObject* obj = toml_scalar_to_python(*t.get(key));
  EXPECT_EQ(PyErr_Occurred(), nullptr);
  if (!obj) return "nothing";
  std::string out = brisel::testing::repr(obj);
  Py_DECREF(obj);
  return out;
}

// Only the exact strings "True" and "False" turn into booleans; "true" stays a string, which the
// quotes in its repr show. Arrays, inline tables, dates and times give nothing. The last value is
// the smallest 64-bit integer.
TEST(ConfigToml, ScalarsBecomePythonValues) {
  brisel::testing::ensure_python();
  const toml::table t = parsed(
      "a = \"True\"\nb = \"False\"\nc = \"true\"\nd = \"yes\"\ne = 42\nf = 1.5\ng = false\n"
      "h = [1]\ni = 1979-05-27T07:32:00Z\nj = 07:32:00\nk = { x = 1 }\nl = -9223372036854775808\n");
  const std::pair<const char*, const char*> cases[] = {
      {"a", "True"},  {"b", "False"},   {"c", "'true'"},   {"d", "'yes'"},    {"e", "42"},
      {"f", "1.5"},   {"g", "False"},   {"h", "nothing"},  {"i", "nothing"},  {"j", "nothing"},
      {"k", "nothing"}, {"l", "-9223372036854775808"},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(scalar_repr(t, key), want) << key;
}

// The unclosed header stands on the second line, so the message must name that line.
TEST(ConfigToml, SyntaxErrorsAreDescribedWithTheirPlace) {
  auto t = parse_toml("a = 1\n[b\n");
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().find("line 2"), std::string::npos) << t.error();
}

// In the first table the number 1 is dropped from allow and the names come out sorted. A deny that
// is a plain string instead of a list adds nothing to the summary. A policy of the wrong type
// falls back to Allow, but an unknown string is an error, and the match is case-sensitive: "Deny"
// is refused.
TEST(ConfigToml, PolicyTables) {
  const toml::table t = parsed(
      "[modules]\npolicy = \"deny\"\nallow = [\"math\", 1, \"json\"]\ndeny = \"os\"\n"
      "[odd]\npolicy = 1\n[bad]\npolicy = \"Deny\"\n");
  auto modules = policy::policy_from_table(*t["modules"].as_table());
  ASSERT_TRUE(modules);
  EXPECT_EQ(brisel::policy::policy_summary(*modules), "default=deny, allow=[\"json\", \"math\"]");
  auto odd = policy::policy_from_table(*t["odd"].as_table());
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->default_action, brisel::policy::DefaultAction::Allow);
  auto bad = policy::policy_from_table(*t["bad"].as_table());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid default_action: 'Deny'");
}

}  // namespace
}  // namespace brisel::kiln::config
