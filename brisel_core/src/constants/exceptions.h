// The twelve builtin exception kinds of the language, their ancestor lists
// (what exception matching walks), the exception record constructors the
// VM uses, and the recovery of a name from a "not defined" message.
//
//   kind  name               ancestors (mro)
//   0     Exception          Exception
//   1     TypeError          TypeError, Exception
//   2     ValueError         ValueError, Exception
//   3     NameError          NameError, Exception
//   4     IndexError         IndexError, LookupError, Exception
//   5     KeyError           KeyError, LookupError, Exception
//   6     AttributeError     AttributeError, Exception
//   7     ZeroDivisionError  ZeroDivisionError, ArithmeticError, Exception
//   8     RuntimeError       RuntimeError, Exception
//   9     MemoryError        MemoryError, Exception
//   10    ArithmeticError    ArithmeticError, Exception
//   11    LookupError        LookupError, Exception
//   12    (not builtin)      any other name
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace brisel::ir {
class IR;
}

namespace brisel::constants {

enum class ExceptionKind : std::uint8_t {
  Exception = 0,
  TypeError = 1,
  ValueError = 2,
  NameError = 3,
  IndexError = 4,
  KeyError = 5,
  AttributeError = 6,
  ZeroDivisionError = 7,
  RuntimeError = 8,
  MemoryError = 9,
  ArithmeticError = 10,
  LookupError = 11,
  NotBuiltin = 12,
};

inline constexpr unsigned kBuiltinExceptionCount = 12;

// The exception record as the VM raises and hands it to handlers.
struct ExceptionInfo {
  std::string type_name;
  std::string message;
  std::vector<std::string> mro;  // own name first, then ancestors nearest first
};

// The name of a builtin kind; empty for NotBuiltin.
std::string_view exception_kind_name(ExceptionKind kind);
// The builtin kind with exactly this name (case-sensitive), else NotBuiltin.
ExceptionKind exception_kind_from_name(std::string_view name);
// The ancestor list of a builtin kind (callers test for NotBuiltin first).
std::vector<std::string> exception_mro_names(ExceptionKind kind);

ExceptionInfo make_builtin_exception(ExceptionKind kind, std::string message);
// A record for any type name: a builtin's ancestor list, or [name, "Exception"].
ExceptionInfo make_exception_by_name(std::string type_name, std::string message);

// The name in "name '<name>' is not defined..." (the message must start with
// the prefix); nothing otherwise. The name may be empty.
std::optional<std::string> extract_undefined_name(std::string_view message);

// The distinct texts of the String nodes of `nodes` themselves (nested
// nodes are not searched). No defined order.
std::unordered_set<std::string> collect_string_literals(std::span<const ir::IR> nodes);

}  // namespace brisel::constants
