// Result<void, E> with an error type that has no default constructor.
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "brisel_core/src/common/result.h"

namespace brisel {
namespace {

// Declaring this constructor suppresses the implicit default one, so a Result that
// default-constructed its error would not compile with this type.
class Failure {
 public:
  explicit Failure(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

Result<void, Failure> check(bool ok) {
  if (!ok) return unexpected(Failure("refused"));
  return {};
}

Result<int, Failure> twice(bool ok) {
  // On failure the error leaves early and passes from a void result into an int one: twice(false)
  // ends with "refused" and does not reach the 2.
  BRISEL_TRY_VOID(check(ok));
  return 2;
}

TEST(ResultTest, VoidResultNeedsNoDefaultConstructibleError) {
  Result<void, Failure> fine = check(true);
  EXPECT_TRUE(fine);
  Result<void, Failure> failed = check(false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "refused");
  Result<void, Failure> moved = std::move(failed);
  EXPECT_EQ(moved.error().text(), "refused");
  EXPECT_EQ(*twice(true), 2);
  EXPECT_EQ(twice(false).error().text(), "refused");
}

}  // namespace
}  // namespace brisel
