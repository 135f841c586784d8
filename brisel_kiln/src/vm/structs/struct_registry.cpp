#include "brisel_kiln/src/vm/structs/struct_registry.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <new>

#include "brisel_core/src/value/fatal.h"
#include "brisel_core/src/vm/mro.h"
#include "brisel_kiln/src/bind/deferred.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/value/value.h"
#include "brisel_kiln/src/vm/value/value_hooks.h"

namespace brisel::kiln::vm {
namespace struct_registry_detail {

std::atomic<std::uint64_t> next_registry_id{1};

// Every registry alive, for live_struct_instance_count (registries come and
// go with runs and calls from Python, rarely).
std::mutex registries_mutex;
std::vector<const StructRegistry*>& registries_alive() {
  static auto* all = new std::vector<const StructRegistry*>();  // outlives every registry
  return *all;
}

// Borrow counters: many readers or one writer; a conflict cannot come from a
// correct program, so it ends the process before memory is touched.
[[noreturn, gnu::cold, gnu::noinline]] void borrow_conflict(const char* what, const char* how) {
  value::fatal_abort(std::string("StructRegistry: ") + what + how);
}

// The checks alone serve an operation that calls nothing while it would
// hold the borrow: no one can observe the counter in between.
inline void check_shared(int counter, const char* what) {
  if (counter < 0) [[unlikely]] borrow_conflict(what, " already mutably borrowed");
}
inline void check_exclusive(int counter, const char* what) {
  if (counter != 0) [[unlikely]] borrow_conflict(what, " already borrowed");
}

class SharedBorrow {
 public:
  SharedBorrow(int& counter, const char* what) : counter_(counter) {
    check_shared(counter_, what);
    ++counter_;
  }
  ~SharedBorrow() { --counter_; }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;

 private:
  int& counter_;
};

class ExclusiveBorrow {
 public:
  ExclusiveBorrow(int& counter, const char* what) : counter_(counter) {
    check_exclusive(counter_, what);
    counter_ = -1;
  }
  ~ExclusiveBorrow() { counter_ = 0; }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

 private:
  int& counter_;
};

// The proxies made by forked registries on this thread. `gone` is trivially
// destructible, so it can still be read while the thread's map is torn down.
struct ProxyLists {
  std::unordered_map<std::uint64_t, std::vector<std::pair<std::uint32_t, PyObject*>>> lists;
  ~ProxyLists();
};
thread_local bool proxies_gone = false;
thread_local ProxyLists proxies;

ProxyLists::~ProxyLists() {
  proxies_gone = true;
  for (auto& [id, list] : lists) {
    for (auto& entry : list) bind::release_object(entry.second);
  }
}

StructType clone_type(const StructType& t) {
  StructType c;
  c.name = t.name;
  c.fields = t.fields;
  copy_method_map(t.methods, c.methods);
  copy_method_map(t.static_methods, c.static_methods);
  c.implements = t.implements;
  c.mro = t.mro;
  c.extends = t.extends;
  c.abstract_methods = t.abstract_methods;
  c.id = t.id;
  c.serial = t.serial;
  c.reclaimable = t.reclaimable;
  c.freeze();
  return c;
}

// The fields of an instance whose count just reached zero; its slot goes
// to the free list.
// Lists a dead slot for reuse. Releases run in destructors and while a
// failed allocation unwinds: where the list cannot grow, the slot is left
// dead and unlisted (a slot lost, not the process).
void list_free_slot(StructRegistry& registry, std::uint32_t handle) noexcept {
  try {
    registry.free_list.push_back(handle);
  } catch (const std::bad_alloc&) {
  }
}

std::vector<Value> take_dead_slot(StructRegistry& registry, std::uint32_t handle) {
  std::vector<Value> fields = std::move(registry.instances[handle]->fields);
  registry.instances[handle].reset();
  check_exclusive(registry.free_list_borrow, "free list");
  list_free_slot(registry, handle);
  registry.count_live(-1);
  return fields;
}

void remove_from_free_list(std::vector<std::uint32_t>& free_list, std::uint32_t index) {
  free_list.erase(std::remove(free_list.begin(), free_list.end(), index), free_list.end());
}

PyObject* runtime_error(const std::string& text) {
  PyErr_SetString(PyExc_RuntimeError, text.c_str());
  return nullptr;
}

}  // namespace struct_registry_detail

using namespace struct_registry_detail;

SharedStructShape::~SharedStructShape() { bind::release_object(shape_); }

void SharedStructShape::store(PyObject* shape, std::uint64_t methods, std::uint64_t static_methods) {
  bind::release_object(std::exchange(shape_, shape));
  methods_ = methods;
  static_methods_ = static_methods;
}

void copy_method_map(const MethodMap& from, MethodMap& to) {
  for (const auto& entry : from.entries()) {
    Py_INCREF(entry.second);
    to.insert(entry.first, entry.second);
  }
}

StructType::Member StructType::find_member(std::string_view name, std::uint32_t hash) const {
  Member m;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == name) {
      m.field = static_cast<std::int32_t>(i);
      break;
    }
  }
  m.method = methods.find(name);
  m.static_method = static_methods.find(name);
  if (!frozen_ || name.size() > kHintText) return m;
  if (methods.version() != methods_seen_ || static_methods.version() != static_methods_seen_) {
    for (Hint& h : hints_) h = Hint{};
    methods_seen_ = methods.version();
    static_methods_seen_ = static_methods.version();
  }
  Hint& a = hints_[hash % kHints];
  Hint& b = hints_[(hash >> 4) % kHints];
  // An empty place first; with both taken, each in turn.
  Hint* place = &a;
  if (a.size != 0xFF && b.size == 0xFF) {
    place = &b;
  } else if (a.size != 0xFF) {
    if (a.used) place = &b;
    a.used ^= 1;
  }
  std::copy(name.begin(), name.end(), place->text);
  place->size = static_cast<std::uint8_t>(name.size());
  place->member = m;
  return m;
}

void StructType::freeze() {
  for (Hint& h : hints_) h = Hint{};
  // What a method call site keeps of this type holds while these stand.
  methods.watch();
  static_methods.watch();
  methods_seen_ = methods.version();
  static_methods_seen_ = static_methods.version();
  exact_field_kinds.clear();
  for (const FieldDef& f : fields) {
    const auto* prim = f.type ? f.type->get_if<brisel::vm::type_desc::Primitive>() : nullptr;
    exact_field_kinds.push_back(!f.type || f.type->is_any() ? kAnyFieldValue : prim ? prim->kind : kCheckedField);
  }
  uniform_field_kind = kAnyFieldValue;
  for (std::size_t i = 0; i < exact_field_kinds.size(); ++i) {
    if (i == 0) uniform_field_kind = exact_field_kinds[0];
    else if (exact_field_kinds[i] != uniform_field_kind) uniform_field_kind = kMixedFieldKinds;
  }
  frozen_ = true;
}

std::uint64_t live_struct_instance_count() {
  std::lock_guard<std::mutex> lock(registries_mutex);
  std::int64_t live = 0;
  for (const StructRegistry* r : registries_alive()) live += r->live_instances.load(std::memory_order_relaxed);
  return static_cast<std::uint64_t>(live);
}

bool fork_of_lineage_alive(const StructRegistry& registry) {
  std::lock_guard<std::mutex> lock(registries_mutex);
  for (const StructRegistry* r : registries_alive()) {
    if (r != &registry && r->lineage == registry.lineage) return true;
  }
  return false;
}

std::shared_ptr<StructRegistry> StructRegistry::create() {
  std::shared_ptr<StructRegistry> r(new StructRegistry());
  r->id = next_registry_id.fetch_add(1);
  r->lineage = r->id;
  r->set_hint_id(r->id);
  std::lock_guard<std::mutex> lock(registries_mutex);
  registries_alive().push_back(r.get());
  return r;
}

StructRegistry::~StructRegistry() {
  {
    // Its instances leave the process-wide count with it.
    std::lock_guard<std::mutex> lock(registries_mutex);
    auto& all = registries_alive();
    if (auto it = std::find(all.begin(), all.end(), this); it != all.end()) all.erase(it);
  }
  // Faces still attached (their VM went without detaching them, or none
  // did: a fork) detach now with whatever tables are published; their
  // counts go with the table.
  if (PyGILState_Check()) detach_struct_objects(*this, false);
  if (forked) {
    for (auto& entry : take_struct_proxies(id)) bind::release_object(entry.second);
  }
  for (auto& slot : instances) {
    if (!slot) continue;
    // Struct handles among the fields are not released: the whole table goes.
    if (forked && !slot->inherited) continue;
    for (Value v : slot->fields) {
      if (!v.is_struct()) value_release(v);
    }
  }
  if (!forked) {
    for (const StructType& t : types) {
      for (const FieldDef& f : t.fields) {
        if (!f.default_value.is_struct()) value_release(f.default_value);
      }
    }
  }
  instances.clear();
}

std::uint32_t StructRegistry::register_type(StructType type) {
  type.serial = ++declarations;
  if (!free_types.empty() && !forked) {
    const std::uint32_t type_id = free_types.back();
    free_types.pop_back();
    // Hints made for the slot's earlier type must not match this one.
    set_hint_id(next_registry_id.fetch_add(1));
    types_reordered = true;
    type.id = type_id;
    type.freeze();
    types[type_id] = std::move(type);
    return type_id;
  }
  auto type_id = static_cast<std::uint32_t>(types.size());
  type.id = type_id;
  type.freeze();
  types.push_back(std::move(type));
  refresh_hint_key_base();
  return type_id;
}

std::optional<std::uint32_t> find_type_by_name(const std::vector<StructType>& types, std::string_view name) {
  std::optional<std::uint32_t> found;
  for (std::size_t i = types.size(); i-- > 0;) {
    if (types[i].name == name && (!found || types[i].serial > types[*found].serial))
      found = static_cast<std::uint32_t>(i);
  }
  return found;
}

std::optional<std::uint32_t> StructRegistry::find_type_by_name(std::string_view name) const {
  if (types_reordered) return vm::find_type_by_name(types, name);
  // Without reuse the newest is the last of its name.
  for (std::size_t i = types.size(); i-- > 0;) {
    if (types[i].name == name) return static_cast<std::uint32_t>(i);
  }
  return std::nullopt;
}

void StructRegistry::reclaim_shadowed_types(const std::vector<std::uint32_t>& named) {
  if (forked) return;
  std::vector<std::uint32_t> candidates;
  for (const StructType& t : types) {
    if (!t.reclaimable || t.name.empty()) continue;
    if (std::find(named.begin(), named.end(), t.id) != named.end()) continue;
    const std::optional<std::uint32_t> newest = find_type_by_name(t.name);
    if (newest && *newest != t.id) candidates.push_back(t.id);
  }
  if (candidates.empty()) return;
  // A fork's instances come back here with their type ids.
  if (fork_of_lineage_alive(*this)) return;
  {
    SharedBorrow slots(instances_borrow, "instances");
    for (const auto& slot : instances) {
      if (slot) std::erase(candidates, slot->type_id);
      if (candidates.empty()) return;
    }
  }
  for (std::uint32_t id : candidates) {
    StructType old = std::move(types[id]);
    types[id] = StructType();
    types[id].id = id;
    types[id].freeze();
    free_types.push_back(id);
    // A union variant's field types go with it: the slot's next type has
    // its own.
    field_specs.erase(id);
    for (const FieldDef& f : old.fields) {
      if (f.default_value.is_struct()) release_struct_handle(*this, f.default_value.index());
      else value_release(f.default_value);
    }
    // `old` goes here: its method maps drop the method objects.
  }
}

std::uint32_t StructRegistry::create_instance(std::uint32_t type_id, std::vector<Value> fields) {
  count_live(1);
  // Nothing below calls out: checking the borrows is holding them.
  check_exclusive(instances_borrow, "instances");
  check_exclusive(free_list_borrow, "free list");
  StructInstance fresh{std::move(fields), type_id, 1, 0, 0};
  if (!free_list.empty()) {
    std::uint32_t index = free_list.back();
    free_list.pop_back();
    InstanceSlot& slot = instances[index];
    // A stale entry over a live slot: the old fields go without release.
    if (slot) count_live(-1);
    else recycle_fields(std::move(slot.kept_fields()));
    slot = std::move(fresh);
    return index;
  }
  instances.emplace_back(std::move(fresh));
  return static_cast<std::uint32_t>(instances.size() - 1);
}

bool StructRegistry::reserve_spare_fields() noexcept {
  try {
    spare_fields.reserve(kSpareFields);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

std::optional<std::uint32_t> StructRegistry::try_create_instance_from(std::uint32_t type_id, const Value* first,
                                                                      std::size_t n) noexcept {
  try {
    return create_instance_from(type_id, first, n);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::optional<std::uint32_t> StructRegistry::try_create_instance(std::uint32_t type_id,
                                                                 std::vector<Value>& fields) noexcept {
  // Room for the slot and for a recycled vector first: create_instance then
  // allocates nothing, and a failure leaves the field vector untouched.
  try {
    if (free_list.empty() && instances.size() == instances.capacity()) instances.reserve(instances.size() * 2 + 16);
    if (spare_fields.capacity() < kSpareFields && !reserve_spare_fields()) return std::nullopt;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  return create_instance(type_id, std::move(fields));
}

void StructRegistry::incref(std::uint32_t handle) {
  check_shared(instances_borrow, "instances");
  if (handle >= instances.size() || !instances[handle]) [[unlikely]] {
    value::note_fatal_error("StructRegistry: dead handle on incref");
    return;
  }
  ++instances[handle]->refcount;
}

std::optional<std::vector<Value>> StructRegistry::decref(std::uint32_t handle) {
  // Nothing below calls out: checking the borrows is holding them.
  check_exclusive(instances_borrow, "instances");
  if (handle >= instances.size() || !instances[handle]) [[unlikely]] {
    value::note_fatal_error("StructRegistry: dead handle on decref");
    return std::nullopt;
  }
  if (--instances[handle]->refcount != 0) return std::nullopt;
  return take_dead_slot(*this, handle);
}

bool StructRegistry::is_live(std::uint32_t handle) const {
  check_shared(instances_borrow, "instances");
  return handle < instances.size() && instances[handle].has_value();
}

std::optional<std::uint32_t> StructRegistry::type_id_of(std::uint32_t handle) const {
  check_shared(instances_borrow, "instances");
  const StructInstance* inst = instance(handle);
  if (!inst) return std::nullopt;
  return inst->type_id;
}

std::optional<InstanceSnapshot> StructRegistry::snapshot_instance(std::uint32_t handle) const {
  SharedBorrow slots(instances_borrow, "instances");
  const StructInstance* inst = instance(handle);
  if (!inst) return std::nullopt;
  return InstanceSnapshot{inst->type_id, inst->fields};
}

FirstField StructRegistry::first_field(std::uint32_t handle) const {
  check_shared(instances_borrow, "instances");
  const StructInstance* inst = instance(handle);
  if (!inst) return {FirstField::Kind::Dead, Value::nil()};
  if (inst->fields.empty()) return {FirstField::Kind::Empty, Value::nil()};
  return {FirstField::Kind::Value, inst->fields.front()};
}

std::optional<Value> StructRegistry::field_word(std::uint32_t handle, std::size_t i) const {
  check_shared(instances_borrow, "instances");
  const StructInstance* inst = instance(handle);
  if (!inst || i >= inst->fields.size()) return std::nullopt;
  return inst->fields[i];
}

void release_fields(StructRegistry& registry, std::vector<Value> fields) {
  // A work list instead of recursion: a long chain of instances must not
  // exhaust the native stack. It stays empty (unallocated) until a field
  // frees an instance of its own.
  std::vector<std::vector<Value>> pending;
  std::vector<Value> batch = std::move(fields);
  for (;;) {
    for (Value v : batch) {
      if (!v.is_struct()) {
        value_release(v);
        continue;
      }
      if (std::optional<std::vector<Value>> freed = registry.decref(v.index())) {
        try {
          pending.push_back(std::move(*freed));
        } catch (const std::bad_alloc&) {
          release_fields(registry, std::move(*freed));  // no room for the work list: recursion it is
        }
      }
    }
    registry.recycle_fields(std::move(batch));
    if (pending.empty()) return;
    batch = std::move(pending.back());
    pending.pop_back();
  }
}

namespace {

// release_dead_struct's other cases: a field that holds a count, a vector
// too large to keep, a borrowed or full free list.
[[gnu::noinline]] void release_dead_struct_fields(StructRegistry& registry, std::uint32_t handle) {
  InstanceSlot& slot = registry.instances[handle];
  const std::vector<Value>& fields = slot->fields;
  if (registry.free_list_borrow == 0 && fields.capacity() <= StructRegistry::kSpareFieldWords &&
      std::none_of(fields.begin(), fields.end(), [](Value v) { return value_is_counted(v); })) {
    slot.kill_keeping_fields();
    list_free_slot(registry, handle);
    registry.count_live(-1);
    return;
  }
  release_fields(registry, take_dead_slot(registry, handle));
}

}  // namespace

void release_dead_struct(StructRegistry& registry, std::uint32_t handle) {
  // Most instances die holding numbers and other words without a count:
  // their field vector stays in the dead slot for the next construction
  // there, with no pass of release_fields, its words left in it (they hold
  // nothing, and the taker writes its own over them). That case is kept
  // apart from the rest, so that it saves no registers.
  InstanceSlot& slot = registry.instances[handle];
  const std::vector<Value>& fields = slot->fields;
  std::vector<std::uint32_t>& free_list = registry.free_list;
  if (registry.free_list_borrow == 0 && fields.capacity() <= StructRegistry::kSpareFieldWords &&
      free_list.size() < free_list.capacity()) [[likely]] {
    bool counted = false;
    for (const Value v : fields) counted |= value_is_counted(v);
    if (!counted) [[likely]] {
      slot.kill_keeping_fields();
      free_list.emplace_back(handle);
      registry.count_live(-1);
      return;
    }
  }
  release_dead_struct_fields(registry, handle);
}

void release_struct_handle(StructRegistry& registry, std::uint32_t handle) {
  // is_live and decref in one: the common release only lowers the count.
  check_shared(registry.instances_borrow, "instances");
  if (handle >= registry.instances.size() || !registry.instances[handle]) return;
  check_exclusive(registry.instances_borrow, "instances");
  if (--registry.instances[handle]->refcount == 0) release_dead_struct(registry, handle);
}

std::uint32_t deep_copy_instance(StructRegistry& registry, std::uint32_t handle,
                                 std::unordered_map<std::uint32_t, std::uint32_t>& memo) {
  if (auto it = memo.find(handle); it != memo.end()) {
    registry.incref(it->second);
    return it->second;
  }
  // One copy begun: its fields are all nil until they are copied in order.
  auto begin_copy = [&](std::uint32_t source) -> std::optional<std::uint32_t> {
    std::optional<InstanceSnapshot> src = registry.snapshot_instance(source);
    if (!src) {
      value::note_fatal_error("deep_copy_instance: dead source handle");
      return std::nullopt;
    }
    std::uint32_t copy = registry.create_instance(src->type_id, std::vector<Value>(src->fields.size(), Value::nil()));
    memo.emplace(source, copy);
    return copy;
  };
  struct Frame {
    std::uint32_t source, copy;
    std::size_t next = 0;
  };
  std::optional<std::uint32_t> top = begin_copy(handle);
  if (!top) return 0;
  std::vector<Frame> stack{{handle, *top}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    const StructInstance* src = registry.instance(f.source);
    if (!src) {
      value::note_fatal_error("deep_copy_instance: source vanished mid-copy");
      stack.pop_back();
      continue;
    }
    if (f.next >= src->fields.size()) {
      if (src->hashed) {
        if (StructInstance* copy = registry.instance(f.copy)) copy->hashed = 1;
      }
      stack.pop_back();
      continue;
    }
    std::size_t i = f.next++;
    Value field = src->fields[i];
    std::uint32_t target = f.copy;
    Value stored = field;
    std::optional<Frame> descend;
    if (field.is_struct()) {
      if (auto it = memo.find(field.index()); it != memo.end()) {
        registry.incref(it->second);
        stored = Value::struct_handle(it->second);
      } else if (std::optional<std::uint32_t> sub = begin_copy(field.index())) {
        stored = Value::struct_handle(*sub);
        descend = Frame{field.index(), *sub};
      } else {
        stored = Value::nil();
      }
    } else {
      value_clone(field);
    }
    // `f` and `src` may dangle after begin_copy: address the copy by handle.
    StructInstance* copy = registry.instance(target);
    if (copy && i < copy->fields.size()) copy->fields[i] = stored;
    if (descend) stack.push_back(*descend);
  }
  return *top;
}

std::shared_ptr<StructRegistry> StructRegistry::fork(const StructRegistry& parent) {
  std::shared_ptr<StructRegistry> child = create();
  child->lineage = parent.lineage;
  child->forked = true;
  child->declarations = parent.declarations;
  child->types_reordered = parent.types_reordered;
  child->types.reserve(parent.types.size());
  for (const StructType& t : parent.types) child->types.push_back(clone_type(t));
  child->refresh_hint_key_base();
  child->field_specs = parent.field_specs;
  SharedBorrow slots(parent.instances_borrow, "instances");
  child->instances.reserve(parent.instances.size());
  std::int64_t live = 0;
  for (const auto& slot : parent.instances) {
    if (!slot) {
      child->instances.emplace_back();
      continue;
    }
    StructInstance copy = *slot;
    copy.inherited = 1;
    copy.face = nullptr;  // the parent's face mirrors the parent's instance
    for (Value v : copy.fields) {
      if (!v.is_struct()) value_clone(v);
    }
    child->instances.emplace_back(std::move(copy));
    ++live;
  }
  child->count_live(live);
  SharedBorrow frees(parent.free_list_borrow, "free list");
  child->free_list = parent.free_list;
  return child;
}

// The types a fork declared after its copies of the parent's, given to the
// parent under the same ids (the parent, waiting for the call, gained none):
// the instances of them that come back stay instances of a known type.
void adopt_types(const StructRegistry& child, StructRegistry& parent) {
  if (!child.forked || child.lineage != parent.lineage) return;
  const std::size_t base = parent.types.size();
  if (child.types.size() <= base) return;
  for (std::size_t i = base; i < child.types.size(); ++i) {
    StructType t = clone_type(child.types[i]);
    t.serial = ++parent.declarations;
    parent.types.push_back(std::move(t));
    if (auto spec = child.field_specs.find(static_cast<std::uint32_t>(i)); spec != child.field_specs.end())
      parent.field_specs[spec->first] = spec->second;
  }
  parent.refresh_hint_key_base();
}

std::vector<AdoptedHandle> adopt_instances(StructRegistry& child, StructRegistry& parent) {
  adopt_types(child, parent);
  std::vector<AdoptedHandle> adopted;
  std::vector<std::uint32_t> conflicting;
  auto place = [&](std::uint32_t child_index, std::uint32_t parent_index) {
    StructInstance moved = std::move(*child.instances[child_index]);
    child.instances[child_index].reset();
    moved.inherited = 0;
    parent.instances[parent_index] = std::move(moved);
    // The instance changes registries, and counts: the child's count
    // leaves the process-wide one with the child.
    child.count_live(-1);
    parent.count_live(1);
    adopted.push_back({child_index, parent_index});
  };
  {
    ExclusiveBorrow slots(parent.instances_borrow, "instances");
    ExclusiveBorrow frees(parent.free_list_borrow, "free list");
    ExclusiveBorrow child_slots(child.instances_borrow, "instances");
    const std::size_t shared = std::min(child.instances.size(), parent.instances.size());
    for (std::size_t i = 0; i < shared; ++i) {
      const auto& theirs = child.instances[i];
      if (!theirs) continue;
      auto index = static_cast<std::uint32_t>(i);
      if (!parent.instances[i]) {
        remove_from_free_list(parent.free_list, index);
        place(index, index);
      } else if (!theirs->inherited) {
        // Made by the child in a slot it freed while the parent's instance
        // there is still live: it needs a slot of its own.
        conflicting.push_back(index);
      }
    }
    for (std::size_t i = parent.instances.size(); i < child.instances.size(); ++i) {
      if (!child.instances[i]) continue;
      while (parent.instances.size() < i) {
        parent.free_list.push_back(static_cast<std::uint32_t>(parent.instances.size()));
        parent.instances.emplace_back();
      }
      parent.instances.emplace_back();
      place(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i));
    }
    for (std::uint32_t index : conflicting) {
      std::optional<std::uint32_t> fresh;
      while (!fresh && !parent.free_list.empty()) {
        std::uint32_t candidate = parent.free_list.back();
        parent.free_list.pop_back();
        if (!parent.instances[candidate]) fresh = candidate;
      }
      if (!fresh) {
        fresh = static_cast<std::uint32_t>(parent.instances.size());
        parent.instances.emplace_back();
      }
      place(index, *fresh);
    }
  }
  std::sort(adopted.begin(), adopted.end(), [](const AdoptedHandle& a, const AdoptedHandle& b) { return a.child < b.child; });
  // Struct handles in adopted fields name child slots: map them to the
  // parent's. A handle of an instance the child inherited and kept names the
  // parent's own instance, which gains the count the child held.
  for (const AdoptedHandle& a : adopted) {
    std::vector<Value>& fields = parent.instances[a.parent]->fields;
    for (Value& v : fields) {
      if (!v.is_struct()) continue;
      if (std::optional<std::uint32_t> mapped = adopted_handle(adopted, v.index())) {
        v = Value::struct_handle(*mapped);
      } else if (parent.is_live(v.index())) {
        parent.incref(v.index());
      }
    }
  }
  const StructObjectOps* objects = struct_object_ops();
  std::vector<std::pair<std::uint32_t, PyObject*>> proxies = take_struct_proxies(child.id);
  // A face re-pointed at the parent finds the parent through this thread's
  // map, which a pool thread's need not hold yet: a face left without its
  // registry would never give its count up, nor leave the instance it
  // names when it dies.
  if (!proxies.empty()) remember_struct_registry(parent.id, parent.weak_from_this());
  for (auto& [handle, proxy] : proxies) {
    std::optional<std::uint32_t> mapped = adopted_handle(adopted, handle);
    if (mapped && objects) {
      objects->record_handle(proxy, *mapped, parent.id);
      if (parent.forked) {
        register_struct_proxy(parent.id, *mapped, proxy);
        continue;
      }
    }
    bind::release_object(proxy);
  }
  return adopted;
}

std::optional<std::uint32_t> adopted_handle(const std::vector<AdoptedHandle>& adopted, std::uint32_t child) {
  auto it = std::lower_bound(adopted.begin(), adopted.end(), child,
                             [](const AdoptedHandle& a, std::uint32_t h) { return a.child < h; });
  if (it == adopted.end() || it->child != child) return std::nullopt;
  return it->parent;
}

Result<std::vector<std::string>, std::string> compute_struct_mro(std::string_view name,
                                                                 const std::vector<std::string>& bases,
                                                                 const std::vector<StructType>& types) {
  return brisel::vm::compute_mro(name, bases, [&types](std::string_view base) -> std::optional<std::vector<std::string>> {
    std::optional<std::uint32_t> found = find_type_by_name(types, base);
    if (!found) return std::nullopt;
    return types[*found].mro;
  });
}

void register_struct_proxy(std::uint64_t registry_id, std::uint32_t handle, PyObject* proxy) {
  if (proxies_gone) {
    bind::release_object(proxy);
    return;
  }
  proxies.lists[registry_id].emplace_back(handle, proxy);
}

std::vector<std::pair<std::uint32_t, PyObject*>> take_struct_proxies(std::uint64_t registry_id) {
  if (proxies_gone) return {};
  auto it = proxies.lists.find(registry_id);
  if (it == proxies.lists.end()) return {};
  std::vector<std::pair<std::uint32_t, PyObject*>> list = std::move(it->second);
  proxies.lists.erase(it);
  return list;
}

namespace struct_registry_detail {

// The shape the type's objects share (borrowed from the type), made anew
// when its method maps changed; null with the Python error set.
PyObject* shared_shape(const StructType& type, const StructObjectOps& objects) {
  if (PyObject* shape = type.py_shape.find(type.methods.version(), type.static_methods.version())) return shape;
  StructObjectOps::Parts parts;
  parts.type_name = type.name;
  for (const FieldDef& f : type.fields) parts.field_names.push_back(f.name);
  parts.methods = &type.methods;
  parts.static_methods = &type.static_methods;
  PyObject* shape = objects.make_shape(parts);
  if (!shape) return nullptr;
  type.py_shape.store(shape, type.methods.version(), type.static_methods.version());
  return shape;
}

// The registry's side of a new face of `handle`: its count on the instance,
// the registry remembered for the object's later reads, and a forked
// registry's proxy entry.
void adopt_struct_object(StructRegistry& registry, std::uint32_t handle, PyObject* obj) {
  struct_incref_inline(registry, handle);
  if (!struct_registry_remembered(registry.id, &registry)) remember_struct_registry(registry.id, registry.weak_from_this());
  if (registry.forked) {
    Py_INCREF(obj);
    register_struct_proxy(registry.id, handle, obj);
  }
}

// The registry being detached on this thread and the instances whose faces
// it still has to detach: a face made meanwhile (a struct field of one
// detached) joins them.
struct Detaching {
  StructRegistry* registry;
  std::vector<std::uint32_t>* pending;
};
thread_local Detaching detaching{nullptr, nullptr};

// Counts of struct objects waiting for the outermost release on this thread.
struct PendingCount {
  std::shared_ptr<StructRegistry> registry;
  std::uint32_t handle;
  PyObject* face;
};
thread_local std::vector<PendingCount>* pending_counts = nullptr;

void give_up_count(const PendingCount& c) {
  if (!c.registry) return;
  if (c.face) {
    if (StructInstance* inst = c.registry->instance(c.handle); inst && inst->face == c.face) inst->face = nullptr;
  }
  release_struct_handle(*c.registry, c.handle);
}

}  // namespace struct_registry_detail

PyObject* struct_handle_to_py(StructRegistry& registry, std::uint32_t handle) {
  const StructInstance* inst = registry.instance(handle);
  if (!inst) return runtime_error("struct instance #" + std::to_string(handle) + " not found");
  if (inst->face) return Py_NewRef(inst->face);
  const StructType* type = registry.type(inst->type_id);
  if (!type) return runtime_error("struct type #" + std::to_string(inst->type_id) + " not found");
  const StructObjectOps* objects = struct_object_ops();
  if (!objects || !objects->make || !objects->make_shape) {
    return runtime_error("WeirdError: no BriselStruct class to mirror a struct");
  }
  StructObjectOps::Parts parts;
  parts.shape = shared_shape(*type, *objects);
  if (!parts.shape) return nullptr;
  parts.handle = handle;
  parts.registry_id = registry.id;
  parts.registry = registry.weak_from_this();
  PyObject* obj = objects->make(std::move(parts));
  if (!obj) return nullptr;
  StructInstance* live = registry.instance(handle);
  if (!live) {
    // Gone while its shape was made: the object mirrors nothing.
    objects->detach(obj, {}, false);
    return obj;
  }
  live->face = obj;
  adopt_struct_object(registry, handle, obj);
  if (const CurrentTables& now = current_tables(); now.structs == &registry) registry.home = now;
  if (detaching.registry == &registry) detaching.pending->push_back(handle);
  return obj;
}

void detach_struct_objects(StructRegistry& registry, bool release) {
  const StructObjectOps* objects = struct_object_ops();
  if (!objects || !objects->detach) return;
  std::vector<std::uint32_t> pending;
  for (std::size_t i = 0; i < registry.instances.size(); ++i) {
    if (registry.instances[i] && registry.instances[i]->face) pending.push_back(static_cast<std::uint32_t>(i));
  }
  if (pending.empty()) return;
  const Detaching outer = std::exchange(detaching, Detaching{&registry, &pending});
  std::vector<std::uint32_t> released;
  for (std::size_t k = 0; k < pending.size(); ++k) {
    const std::uint32_t handle = pending[k];
    const StructInstance* inst = registry.instance(handle);
    if (!inst || !inst->face) continue;
    PyObject* face = inst->face;
    const bool hashed = inst->hashed;
    // Copies of the words: a conversion may make faces, and move the slots.
    const std::vector<Value> words = inst->fields;
    std::vector<PyObject*> values;
    values.reserve(words.size());
    for (Value w : words) {
      PyObject* v = w.is_struct() ? struct_handle_to_py(registry, w.index()) : value_to_py(w);
      if (!v) {
        PyErr_Clear();
        v = Py_NewRef(Py_None);
      }
      values.push_back(v);
    }
    // The slot keeps naming the detached face until all are done: a field
    // met later that reaches this instance takes the same object.
    objects->detach(face, std::move(values), hashed);
    released.push_back(handle);
  }
  detaching = outer;
  for (std::uint32_t handle : released) {
    if (StructInstance* inst = registry.instance(handle)) inst->face = nullptr;
  }
  if (release) {
    for (std::uint32_t handle : released) release_struct_handle(registry, handle);
  }
}

void release_struct_object_count(std::shared_ptr<StructRegistry> registry, std::uint32_t handle, PyObject* face) {
  if (!registry) return;
  // A count that is not the instance's last frees nothing and runs no
  // code: it goes at once, inside another release too (most faces go so:
  // a collection holds a count of each garbage instance while its lists
  // and their faces go). When the last count goes is unchanged.
  if (registry->instances_borrow == 0) [[likely]] {
    if (StructInstance* inst = registry->instance(handle); inst && inst->refcount > 1) [[likely]] {
      if (face && inst->face == face) inst->face = nullptr;
      --inst->refcount;
      return;
    }
  }
  PendingCount count{std::move(registry), handle, face};
  if (pending_counts) {
    pending_counts->push_back(std::move(count));
    return;
  }
  std::vector<PendingCount> queue;
  pending_counts = &queue;
  give_up_count(count);
  while (!queue.empty()) {
    PendingCount next = std::move(queue.back());
    queue.pop_back();
    give_up_count(next);
  }
  pending_counts = nullptr;
}

namespace struct_registry_detail {

const StructRegistryOps kRegistryOps = {
    [](const StructRegistry& r) { return r.id; },
    [](const StructRegistry& r) { return r.lineage; },
    [](StructRegistry& r) { return r.weak_from_this(); },
    // A frame's slots and every container of words copy and drop struct
    // handles through these two: the count changes in place, as the loops
    // change it.
    [](StructRegistry& r, std::uint32_t handle) { struct_incref_inline(r, handle); },
    [](StructRegistry& r, std::uint32_t handle) { struct_release_inline(r, handle); },
    [](const StructRegistry& r, std::uint32_t handle) { return r.is_live(handle); },
    [](StructRegistry& r, std::uint32_t handle, bool hashed) {
      r.incref(handle);
      if (StructInstance* inst = r.instance(handle); inst && hashed) inst->hashed = 1;
    },
    [](const StructRegistry& r, std::string_view name) { return r.find_type_by_name(name); },
    [](StructRegistry& r, std::uint32_t type_id, std::vector<Value>&& fields, bool hashed) {
      std::uint32_t handle = r.create_instance(type_id, std::move(fields));
      if (hashed) r.instance(handle)->hashed = 1;
      return handle;
    },
    &struct_handle_to_py,
    [](StructRegistry& r, std::uint32_t handle, std::vector<Value>&& fields) {
      StructInstance* inst = r.instance(handle);
      if (!inst) return release_fields(r, std::move(fields));
      std::vector<Value> old = std::exchange(inst->fields, std::move(fields));
      release_fields(r, std::move(old));
    },
    [](StructRegistry& r, const CurrentTables& tables) {
      if (r.home.symbols != tables.symbols || r.home.structs != &r) return;
      CurrentTables with = tables;
      with.structs = &r;
      PublishTables publish(with);
      detach_struct_objects(r, true);
      r.home = CurrentTables();
    },
};

}  // namespace struct_registry_detail

void install_struct_registry() { install_struct_registry_ops(&kRegistryOps); }

}  // namespace brisel::kiln::vm
