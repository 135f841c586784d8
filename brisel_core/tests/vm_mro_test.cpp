// C3 linearisation over a small table of struct linearisations.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brisel_core/src/vm/mro.h"

namespace brisel::vm {
namespace {

using Names = std::vector<std::string>;

class Structs {
 public:
  // Defines `name` with its bases; its linearisation is kept for later bases.
  Result<Names, std::string> define(const std::string& name, const Names& bases) {
    auto r = compute_mro(name, bases, [this](std::string_view base) -> std::optional<Names> {
      auto it = mros_.find(std::string(base));
      if (it == mros_.end()) return std::nullopt;
      return it->second;
    });
    if (r) mros_[name] = r.value();
    return r;
  }

 private:
  std::map<std::string, Names> mros_;
};

TEST(Mro, Linearisations) {
  Structs s;
  EXPECT_EQ(s.define("A", {}).value(), (Names{"A"}));
  EXPECT_EQ(s.define("B", {"A"}).value(), (Names{"B", "A"}));
  EXPECT_EQ(s.define("C", {"A"}).value(), (Names{"C", "A"}));
  EXPECT_EQ(s.define("D", {"B", "C"}).value(), (Names{"D", "B", "C", "A"}));
  EXPECT_EQ(s.define("S", {"KeyError"}).value(), (Names{"S", "KeyError", "LookupError", "Exception"}));
  EXPECT_EQ(s.define("T", {"B", "ZeroDivisionError"}).value(),
            (Names{"T", "B", "A", "ZeroDivisionError", "ArithmeticError", "Exception"}));
  EXPECT_EQ(s.define("E", {"Exception"}).value(), (Names{"E", "Exception"}));
}

TEST(Mro, Failures) {
  Structs s;
  ASSERT_TRUE(s.define("A", {}));
  ASSERT_TRUE(s.define("B", {}));
  ASSERT_TRUE(s.define("X", {"A", "B"}));
  ASSERT_TRUE(s.define("Y", {"B", "A"}));
  EXPECT_EQ(s.define("Z", {"X", "Y"}).error(), "Cannot create a consistent MRO for 'Z': C3 linearization failed");
  EXPECT_EQ(s.define("R", {"A", "Q"}).error(), "Unknown base struct 'Q'");
  // The same base twice: its name is in the tail of the base list itself.
  EXPECT_FALSE(s.define("W", {"A", "A"}));
}

TEST(Mro, RedefinedBaseAndOwnNameAreNotCompared) {
  Structs s;
  ASSERT_TRUE(s.define("A", {}));
  ASSERT_TRUE(s.define("P", {"A"}));
  ASSERT_TRUE(s.define("P", {}));  // redefined without bases
  EXPECT_EQ(s.define("Q", {"P"}).value(), (Names{"Q", "P"}));
  // A struct extending an earlier type of its own name holds the name twice.
  EXPECT_EQ(s.define("A", {"A"}).value(), (Names{"A", "A"}));
}

}  // namespace
}  // namespace brisel::vm
