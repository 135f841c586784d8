// The identity map from the Python type objects a VM declared to their
// struct type ids. Every change moves its stamp, so that what a
// construction found of an object (kept in a few hints by the object's
// address) holds for as long as the stamp stays: a hint can never name the
// id of an object that has left the map or been bound again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::vm {

class StructTypeIndex {
 public:
  using Map = std::unordered_map<const PyObject*, std::uint32_t>;

  Map::const_iterator find(const PyObject* obj) const { return map_.find(obj); }
  Map::const_iterator begin() const { return map_.begin(); }
  Map::const_iterator end() const { return map_.end(); }
  bool empty() const { return map_.empty(); }
  // As a new index is: nothing entered, so no hint made.
  bool pristine() const { return map_.empty() && stamp_ == 1; }
  std::size_t size() const { return map_.size(); }
  bool contains(const PyObject* obj) const { return map_.contains(obj); }
  std::size_t erase(const PyObject* obj) {
    ++stamp_;
    return map_.erase(obj);
  }
  std::uint32_t& operator[](const PyObject* obj) {
    ++stamp_;
    return map_[obj];
  }

  // The id of `obj`, or null: its hint first, else the map (whose answer
  // becomes the hint). Calls nothing, so it may run under a lock.
  const std::uint32_t* lookup(const PyObject* obj) const {
    Hint& hint = hints_[(reinterpret_cast<std::uintptr_t>(obj) >> 4) % kHints];
    if (hint.type == obj && hint.stamp == stamp_) return &hint.id;
    const auto it = map_.find(obj);
    if (it == map_.end()) return nullptr;
    hint = Hint{obj, stamp_, it->second};
    return &hint.id;
  }

 private:
  static constexpr std::size_t kHints = 8;
  struct Hint {
    const PyObject* type = nullptr;
    std::uint64_t stamp = 0;  // the map's stamps start at 1
    std::uint32_t id = 0;
  };
  Map map_;
  std::uint64_t stamp_ = 1;
  mutable Hint hints_[kHints];
};

}  // namespace brisel::kiln::vm
