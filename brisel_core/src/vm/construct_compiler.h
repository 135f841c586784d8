// How a construct compiler (operators, calls, loops, match, definitions...)
// is written once for both bytecode compilers.
//
// A construct routine is a function template over a compiler type `C` that
// models `ConstructCompiler`:
//
//   template <ConstructCompiler C>
//   typename C::Status compile_unary(C& c, VMOpCode op, const typename C::Elements& operands) {
//     if (operands.size() == 0) return c.fail(ErrorKind::ValueError, "Unary op requires 1 arg");
//     BRISEL_TRY_VOID(c.compile_node(operands[0]));
//     c.core().emit(op);
//     return {};
//   }
//
// `C` brings three things:
//   - its input adapter: `Input` is the operand handle (the standalone
//     compiler: an IR node; the unified compiler: an item that is an IR node
//     or a Python IR object) and `Elements` an indexable list of them (an
//     operand list or a sequence's elements), with the accessors below that
//     read elements, names and texts without caring which form an item holds;
//   - its error policy: `Status` is its result (usually `CompileStatus<E>`:
//     default-constructed = success, false = failure, returned unchanged up
//     the recursion) and `fail` builds a failure from a kind and a text. The standalone compiler's failure is a
//     `CompileError` value; the unified compiler's raises the Python exception
//     of the kind (SyntaxError, TypeError, ValueError, IndexError,
//     NotImplementedError) and carries only the fact that one is set. Nothing
//     unwinds; Python exceptions are made at that one place.
//   - its core: `core()` is the `CompilerCore` over its value word.
// `kFlavor` tells a routine which compiler it serves, for the few places where
// the two accept different operand shapes or word their messages differently;
// each such place tests it where the shapes part. The routines themselves are
// in construct_*.h, and construct_dispatch.h routes each IR operation to its
// routine for both compilers.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brisel_core/src/common/result.h"
#include "brisel_core/src/ir/opcode.h"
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

// A finally body that encloses the current position (innermost last).
// `has_handlers`: the position is in a try body whose statement also has
// except handlers, so an except handler is installed above the finally
// handler. `in_handler`: the position is in the statement's handler region,
// with an exception being handled.
template <class Input>
struct FinallyEntry {
  const Input* body = nullptr;
  bool has_handlers = false;
  bool in_handler = false;
};

// What a non-local exit leaves, innermost last: an installed except handler,
// an installed finally handler (with its entry in the finally stack), or a
// handler region whose exception is current.
struct ExitRecord {
  enum class Kind : std::uint8_t { ExceptHandler, FinallyHandler, HandlingException };
  Kind kind;
  std::size_t finally_index = 0;  // FinallyHandler: its entry
};

template <class C>
concept ConstructCompiler =
    requires(C& c, const typename C::Input& in, typename C::Elements& elems, ir::IROpCode ir_opcode,
             std::string_view text, const std::vector<std::string>& names, std::size_t& index, std::uint32_t& const_index) {
      typename C::Input;
      typename C::Elements;
      typename C::Traits;
      typename C::Status;
      requires CoreValueTraits<typename C::Traits>;
      requires std::default_initializable<typename C::Status>;
      { static_cast<bool>(std::declval<const typename C::Status&>()) };
      { C::kFlavor } -> std::convertible_to<CompilerFlavor>;
      { c.core() } -> std::same_as<CompilerCore<typename C::Traits>&>;
      // The node dispatcher: compiles one operand, leaving its value.
      { c.compile_node(in) } -> std::same_as<typename C::Status>;
      { c.fail(ErrorKind::ValueError, std::string()) } -> std::same_as<typename C::Status>;
      // Input adapter. Whether the item is a sequence whose elements the
      // constructs may take apart (an IR List or Tuple node; the unified
      // compiler also takes a Python list or tuple), and whether it is a
      // tuple in that sense.
      { c.is_sequence(in) } -> std::convertible_to<bool>;
      { c.is_tuple(in) } -> std::convertible_to<bool>;
      // The elements of a sequence item; fails on any other item.
      { c.elements(in, elems) } -> std::same_as<typename C::Status>;
      // The compiler's failure for reading element `index` that the item
      // does not have (the unified compiler's element access error).
      { c.missing_element(in, std::size_t{0}) } -> std::same_as<typename C::Status>;
      { elems.size() } -> std::convertible_to<std::size_t>;
      { elems[std::size_t{0}] } -> std::convertible_to<const typename C::Input&>;
      // Whether the item is an IR operation with this IR opcode, and its
      // operand list (fails on any other item).
      { c.is_op(in, ir_opcode) } -> std::convertible_to<bool>;
      { c.operands(in, elems) } -> std::same_as<typename C::Status>;
      // The name an item denotes (IR String, Identifier, Ref; the unified
      // compiler also a Python str), if any.
      { c.name_of(in) } -> std::same_as<std::optional<std::string>>;
      // The text of a string literal (IR String; unified also a Python str).
      { c.string_value(in) } -> std::same_as<std::optional<std::string>>;
      // The none item (IR None; unified also Python None), a Bool literal's
      // value and an Int literal's value.
      { c.is_none(in) } -> std::convertible_to<bool>;
      { c.bool_value(in) } -> std::same_as<std::optional<bool>>;
      { c.int_value(in) } -> std::same_as<std::optional<std::int64_t>>;
      // Constants only the compiler can build: a string, and the tuple of
      // keyword names of a keyword call. Each emits the LoadConst.
      { c.load_text(text) } -> std::same_as<typename C::Status>;
      { c.text_constant(text, const_index) } -> std::same_as<typename C::Status>;
      { c.load_int(std::int64_t{0}) } -> std::same_as<typename C::Status>;
      { c.load_names_tuple(names) } -> std::same_as<typename C::Status>;
      // Statement shapes: an IR List node (the unified compiler: also a
      // Tuple and Python lists and tuples), whether a loop body holds a call,
      // and the positional arguments of a call of `range` (from index
      // `first` of the list it fills).
      { c.is_list(in) } -> std::convertible_to<bool>;
      { c.contains_call(in) } -> std::convertible_to<bool>;
      { c.range_call_args(in, elems, index) } -> std::convertible_to<bool>;
      // The non-local exit state of the function body being compiled.
      { c.finally_stack() } -> std::same_as<std::vector<FinallyEntry<typename C::Input>>&>;
      { c.exit_stack() } -> std::same_as<std::vector<ExitRecord>&>;
    };

// The operand-count failure every construct shares:
// "{name} requires {required} args, got {given}", kind SyntaxError.
template <ConstructCompiler C>
typename C::Status fail_arg_count(C& c, std::string_view name, std::size_t required, std::size_t given) {
  return c.fail(ErrorKind::SyntaxError,
                std::string(name) + " requires " + std::to_string(required) + " args, got " + std::to_string(given));
}

}  // namespace brisel::vm
