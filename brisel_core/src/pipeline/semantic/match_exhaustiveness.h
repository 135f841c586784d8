// Whether the cases of a match cover every value of its subject. The answer
// is informational: at most one "I103" diagnostic of Info severity per
// match. Enums, declared unions and booleans are checked variant by
// variant; any other subject (or one whose type is unknown) without an
// unguarded catch-all case gets the runtime-values notice. Guarded cases
// never count towards coverage.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "brisel_core/src/ir/ir.h"
#include "brisel_core/src/pipeline/semantic/analyzer.h"

namespace brisel::semantic {

// `args` are the match's arguments (subject, then a Tuple of cases).
void check_match_exhaustive(SemanticAnalyzer& analyzer, std::span<const ir::IR> args, std::uint64_t start_byte,
                            std::uint64_t end_byte);

// Appends the pattern, or a PatternOr's alternatives flattened.
void flatten_or_patterns(const ir::IR& pattern, std::vector<const ir::IR*>& out);
NameSet covered_enum_variants(const std::vector<const ir::IR*>& patterns, std::string_view enum_name);
// Struct patterns cover a variant of the union; enum patterns only cover
// variants without payload.
NameSet covered_union_variants(const SemanticAnalyzer& analyzer, const std::vector<const ir::IR*>& patterns,
                               std::string_view union_name);
// Whether the literal patterns True and False occur.
std::pair<bool, bool> covered_booleans(const std::vector<const ir::IR*>& patterns);

}  // namespace brisel::semantic
