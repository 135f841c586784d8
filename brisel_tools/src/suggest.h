// Did-you-mean suggestions: rank known names by their similarity to a name
// that was not found, and word the hint.
//
//   auto best = tools::suggest_similar_names("lenght", names, 1, 0.6);
//   if (auto hint = tools::did_you_mean_message(best)) msg += ". " + *hint;
//
// Names are byte strings: lengths and edits count bytes. Similarity is
// 1 - distance / max(len(name), len(candidate)). Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brisel::tools {

// The optimal-string-alignment distance: insertion, deletion, substitution
// and the swap of two adjacent bytes cost 1 each; a swapped pair is not
// edited again.
std::size_t osa_distance(std::string_view a, std::string_view b);

// The candidates whose similarity to `name` is at least `threshold`, best
// first (equal similarity: byte-wise smaller first), at most `limit` of
// them. Empty candidates and those beginning with "_" are never suggested.
std::vector<std::string> suggest_similar_names(std::string_view name, std::span<const std::string> candidates,
                                               std::size_t limit, double threshold);
std::vector<std::string> suggest_similar_names(std::string_view name, std::span<const std::string_view> candidates,
                                               std::size_t limit, double threshold);

// "Did you mean 'x'?" for one suggestion, "Did you mean one of: 'x', 'y'?"
// for more; nothing for none.
std::optional<std::string> did_you_mean_message(std::span<const std::string> suggestions);

// The hint for a member name that was not found (threshold 0.6, one
// suggestion): the closest candidate other than `name` itself. A member
// list can hold the name under another kind (an instance method asked for
// through the type), and offering the very name back would mislead.
std::optional<std::string> did_you_mean_other(std::string_view name, std::span<const std::string> candidates);

}  // namespace brisel::tools
