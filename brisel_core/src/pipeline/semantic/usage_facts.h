// How every name is used in the whole program, and what follows from it:
// the function signatures that call checks compare arguments against, and
// the analyser's name sets (assigned, local, visible).
//
// A signature is registered only for a name certainly bound to one lambda
// for the whole program: assigned exactly once (to an OpLambda with a
// parameter list), never read as a value (a callee is no read), never a
// parameter, pattern variable or exception variable, and not a struct name.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "brisel_core/src/ir/ir.h"
#include "brisel_core/src/pipeline/semantic/analyzer.h"

namespace brisel::semantic {

struct UsageFacts {
  NameMap<unsigned> assign_counts;
  // Identifier / Ref occurrences outside assignment targets and callees.
  NameMap<unsigned> read_counts;
  // For single-name assignments: the last assigned value, in walk order
  // (a node of the walked tree, which outlives the facts).
  NameMap<const ir::IR*> values;
  // Parameters, pattern variables, struct-pattern fields, exception
  // variables.
  NameSet bound_names;
  NameSet struct_names;
};

void collect_usage_facts(const ir::IR& node, UsageFacts& facts);
void count_assignments(const ir::IR& target, UsageFacts& facts);
// The name of a target that is a List or Tuple of exactly one Identifier or
// Ref.
std::optional<std::string> sole_item_target_name(const ir::IR& target);
// Fills the analyser's signatures, assigned_names, local_names and
// visible_names. Annotations are read with the analyser's tables as they
// are (empty before the type checks, so declared type names read as
// unknown).
void register_signatures(SemanticAnalyzer& analyzer, const UsageFacts& facts);

// Calls visit(name) once per Ref in the tree, depth first in child order.
template <class F>
void for_each_ref_name(const ir::IR& node, F&& visit) {
  if (const auto* ref = node.as<ir::Ref>()) {
    visit(std::string(ref->name));
    return;
  }
  ir::for_each_child(node, [&](const ir::IR& child) { for_each_ref_name(child, visit); });
}

}  // namespace brisel::semantic
