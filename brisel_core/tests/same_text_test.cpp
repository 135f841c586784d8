// The word-compare text equality of the name caches.
#include <string>

#include <gtest/gtest.h>

#include "brisel_core/src/common/text.h"

namespace brisel {
namespace {

// Every length up to 40, against an equal copy and against a copy that
// differs in one byte, for every byte, and against a longer and a shorter
// text with the same start.
TEST(SameText, EveryLengthAndEveryDifferingByte) {
  for (std::size_t n = 0; n <= 40; ++n) {
    std::string a;
    for (std::size_t i = 0; i < n; ++i) a.push_back(static_cast<char>('a' + i % 26));
    const std::string same = a;
    EXPECT_TRUE(same_text(a, same)) << n;
    for (std::size_t i = 0; i < n; ++i) {
      std::string other = a;
      other[i] = '#';
      EXPECT_FALSE(same_text(a, other)) << n << " at " << i;
    }
    EXPECT_FALSE(same_text(a, a + "x")) << n;
    if (n > 0) {
      EXPECT_FALSE(same_text(a, a.substr(0, n - 1))) << n;
    }
  }
}

}  // namespace
}  // namespace brisel
