/*
 * Maps exception kinds to names and back through one table, and derives ancestor lists from rules
 * in code rather than stored lists. The record makers look up the kind, build its list and fill an
 * ExceptionInfo; a name outside the table gets a short list of its own. The two helpers at the end
 * pull a name out of an error message and gather string texts from IR nodes.
 */
#include "brisel_core/src/constants/exceptions.h"

#include <array>

#include "brisel_core/src/ir/ir.h"

namespace brisel::constants {

namespace {

// The position in this table is the numeric value of ExceptionKind, so both must be kept in the
// same order.
constexpr std::array<std::string_view, kBuiltinExceptionCount> kBuiltinExceptionNames = {
    "Exception",      "TypeError",         "ValueError",   "NameError",
    "IndexError",     "KeyError",          "AttributeError", "ZeroDivisionError",
    "RuntimeError",   "MemoryError",       "ArithmeticError", "LookupError"};

}  // namespace

std::string_view exception_kind_name(ExceptionKind kind) {
  const auto i = static_cast<unsigned>(kind);
  return i < kBuiltinExceptionCount ? kBuiltinExceptionNames[i] : std::string_view();
}

ExceptionKind exception_kind_from_name(std::string_view name) {
  for (unsigned i = 0; i < kBuiltinExceptionCount; ++i) {
    if (kBuiltinExceptionNames[i] == name) return static_cast<ExceptionKind>(i);
  }
  return ExceptionKind::NotBuiltin;
}

// Climbs one parent at a time until Exception: KeyError gives KeyError, LookupError, Exception.
// Kinds without a special parent go straight to Exception, so the loop ends after at most two
// steps.
std::vector<std::string> exception_mro_names(ExceptionKind kind) {
  std::vector<std::string> mro;
  mro.emplace_back(exception_kind_name(kind));
  ExceptionKind k = kind;
  while (k != ExceptionKind::Exception) {
    if (k == ExceptionKind::IndexError || k == ExceptionKind::KeyError) {
      k = ExceptionKind::LookupError;
    } else if (k == ExceptionKind::ZeroDivisionError) {
      k = ExceptionKind::ArithmeticError;
    } else {
      k = ExceptionKind::Exception;
    }
    mro.emplace_back(exception_kind_name(k));
  }
  return mro;
}

ExceptionInfo make_builtin_exception(ExceptionKind kind, std::string message) {
  return ExceptionInfo{std::string(exception_kind_name(kind)), std::move(message),
                       exception_mro_names(kind)};
}

ExceptionInfo make_exception_by_name(std::string type_name, std::string message) {
  const ExceptionKind kind = exception_kind_from_name(type_name);
  std::vector<std::string> mro;
  if (kind != ExceptionKind::NotBuiltin) {
    mro = exception_mro_names(kind);
  } else {
    // The name is copied here because type_name is moved into the record afterwards.
    mro = {type_name, "Exception"};
  }
  return ExceptionInfo{std::move(type_name), std::move(message), std::move(mro)};
}

std::optional<std::string> extract_undefined_name(std::string_view message) {
  constexpr std::string_view kPrefix = "name '";
  constexpr std::string_view kSuffix = "' is not defined";
  if (!message.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = message.substr(kPrefix.size());
  // The first match ends the name and any text after it is ignored.
  const auto end = rest.find(kSuffix);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(rest.substr(0, end));
}

std::unordered_set<std::string> collect_string_literals(std::span<const ir::IR> nodes) {
  std::unordered_set<std::string> out;
  for (const ir::IR& n : nodes) {
    if (const auto* s = n.as<ir::String>()) out.insert(s->value);
  }
  return out;
}

}  // namespace brisel::constants
