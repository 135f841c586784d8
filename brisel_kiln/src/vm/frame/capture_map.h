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
#include <new>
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

// The entries of a map: a vector with room for one entry in itself, so
// that a closure of one name (most made in a loop) takes no block for its
// entries beside its scope's. Entries are plain words (a name's pointer and
// a value word, neither counted here), copied as bytes when the room grows.
template <class E>
class InlineEntries {
  static_assert(std::is_trivially_copy_constructible_v<E> && std::is_trivially_destructible_v<E>);

 public:
  using value_type = E;
  using iterator = E*;
  using const_iterator = const E*;

  InlineEntries() = default;
  InlineEntries(const InlineEntries& o) { append_all(o); }
  InlineEntries& operator=(const InlineEntries& o) {
    if (this != &o) {
      clear();
      append_all(o);
    }
    return *this;
  }
  InlineEntries(InlineEntries&& o) noexcept { take(o); }
  InlineEntries& operator=(InlineEntries&& o) noexcept {
    if (this != &o) {
      free_room();
      take(o);
    }
    return *this;
  }
  ~InlineEntries() { free_room(); }

  void swap(InlineEntries& o) noexcept {
    if (data_ != own() && o.data_ != o.own()) {
      std::swap(data_, o.data_);
      std::swap(size_, o.size_);
      std::swap(cap_, o.cap_);
      return;
    }
    InlineEntries held(std::move(o));
    o = std::move(*this);
    *this = std::move(held);
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  E* data() { return data_; }
  const E* data() const { return data_; }
  E& operator[](std::size_t i) { return data_[i]; }
  const E& operator[](std::size_t i) const { return data_[i]; }
  E* begin() { return data_; }
  E* end() { return data_ + size_; }
  const E* begin() const { return data_; }
  const E* end() const { return data_ + size_; }

  void reserve(std::size_t n) {
    if (n <= cap_) return;
    E* room = ClosureAllocator<E>().allocate(n);
    const std::uint32_t n_held = size_;
    for (std::uint32_t i = 0; i < n_held; ++i) new (room + i) E(data_[i]);
    free_room();
    data_ = room;
    size_ = n_held;
    cap_ = static_cast<std::uint32_t>(n);
  }
  template <class... A>
  E& emplace_back(A&&... args) {
    if (size_ == cap_) reserve(cap_ < 4 ? 4 : 2 * std::size_t{cap_});
    E* e = new (data_ + size_) E(std::forward<A>(args)...);
    ++size_;
    return *e;
  }
  // Empties the map; its room stays.
  void clear() { size_ = 0; }

 private:
  E* data_ = own();
  std::uint32_t size_ = 0;
  std::uint32_t cap_ = 1;
  alignas(E) unsigned char inline_[sizeof(E)];

  E* own() { return reinterpret_cast<E*>(inline_); }
  void free_room() {
    if (data_ != own()) ClosureAllocator<E>().deallocate(data_, cap_);
    data_ = own();
    cap_ = 1;
    size_ = 0;
  }
  // Takes `o`'s entries, leaving it empty; this one holds no room of its own.
  void take(InlineEntries& o) {
    if (o.data_ == o.own()) {
      data_ = own();
      cap_ = 1;
      size_ = o.size_;
      if (size_) new (data_) E(*o.data_);
    } else {
      data_ = o.data_;
      cap_ = o.cap_;
      size_ = o.size_;
      o.data_ = o.own();
      o.cap_ = 1;
    }
    o.size_ = 0;
  }
  void append_all(const InlineEntries& o) {
    reserve(o.size_);
    for (std::uint32_t i = 0; i < o.size_; ++i) new (data_ + i) E(o.data_[i]);
    size_ = o.size_;
  }
};

class CaptureMap {
 public:
  using Entry = std::pair<CaptureName, value::Value>;
  using Entries = InlineEntries<Entry>;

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
