// Argument lists turned into the inputs of the type checks.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "brisel_core/src/ir/ir.h"
#include "brisel_core/src/pipeline/semantic/analyzer.h"
#include "brisel_core/src/pipeline/semantic/inferred_type.h"

namespace brisel::semantic {

// The inferred type of each argument, Unknown where inference gives none.
std::vector<InferredType> infer_argument_types(std::span<const ir::IR> args, const SemanticAnalyzer& analyzer);

// The texts of the String nodes, in order; other nodes are skipped.
std::vector<std::string> string_literal_texts(std::span<const ir::IR> nodes);

// ("#1", t1), ("#2", t2), ...: positional arguments named by their place,
// numbered from 1; the types are moved into the pairs.
TypedNames number_positional_types(std::vector<InferredType> types);

}  // namespace brisel::semantic
