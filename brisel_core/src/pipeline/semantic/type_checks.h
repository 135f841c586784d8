// The declared-type checks: one walk over the whole tree in source order
// that learns the program's enums, unions and structs and the static types
// of variables as it goes, and compares what it can infer with what the
// program declares: parameter and struct-field defaults, call arguments
// (registered signatures, struct constructors, union variant constructors,
// callable-typed parameters and their arity), function results against
// declared return types, and the number of type arguments given to a union.
// Every mismatch appends one "E300" diagnostic of Error severity at the
// operation or call checked; nothing stops the walk. Matches are also
// checked for exhaustiveness.
//
// Where a type cannot be established (or is declared Unknown) nothing is
// checked. Function bodies, branches and methods run on saved copies of the
// variable types, enums and unions, so what they learn does not leak out,
// except that the environments of the branches of an if, a loop or a match
// are merged afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "brisel_core/src/ir/ir.h"
#include "brisel_core/src/pipeline/semantic/analyzer.h"
#include "brisel_core/src/pipeline/semantic/inferred_type.h"

namespace brisel::semantic {

void check_types(SemanticAnalyzer& analyzer, const ir::IR& node);

// The per-construct checks the walk is built from; each appends at most the
// diagnostics named.
void bind_parameters(SemanticAnalyzer& analyzer, std::span<const ir::IR> params, std::uint64_t start_byte,
                     std::uint64_t end_byte);
// "Type mismatch: {label} declared '{T}' but value has type '{V}'".
void check_declared(SemanticAnalyzer& analyzer, const ir::IR& value, const InferredType& declared,
                    std::uint64_t start_byte, std::uint64_t end_byte, std::string_view label);
// "argument '{param}' of '{function}' expects '{T}' but got '{V}'".
void check_argument(SemanticAnalyzer& analyzer, const ir::IR& argument, const InferredType& declared,
                    std::string_view function, std::string_view param, std::uint64_t start_byte,
                    std::uint64_t end_byte);
// Positional arguments below the vararg index (or the parameter count)
// against the parameters in order; keyword arguments against the first
// parameter of their name. Extra and unmatched arguments are not checked.
void check_call_arguments(SemanticAnalyzer& analyzer, const TypedNames& params, std::optional<unsigned> vararg_index,
                          std::span<const ir::IR> args, const ir::KwMap& kwargs, std::string_view function,
                          std::uint64_t start_byte, std::uint64_t end_byte);
// "{label}: union '{U}' expects {n} type argument(s), got {m}", for every
// declared union applied to a wrong number of arguments inside the type.
void check_union_arity(SemanticAnalyzer& analyzer, const InferredType& declared, std::uint64_t start_byte,
                       std::uint64_t end_byte, std::string_view label);
// The result expressions of a body (through if branches, match cases, the
// last statement of a block and returns) against a declared return type:
// "Type mismatch: function declared return type '{T}' but body produces '{V}'".
void check_return(SemanticAnalyzer& analyzer, const ir::IR& body, const InferredType& declared,
                  std::uint64_t start_byte, std::uint64_t end_byte);
// The return annotation (third argument) of a union method's lambda.
void check_method_return(SemanticAnalyzer& analyzer, std::span<const ir::IR> lambda_args, std::uint64_t start_byte,
                         std::uint64_t end_byte);

}  // namespace brisel::semantic
