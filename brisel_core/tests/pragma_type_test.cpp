// The pragma kinds and their directive words.
#include <gtest/gtest.h>

#include "brisel_core/src/pipeline/semantic/pragma_type.h"

namespace brisel::semantic {
namespace {

TEST(PragmaType, DirectiveLookupIsExact) {
  EXPECT_EQ(pragma_type_for_directive("nd_batch_size"), PragmaType::NdBatchSize);
  EXPECT_EQ(pragma_type_for_directive("jit"), PragmaType::Jit);
  for (const char* other : {"JIT", "Jit", "unknown", "", "nd_mode "}) {
    EXPECT_FALSE(pragma_type_for_directive(other).has_value()) << other;
  }
  // Every directive word leads back to its own kind.
  for (const auto& info : kPragmaTypes) {
    if (info.type == PragmaType::Unknown) continue;
    EXPECT_EQ(pragma_type_for_directive(pragma_directive_of(info.type)), info.type) << info.name;
  }
  EXPECT_EQ(pragma_directive_of(PragmaType::Unknown), "");
}

}  // namespace
}  // namespace brisel::semantic
