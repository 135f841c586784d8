// Module policies: the pattern rules, deny winning over allow, the content
// hash and the summary.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brisel_core/src/policy/module_policy.h"

namespace brisel::policy {
namespace {

// Checks how a module policy answers for a name, and how it is hashed and printed. make builds a
// policy through build_module_policy, records a failure if that refuses, and moves the result out,
// so it suits only actions that must be accepted. ActionIsExact calls the builder directly
// instead, to see the error text.
ModulePolicy make(std::string_view action, std::vector<std::string> allow, std::vector<std::string> deny) {
  auto p = build_module_policy(action, std::move(allow), std::move(deny));
  EXPECT_TRUE(p);
  return std::move(*p);
}

TEST(ModulePolicy, PatternRules) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  // A plain pattern matches the name itself or anything below it at a dot, so os covers os.path
  // but not osx. With the star at least one character must follow the dot, which rules out the
  // bare name too.
  const Case cases[] = {
      {"os", "os", true},          {"os", "os.path", true},     {"os", "os.path.x", true},
      {"os", "osx", false},        {"os", "o", false},          {"os.*", "os.path", true},
      {"os.*", "os", false},       {"os.*", "os.", false},      {"os.*", "osx.y", false},
      {"os.path", "os", false},    {"OS", "os", false},         {"os ", "os", false},
  };
  for (const Case& c : cases) EXPECT_EQ(pattern_matches(c.pattern, c.name), c.matches) << c.pattern << " " << c.name;
}

TEST(ModulePolicy, DenyWinsThenAllowThenDefault) {
  const ModulePolicy deny_math = make("deny", {"math"}, {});
  EXPECT_TRUE(policy_allows(deny_math, "math"));
  EXPECT_TRUE(policy_allows(deny_math, "math.trig"));
  EXPECT_FALSE(policy_allows(deny_math, "mathx"));
  EXPECT_FALSE(policy_allows(deny_math, "json"));

  const ModulePolicy allow_os_star = make("allow", {}, {"os.*"});
  EXPECT_FALSE(policy_allows(allow_os_star, "os.path"));
  // The pattern os.* denies only what lies below os, so os itself falls through to the default.
  EXPECT_TRUE(policy_allows(allow_os_star, "os"));
  const ModulePolicy allow_os = make("allow", {}, {"os"});
  EXPECT_FALSE(policy_allows(allow_os, "os.path"));
  EXPECT_FALSE(policy_allows(allow_os, "os"));

  // A name on both lists is denied under either default.
  for (const char* action : {"allow", "deny"}) EXPECT_FALSE(policy_allows(make(action, {"x"}, {"x"}), "x"));
}

TEST(ModulePolicy, ActionIsExact) {
  for (const char* bad : {"Allow", " deny", "DENY", ""}) {
    auto p = build_module_policy(bad, {}, {});
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), std::string("invalid default_action: '") + bad + "'");
  }
}

TEST(ModulePolicy, HashIsXxh64OfTheSortedContent) {
  // XXH64 with seed 0 of "default:allow|allow:|deny:".
  EXPECT_EQ(make("allow", {}, {}).policy_hash, "459cb5ed2ff64ce1");
  // ... of "default:deny|allow:json,math|deny:os.*": lists sorted first.
  EXPECT_EQ(make("deny", {"math", "json"}, {"os.*"}).policy_hash, "d9637d12a90a663d");
  // A hash below 2^60 keeps its leading zero.
  EXPECT_EQ(make("deny", {"m11"}, {}).policy_hash, "076e9cbfdddcf400");
  EXPECT_EQ(make("allow", {}, {"b", "a"}).policy_hash, make("allow", {}, {"a", "b"}).policy_hash);
  // The default action is part of the hashed text, so equal lists alone do not give equal hashes.
  EXPECT_NE(make("allow", {}, {"a"}).policy_hash, make("deny", {}, {"a"}).policy_hash);
}

TEST(ModulePolicy, Summary) {
  EXPECT_EQ(policy_summary(make("allow", {}, {})), "default=allow");
  EXPECT_EQ(policy_summary(make("deny", {"math", "json"}, {})), "default=deny, allow=[\"json\", \"math\"]");
  // Lists are sorted but not deduplicated, so a stays twice.
  EXPECT_EQ(policy_summary(make("allow", {}, {"b", "a", "a"})), "default=allow, deny=[\"a\", \"a\", \"b\"]");
  EXPECT_EQ(policy_summary(make("allow", {"q\"\\\n"}, {})), "default=allow, allow=[\"q\\\"\\\\\\n\"]");
  EXPECT_EQ(quoted_list({}), "[]");
}

}  // namespace
}  // namespace brisel::policy
