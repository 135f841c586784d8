// C3 linearisation of a struct's bases: the method resolution order that the
// executors walk when they look a member up through the bases.
//
// The merge is shared by the VM (bases from its struct registry) and the
// tree-walking evaluator (bases from the program's globals); they differ only
// in where a base's own linearisation comes from, which the caller supplies.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brisel_core/src/common/result.h"

namespace brisel::vm {

// A base's own linearisation, or nullopt when the name is no struct of the
// caller's. Builtin exception names are handled by compute_mro.
using BaseMroLookup = std::function<std::optional<std::vector<std::string>>(std::string_view base)>;

// [name, ...] or the message "Unknown base struct '{}'" / "Cannot create a
// consistent MRO for '{}': C3 linearization failed".
Result<std::vector<std::string>, std::string> compute_mro(std::string_view name, const std::vector<std::string>& bases,
                                                          const BaseMroLookup& lookup);

// The merge step alone: `sequences` are the bases' linearisations followed
// by the base list. Appends to `out`; false when no head can be taken.
bool c3_merge(std::vector<std::vector<std::string>> sequences, std::vector<std::string>& out);

}  // namespace brisel::vm
