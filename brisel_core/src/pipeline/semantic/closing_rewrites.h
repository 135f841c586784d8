// The two closing rewrites of the semantic stage, after the checks (the
// opcodes they introduce are outside what the pragma walk accepts, so they
// run after it).
//
// specialize_typed_arithmetic: inside a lambda whose parameters are
// annotated exactly "int" or "float", Add / Sub / Mul / Div / TrueDiv of two
// operands known to be floats become AddFloat / SubFloat / MulFloat /
// DivFloat, and Add / Sub / Mul of two ints become AddInt / SubInt / MulInt
// (integer division stays generic). Two numeric literals stay as they are.
// A lambda sees only its own parameter types, minus every name its body
// binds; the top level knows nothing.
//
// insert_callable_return_checks: a call of a parameter annotated with a
// callable type whose return type is not the any-type, "(..) -> R", is
// wrapped as Op CheckReturn [call, "R"] carrying the call's tail mark and
// span (the wrapped call's own mark is cleared). Names in the assigned set
// get no check; nested lambdas inherit the enclosing entries they do not
// shadow with a parameter or re-bind.
#pragma once

#include <cstdint>
#include <string>

#include "brisel_core/src/ir/ir.h"
#include "brisel_core/src/pipeline/semantic/analyzer.h"

namespace brisel::semantic {

enum class NumericType : std::uint8_t { None, Int, Float };
using NumericEnv = NameMap<NumericType>;
using ReturnTypeEnv = NameMap<std::string>;

ir::IR specialize_typed_arithmetic(ir::IR node, const NumericEnv& env);
// Whether some lambda in the tree annotates a parameter or some operation
// already has a typed opcode. Both rewrites start from empty environments,
// only a lambda's annotated parameters fill them, and outside them only a
// typed operand can type an operation, so on a tree with neither they give
// the tree back as it is.
bool closing_rewrites_needed(const ir::IR& node);
// The test closing_rewrites_needed makes at each node (the tree needs the
// rewrites when some node passes it), for walks that visit every node anyway.
bool closing_rewrite_at(const ir::IR& node);
ir::IR insert_callable_return_checks(ir::IR node, const ReturnTypeEnv& env, const NameSet& assigned_names);

// int for Int literals and the typed integer opcodes, float for Float
// literals and the typed float opcodes, a name's entry, else None.
NumericType numeric_type_of(const ir::IR& node, const NumericEnv& env);
// The parameters of a lambda parameter list annotated exactly "int" or
// "float".
NumericEnv collect_numeric_param_types(const ir::IR& params);

}  // namespace brisel::semantic
