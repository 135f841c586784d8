// How a construct compiler (operators, calls, loops, match, definitions...)
// is written once for both bytecode compilers.
//
// A construct routine is a function template over a compiler type `C` that
// models `ConstructCompiler`:
//
//   template <ConstructCompiler C>
//   typename C::Status compile_unary(C& c, VMOpCode op, std::span<const typename C::Input> operands) {
//     if (operands.empty()) return c.fail(ErrorKind::ValueError, "Unary op requires 1 arg");
//     if (auto st = c.compile(operands[0]); !st) return st;
//     c.core().emit(op);
//     return {};
//   }
//
// `C` brings three things:
//   - its input adapter: `Input` is the operand handle (the standalone
//     compiler: an IR node; the unified compiler: an item that is an IR node
//     or a Python IR object), with the accessors below that read elements,
//     names and texts without caring which form an item holds;
//   - its error policy: `Status` is its result (usually `CompileStatus<E>`:
//     default-constructed = success, false = failure, returned unchanged up
//     the recursion) and `fail` builds a failure from a kind and a text. The standalone compiler's failure is a
//     `CompileError` value; the unified compiler's raises the Python exception
//     of the kind (SyntaxError, TypeError, ValueError, IndexError,
//     NotImplementedError) and carries only the fact that one is set. Nothing
//     unwinds; Python exceptions are made at that one place.
//   - its core: `core()` is the `CompilerCore` over its value word.
// `kFlavor` tells a routine which compiler it serves, for the few places where
// the two accept different operand shapes or word their messages differently.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brisel_core/src/common/result.h"
#include "brisel_core/src/vm/compiler_core.h"

namespace brisel::vm {

// Declared in this order; the standalone compiler's errors carry one.
enum class ErrorKind : std::uint8_t {
  SyntaxError,
  TypeError,
  ValueError,
  IndexError,
  UnsupportedLiteral,
  NotImplemented,
};

constexpr std::string_view error_kind_name(ErrorKind k) {
  switch (k) {
    case ErrorKind::SyntaxError: return "SyntaxError";
    case ErrorKind::TypeError: return "TypeError";
    case ErrorKind::ValueError: return "ValueError";
    case ErrorKind::IndexError: return "IndexError";
    case ErrorKind::UnsupportedLiteral: return "UnsupportedLiteral";
    case ErrorKind::NotImplemented: return "NotImplemented";
  }
  return "?";
}

// A compile failure as a value: the kind and the message, displayed as
// "{kind}: {message}".
struct CompileError {
  ErrorKind kind = ErrorKind::SyntaxError;
  std::string message;

  std::string display() const { return std::string(error_kind_name(kind)) + ": " + message; }
  friend bool operator==(const CompileError&, const CompileError&) = default;
};

// The result of a compile routine: success, or the compiler's failure E.
template <class E>
using CompileStatus = Result<void, E>;

enum class CompilerFlavor : std::uint8_t { Standalone, Unified };

template <class C>
concept ConstructCompiler =
    requires(C& c, const typename C::Input& in, std::vector<typename C::Input>& items, std::string& text,
             std::uint8_t ir_opcode, std::size_t index, typename C::Input& item_out) {
      typename C::Input;
      typename C::Traits;
      typename C::Status;
      requires CoreValueTraits<typename C::Traits>;
      requires std::default_initializable<typename C::Status>;
      { static_cast<bool>(std::declval<const typename C::Status&>()) };
      { C::kFlavor } -> std::convertible_to<CompilerFlavor>;
      { c.core() } -> std::same_as<CompilerCore<typename C::Traits>&>;
      // The node dispatcher: compiles one operand, leaving its value.
      { c.compile(in) } -> std::same_as<typename C::Status>;
      { c.fail(ErrorKind::ValueError, std::string()) } -> std::same_as<typename C::Status>;
      // Input adapter. The element list of a container item (empty for an
      // IR node that is none; a Python object is read as a sequence).
      { c.elements(in, items) } -> std::same_as<typename C::Status>;
      // Element `index`; fails on an IR node that is no container or too short.
      { c.element(in, index, item_out) } -> std::same_as<typename C::Status>;
      // Whether the item is an IR operation with this IR opcode.
      { c.is_op(in, ir_opcode) } -> std::convertible_to<bool>;
      // The name an item denotes (texts, identifiers, references), if any.
      { c.name_of(in) } -> std::same_as<std::optional<std::string>>;
      // The item's text; fails when it has none.
      { c.as_text(in, text) } -> std::same_as<typename C::Status>;
    };

}  // namespace brisel::vm
