#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "brisel_core/src/common/version.h"

// The native version and the package's version must never drift apart.
TEST(Version, MatchesPackage) {
  const char* src = std::getenv("BRISEL_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  std::ifstream in(std::string(src) + "/python/brisel/_version.py");
  ASSERT_TRUE(in.good());
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_NE(ss.str().find(std::string("\"") + brisel::kVersion + "\""), std::string::npos);
}
