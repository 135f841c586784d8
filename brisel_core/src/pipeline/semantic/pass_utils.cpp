/*
 * Answers small questions about patterns, names and statement order for the passes. Name lookups
 * scan their list from the front, while compare_by_block_order goes through position_of, which
 * turns a key without a position into a sentinel pair.
 */
#include "brisel_core/src/pipeline/semantic/pass_utils.h"

#include <algorithm>
#include <limits>

namespace brisel::semantic {

bool pattern_is_catch_all(const ir::IR& pattern) {
  switch (pattern.kind()) {
    case ir::Kind::PatternVar:
    case ir::Kind::PatternWildcard:
      return true;
    case ir::Kind::PatternOr: {
      const auto& alternatives = pattern.get<ir::PatternOr>().items;
      // One catch-all alternative suffices, at whatever depth of nesting, because a value refused
      // by the others still matches it.
      return std::any_of(alternatives.begin(), alternatives.end(),
                         [](const ir::IR& alt) { return pattern_is_catch_all(alt); });
    }
    default:
      return false;
  }
}

bool str_list_contains(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

const TypedName* find_typed_name(const TypedNames& names, std::string_view name) {
  for (const TypedName& n : names) {
    if (n.name == name) return &n;
  }
  return nullptr;
}

namespace pass_utils_impl {

BlockPosition position_of(const BlockOrderTable& table, const BlockOrderKey& key) {
  constexpr auto kLast = std::numeric_limits<std::uint64_t>::max();
  const auto it = table.find(key);
  // A real pair as sentinel keeps the comparison a strict weak ordering, which the standard sorts
  // require.
  if (it == table.end() || !it->second) return {kLast, kLast};
  return *it->second;
}

}  // namespace pass_utils_impl

bool compare_by_block_order(const BlockOrderTable& table, const BlockOrderKey& a, const BlockOrderKey& b) {
  return pass_utils_impl::position_of(table, a) < pass_utils_impl::position_of(table, b);
}

}  // namespace brisel::semantic
