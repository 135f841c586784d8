#include "brisel_kiln/src/vm/structs/struct_cycles.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <new>
#include <vector>

#include "brisel_kiln/src/bind/object.h"
#include "brisel_kiln/src/vm/frame/vm.h"
#include "brisel_kiln/src/vm/structs/struct_object.h"
#include "brisel_kiln/src/vm/structs/struct_registry.h"
#include "brisel_kiln/src/vm/value/object_table.h"
#include "brisel_kiln/src/vm/value/value.h"
#include "brisel_kiln/src/vm/value/value_context.h"

namespace brisel::kiln::vm {
namespace struct_cycles_detail {

// Python objects walked per collection at most: past it the walk gives up.
constexpr std::size_t kWalkBudget = 1 << 20;

// A map from nonzero 64-bit keys (object addresses, slot numbers + 1) to
// numbers, open addressing with linear probing: a collection asks it once
// for every field and every reference it walks.
class KeyMap {
 public:
  // Empty, with room for `n` keys without growing. The table kept from an
  // earlier use is cleared in place unless it is far larger than needed.
  void reset(std::size_t n) {
    std::size_t size = 1024;
    while (size < 2 * n + 2) size *= 2;
    if (size_ >= size && size_ <= 4 * size) {
      std::fill_n(keys_.get(), size_, std::uint64_t{0});
      used_ = 0;
      return;
    }
    keys_.reset();
    values_.reset();
    size_ = 0;
    used_ = 0;
    grow_to(size);
  }
  // The bytes its tables hold.
  std::size_t bytes() const { return size_ * (sizeof(std::uint64_t) + sizeof(std::uint32_t)); }
  // The value of `key`, inserted as `fresh` when absent; `added` tells.
  std::uint32_t& find_or_add(std::uint64_t key, std::uint32_t fresh, bool* added) {
    if ((used_ + 1) * 2 > size_) grow();
    std::size_t i = slot_of(key);
    while (keys_[i] != 0 && keys_[i] != key) i = (i + 1) & (size_ - 1);
    *added = keys_[i] == 0;
    if (*added) {
      keys_[i] = key;
      values_[i] = fresh;
      ++used_;
    }
    return values_[i];
  }
  const std::uint32_t* find(std::uint64_t key) const {
    if (size_ == 0) return nullptr;
    for (std::size_t i = slot_of(key);; i = (i + 1) & (size_ - 1)) {
      if (keys_[i] == key) return &values_[i];
      if (keys_[i] == 0) return nullptr;
    }
  }
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < size_; ++i) {
      if (keys_[i] != 0) f(keys_[i], values_[i]);
    }
  }

 private:
  // The keys zeroed as one block when made; a value is written with its
  // key, so the values are left as the allocator gives them.
  std::unique_ptr<std::uint64_t[]> keys_;
  std::unique_ptr<std::uint32_t[]> values_;
  std::size_t size_ = 0;
  std::size_t used_ = 0;

  std::size_t slot_of(std::uint64_t key) const {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 20) & (size_ - 1);
  }
  void grow() { grow_to(size_ == 0 ? 1024 : size_ * 2); }
  void grow_to(std::size_t size) {
    std::unique_ptr<std::uint64_t[]> keys = std::exchange(keys_, std::make_unique<std::uint64_t[]>(size));
    std::unique_ptr<std::uint32_t[]> values =
        std::exchange(values_, std::make_unique_for_overwrite<std::uint32_t[]>(size));
    const std::size_t old_size = std::exchange(size_, size);
    used_ = 0;
    for (std::size_t i = 0; i < old_size; ++i) {
      bool added = false;
      if (keys[i] != 0) find_or_add(keys[i], values[i], &added);
    }
  }
};

std::uint64_t key_of(PyObject* obj) { return reinterpret_cast<std::uintptr_t>(obj); }

// No face of the registry's (face_handle).
constexpr std::uint32_t kNoFace = 0xFFFFFFFF;

// A Python object met between instances (no face: faces are counted by
// their instances' slots), with its references not yet explained by the
// walk.
struct PyNode {
  PyObject* obj;
  Py_ssize_t refs;
  bool walked = false;  // its referents were visited (not a root left closed)
  bool root = false;
};

// The tables of a collection, kept from one collection to the next: made
// and dropped at every collection, they were taken from the system and
// given back each time (above the allocator's trim threshold), so that
// every collection faulted its pages in again. A collection that finds
// them taken (one run inside another's release) makes its own.
struct Tables {
  std::vector<std::int64_t> refs;
  std::vector<std::int64_t> face_refs;
  std::vector<std::uint32_t> faces_met;
  std::vector<PyNode> nodes;
  KeyMap index;
  KeyMap slot_refs;
  std::vector<std::uint32_t> to_walk;
  std::vector<char> live_instances;
  std::vector<char> live_nodes;
  std::vector<std::uint32_t> instances;
  std::vector<std::uint32_t> objects;
  // The object words the last collection met: the room its slot map takes.
  std::size_t object_words = 0;

  std::size_t bytes() const {
    return refs.capacity() * sizeof(std::int64_t) + face_refs.capacity() * sizeof(std::int64_t) +
           faces_met.capacity() * sizeof(std::uint32_t) + nodes.capacity() * sizeof(PyNode) + index.bytes() +
           slot_refs.bytes() + to_walk.capacity() * sizeof(std::uint32_t) + live_instances.capacity() +
           live_nodes.capacity() + instances.capacity() * sizeof(std::uint32_t) +
           objects.capacity() * sizeof(std::uint32_t);
  }
};

// Kept tables above this size go after their collection: one large
// collection does not hold its tables for the rest of the run.
constexpr std::size_t kKeptTableBytes = std::size_t{8} << 20;

// Collections run with the interpreter lock held.
std::unique_ptr<Tables> kept_tables;

class Collection {
 public:
  Collection(StructRegistry& registry, Tables& tables)
      : r_(registry),
        struct_class_(type_object_BriselStruct()),
        refs_(tables.refs),
        face_refs_(tables.face_refs),
        faces_met_(tables.faces_met),
        nodes_(tables.nodes),
        index_(tables.index),
        slot_refs_(tables.slot_refs),
        to_walk_(tables.to_walk),
        tables_(tables) {
    nodes_.clear();
    to_walk_.clear();
  }

  // The garbage instances, or nothing when the walk gave up.
  bool find(std::vector<std::uint32_t>& garbage);

 private:
  StructRegistry& r_;
  PyTypeObject* struct_class_;
  std::vector<std::int64_t>& refs_;  // per slot; live ones only meaningful
  // Per slot, the references to the instance's face that the walk has not
  // explained (kFaceUnmet: the face was not met; kFaceHeld: an object-table
  // slot held from outside names it). A face holds no Python object and
  // leads only to its instance, so it needs no node, and the faces (most
  // of the objects met between instances) are counted without the map.
  static constexpr std::int64_t kFaceUnmet = INT64_MIN;
  static constexpr std::int64_t kFaceHeld = INT64_MAX / 2;
  std::vector<std::int64_t>& face_refs_;
  // The handles of the faces met, in order (each at most once: room for
  // every slot, made with face_refs_).
  std::vector<std::uint32_t>& faces_met_;
  std::size_t faces_met_count_ = 0;
  std::vector<PyNode>& nodes_;
  KeyMap& index_;
  KeyMap& slot_refs_;  // slot number + 1 -> fields naming it
  std::vector<std::uint32_t>& to_walk_;
  Tables& tables_;
  bool over_budget_ = false;

  std::uint32_t node_of(PyObject* obj);
  // The face's unexplained references, its instance's count lowered by the
  // face's own at the first meeting.
  std::int64_t& meet_face(std::uint32_t handle, PyObject* face) {
    std::int64_t& refs = face_refs_[handle];
    if (refs == kFaceUnmet) {
      if (nodes_.size() + faces_met_count_ >= kWalkBudget) over_budget_ = true;
      refs = Py_REFCNT(face);
      faces_met_[faces_met_count_++] = handle;
      --refs_[handle];
    }
    return refs;
  }
  bool count_instances();
  void walk_objects();
  void mark(std::vector<char>& live_instances, std::vector<char>& live_nodes);

  // The face of one of this registry's live instances, read in the
  // object's state where it lies: the walk asks for every object it meets.
  std::uint32_t face_handle(PyObject* obj) const {
    // A face is exactly a BriselStruct.
    if (Py_TYPE(obj) != struct_class_) return kNoFace;
    const StructObjectState& s = bind::state_of<StructObjectState>(obj);
    if (!s.face || !s.handle || s.registry_id != r_.id) return kNoFace;
    const std::uint32_t handle = *s.handle;
    const StructInstance* inst = r_.instance(handle);
    return inst && inst->face == obj ? handle : kNoFace;
  }
};

// Objects that can hold references: the rest (strings, numbers) end a path.
bool may_lead_on(PyObject* obj) { return PyObject_IS_GC(obj) && !PyType_Check(obj); }

std::uint32_t Collection::node_of(PyObject* obj) {
  bool fresh = false;
  const std::uint32_t k = index_.find_or_add(key_of(obj), static_cast<std::uint32_t>(nodes_.size()), &fresh);
  if (!fresh) return k;
  if (nodes_.size() + faces_met_count_ >= kWalkBudget) over_budget_ = true;
  PyNode node{obj, Py_REFCNT(obj)};
  // A finalizer runs before anything it reaches may be cleared: such an
  // object is left to CPython's collector, and what it reaches lives.
  PyTypeObject* type = Py_TYPE(obj);
  if (type->tp_finalize || type->tp_del) node.root = true;
  nodes_.push_back(node);
  if (!node.root) to_walk_.push_back(k);
  return k;
}

// Step 1 and the slots of step 2.
bool Collection::count_instances() {
  const std::size_t n = r_.instances.size();
  refs_.assign(n, 0);
  face_refs_.assign(n, kFaceUnmet);
  if (faces_met_.size() < n) faces_met_.resize(n);
  // One pass: an instance's own count and the fields naming it add up in
  // any order. The slot map takes the room the last collection's object
  // words needed and grows if these need more.
  //
  // Room by the object words, not by the live count or the table's size:
  // instances of numbers and other instances (a linked list) name no
  // Python object, and clearing maps sized for all of them cost such a
  // collection more than its walk.
  KeyMap& slot_refs = slot_refs_;
  slot_refs.reset(tables_.object_words);
  std::size_t object_words = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!r_.instances[i]) continue;
    refs_[i] += r_.instances[i]->refcount;
    for (Value w : r_.instances[i]->fields) {
      if (w.is_struct()) {
        if (w.index() < n && r_.instances[w.index()]) --refs_[w.index()];
      } else if (w.is_pyobj()) {
        ++object_words;
        bool added = false;
        ++slot_refs.find_or_add(std::uint64_t{w.index()} + 1, 0, &added);
      }
    }
  }
  tables_.object_words = object_words;
  index_.reset(object_words);
  ObjectTable& table = object_table();
  slot_refs.for_each([&](std::uint64_t key, std::uint32_t named) {
    const auto slot = static_cast<std::uint32_t>(key - 1);
    std::uint32_t handles = 0;
    PyObject* obj = table.peek_counted(slot, &handles);
    if (!obj || !may_lead_on(obj)) return;
    // A slot held only by instance fields is one inner reference.
    const bool inner = handles == named;
    if (const std::uint32_t h = face_handle(obj); h != kNoFace) {
      std::int64_t& refs = meet_face(h, obj);
      refs = inner ? refs - 1 : kFaceHeld;
      return;
    }
    const std::uint32_t k = node_of(obj);
    if (inner) --nodes_[k].refs;
    else nodes_[k].root = true;
  });
  return !over_budget_;
}

// The rest of step 2: the objects reached, each reference from a walked
// object explained.
void Collection::walk_objects() {
  const visitproc visit = [](PyObject* child, void* arg) -> int {
    auto* self = static_cast<Collection*>(arg);
    if (!child) return 0;
    // Faces first: most of what lists between instances hold.
    if (const std::uint32_t h = self->face_handle(child); h != kNoFace) {
      --self->meet_face(h, child);
    } else if (may_lead_on(child)) {
      const std::uint32_t k = self->node_of(child);
      --self->nodes_[k].refs;
    }
    return self->over_budget_ ? 1 : 0;
  };
  while (!to_walk_.empty() && !over_budget_) {
    const std::uint32_t k = to_walk_.back();
    to_walk_.pop_back();
    PyNode& node = nodes_[k];
    node.walked = true;
    traverseproc traverse = Py_TYPE(node.obj)->tp_traverse;
    if (!traverse) {
      node.walked = false;
      continue;
    }
    traverse(node.obj, visit, this);
  }
}

// Step 3: what the roots reach.
void Collection::mark(std::vector<char>& live_instances, std::vector<char>& live_nodes) {
  const std::size_t n = r_.instances.size();
  live_instances.assign(n, 0);
  live_nodes.assign(nodes_.size(), 0);
  std::vector<std::uint32_t>& instances = tables_.instances;
  std::vector<std::uint32_t>& objects = tables_.objects;
  instances.clear();
  objects.clear();
  for (std::size_t i = 0; i < n; ++i) {
    if (r_.instances[i] && refs_[i] > 0) {
      live_instances[i] = 1;
      instances.push_back(static_cast<std::uint32_t>(i));
    }
  }
  // A face with references from outside the walk keeps its instance.
  for (std::size_t i = 0; i < faces_met_count_; ++i) {
    const std::uint32_t h = faces_met_[i];
    if (face_refs_[h] > 0 && !live_instances[h]) {
      live_instances[h] = 1;
      instances.push_back(h);
    }
  }
  for (std::size_t k = 0; k < nodes_.size(); ++k) {
    // An object not walked keeps what it reaches: its references were never
    // taken off, so each of those is a root already.
    if (nodes_[k].root || nodes_[k].refs > 0 || !nodes_[k].walked) {
      live_nodes[k] = 1;
      objects.push_back(static_cast<std::uint32_t>(k));
    }
  }
  struct Marking {
    Collection* self;
    std::vector<char>* live_nodes;
    std::vector<std::uint32_t>* objects;
    std::vector<char>* live_instances;
    std::vector<std::uint32_t>* instances;
    // A live face's instance lives.
    bool face_reached(PyObject* obj) {
      const std::uint32_t h = self->face_handle(obj);
      if (h == kNoFace) return false;
      if (!(*live_instances)[h]) {
        (*live_instances)[h] = 1;
        instances->push_back(h);
      }
      return true;
    }
  } marking{this, &live_nodes, &objects, &live_instances, &instances};
  const visitproc visit = [](PyObject* child, void* arg) -> int {
    auto* m = static_cast<Marking*>(arg);
    if (!child || m->face_reached(child)) return 0;
    const std::uint32_t* k = m->self->index_.find(key_of(child));
    if (k && !(*m->live_nodes)[*k]) {
      (*m->live_nodes)[*k] = 1;
      m->objects->push_back(*k);
    }
    return 0;
  };
  ObjectTable& table = object_table();
  while (!instances.empty() || !objects.empty()) {
    if (!instances.empty()) {
      const std::uint32_t i = instances.back();
      instances.pop_back();
      for (Value w : r_.instances[i]->fields) {
        if (w.is_struct()) {
          const std::uint32_t j = w.index();
          if (j < n && r_.instances[j] && !live_instances[j]) {
            live_instances[j] = 1;
            instances.push_back(j);
          }
        } else if (w.is_pyobj()) {
          PyObject* obj = table.peek(w.index());
          if (!obj || marking.face_reached(obj)) continue;
          const std::uint32_t* k = index_.find(key_of(obj));
          if (k && !live_nodes[*k]) {
            live_nodes[*k] = 1;
            objects.push_back(*k);
          }
        }
      }
      continue;
    }
    const std::uint32_t k = objects.back();
    objects.pop_back();
    const PyNode& node = nodes_[k];
    if (!node.walked) continue;
    Py_TYPE(node.obj)->tp_traverse(node.obj, visit, &marking);
  }
}

bool Collection::find(std::vector<std::uint32_t>& garbage) {
  if (!count_instances()) return false;
  walk_objects();
  if (over_budget_) return false;
  std::vector<char>& live_instances = tables_.live_instances;
  std::vector<char>& live_nodes = tables_.live_nodes;
  mark(live_instances, live_nodes);
  for (std::size_t i = 0; i < r_.instances.size(); ++i) {
    if (r_.instances[i] && !live_instances[i]) garbage.push_back(static_cast<std::uint32_t>(i));
  }
  return true;
}

// Step 4.
// False, with nothing changed, when the words cannot be gathered (memory
// is short: the garbage waits for a later collection).
bool reclaim(StructRegistry& r, const std::vector<std::uint32_t>& garbage) {
  std::size_t total = 0;
  for (std::uint32_t h : garbage) total += r.instances[h]->fields.size();
  std::vector<Value> words;
  try {
    words.reserve(total);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (std::uint32_t h : garbage) ++r.instances[h]->refcount;
  // Only the words that hold a count have anything to release.
  for (std::uint32_t h : garbage) {
    for (Value& w : r.instances[h]->fields) {
      if (value_is_counted(w)) words.push_back(w);
      w = Value::nil();
    }
  }
  // Struct words lower counts the garbage holds; object words may free
  // Python objects, whose faces then give up their counts.
  release_fields(r, std::move(words));
  for (std::uint32_t h : garbage) release_struct_handle(r, h);
  return true;
}

// A table at least this large, at least four times its live count after a
// collection, is made dense again.
constexpr std::size_t kSparseTableFloor = 4096;

// A collection's passes walk every slot of the table, live or dead, so the
// table's largest size stays the price of every later collection: one
// collection that came while a structure about to be dropped was still
// held (a moment the poll's timing decides) doubled the live count the
// next one waits for, and the table grew to hold that for good. A sparse
// table's free list is put in order, the lowest slot handed out first, so
// that the live instances gather at the table's start, and its dead end is
// cut off: the table follows the live count again after a round of
// allocations. Both run in time linear in the table, as the collection
// itself does. A dead slot past the cut that the free list does not hold
// (one a failed allocation left unlisted, or one taken and not yet filled)
// keeps the table as it is.
void densify_sparse_table(StructRegistry& r) {
  const std::size_t n = r.instances.size();
  const auto live = static_cast<std::size_t>(std::max<std::int64_t>(0, r.live_instances.load(std::memory_order_relaxed)));
  // The release of the garbage ran Python code: whatever it left borrowed
  // or forked keeps the table as it is.
  if (n < kSparseTableFloor || n / 4 < live || r.forked || r.instances_borrow != 0 || r.free_list_borrow != 0) return;
  std::vector<char> listed;
  try {
    listed.assign(n, 0);
  } catch (const std::bad_alloc&) {
    return;
  }
  for (std::uint32_t h : r.free_list) {
    if (h >= n || r.instances[h] || listed[h]) return;  // not a plain list of dead slots: left alone
    listed[h] = 1;
  }
  std::size_t end = n;
  while (end > 0 && !r.instances[end - 1] && listed[end - 1]) --end;
  if (end > 0 && !r.instances[end - 1] && !listed[end - 1]) end = n;
  // Highest first, so that the back (the next slot handed out) is the lowest.
  std::size_t k = 0;
  for (std::size_t i = end; i-- > 0;) {
    if (listed[i]) r.free_list[k++] = static_cast<std::uint32_t>(i);
  }
  r.free_list.resize(k);
  r.instances.resize(end);
}

}  // namespace struct_cycles_detail

using namespace struct_cycles_detail;

bool struct_collection_due(const StructRegistry& registry) {
  return registry.live_instances.load(std::memory_order_relaxed) >= registry.collect_at;
}

std::size_t collect_struct_cycles(StructRegistry& registry) {
  if (registry.forked || registry.instances_borrow != 0 || registry.free_list_borrow != 0) return 0;
  if (fork_of_lineage_alive(registry)) return 0;  // its instances may be held by the fork alone
  // The collection is a saving, never needed: where memory is too short
  // for its tables it finds nothing this time, and the program's own
  // allocation reports the shortage as it would without it.
  std::vector<std::uint32_t> garbage;
  bool found = false;
  std::unique_ptr<Tables> tables = std::move(kept_tables);
  try {
    if (!tables) tables = std::make_unique<Tables>();
    found = Collection(registry, *tables).find(garbage);
  } catch (const std::bad_alloc&) {
    found = false;
  }
  // Kept for the next collection unless large (or one made meanwhile, by
  // a collection inside this one's release, is kept already).
  if (tables && tables->bytes() <= kKeptTableBytes && !kept_tables) kept_tables = std::move(tables);
  tables.reset();
  if (found && !garbage.empty() && !reclaim(registry, garbage)) garbage.clear();
  if (found) densify_sparse_table(registry);
  const std::int64_t live = registry.live_instances.load(std::memory_order_relaxed);
  registry.collect_at = std::max<std::int64_t>(StructRegistry::kFirstCollection, 2 * live);
  return garbage.size();
}

namespace struct_cycles_detail {

// gc.callbacks entry: at the end of a full collection (when the Python
// garbage that held faces is gone), every registry that no run on another
// thread holds (the one running here is at a call into Python, its words
// all counted).
PyObject* on_collection(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2 || !PyUnicode_Check(args[0]) || PyUnicode_CompareWithASCIIString(args[0], "stop") != 0)
    Py_RETURN_NONE;
  PyObject* generation = PyDict_Check(args[1]) ? PyDict_GetItemString(args[1], "generation") : nullptr;
  if (!generation || PyLong_AsLong(generation) != 2) {
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  StructRegistry* current = current_tables().structs;
  std::vector<std::shared_ptr<StructRegistry>> chosen;
  std::vector<StructRegistry*> busy;
  for (auto& [registry, running] : vm_struct_registries()) {
    if (running && registry.get() != current) busy.push_back(registry.get());
    else chosen.push_back(std::move(registry));
  }
  std::sort(chosen.begin(), chosen.end());
  chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
  for (const auto& registry : chosen) {
    if (std::find(busy.begin(), busy.end(), registry.get()) == busy.end()) collect_struct_cycles(*registry);
  }
  // A registry made outside any VM (the running one of a test, say).
  if (current && std::find(busy.begin(), busy.end(), current) == busy.end() &&
      std::none_of(chosen.begin(), chosen.end(), [current](const auto& r) { return r.get() == current; })) {
    collect_struct_cycles(*current);
  }
  Py_RETURN_NONE;
}

PyMethodDef on_collection_def = {"_struct_cycles", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(on_collection)),
                                 METH_FASTCALL, "Collects the cycles of struct instances at a full collection."};

}  // namespace struct_cycles_detail

bool install_struct_cycle_callback() {
  static bool installed = false;
  if (installed) return true;
  PyObject* gc = PyImport_ImportModule("gc");
  if (!gc) return false;
  PyObject* callbacks = PyObject_GetAttrString(gc, "callbacks");
  Py_DECREF(gc);
  if (!callbacks) return false;
  PyObject* fn = PyCFunction_New(&on_collection_def, nullptr);
  const bool ok = fn && PyList_Check(callbacks) && PyList_Append(callbacks, fn) == 0;
  Py_XDECREF(fn);
  Py_DECREF(callbacks);
  if (!ok && !PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "gc.callbacks is not a list");
  installed = ok;
  return ok;
}

}  // namespace brisel::kiln::vm
