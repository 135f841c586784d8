// The names a tree binds: assignment and loop targets, match pattern
// variables, exception variables and the names of struct, trait, enum and
// union definitions, anywhere in the subtree (nested lambdas included).
// The closing rewrites and the type checks use them to forget what a
// binding makes uncertain.
#pragma once

#include "brisel_core/src/ir/ir.h"
#include "brisel_core/src/pipeline/semantic/analyzer.h"

namespace brisel::semantic {

void collect_bound_names(const ir::IR& node, NameSet& names);
// An assignment or loop target: names (Identifier, Ref), a starred
// ("*", name) pair, and Tuples and Lists of targets.
void collect_target_names(const ir::IR& node, NameSet& names);
// A pattern: PatternVar names, starred ("*", name) pairs, PatternStruct
// field names, searching PatternOr and PatternTuple.
void collect_pattern_names(const ir::IR& node, NameSet& names);

}  // namespace brisel::semantic
