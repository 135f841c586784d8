#include "brisel_kiln/src/vm/frame/function_table.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <utility>

#include "brisel_kiln/src/bind/deferred.h"

namespace brisel::kiln::vm {
namespace function_table_detail {

std::uint64_t next_table_id() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace function_table_detail

FunctionEntry::FunctionEntry(FunctionEntry&& o) noexcept
    : code(std::move(o.code)),
      code_object(std::exchange(o.code_object, nullptr)),
      closure(std::move(o.closure)),
      context(std::exchange(o.context, nullptr)),
      object_only(o.object_only),
      pinned(o.pinned),
      retired(o.retired),
      unnamed(o.unnamed),
      objects(o.objects),
      object(std::exchange(o.object, nullptr)) {}

// An entry is moved and emptied several times in its life (made, collected,
// its index taken again), mostly holding no context: the empty references
// are tested here, not in a call each.
FunctionEntry& FunctionEntry::operator=(FunctionEntry&& o) noexcept {
  if (this != &o) {
    if (code_object) bind::release_object(code_object);
    if (context) bind::release_object(context);
    code = std::move(o.code);
    code_object = std::exchange(o.code_object, nullptr);
    closure = std::move(o.closure);
    context = std::exchange(o.context, nullptr);
    object_only = o.object_only;
    pinned = o.pinned;
    retired = o.retired;
    unnamed = o.unnamed;
    objects = o.objects;
    object = std::exchange(o.object, nullptr);
  }
  return *this;
}

FunctionEntry::~FunctionEntry() {
  if (code_object) bind::release_object(code_object);
  if (context) bind::release_object(context);
}

FunctionEntry FunctionEntry::copy() const {
  return FunctionEntry(code, Py_XNewRef(code_object), closure, Py_XNewRef(context));
}

FunctionTable::FunctionTable() : id(function_table_detail::next_table_id()) {}

std::shared_ptr<FunctionTable> FunctionTable::copy_of(const FunctionTable& other) {
  auto t = std::make_shared<FunctionTable>();
  t->entries.reserve(other.entries.size());
  for (const auto& e : other.entries) t->entries.push_back(e.copy());
  // Objects made from the original's own id stay valid here; those the
  // original accepted under its own base id are called through their code.
  t->base_id = other.id;
  t->base_len = other.entries.size();
  t->base = std::const_pointer_cast<FunctionTable>(other.weak_from_this().lock());
  t->copied_version = other.version;
  return t;
}

std::shared_ptr<FunctionTable> FunctionTable::take_copy(const FunctionTable& other) {
  std::shared_ptr<FunctionTable> t = std::move(other.spare_copy);
  if (!t || t->copied_version != other.version || t->base_len != other.entries.size()) return copy_of(other);
  t->id = function_table_detail::next_table_id();
  return t;
}

void FunctionTable::keep_copy(std::shared_ptr<FunctionTable> copy, const FunctionTable& other) {
  if (!copy || copy.use_count() != 1 || copy->base_id != other.id || copy->copied_version != other.version ||
      copy->version != 0 || copy->entries.size() != copy->base_len || copy->base_len != other.entries.size() ||
      !copy->free_indexes.empty() || !copy->orphans.empty() || copy->made_since_collect != 0)
    return;
  for (const FunctionEntry& e : copy->entries) {
    if (e.object_only || e.pinned || e.retired || e.objects != 0 || e.object) return;
  }
  other.spare_copy = std::move(copy);
}

void FunctionTable::release_orphans() {
  std::vector<std::uint32_t> gone;
  gone.swap(orphans);
  for (std::uint32_t index : gone) {
    if (index >= entries.size() || !entries[index].object_only) continue;
    // Its code and closure may lead back here (a closure's entries): the
    // entry is empty before they go.
    FunctionEntry old = std::move(entries[index]);
    ++version;
    entries[index] = FunctionEntry();
    entries[index].retired = true;
  }
}

}  // namespace brisel::kiln::vm
