// The pragma kinds that every pragma user shares: the compile-time check,
// the run-time pragma context and the REPL, which maps the directive words it
// reads to kinds. The directive words themselves are kPragmaDirectives: the
// kind at position i of the table below has the directive at position i
// there, and Unknown has none.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "brisel_core/src/pipeline/semantic/pragma_validation.h"

namespace brisel::semantic {

// X(Name, ALIAS, number). The number 9 is left out on purpose: the numbers
// are fixed outside (comparisons with integers use them).
#define BRISEL_PRAGMA_TYPES(X) \
  X(Optimize, OPTIMIZE, 1)     \
  X(Warning, WARNING, 2)       \
  X(Inline, INLINE, 3)         \
  X(Pure, PURE, 4)             \
  X(Cache, CACHE, 5)           \
  X(Debug, DEBUG, 6)           \
  X(Tco, TCO, 7)               \
  X(Jit, JIT, 8)               \
  X(NdMode, ND_MODE, 10)       \
  X(NdWorkers, ND_WORKERS, 11) \
  X(NdMemoize, ND_MEMOIZE, 12) \
  X(NdBatchSize, ND_BATCH_SIZE, 13) \
  X(Unknown, UNKNOWN, 14)

enum class PragmaType : std::uint8_t {
#define BRISEL_PRAGMA_ENUM(name, alias, number) name = number,
  BRISEL_PRAGMA_TYPES(BRISEL_PRAGMA_ENUM)
#undef BRISEL_PRAGMA_ENUM
};

struct PragmaTypeInfo {
  PragmaType type;
  std::string_view name;   // "NdBatchSize"
  std::string_view alias;  // "ND_BATCH_SIZE"
};

// Every kind in number order, Unknown last.
inline constexpr std::array kPragmaTypes = {
#define BRISEL_PRAGMA_INFO(name, alias, number) PragmaTypeInfo{PragmaType::name, #name, #alias},
    BRISEL_PRAGMA_TYPES(BRISEL_PRAGMA_INFO)
#undef BRISEL_PRAGMA_INFO
};
static_assert(kPragmaTypes.size() == kPragmaDirectives.size() + 1, "one kind per directive, and Unknown");
static_assert(kPragmaTypes.back().type == PragmaType::Unknown);

// The position of `type` in kPragmaTypes.
constexpr std::size_t pragma_type_index(PragmaType type) {
  for (std::size_t i = 0; i < kPragmaTypes.size(); ++i) {
    if (kPragmaTypes[i].type == type) return i;
  }
  return kPragmaTypes.size() - 1;
}

constexpr const PragmaTypeInfo& pragma_type_info(PragmaType type) { return kPragmaTypes[pragma_type_index(type)]; }

// The directive word of `type`; empty for Unknown.
constexpr std::string_view pragma_directive_of(PragmaType type) {
  const std::size_t i = pragma_type_index(type);
  return i < kPragmaDirectives.size() ? kPragmaDirectives[i] : std::string_view{};
}

// The kind whose directive word is `name`, byte for byte (case-sensitive:
// a caller that accepts other spellings lower-cases first); never Unknown.
constexpr std::optional<PragmaType> pragma_type_for_directive(std::string_view name) {
  for (std::size_t i = 0; i < kPragmaDirectives.size(); ++i) {
    if (kPragmaDirectives[i] == name) return kPragmaTypes[i].type;
  }
  return std::nullopt;
}

static_assert(pragma_directive_of(PragmaType::NdMode) == "nd_mode");
static_assert(pragma_directive_of(PragmaType::Jit) == "jit");

}  // namespace brisel::semantic
