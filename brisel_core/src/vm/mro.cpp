/*
 * Builds a struct's lookup order by gathering each base's own linearisation, adding the base list
 * itself and merging them all behind the struct's name. The merge repeatedly takes the first head
 * that no sequence still holds further back, and fails when every remaining head is blocked.
 */
#include "brisel_core/src/vm/mro.h"

#include <algorithm>

#include "brisel_core/src/constants/exceptions.h"

namespace brisel::vm {

bool c3_merge(std::vector<std::vector<std::string>> sequences, std::vector<std::string>& out) {
  // Heads are taken from the front; `start[i]` is the position of sequence
  // i's head, so removing a head costs nothing.
  std::vector<std::size_t> start(sequences.size(), 0);
  auto in_some_tail = [&](const std::string& name) {
    for (std::size_t i = 0; i < sequences.size(); ++i) {
      const auto& seq = sequences[i];
      // The clamp gives an exhausted sequence an empty range; start + 1 would otherwise point past
      // its end.
      if (std::find(seq.begin() + static_cast<std::ptrdiff_t>(std::min(start[i] + 1, seq.size())), seq.end(), name) !=
          seq.end())
        return true;
    }
    return false;
  };
  for (;;) {
    const std::string* accepted = nullptr;
    bool any_left = false;
    for (std::size_t i = 0; i < sequences.size() && !accepted; ++i) {
      if (start[i] >= sequences[i].size()) continue;
      any_left = true;
      const std::string& head = sequences[i][start[i]];
      // For [B, A], [C, A], [B, C] this takes B, passes over A while it is in the second tail,
      // then takes C and A.
      if (!in_some_tail(head)) accepted = &head;
    }
    if (!any_left) return true;
    // Names accepted so far stay in `out` on failure.
    if (!accepted) return false;
    std::string name = *accepted;
    for (std::size_t i = 0; i < sequences.size(); ++i) {
      if (start[i] < sequences[i].size() && sequences[i][start[i]] == name) ++start[i];
    }
    out.push_back(std::move(name));
  }
}

Result<std::vector<std::string>, std::string> compute_mro(std::string_view name, const std::vector<std::string>& bases,
                                                          const BaseMroLookup& lookup) {
  std::vector<std::string> out{std::string(name)};
  if (bases.empty()) return out;
  std::vector<std::vector<std::string>> sequences;
  sequences.reserve(bases.size() + 1);
  for (const std::string& base : bases) {
    // The caller's structs come first, so one sharing a builtin exception's name wins.
    if (std::optional<std::vector<std::string>> own = lookup(base)) {
      sequences.push_back(std::move(*own));
      continue;
    }
    constants::ExceptionKind kind = constants::exception_kind_from_name(base);
    if (kind == constants::ExceptionKind::NotBuiltin) return unexpected("Unknown base struct '" + base + "'");
    sequences.push_back(constants::exception_mro_names(kind));
  }
  // Keeps the declared base order: with bases A, B where B derives from A, [A], [B, A], [A, B] has
  // no free head and fails. A base listed twice fails too.
  sequences.push_back(bases);
  if (!c3_merge(std::move(sequences), out)) {
    return unexpected("Cannot create a consistent MRO for '" + std::string(name) + "': C3 linearization failed");
  }
  return out;
}

}  // namespace brisel::vm
