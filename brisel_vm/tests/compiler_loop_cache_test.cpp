// Loop caching at module level: a call-free loop body stores only to local
// slots and writes the names back to the module scope after each pass and
// at the exit; a body with a call stores through to the scope directly.
#include <gtest/gtest.h>

#include "brisel_vm/tests/compiler_test_support.h"

namespace {

using compiler_test::compiled;
using compiler_test::parse;

constexpr const char* kStore = "LoadConst 0; DupTop; DupTop; StoreLocal x; StoreScope x; PopTop; ";

TEST(PureCompilerLoopCache, CallFreeBodiesFlushAfterEachPassAndAtTheExit) {
  EXPECT_EQ(compiled(parse("x = 0\nwhile x < 3 { x = x + 1 }")),
            std::string(kStore) +
                "LoadLocal x; LoadConst 3; Lt; JumpIfFalse 17; "
                "LoadLocal x; LoadConst 1; Add; StoreLocal x; "  // the body: the slot only
                "LoadLocal x; StoreScope x; Jump 6; "            // flush after the pass
                "LoadLocal x; StoreScope x; LoadConst nil; Halt");  // flush at the exit
}

TEST(PureCompilerLoopCache, BodiesWithACallStoreThroughAndNeverFlush) {
  EXPECT_EQ(compiled(parse("x = 0\nwhile x < 3 { x = f(x) }")),
            std::string(kStore) +
                "LoadLocal x; LoadConst 3; Lt; JumpIfFalse 17; "
                "LoadScope f; LoadLocal x; Call 1; DupTop; StoreLocal x; StoreScope x; Jump 6; "
                "LoadConst nil; Halt");
}

}  // namespace
