// Interned symbols of a VM and the method maps of enum and union types.
//
// Symbols are never removed and an index never changes. Enum variants are
// interned under their qualified text ("Color.Red"), other symbols under
// their plain text. Both tables belong to one VM and are used on the thread
// it runs on, found through the current tables (vm/value/value_context.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "brisel_core/src/common/text.h"
#include "brisel_core/src/hash/ordered_map.h"

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::vm {

class SymbolTable {
 public:
  SymbolTable() = default;
  SymbolTable(const SymbolTable&) = default;
  SymbolTable& operator=(const SymbolTable&) = default;
  SymbolTable(SymbolTable&& other) noexcept;
  SymbolTable& operator=(SymbolTable&& other) noexcept;

  std::optional<std::uint32_t> lookup(std::string_view text) const;
  // The existing index, or a new one appended at the end.
  std::uint32_t intern(std::string_view text);
  // Null when the index is past the end.
  const std::string* name(std::uint32_t index) const;
  std::size_t size() const { return names_.size(); }
  // Tables of one stamp hold the same symbols: 0 when empty, a new number
  // at every symbol added, kept by a copy. A copy into a table of the same
  // stamp can be left out.
  std::uint64_t stamp() const { return stamp_; }

 private:
  std::uint64_t stamp_ = 0;
  std::vector<std::string> names_;
  std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> index_;
};

// Method name -> Python callable, in definition order. Owns one reference
// per callable, dropped through the binding layer's deferred release.
//
// Every change of the entries of a watched map (a registered struct type's,
// StructType::freeze watches them) also counts in method_map_changes,
// process-wide: an insert, a map moved into or out of, or the map's end.
// What a cache found a method name to run on a type
// (CodeObject::method_sites) holds while the count stands, so that a hit
// compares one number instead of asking the type's map. The maps of
// registered types hardly ever change; the copies that struct objects of
// Python carry are not watched, so that making them moves nothing. A map
// moved from or into a watched one is watched (more counts cost a cache a
// lookup, fewer would leave it stale). Maps are only made and changed with
// the interpreter lock held.
inline std::atomic<std::uint64_t> method_map_changes{1};
class MethodMap {
 public:
  MethodMap() = default;
  MethodMap(const MethodMap&) = delete;
  MethodMap& operator=(const MethodMap&) = delete;
  MethodMap(MethodMap&& other) noexcept
      : methods_(std::move(other.methods_)), version_(other.version_), watched_(other.watched_) {
    other.methods_.clear();
    other.version_ = next_version();
    if (watched_) note_change();
  }
  MethodMap& operator=(MethodMap&& other) noexcept {
    std::swap(methods_, other.methods_);
    version_ = next_version();
    other.version_ = next_version();
    if (watched_ || other.watched_) {
      watched_ = other.watched_ = true;
      note_change();
    }
    return *this;
  }
  ~MethodMap();
  // Takes over one reference; replaces (and releases) an earlier entry.
  void insert(std::string name, PyObject* callable);
  PyObject* find(std::string_view name) const;  // borrowed, or null
  std::size_t size() const { return methods_.size(); }
  // Changes with every change of the entries, to a number no map had
  // before: a remembered lookup is good while the version is the same.
  std::uint64_t version() const { return version_; }
  // Keyed for lookups by a name's text: a find builds no string.
  using Entries = hash::OrderedMap<std::string, PyObject*, TextHash, std::equal_to<>>;
  const Entries& entries() const { return methods_; }
  // Counts this map's changes in method_map_changes from now on.
  void watch() { watched_ = true; }

 private:
  static std::uint64_t next_version();
  static void note_change() { method_map_changes.fetch_add(1, std::memory_order_relaxed); }

  Entries methods_;
  std::uint64_t version_ = next_version();
  bool watched_ = false;
};

// Symbol text -> the shared method map of its type; every variant's
// qualified text maps to the same map.
class TypeMethodTable {
 public:
  void insert(std::string text, std::shared_ptr<const MethodMap> methods);
  std::shared_ptr<const MethodMap> lookup(std::string_view text) const;

 private:
  std::unordered_map<std::string, std::shared_ptr<const MethodMap>, TextHash, std::equal_to<>> maps_;
  mutable int borrow_ = 0;  // > 0 shared, -1 exclusive
};

// Through the current tables: none without a current table.
std::optional<std::uint32_t> lookup_current_symbol(std::string_view text);
std::shared_ptr<const MethodMap> lookup_current_type_methods(std::string_view text);

// The symbol of an enum variant; needs a current symbol table and enum
// registry. An enum the registry does not know is registered with this one
// variant.
std::optional<std::uint32_t> intern_enum_variant(std::string_view enum_name, std::string_view variant_name);

}  // namespace brisel::kiln::vm
