#include "brisel_core/src/pipeline/semantic/argument_lists.h"

#include <utility>

namespace brisel::semantic {

std::vector<std::string> string_literal_texts(std::span<const ir::IR> nodes) {
  std::vector<std::string> out;
  for (const ir::IR& n : nodes) {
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
