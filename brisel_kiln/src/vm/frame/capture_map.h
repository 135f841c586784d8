// `CaptureMap`: the captured entries of a closure scope, name -> value, in
// insertion order, as one flat vector of entries of 16 bytes (the name is
// its kept copy's pointer, frame/capture_name.h).
//
// A closure is made on every turn of a loop that makes one, and most
// capture one to four names: a hash map's buckets (an allocation, a hash
// per entry, a rehash as it grows) cost more than the scan of a few names
// they save. So a small map is the vector alone, searched from the front
// (length first, then the bytes); past kIndexFrom entries (a module frame's
// whole snapshot) an open-addressed index of entry positions is kept beside
// it, behind a pointer, so that the many small maps carry one word for it.
// Entries never move once inserted, so an entry's position names it for
// the scope's lifetime (the hot loop's scope hints keep positions), and a
// replaced value keeps its place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "brisel_core/src/common/text.h"
#include "brisel_core/src/value/value.h"
#include "brisel_kiln/src/vm/frame/capture_name.h"
#include "brisel_kiln/src/vm/frame/closure_pool.h"

namespace brisel::kiln::vm {

class CaptureMap {
 public:
  using Entry = std::pair<CaptureName, value::Value>;
  using Entries = std::vector<Entry, ClosureAllocator<Entry>>;

  // An entry's place; `value()` is the entry's writable value.
  template <bool Const>
  class Iter {
   public:
    using Base = std::conditional_t<Const, Entries::const_iterator, Entries::iterator>;
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = const Entry*;
    using reference = const Entry&;

    Iter() = default;
    explicit Iter(Base it) : it_(it) {}
    operator Iter<true>() const { return Iter<true>(it_); }  // NOLINT: as a container's iterators convert

    const Entry& operator*() const { return *it_; }
    const Entry* operator->() const { return &*it_; }
    value::Value& value() const
      requires(!Const)
    {
      return it_->second;
    }
    Iter& operator++() {
      ++it_;
      return *this;
    }
    Iter operator++(int) { return Iter(it_++); }
    Iter& operator--() {
      --it_;
      return *this;
    }
    Iter& operator+=(difference_type n) {
      it_ += n;
      return *this;
    }
    Iter operator+(difference_type n) const { return Iter(it_ + n); }
    difference_type operator-(const Iter& o) const { return it_ - o.it_; }
    bool operator==(const Iter& o) const { return it_ == o.it_; }

   private:
    Base it_{};
  };
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  CaptureMap() = default;
  CaptureMap(CaptureMap&& o) noexcept : entries_(std::move(o.entries_)), index_(std::move(o.index_)) {
    o.entries_.clear();
  }
  CaptureMap& operator=(CaptureMap&& o) noexcept {
    CaptureMap moved(std::move(o));
    swap(moved);
    return *this;
  }
  CaptureMap(const CaptureMap& o)
      : entries_(o.entries_), index_(o.index_ ? std::make_unique<Index>(*o.index_) : nullptr) {}
  CaptureMap& operator=(const CaptureMap& o) {
    if (this != &o) {
      CaptureMap copied(o);
      swap(copied);
    }
    return *this;
  }

  void swap(CaptureMap& o) noexcept {
    entries_.swap(o.entries_);
    index_.swap(o.index_);
  }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void reserve(std::size_t n) { entries_.reserve(n); }

  iterator begin() { return iterator(entries_.begin()); }
  iterator end() { return iterator(entries_.end()); }
  const_iterator begin() const { return const_iterator(entries_.begin()); }
  const_iterator end() const { return const_iterator(entries_.end()); }
  const Entries& values_container() const { return entries_; }

  iterator find(std::string_view name) { return at(position(name, hash_of(name))); }
  const_iterator find(std::string_view name) const { return at(position(name, hash_of(name))); }
  // With the name's TextHash already made.
  iterator find(std::string_view name, std::size_t hash) { return at(position(name, hash)); }
  const_iterator find(std::string_view name, std::size_t hash) const { return at(position(name, hash)); }
  bool contains(std::string_view name) const { return find(name) != end(); }

  // Appends name -> value for a name the map does not hold (the distinct
  // names of a capture), without looking for it first.
  void append_absent(CaptureName name, value::Value v) {
    entries_.emplace_back(name, v);
    if (index_) add_to_index(entries_.size() - 1, TextHash{}(name.str()));
    else if (entries_.size() > kIndexFrom) rebuild_index();
  }

  // Inserts name -> value unless the name is there; the entry and whether
  // it was inserted.
  std::pair<iterator, bool> emplace(std::string_view name, value::Value v) {
    const std::size_t hash = hash_of(name);
    const std::size_t found = position(name, hash);
    if (found != entries_.size()) return {at(found), false};
    entries_.emplace_back(capture_name(name), v);
    if (index_) add_to_index(entries_.size() - 1, hash);
    else if (entries_.size() > kIndexFrom) rebuild_index();
    return {iterator(entries_.end() - 1), true};
  }

 private:
  static constexpr std::size_t kIndexFrom = 12;
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;

  using Index = std::vector<std::uint32_t>;
  Entries entries_;
  // Positions by hash (kEmpty: free), at most half full; none for a small map.
  std::unique_ptr<Index> index_;

  iterator at(std::size_t i) { return iterator(entries_.begin() + static_cast<std::ptrdiff_t>(i)); }
  const_iterator at(std::size_t i) const { return const_iterator(entries_.begin() + static_cast<std::ptrdiff_t>(i)); }
  // Only a map with an index reads the hash: a small one is scanned.
  std::size_t hash_of(std::string_view name) const { return index_ ? TextHash{}(name) : 0; }
  static bool same(const CaptureName& key, std::string_view name) {
    return key.size() == name.size() && std::memcmp(key.data(), name.data(), name.size()) == 0;
  }
  // The entry's position, or size() when absent.
  std::size_t position(std::string_view name, std::size_t hash) const {
    if (!index_) {
      for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (same(entries_[i].first, name)) return i;
      }
      return entries_.size();
    }
    const Index& index = *index_;
    const std::size_t mask = index.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const std::uint32_t at = index[i];
      if (at == kEmpty) return entries_.size();
      if (same(entries_[at].first, name)) return at;
    }
  }
  void add_to_index(std::size_t at, std::size_t hash) {
    Index& index = *index_;
    if (2 * entries_.size() > index.size()) {
      rebuild_index();
      return;
    }
    const std::size_t mask = index.size() - 1;
    std::size_t i = hash & mask;
    while (index[i] != kEmpty) i = (i + 1) & mask;
    index[i] = static_cast<std::uint32_t>(at);
  }
  void rebuild_index() {
    std::size_t n = 32;
    while (n < 4 * entries_.size()) n *= 2;
    if (!index_) index_ = std::make_unique<Index>();
    Index& index = *index_;
    index.assign(n, kEmpty);
    const std::size_t mask = n - 1;
    for (std::size_t at = 0; at < entries_.size(); ++at) {
      std::size_t i = TextHash{}(entries_[at].first.str()) & mask;
      while (index[i] != kEmpty) i = (i + 1) & mask;
      index[i] = static_cast<std::uint32_t>(at);
    }
  }
};

}  // namespace brisel::kiln::vm
