// A map from names to strong Python references, released with the map (on
// any thread, through the deferred release), for classes whose instances
// hold named attributes.
#pragma once

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "brisel_kiln/src/bind/deferred.h"

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::bind {

class ObjectsByName : public std::unordered_map<std::string, PyObject*> {
 public:
  ObjectsByName() = default;
  ObjectsByName(ObjectsByName&& o) noexcept : std::unordered_map<std::string, PyObject*>(std::move(o)) { o.clear(); }
  ObjectsByName& operator=(ObjectsByName&&) = delete;
  ObjectsByName(const ObjectsByName&) = delete;
  ObjectsByName& operator=(const ObjectsByName&) = delete;
  ~ObjectsByName() {
    for (auto& [name, value] : *this) release_object(value);
  }

  // The names in byte order.
  std::vector<const std::string*> sorted_names() const {
    std::vector<const std::string*> names;
    names.reserve(size());
    for (const auto& entry : *this) names.push_back(&entry.first);
    std::sort(names.begin(), names.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    return names;
  }
};

}  // namespace brisel::kiln::bind
