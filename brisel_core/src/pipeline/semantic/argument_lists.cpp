/*
 * Prepares call arguments for type checks by inferring their types, picking out literal texts and
 * naming positions.
 */
#include "brisel_core/src/pipeline/semantic/argument_lists.h"

#include <utility>

#include "brisel_core/src/pipeline/semantic/static_types.h"

namespace brisel::semantic {

std::vector<InferredType> infer_argument_types(std::span<const ir::IR> args, const SemanticAnalyzer& analyzer) {
  std::vector<InferredType> out;
  out.reserve(args.size());
  // A failed inference still adds an Unknown entry, so out[i] belongs to args[i] and later
  // numbering by place stays right.
  for (const ir::IR& arg : args) out.push_back(infer_type(analyzer, arg).value_or(InferredType()));
  return out;
}

std::vector<std::string> string_literal_texts(std::span<const ir::IR> nodes) {
  std::vector<std::string> out;
  for (const ir::IR& n : nodes) {
    // Skipped nodes leave no gap, so an index here need not match the index in nodes.
    if (const auto* s = n.as<ir::String>()) out.push_back(s->value);
  }
  return out;
}

TypedNames number_positional_types(std::vector<InferredType> types) {
  TypedNames out;
  out.reserve(types.size());
  for (std::size_t i = 0; i < types.size(); ++i) {
    out.push_back(TypedName{"#" + std::to_string(i + 1), std::move(types[i])});
  }
  return out;
}

}  // namespace brisel::semantic
