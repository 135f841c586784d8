// The static type model of the semantic checks at work: annotation texts to
// types, the relations the checks use, joins, the merge of type
// environments after branches, and the type inference of IR expressions.
// Pure functions of their inputs and of the analyser's definition tables
// (enums, unions, union_schemes, structs, variable_types, assigned_names);
// none of them changes the analyser.
//
// Unknown is the absence of information: every check stays silent on it.
// Never is the neutral start of a join and is turned into Unknown before a
// joined type is stored. "Known" means neither of the two.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "brisel_core/src/ir/ir.h"
#include "brisel_core/src/pipeline/semantic/analyzer.h"
#include "brisel_core/src/pipeline/semantic/inferred_type.h"

namespace brisel::semantic {

using TypeEnv = NameMap<InferredType>;

inline bool is_known(const InferredType& t) { return !t.is_unknown_or_never(); }

// "int | str" -> OneOf(int, str); duplicates dropped ("int | int" -> int);
// an alternative that does not parse makes the whole text Unknown.
InferredType parse_annotation_type(const SemanticAnalyzer& a, std::string_view text);
// One alternative: a callable "(..) -> r", a container list/set/dict/tuple
// with bracket parameters, a declared union with type arguments, a
// primitive word, a declared enum, union or struct name; else Unknown.
InferredType parse_annotation_part(const SemanticAnalyzer& a, std::string_view text);
// parse_annotation_type of each text, in order.
std::vector<InferredType> parse_annotation_types(const SemanticAnalyzer& a, const std::vector<std::string>& texts);

// Whether two types may describe the same value (Unknown and Never are
// compatible with anything).
bool types_compatible(const InferredType& a, const InferredType& b);
// Whether a declared type accepts a value type; `literal` when the value is
// a collection literal, whose elements must then be accepted recursively
// (otherwise only compatible).
bool type_accepts(const InferredType& declared, const InferredType& value, bool literal);
// Whether a value of one type may be stored where the other is declared
// (int takes bool, float takes int and bool, callables are contravariant in
// their parameters).
bool type_assignable(const InferredType& declared, const InferredType& value);
// The common shape of two types; never a OneOf, Unknown where shapes differ.
InferredType join_types(const InferredType& a, const InferredType& b);
// The join of the inferred types of the nodes (Unknown for none).
InferredType join_expression_types(const SemanticAnalyzer& a, std::span<const ir::IR> nodes);
// Names known in every environment with types of one shape, joined.
TypeEnv merge_type_envs(const std::vector<TypeEnv>& envs);

// Pairwise over the common length of two lists: some pair fails
// types_compatible / type_assignable (a pair with an Unknown or Never side
// counts as assignable).
bool any_pair_incompatible(const std::vector<InferredType>& a, const std::vector<InferredType>& b);
bool any_pair_unassignable(const std::vector<InferredType>& targets, const std::vector<InferredType>& values);

// The type of an expression, or nothing when it cannot be established.
std::optional<InferredType> infer_type(const SemanticAnalyzer& a, const ir::IR& node);
// The type arguments of a union that a variant construction implies.
std::vector<InferredType> infer_union_type_args(const SemanticAnalyzer& a, std::string_view union_name,
                                                std::optional<std::string_view> variant,
                                                std::span<const ir::IR> args);
// parse_annotation_type of a String node's text; Unknown otherwise.
InferredType parse_return_annotation(const SemanticAnalyzer& a, const ir::IR* node);

// Whether a node is a list, tuple, set or dict literal operation.
bool is_collection_literal(const ir::IR& node);

}  // namespace brisel::semantic
