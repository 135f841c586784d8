// Compile-time check of pragma operations: whether the directive is known
// and its value (the operation's second argument) is of the accepted kind.
// Applying pragmas is the business of the run-time pragma context; this only
// decides whether one is well formed.
//
// Directives, in table order (the order of the "Known" list):
//   optimize       an Int 0..3
//   warning        a Bool           inline, pure   anything
//   cache, debug   a Bool           tco            a Bool
//   jit            a Bool, or the String "all" exactly
//   nd_mode        a String whose lower-cased text is sequential, thread or
//                  process
//   nd_workers     an Int >= 0      nd_memoize     a Bool
//   nd_batch_size  an Int >= 0
// The directive is lower-cased (full Unicode lower-casing) before the
// lookup. A pragma whose first argument is not a String is not checked.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "brisel_core/src/ir/ir.h"

namespace brisel::semantic {

inline constexpr std::array<std::string_view, 12> kPragmaDirectives = {
    "optimize", "warning", "inline", "pure", "cache", "debug",
    "tco", "jit", "nd_mode", "nd_workers", "nd_memoize", "nd_batch_size"};

// The highest optimisation level a pragma may ask for.
inline constexpr std::int64_t kMaxOptimizationLevel = 3;

// Full Unicode lower-casing (multi-character mappings and the final sigma
// included), as directives and ND mode names are compared.
std::string unicode_lower(std::string_view text);

// `args` are the arguments of one Pragma operation (at least two: the
// directive and the value; further ones are ignored). Nothing when the
// pragma is well formed, else "@pragma:{start_byte} {message}".
std::optional<std::string> validate_pragma(std::span<const ir::IR> args, std::uint64_t start_byte);

}  // namespace brisel::semantic
