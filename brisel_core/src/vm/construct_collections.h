// Collection literals and f-strings for both compilers (construct_compiler.h).
// Collections are built at run time: each element is compiled on its own and
// one build instruction assembles them.
#pragma once

#include <optional>
#include <string>

#include "brisel_core/src/common/result.h"
#include "brisel_core/src/vm/construct_compiler.h"
#include "brisel_core/src/vm/opcode.h"

namespace brisel::vm {

// Every element, then `build` (BuildList, BuildTuple or BuildSet) n.
template <ConstructCompiler C>
typename C::Status compile_sequence(C& c, VMOpCode build, const typename C::Elements& elements) {
  for (std::size_t i = 0; i < elements.size(); ++i) BRISEL_TRY_VOID(c.compile_node(elements[i]));
  c.core().emit(build, static_cast<std::uint32_t>(elements.size()));
  return {};
}

// Key and value of every entry (an entry is a pair: elements 0 and 1 of a
// sequence, further elements ignored), then BuildDict n.
template <ConstructCompiler C>
typename C::Status compile_dict(C& c, const typename C::Elements& entries) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    typename C::Elements pair{};
    if constexpr (C::kFlavor == CompilerFlavor::Standalone) {
      if (!c.is_sequence(entry)) return c.fail(ErrorKind::TypeError, "dict entry must be pair");
      BRISEL_TRY_VOID(c.elements(entry, pair));
      if (pair.size() < 2) return c.fail(ErrorKind::TypeError, "dict entry must have 2 elements");
    } else {
      BRISEL_TRY_VOID(c.elements(entry, pair));
      if (pair.size() < 2) return c.missing_element(entry, pair.size());
    }
    BRISEL_TRY_VOID(c.compile_node(pair[0]));
    BRISEL_TRY_VOID(c.compile_node(pair[1]));
  }
  c.core().emit(VMOpCode::BuildDict, static_cast<std::uint32_t>(entries.size()));
  return {};
}

inline constexpr std::string_view kFstringSpecNotLiteral = "f-string format spec must be a string literal";
inline constexpr std::string_view kFstringShortInterpolation =
    "f-string interpolation requires an expression and a conversion";

namespace construct_detail {

// One interpolation (expression, conversion[, spec]): the value, the spec
// text when there is one, FormatValue.
template <ConstructCompiler C>
typename C::Status compile_interpolation(C& c, const typename C::Input& part) {
  typename C::Elements el{};
  BRISEL_TRY_VOID(c.elements(part, el));
  constexpr bool standalone = C::kFlavor == CompilerFlavor::Standalone;
  const std::size_t needed = standalone ? 2 : 3;
  if (el.size() < needed) {
    if constexpr (standalone) return c.fail(ErrorKind::SyntaxError, std::string(kFstringShortInterpolation));
    else return c.missing_element(part, el.size());
  }
  const std::int64_t conversion = c.int_value(el[1]).value_or(0);
  const auto packed_plain = pack_format_value(false, static_cast<std::uint64_t>(conversion));
  if (conversion < 0 || !packed_plain)
    return c.fail(ErrorKind::SyntaxError, "f-string conversion code " + std::to_string(conversion) +
                                              " does not fit 31 bits");
  BRISEL_TRY_VOID(c.compile_node(el[0]));
  bool has_spec = false;
  if (el.size() >= 3 && !c.is_none(el[2])) {
    auto spec = standalone ? c.string_value(el[2]) : c.name_of(el[2]);
    if (!spec) {
      if constexpr (standalone) return c.fail(ErrorKind::SyntaxError, std::string(kFstringSpecNotLiteral));
      else return c.fail(ErrorKind::TypeError, "expected string");
    }
    BRISEL_TRY_VOID(c.load_text(*spec));
    has_spec = true;
  }
  c.core().emit(VMOpCode::FormatValue, *pack_format_value(has_spec, static_cast<std::uint64_t>(conversion)));
  return {};
}

}  // namespace construct_detail

// The parts in order (texts as string constants, interpolations formatted;
// other operands are skipped), then BuildString when there are two or more.
// No part at all gives the empty text.
template <ConstructCompiler C>
typename C::Status compile_fstring(C& c, const typename C::Elements& parts) {
  std::uint32_t count = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto& part = parts[i];
    auto text = C::kFlavor == CompilerFlavor::Standalone ? c.string_value(part) : c.name_of(part);
    if (text) {
      BRISEL_TRY_VOID(c.load_text(*text));
    } else if (c.is_tuple(part)) {
      BRISEL_TRY_VOID(construct_detail::compile_interpolation(c, part));
    } else {
      continue;
    }
    ++count;
  }
  if (count == 0) return c.load_text("");
  if (count >= 2) c.core().emit(VMOpCode::BuildString, count);
  return {};
}

}  // namespace brisel::vm
