// Small shared operations of the semantic stage over patterns, name lists
// and the value-numbering order table. Pure functions; none keeps state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "brisel_core/src/ir/ir.h"
#include "brisel_core/src/pipeline/semantic/inferred_type.h"

namespace brisel::semantic {

// True for PatternVar and PatternWildcard, and for a PatternOr one of whose
// alternatives is itself a catch-all; false for everything else (a
// PatternTuple of catch-alls included).
bool pattern_is_catch_all(const ir::IR& pattern);

// Exact, byte-wise comparisons, scanning in order.
bool str_list_contains(const std::vector<std::string>& list, std::string_view text);
// The first pair named `name`, or nullptr.
const TypedName* find_typed_name(const TypedNames& names, std::string_view name);

// The value-numbering order table: a (block, statement) key to a position
// compared lexicographically, or to an absent mark.
using BlockOrderKey = std::pair<std::uint64_t, std::uint32_t>;
using BlockPosition = std::pair<std::uint64_t, std::uint64_t>;
struct BlockOrderKeyHash {
  std::size_t operator()(const BlockOrderKey& k) const {
    return std::hash<std::uint64_t>{}(k.first * 0x9E3779B97F4A7C15ULL ^ k.second);
  }
};
using BlockOrderTable = std::unordered_map<BlockOrderKey, std::optional<BlockPosition>, BlockOrderKeyHash>;

// True when `a` sorts before `b`. A key without a position (missing or
// absent-marked) takes the greatest position, so it sorts after every key
// that has one, and two such keys are unordered (a stable sort keeps them).
bool compare_by_block_order(const BlockOrderTable& table, const BlockOrderKey& a, const BlockOrderKey& b);

}  // namespace brisel::semantic
