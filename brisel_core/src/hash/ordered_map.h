// The one insertion-ordered hash map (and set) of the system: dicts and sets
// of standalone values, globals, caches. Entries live in one vector in
// insertion order, so a map's entries can also be walked as a contiguous run
// (values_container()). Replacing the value of an existing key keeps its
// position and the key that was inserted first.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <tsl/ordered_map.h>
#include <tsl/ordered_set.h>

namespace brisel::hash {

template <class Key, class T, class Hash = std::hash<Key>, class KeyEqual = std::equal_to<Key>>
using OrderedMap = tsl::ordered_map<Key, T, Hash, KeyEqual, std::allocator<std::pair<Key, T>>,
                                    std::vector<std::pair<Key, T>>>;

template <class Key, class Hash = std::hash<Key>, class KeyEqual = std::equal_to<Key>>
using OrderedSet = tsl::ordered_set<Key, Hash, KeyEqual, std::allocator<Key>, std::vector<Key>>;

}  // namespace brisel::hash
