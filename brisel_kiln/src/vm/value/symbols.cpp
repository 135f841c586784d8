/*
 * Maps symbol texts to stable indices and type names to shared maps of Python callables. Stamps,
 * versions and the process-wide change count let caches compare one number instead of looking
 * names up again. The free functions at the end work on the tables current on the thread, and give
 * an empty result when one they need is absent.
 */
#include "brisel_kiln/src/vm/value/symbols.h"

#include <atomic>
#include <utility>

#include "brisel_core/src/value/fatal.h"
#include "brisel_kiln/src/bind/deferred.h"
#include "brisel_kiln/src/vm/value/value_context.h"
#include "brisel_kiln/src/vm/value/value_hooks.h"

namespace brisel::kiln::vm {

SymbolTable::SymbolTable(SymbolTable&& other) noexcept
    : stamp_(std::exchange(other.stamp_, 0)), names_(std::move(other.names_)), index_(std::move(other.index_)) {
  // A moved-from container may still hold entries; clearing makes the source truly empty, as its
  // stamp of 0 says.
  other.names_.clear();
  other.index_.clear();
}

SymbolTable& SymbolTable::operator=(SymbolTable&& other) noexcept {
  // Without this test a self-move would clear the table's own names.
  if (this != &other) {
    stamp_ = std::exchange(other.stamp_, 0);
    names_ = std::move(other.names_);
    index_ = std::move(other.index_);
    other.names_.clear();
    other.index_.clear();
  }
  return *this;
}

std::optional<std::uint32_t> SymbolTable::lookup(std::string_view text) const {
  auto it = index_.find(text);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

std::uint32_t SymbolTable::intern(std::string_view text) {
  if (auto found = lookup(text)) return *found;
  static std::atomic<std::uint64_t> stamps{0};
  // The index is the size before the append: with three names present the new symbol gets 3.
  auto index = static_cast<std::uint32_t>(names_.size());
  names_.emplace_back(text);
  index_.emplace(std::string(text), index);
  // The counter is shared by all tables, so two that grow apart never get the same stamp. Adding 1
  // makes the first stamp 1 and keeps 0 for empty tables.
  stamp_ = stamps.fetch_add(1, std::memory_order_relaxed) + 1;
  return index;
}

const std::string* SymbolTable::name(std::uint32_t index) const {
  // The pointer goes into the vector, so a later intern that reallocates it leaves the pointer
  // dangling.
  return index < names_.size() ? &names_[index] : nullptr;
}

MethodMap::~MethodMap() {
  // A map emptied by a move holds nothing a cache could have found, so its end is not counted.
  if (watched_ && !methods_.empty()) note_change();
  for (auto& entry : methods_) bind::release_object(entry.second);
}

std::uint64_t MethodMap::next_version() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

void MethodMap::insert(std::string name, PyObject* callable) {
  version_ = next_version();
  if (watched_) note_change();
  auto it = methods_.find(name);
  if (it != methods_.end()) {
    PyObject* old = it->second;
    it.value() = callable;
    // Released last, when the new callable is already in place, since dropping the old one may run
    // Python code that looks here again.
    bind::release_object(old);
    return;
  }
  methods_.emplace(std::move(name), callable);
}

PyObject* MethodMap::find(std::string_view name) const {
  auto it = methods_.find(name);
  return it == methods_.end() ? nullptr : it->second;
}

void TypeMethodTable::insert(std::string text, std::shared_ptr<const MethodMap> methods) {
  if (borrow_ != 0) value::fatal_abort("TypeMethodTable: already borrowed");
  borrow_ = -1;
  std::shared_ptr<const MethodMap> old;
  auto [it, fresh] = maps_.try_emplace(std::move(text));
  // For a new key the slot is still null and `old` stays empty; for a known key it takes the
  // replaced map.
  old.swap(it->second);
  it->second = std::move(methods);
  borrow_ = 0;
  // `old` goes here, after the borrow: its callables may run Python code.
  (void)fresh;
}

std::shared_ptr<const MethodMap> TypeMethodTable::lookup(std::string_view text) const {
  if (borrow_ < 0) value::fatal_abort("TypeMethodTable: already mutably borrowed");
  auto it = maps_.find(text);
  // The caller gets a share of its own, so the map outlives a later replacement in the table.
  return it == maps_.end() ? nullptr : it->second;
}

std::optional<std::uint32_t> lookup_current_symbol(std::string_view text) {
  SymbolTable* symbols = current_tables().symbols;
  if (!symbols) return std::nullopt;
  return symbols->lookup(text);
}

std::shared_ptr<const MethodMap> lookup_current_type_methods(std::string_view text) {
  TypeMethodTable* table = current_tables().type_methods;
  if (!table) return nullptr;
  return table->lookup(text);
}

std::optional<std::uint32_t> intern_enum_variant(std::string_view enum_name, std::string_view variant_name) {
  CurrentTables& tables = current_tables();
  const EnumOps* ops = enum_ops();
  if (!tables.symbols || !tables.enums || !ops) return std::nullopt;
  std::string qualified;
  qualified.reserve(enum_name.size() + 1 + variant_name.size());
  qualified.append(enum_name).append(".").append(variant_name);
  // "Color" and "Red" give "Color.Red"; an existing symbol is returned without asking the
  // registry.
  if (auto found = tables.symbols->lookup(qualified)) return found;
  EnumOps::Lookup known = ops->find_variant(*tables.enums, enum_name, variant_name);
  if (known.variant_symbol) return known.variant_symbol;
  std::uint32_t index = tables.symbols->intern(qualified);
  // A known enum that lacks this variant is left unchanged; only the symbol is added.
  if (!known.enum_known) ops->register_single_variant(*tables.enums, enum_name, variant_name, index);
  return index;
}

}  // namespace brisel::kiln::vm
