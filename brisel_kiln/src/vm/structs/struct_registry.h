// The struct types and struct instances of one VM.
//
// A Struct word (tag 5) carries a 32-bit handle: the index of an instance
// slot in the registry of the VM running on the thread. Instances are counted
// inside the registry; a slot whose count reaches zero becomes dead and its
// index is reused, last freed first. A registry forks a child for a call of a
// VM function from Python and takes the child's new instances back
// afterwards (adopt_instances).
//
// One thread uses a registry at a time. The instance vector and the free list
// carry borrow counters; no operation keeps a borrow while it calls out
// (value_clone, recursion, Python), which is why the deep copy and the
// adoption re-read slots after each call. A conflicting borrow, like a dead
// handle given to incref or decref, is a fatal internal error.
//
// An instance that crosses into Python gets one Python object, its face
// (struct_handle_to_py): made at the first crossing, kept (borrowed) in the
// instance's slot and given again at every later one, so that a store into
// a Python list, dict or tuple converts nothing but that one object. The
// face holds one count of the instance and reads and writes the fields
// through the handle. When the VM whose tables its words need goes, every
// face of the registry is detached: it takes its field values as Python
// objects and lives on without the registry (detach_struct_objects).
//
// Instances that reach each other, directly or through Python containers
// and faces, are reclaimed while the program runs by the registry's own
// trial deletion (struct_cycles.h), triggered by growth at the loops'
// interrupt poll and run at the end of every full collection of CPython's
// collector.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "brisel_core/src/common/result.h"
#include "brisel_core/src/value/value.h"
#include "brisel_core/src/vm/type_spec.h"
#include "brisel_kiln/src/vm/value/symbols.h"
#include "brisel_kiln/src/vm/value/value_context.h"

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::vm {

using value::Value;

struct FieldDef {
  std::string name;
  std::optional<brisel::vm::TypeSpec> type;
  Value default_value = Value::nil();
  bool has_default = false;
};

// A per-field type descriptor of a union variant: a type, or the union's
// type parameter number k.
struct TypeParamRef {
  std::uint32_t index = 0;
  friend bool operator==(const TypeParamRef&, const TypeParamRef&) = default;
};
using FieldSpec = std::variant<brisel::vm::TypeSpec, TypeParamRef>;

// (method name, is static)
using AbstractMethod = std::pair<std::string, bool>;

// Method maps own one reference per callable; copy_method_map (with the
// interpreter lock held) makes a copy with a new reference each.
void copy_method_map(const MethodMap& from, MethodMap& to);

// The BriselStructShape a type's Python objects share (an owned reference,
// or null), made under the method map versions recorded. Moving the type
// moves it; it is dropped with the type.
class SharedStructShape {
 public:
  SharedStructShape() = default;
  SharedStructShape(SharedStructShape&& o) noexcept
      : shape_(std::exchange(o.shape_, nullptr)), methods_(o.methods_), static_methods_(o.static_methods_) {}
  SharedStructShape& operator=(SharedStructShape&& o) noexcept {
    std::swap(shape_, o.shape_);
    std::swap(methods_, o.methods_);
    std::swap(static_methods_, o.static_methods_);
    return *this;
  }
  ~SharedStructShape();
  // Borrowed; null when the versions moved since it was made.
  PyObject* find(std::uint64_t methods, std::uint64_t static_methods) const {
    return methods == methods_ && static_methods == static_methods_ ? shape_ : nullptr;
  }
  // Takes over `shape`, dropping the earlier one.
  void store(PyObject* shape, std::uint64_t methods, std::uint64_t static_methods);

 private:
  PyObject* shape_ = nullptr;
  std::uint64_t methods_ = 0;  // no map has version 0
  std::uint64_t static_methods_ = 0;
};

struct StructType {
  std::string name;
  std::vector<FieldDef> fields;
  MethodMap methods;
  MethodMap static_methods;
  std::vector<std::string> implements;
  std::vector<std::string> mro;
  std::vector<std::string> extends;
  std::set<AbstractMethod> abstract_methods;
  std::uint32_t id = 0;
  // The registry's declaration count when the type was registered: the
  // newest type of a name has the highest (slots are reused, so the
  // newest need not be the last).
  std::uint64_t serial = 0;
  // A struct declaration's or a union variant's type (not a worker's): its
  // slot may be taken back once a newer declaration of its name shadows it
  // and nothing reaches it (StructRegistry::reclaim_shadowed_types).
  bool reclaimable = false;
  // What value conversion gives the type's objects to share.
  mutable SharedStructShape py_shape;

  // What a name denotes on an instance: the first field of that exact name
  // (-1: none), the method and the static method of that name (borrowed
  // from the maps; null: none).
  struct Member {
    std::int32_t field = -1;
    PyObject* method = nullptr;
    PyObject* static_method = nullptr;
  };
  Member member(std::string_view name) const;

  // The first field of that exact name.
  std::optional<std::size_t> field_index(std::string_view field) const {
    const std::int32_t i = member(field).field;
    if (i < 0) return std::nullopt;
    return static_cast<std::size_t>(i);
  }

  // The "init" method (borrowed), or null: asked at every construction.
  __attribute__((always_inline)) PyObject* init_method() const {
    if (methods.version() != init_seen_) {
      init_ = methods.find("init");
      init_seen_ = methods.version();
    }
    return init_;
  }

  // The methods that method calls on this type's instances entered, one
  // per name, for the call sites' hints (CodeObject::method_hints) to name
  // by index: the method map's version the name's method was found under,
  // and the function-table entry it runs (the table, its id and the index,
  // with the entry's code and closure, which a hit checks are still there).
  struct MethodSlot {
    std::string name;
    std::uint64_t methods_version = 0;
    const void* table = nullptr;
    std::uint64_t table_id = 0;
    std::uint32_t index = 0;
    const void* code = nullptr;
    const void* closure = nullptr;
  };
  mutable std::vector<MethodSlot> method_slots;

  // Per field, what a construction may take without the field type check:
  // kAnyFieldValue (any value), else the primitive kind a value taken as it
  // stands must have exactly (kCheckedField: none, the check decides). Made
  // by freeze; empty while the type is still being built.
  static constexpr std::uint8_t kAnyFieldValue = 0xFF;
  static constexpr std::uint8_t kCheckedField = 0xFE;
  std::vector<std::uint8_t> exact_field_kinds;
  // The kind all of exact_field_kinds share (kAnyFieldValue for none), or
  // kMixedFieldKinds: a construction of a type whose fields are all floats
  // tests one tag per word.
  static constexpr std::uint8_t kMixedFieldKinds = 0xFD;
  std::uint8_t uniform_field_kind = kMixedFieldKinds;

  // The fields of a registered type never change, so what its names denote
  // is remembered: every field read and method call asks, with the same few
  // names. The method maps can still gain entries; the answers remembered
  // are dropped when their versions move. register_type and fork freeze a
  // type; an unfrozen one (still being built) answers afresh every time.
  void freeze();

 private:
  // A name's answer, remembered by its text (copied: a name's storage can
  // be freed and come back holding another name). A name has two places,
  // from two hashes of its text, so that two busy names rarely evict each
  // other; longer names are not remembered.
  static constexpr std::size_t kHintText = 22;
  static constexpr std::size_t kHints = 16;
  struct Hint {
    char text[kHintText];
    std::uint8_t size = 0xFF;  // 0xFF: empty
    std::uint8_t used = 0;     // flips when a store has to evict
    Member member;
  };
  static std::uint32_t hint_hash(std::string_view name) {
    std::uint32_t h = static_cast<std::uint32_t>(name.size());
    for (char c : name) h = h * 31u + static_cast<unsigned char>(c);
    return h;
  }
  static bool hint_matches(const Hint& hint, std::string_view name) {
    if (hint.size != name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (hint.text[i] != name[i]) return false;
    }
    return true;
  }
  Member find_member(std::string_view name, std::uint32_t hash) const;

  mutable Hint hints_[kHints];
  // The method map versions the hints were found under.
  mutable std::uint64_t methods_seen_ = 0;
  mutable std::uint64_t static_methods_seen_ = 0;
  mutable PyObject* init_ = nullptr;
  mutable std::uint64_t init_seen_ = 0;  // no map has version 0
  bool frozen_ = false;
};

inline StructType::Member StructType::member(std::string_view name) const {
  const std::uint32_t h = hint_hash(name);
  if (frozen_ && name.size() <= kHintText && methods.version() == methods_seen_ &&
      static_methods.version() == static_methods_seen_) {
    if (const Hint& a = hints_[h % kHints]; hint_matches(a, name)) return a.member;
    if (const Hint& b = hints_[(h >> 4) % kHints]; hint_matches(b, name)) return b.member;
  }
  return find_member(name, h);
}

struct StructInstance {
  std::vector<Value> fields;
  std::uint32_t type_id = 0;
  // A plain count, as the borrow counters are plain: it changes only with
  // the interpreter lock held (the loops, conversions and the threads of a
  // broadcast's pool, which take the lock before they touch a value), and
  // a proxy dropped on a thread that does not know the registry leaves it
  // alone (the registry map is the thread's). So no copy or drop of a
  // handle pays a locked operation.
  std::uint32_t refcount = 1;
  std::uint8_t inherited = 0;  // copied into a child registry by fork
  std::uint8_t hashed = 0;     // used as a dict/set key: fields are frozen
  std::uint8_t slot_live = 0;  // InstanceSlot's mark, in the padding
  // The instance's face (borrowed; it holds a count of the instance), or
  // null. A face that goes clears it.
  PyObject* face = nullptr;
};

// A slot of the instance vector: a live instance, or a dead slot. A dead
// slot may keep the field vector of the instance that died in it, its
// words still in it but without a count (release_dead_struct keeps it so
// only when no word held one), so that the next construction in the slot
// writes its fields straight into it: no vector moves between a death and
// a birth. Read like an optional (a dead slot has no value); reset() drops
// the storage as well.
class InstanceSlot {
 public:
  InstanceSlot() = default;
  InstanceSlot(StructInstance inst) : inst_(std::move(inst)) { inst_.slot_live = 1; }  // NOLINT: as an optional converts
  InstanceSlot& operator=(StructInstance inst) {
    inst_ = std::move(inst);
    inst_.slot_live = 1;
    return *this;
  }
  explicit operator bool() const { return inst_.slot_live; }
  bool has_value() const { return inst_.slot_live; }
  StructInstance& operator*() { return inst_; }
  const StructInstance& operator*() const { return inst_; }
  StructInstance* operator->() { return &inst_; }
  const StructInstance* operator->() const { return &inst_; }
  void reset() {
    inst_.slot_live = 0;
    inst_.fields = {};
  }
  // Dead, its field vector kept as it stands (words without a count).
  void kill_keeping_fields() { inst_.slot_live = 0; }
  // A dead slot's kept field vector, for the next instance to fill.
  std::vector<Value>& kept_fields() { return inst_.fields; }
  // Live again over the kept field vector, whose words the caller wrote.
  void revive(std::uint32_t type_id) {
    inst_.type_id = type_id;
    inst_.refcount = 1;
    inst_.inherited = 0;
    inst_.hashed = 0;
    inst_.face = nullptr;
    inst_.slot_live = 1;
  }

 private:
  StructInstance inst_;
};
// The live mark sits in the instance's padding: a slot is the instance.
static_assert(sizeof(InstanceSlot) == sizeof(StructInstance));

// first_field's three outcomes.
struct FirstField {
  enum class Kind : std::uint8_t { Value, Empty, Dead } kind = Kind::Dead;
  Value value = Value::nil();
};

struct InstanceSnapshot {
  std::uint32_t type_id = 0;
  std::vector<Value> fields;  // words only, no references taken
};

// An instance moved into the parent by adopt_instances: its handle in the
// child and the handle it has in the parent (different when the child's slot
// was live in the parent).
struct AdoptedHandle {
  std::uint32_t child = 0;
  std::uint32_t parent = 0;
};

// Whether `v` has an element at `i`, tested in bytes: the element count of
// a vector of records would take a division by their size on every field
// read, method call and construction.
template <class T>
__attribute__((always_inline)) inline bool holds_index(const std::vector<T>& v, std::uint32_t i) {
  // From the end pointer itself: data() + size() would divide and multiply.
  const auto bytes = reinterpret_cast<std::uintptr_t>(std::to_address(v.cend())) -
                     reinterpret_cast<std::uintptr_t>(std::to_address(v.cbegin()));
  return std::uint64_t{i} * sizeof(T) < bytes;
}

// Number of StructInstance values held by any registry, process-wide (the
// sum over the registries alive).
std::uint64_t live_struct_instance_count();

struct StructRegistry : std::enable_shared_from_this<StructRegistry> {
  // An empty registry with a fresh id (equal to its lineage).
  static std::shared_ptr<StructRegistry> create();
  ~StructRegistry();
  StructRegistry(const StructRegistry&) = delete;
  StructRegistry& operator=(const StructRegistry&) = delete;

  // In a reclaimed slot when there is one (not in a forked registry).
  std::uint32_t register_type(StructType type);
  std::optional<std::uint32_t> find_type_by_name(std::string_view name) const;

  // Empties the slots of reclaimable types that a newer type of their name
  // shadows and nothing reaches: no instance has the type and `named` (the
  // ids the VM's type objects stand for) does not hold it. Their method
  // maps go (and with the method objects their function-table entries);
  // the slots serve the next declarations, under a new hint_id so that no
  // code hint made for the old type matches the new one. Only on a
  // registry that is no fork and has none alive, while nothing runs.
  void reclaim_shadowed_types(const std::vector<std::uint32_t>& named);
  __attribute__((always_inline)) const StructType* type(std::uint32_t type_id) const {
    return holds_index(types, type_id) ? &types[type_id] : nullptr;
  }

  // A live instance with count 1 and both flags clear.
  std::uint32_t create_instance(std::uint32_t type_id, std::vector<Value> fields);
  // create_instance of the n words at `first` (taken): the common case, a
  // free slot that kept the field vector of the instance that died in it
  // (InstanceSlot), without moving a vector through the calls (every
  // construction takes this way). Of the right size the kept vector takes
  // the new words one by one over the old ones (which hold no count).
  __attribute__((always_inline)) std::uint32_t create_instance_from(std::uint32_t type_id, const Value* first,
                                                                    std::size_t n) {
    if (instances_borrow == 0 && free_list_borrow == 0 && !free_list.empty()) [[likely]] {
      const std::uint32_t index = free_list.back();
      InstanceSlot& slot = instances[index];
      // A dead slot that kept a vector of the right size: the words go
      // straight into it.
      if (!slot && slot.kept_fields().size() == n) [[likely]] {
        free_list.pop_back();
        Value* to = slot.kept_fields().data();
        for (std::size_t i = 0; i < n; ++i) to[i] = first[i];
        slot.revive(type_id);
        count_live(1);
        return index;
      }
    }
    return create_instance(type_id, field_vector(first, n));
  }
  // create_instance_from where memory may run out: nothing when the
  // instance cannot be made, the words at `first` then not taken.
  std::optional<std::uint32_t> try_create_instance_from(std::uint32_t type_id, const Value* first,
                                                        std::size_t n) noexcept;
  // create_instance likewise: nothing when it cannot be made, the words of
  // `fields` then still the caller's.
  std::optional<std::uint32_t> try_create_instance(std::uint32_t type_id, std::vector<Value>& fields) noexcept;
  void incref(std::uint32_t handle);
  // The field vector when the count reached zero; the caller releases it.
  std::optional<std::vector<Value>> decref(std::uint32_t handle);

  bool is_live(std::uint32_t handle) const;
  std::optional<std::uint32_t> type_id_of(std::uint32_t handle) const;
  std::optional<InstanceSnapshot> snapshot_instance(std::uint32_t handle) const;
  FirstField first_field(std::uint32_t handle) const;
  // The word of field i of a live instance (no reference taken); nothing
  // when the instance is dead or has fewer fields.
  std::optional<Value> field_word(std::uint32_t handle, std::size_t i) const;
  // The live instance (null when dead or out of range). For reading and for
  // writes that do not call out; the pointer is valid until the next
  // instance is created.
  __attribute__((always_inline)) StructInstance* instance(std::uint32_t handle) {
    return holds_index(instances, handle) && instances[handle] ? &*instances[handle] : nullptr;
  }
  __attribute__((always_inline)) const StructInstance* instance(std::uint32_t handle) const {
    return holds_index(instances, handle) && instances[handle] ? &*instances[handle] : nullptr;
  }
  std::size_t slot_count() const { return instances.size(); }

  // The n words at `first` as a field vector, in the storage of a dead
  // instance's fields when one is kept: a construction then allocates
  // nothing. `recycle_fields` keeps an emptied field vector for that.
  std::vector<Value> field_vector(const Value* first, std::size_t n) {
    std::vector<Value> out;
    if (!spare_fields.empty()) {
      out = std::move(spare_fields.back());
      spare_fields.pop_back();
    }
    out.assign(first, first + n);
    return out;
  }
  // Room for kSpareFields spare vectors; false when memory cannot give it.
  bool reserve_spare_fields() noexcept;
  void recycle_fields(std::vector<Value>&& fields) {
    if (fields.capacity() == 0 || fields.capacity() > kSpareFieldWords || spare_fields.size() >= kSpareFields) return;
    fields.clear();
    // Room for all kSpareFields at once: a release (in a destructor, or
    // while a failed allocation unwinds) must not fail growing the list.
    if (spare_fields.capacity() < kSpareFields && !reserve_spare_fields()) [[unlikely]] return;
    spare_fields.push_back(std::move(fields));
  }
  const std::vector<std::uint32_t>& free_slots() const { return free_list; }

  // A child for a call of a VM function from Python.
  static std::shared_ptr<StructRegistry> fork(const StructRegistry& parent);

  std::vector<StructType> types;
  std::unordered_map<std::uint32_t, std::vector<FieldSpec>> field_specs;
  std::uint64_t id = 0;
  std::uint64_t lineage = 0;
  // What code hints pack with a type id (field_hint_key): the id until a
  // reclaimed slot is reused, then a fresh number from the ids' counter.
  std::uint64_t hint_id = 0;
  // What the hint checks of the loops compare a hint's key with:
  // field_hint_key(hint_id, type_id) of any type of this registry, as
  // hint_key_base | type_id, without that packing's test on every read.
  // While the packing holds hint_id and every type id the registry has, the
  // base is hint_id's part (never 0: the ids start at 1); otherwise it lies
  // above the 48 bits of a hint's key, so that no hint matches. hint_id and
  // `types` change only through set_hint_id and register_type (and fork),
  // which make the base again.
  static constexpr std::uint64_t kNoHintKeyBase = std::uint64_t{1} << 62;
  std::uint64_t hint_key_base = kNoHintKeyBase;
  __attribute__((always_inline)) std::uint64_t hint_key(std::uint32_t type_id) const {
    return hint_key_base | type_id;
  }
  void set_hint_id(std::uint64_t id) {
    hint_id = id;
    refresh_hint_key_base();
  }
  void refresh_hint_key_base() {
    const bool fits = (hint_id >> 24) == 0 && hint_id != 0 && types.size() <= (std::size_t{1} << 24);
    hint_key_base = fits ? hint_id << 24 : kNoHintKeyBase;
  }
  // Reclaimed type slots, and the declarations so far.
  std::vector<std::uint32_t> free_types;
  std::uint64_t declarations = 0;
  // Whether a slot was reused: the newest type of a name is then found by
  // serial, not by position.
  bool types_reordered = false;
  std::vector<InstanceSlot> instances;
  std::vector<std::uint32_t> free_list;
  bool forked = false;
  // Emptied field vectors of dead instances, at most kSpareFields of at
  // most kSpareFieldWords words each.
  static constexpr std::size_t kSpareFields = 64;
  static constexpr std::size_t kSpareFieldWords = 16;
  std::vector<std::vector<Value>> spare_fields;

  // Borrow counters of `instances` and `free_list`: readers, -1 while written.
  mutable int instances_borrow = 0;
  mutable int free_list_borrow = 0;

  // The live slots of `instances`. Only the thread using the registry
  // changes it (a load and a store, no locked operation: an instance's
  // creation and death are on the construction path);
  // live_struct_instance_count reads it from any thread.
  std::atomic<std::int64_t> live_instances{0};
  __attribute__((always_inline)) void count_live(std::int64_t delta) {
    live_instances.store(live_instances.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
  }

  // The tables published when a face was last made in a run of this
  // registry: a face read outside any run converts function and symbol
  // words with them. Cleared when that VM goes (after its faces detach).
  CurrentTables home;
  // The live count at which the interrupt poll runs the next collection of
  // cycles (collect_struct_cycles sets it from what survives). The floor is
  // low: a collection's work follows the live count, so collecting garbage
  // cycles early costs no more in all, and keeps the peak, and the tables
  // the collection walks, small (measured: 20,000 left a loop of cyclic
  // pairs 9 MB above its need and took 5 % more instructions).
  std::int64_t collect_at = kFirstCollection;
  static constexpr std::int64_t kFirstCollection = 1000;

 private:
  StructRegistry() = default;
};

// Whether another registry of the registry's lineage (a fork) is alive.
bool fork_of_lineage_alive(const StructRegistry& registry);

// The newest type of that exact name in `types` (the highest serial).
std::optional<std::uint32_t> find_type_by_name(const std::vector<StructType>& types, std::string_view name);

// Releases every value (struct handles through decref, recursively) and
// frees the vector.
void release_fields(StructRegistry& registry, std::vector<Value> fields);
// decref and release_fields; dead or out-of-range handles are ignored.
void release_struct_handle(StructRegistry& registry, std::uint32_t handle);

// Frees the instance whose count has just reached zero (its fields
// released as release_fields does).
void release_dead_struct(StructRegistry& registry, std::uint32_t handle);

// incref and release_struct_handle inline where only the count changes,
// for the interpreter loops: a borrowed registry, a dead handle and the
// last reference take the out-of-line ways (which report, ignore or free).
inline void struct_incref_inline(StructRegistry& registry, std::uint32_t handle) {
  if (registry.instances_borrow >= 0) [[likely]] {
    if (StructInstance* inst = registry.instance(handle)) [[likely]] {
      ++inst->refcount;
      return;
    }
  }
  registry.incref(handle);
}
inline void struct_release_inline(StructRegistry& registry, std::uint32_t handle) {
  if (registry.instances_borrow == 0) [[likely]] {
    if (StructInstance* inst = registry.instance(handle)) [[likely]] {
      if (--inst->refcount == 0) release_dead_struct(registry, handle);
      return;
    }
  }
  release_struct_handle(registry, handle);
}

// A copy of the instance graph: shared sub-instances and cycles map to one
// copy through `memo` (source handle to copy handle).
std::uint32_t deep_copy_instance(StructRegistry& registry, std::uint32_t handle,
                                 std::unordered_map<std::uint32_t, std::uint32_t>& memo);

// Moves the child's new instances into the parent and re-points the child's
// proxies. An instance whose child slot is live in the parent gets a fresh
// parent slot, and the struct handles in the fields of every adopted
// instance are rewritten to the parent's handles. Sorted by child handle.
std::vector<AdoptedHandle> adopt_instances(StructRegistry& child, StructRegistry& parent);
// The parent handle of an adopted child handle.
std::optional<std::uint32_t> adopted_handle(const std::vector<AdoptedHandle>& adopted, std::uint32_t child);

// The linearisation of a new struct from the registry's types.
Result<std::vector<std::string>, std::string> compute_struct_mro(std::string_view name,
                                                                 const std::vector<std::string>& bases,
                                                                 const std::vector<StructType>& types);

// Proxies made by a forked registry, per thread, by registry id.
void register_struct_proxy(std::uint64_t registry_id, std::uint32_t handle, PyObject* proxy);
std::vector<std::pair<std::uint32_t, PyObject*>> take_struct_proxies(std::uint64_t registry_id);

// The face of a live instance (a new reference), made at the first call;
// null with a Python RuntimeError "struct instance #{} not found" / "struct
// type #{} not found".
PyObject* struct_handle_to_py(StructRegistry& registry, std::uint32_t handle);

// Detaches every face of the registry: each takes its instance's field
// values as Python objects (a struct field the face of that instance,
// detached in turn) and no longer reads through the handle. `release`: the
// faces' counts are given up (false while the registry itself goes).
// Function and symbol words convert with the tables published by the caller.
void detach_struct_objects(StructRegistry& registry, bool release);

// Gives up one count of a struct object, `face` its instance's face or null
// (then the instance's record of the face is cleared). Inside another such
// release on this thread the count waits for the outermost one, which gives
// the counts up one after another: dropping the head of a chain of
// instances held through lists and their faces runs in a loop, not by
// recursion on the native stack.
void release_struct_object_count(std::shared_ptr<StructRegistry> registry, std::uint32_t handle, PyObject* face);

// Fills the struct-registry operation table of vm/value/value_hooks.h.
void install_struct_registry();

}  // namespace brisel::kiln::vm
