// Native IR to Python node objects.
//
// Operation nodes, references, broadcasts and patterns become objects of
// the classes that the package module `brisel.nodes` binds under those
// names (looked up on every conversion and called with positional
// arguments); a Call becomes an `Op` of `brisel._kiln` itself; literals and
// containers become plain Python values. The walk keeps its own stack, so
// trees of any depth convert without exhausting the C stack.
#pragma once

#include <optional>
#include <string_view>

#include "brisel_core/src/ir/ir.h"

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::ir {

// Takes the tree and returns a new reference, or null with the Python
// exception that stopped the conversion (nothing partial is returned).
PyObject* ir_to_python(brisel::ir::IR node);

// Why a literal's text is not a float.
enum class FloatTextError { Empty, Invalid };

// The text of a float literal ("2.5", "1e3", "inf", "nan", an optional
// sign) as a double; the whole text must be the number.
std::optional<double> parse_float_literal(std::string_view text, FloatTextError* error = nullptr);

// A new ValueError instance (not raised) "invalid imaginary: {reason}" with
// "cannot parse float from empty string" or "invalid float literal".
PyObject* invalid_imaginary_error(FloatTextError reason);

}  // namespace brisel::kiln::ir
