#include "brisel_kiln/src/vm/structs/struct_object.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "brisel_core/src/hash/siphash.h"
#include "brisel_tools/src/suggest.h"
#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/vm/structs/method_objects.h"
#include "brisel_kiln/src/vm/structs/struct_operators.h"
#include "brisel_kiln/src/vm/structs/struct_registry.h"
#include "brisel_kiln/src/vm/structs/struct_type_object.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/value/owned_value.h"
#include "brisel_kiln/src/vm/value/value_context.h"
#include "brisel_kiln/src/vm/value/value_hooks.h"

namespace brisel::kiln::vm {

StructObjectState::StructObjectState(StructObjectState&& o) noexcept
    : shape(std::exchange(o.shape, nullptr)),
      struct_type(std::exchange(o.struct_type, nullptr)),
      registry_id(std::exchange(o.registry_id, 0)),
      handle(std::exchange(o.handle, ObjectHandle())),
      hashed(o.hashed),
      face(o.face) {
  if (face) new (&registry_) std::weak_ptr<StructRegistry>(std::move(o.registry_));
  else new (&values_) std::vector<PyObject*>(std::exchange(o.values_, {}));
}

void StructObjectState::make_face(std::weak_ptr<StructRegistry> r) {
  if (face) {
    registry_ = std::move(r);
    return;
  }
  values_.~vector();
  new (&registry_) std::weak_ptr<StructRegistry>(std::move(r));
  face = true;
}

std::vector<PyObject*> StructObjectState::detach(std::vector<PyObject*>&& values) {
  if (!face) return std::exchange(values_, std::move(values));
  registry_.~weak_ptr();
  new (&values_) std::vector<PyObject*>(std::move(values));
  face = false;
  return {};
}

const std::vector<PyObject*>& StructObjectState::no_values() {
  static const std::vector<PyObject*>* const empty = new std::vector<PyObject*>();
  return *empty;
}

const std::weak_ptr<StructRegistry>& StructObjectState::no_registry() {
  static const std::weak_ptr<StructRegistry>* const empty = new std::weak_ptr<StructRegistry>();
  return *empty;
}

namespace struct_object_detail {
extern bind::TypeCell struct_cell;

// The object a face's state lives in: a face is only ever made in place
// (ops_make), never moved out of its object.
PyObject* face_object(StructObjectState& s) {
  using Object = bind::Instance<StructObjectState>;
  return reinterpret_cast<PyObject*>(reinterpret_cast<char*>(&s) - offsetof(Object, storage));
}

// A struct field whose drop would go on to drop further structs: the last
// reference to a struct that holds structs itself.
bool drop_goes_deeper(PyObject* v, PyTypeObject* struct_class) {
  if (Py_TYPE(v) != struct_class || Py_REFCNT(v) != 1) return false;
  for (PyObject* inner : bind::state_of<StructObjectState>(v).values()) {
    if (Py_TYPE(inner) == struct_class) return true;
  }
  return false;
}
}  // namespace struct_object_detail

StructObjectState::~StructObjectState() {
  if (face) {
    // Only an object's release drops a face's state, the lock held.
    if (!struct_type) {
      if (shape) bind::release_object_holding_lock(shape);
    } else {
      bind::release_object(shape);
      bind::release_object(struct_type);
    }
    if (handle) release_struct_object_count(registry_.lock(), *handle, struct_object_detail::face_object(*this));
    registry_.~weak_ptr();
    return;
  }
  // A field whose drop goes deeper is released nested: dropping the head of
  // a long chain frees the rest in a loop. (Dealloc runs with the lock
  // held; elsewhere the state's values are already gone.)
  PyTypeObject* const struct_class = struct_object_detail::struct_cell.type_object.load(std::memory_order_acquire);
  const std::vector<PyObject*> values = std::move(values_);
  values_.~vector();
  for (PyObject* v : values) {
    if (struct_object_detail::drop_goes_deeper(v, struct_class)) bind::release_nested(v);
    else bind::release_object(v);
  }
  bind::release_object(shape);
  bind::release_object(struct_type);
  if (handle) release_struct_object_count(find_struct_registry(registry_id), *handle, nullptr);
}

int StructObjectState::traverse(visitproc visit, void* arg) const {
  for (PyObject* v : values()) Py_VISIT(v);
  Py_VISIT(shape);
  Py_VISIT(struct_type);
  return 0;
}

void StructObjectState::clear() {
  std::vector<PyObject*> old = face ? std::vector<PyObject*>() : std::exchange(values_, {});
  PyObject* old_shape = std::exchange(shape, nullptr);
  PyObject* old_type = std::exchange(struct_type, nullptr);
  for (PyObject* v : old) Py_DECREF(v);
  Py_XDECREF(old_shape);
  Py_XDECREF(old_type);
}

const StructShapeState& StructObjectState::tables() const {
  static const StructShapeState* const empty = new StructShapeState();
  return shape ? bind::state_of<StructShapeState>(shape) : *empty;
}

int StructShapeState::traverse(visitproc visit, void* arg) const {
  for (const auto& entry : methods.entries()) Py_VISIT(entry.second);
  for (const auto& entry : static_methods.entries()) Py_VISIT(entry.second);
  return 0;
}

// Only an unreachable shape is cleared: the objects that share it are
// garbage too.
void StructShapeState::clear() {
  MethodMap old_methods = std::exchange(methods, MethodMap());
  MethodMap old_static = std::exchange(static_methods, MethodMap());
}

namespace struct_object_detail {

PyObject* deep_copy_fields(PyObject* obj, StructCopyMemo& memo);

extern const bind::ClassSpec struct_spec;
bind::TypeCell struct_cell;

std::string_view name_text(PyObject* name) {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name, &size);
  if (!text) return {};
  return {text, static_cast<std::size_t>(size)};
}

std::optional<std::size_t> field_position(const StructObjectState& s, std::string_view name) {
  const std::vector<std::string>& names = s.field_names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

std::string with_suggestion(std::string message, std::string_view name, const std::vector<std::string>& candidates) {
  if (auto hint = tools::did_you_mean_other(name, candidates)) message += ". " + *hint;
  return message;
}

// The instance behind the handle when its registry is known (a face's own;
// another object's on this thread) and the slot is live.
StructInstance* registry_instance(const StructObjectState& s, std::shared_ptr<StructRegistry>& keep) {
  if (!s.handle || s.registry_id == 0) return nullptr;
  keep = s.face ? s.registry().lock() : find_struct_registry(s.registry_id);
  return keep ? keep->instance(*s.handle) : nullptr;
}

// The tables a face's words convert with: the running VM's when it runs
// this registry, else those its faces were made under.
class FaceTables {
 public:
  explicit FaceTables(StructRegistry& registry) {
    if (current_tables().structs != &registry && registry.home.structs == &registry) publish_.emplace(registry.home);
  }

 private:
  std::optional<PublishTables> publish_;
};

// A field word of a face's instance as a Python object (new reference).
PyObject* face_field(StructRegistry& registry, Value word) {
  if (word.is_struct()) return struct_handle_to_py(registry, word.index());
  FaceTables tables(registry);
  return value_to_py(word);
}

// The field words of a face's live instance (copies, no count taken); false
// with a RuntimeError when the instance is gone.
bool face_words(const StructObjectState& s, std::shared_ptr<StructRegistry>& keep, std::vector<Value>& out) {
  const StructInstance* inst = registry_instance(s, keep);
  if (!inst) {
    PyErr_Format(PyExc_RuntimeError, "struct instance #%u not found", s.handle ? *s.handle : 0u);
    return false;
  }
  out = inst->fields;
  return true;
}

bool is_frozen(const StructObjectState& s) {
  std::shared_ptr<StructRegistry> keep;
  if (StructInstance* inst = registry_instance(s, keep); inst && inst->hashed) return true;
  return s.hashed;
}

// ---- attributes -----------------------------------------------------------

PyObject* struct_getattro(PyObject* self, PyObject* name) {
  // Class attributes come first; without one, the generic lookup could only
  // fail (the class has no instance dict), so it is skipped.
  if (!PyUnicode_Check(name) || _PyType_Lookup(Py_TYPE(self), name)) return PyObject_GenericGetAttr(self, name);
  std::string_view attr = name_text(name);
  if (attr.data() == nullptr) return nullptr;
  auto s = bind::borrow<StructObjectState>(self);
  if (!s) return nullptr;
  if (s->face) {
    if (auto i = field_position(*s, attr)) {
      std::shared_ptr<StructRegistry> keep;
      const StructInstance* inst = registry_instance(*s, keep);
      if (!inst || *i >= inst->fields.size()) {
        PyErr_Format(PyExc_RuntimeError, "struct instance #%u not found", s->handle ? *s->handle : 0u);
        return nullptr;
      }
      const Value word = inst->fields[*i];
      s.reset();
      return face_field(*keep, word);
    }
  } else if (auto i = field_position(*s, attr); i && *i < s->values().size()) {
    return Py_NewRef(s->values()[*i]);
  }
  if (PyObject* m = s->methods().find(attr)) {
    return make_bound_method(m, self, BoundMethodOrigin{std::nullopt, s->handle, s->registry_id});
  }
  if (PyObject* m = s->static_methods().find(attr)) return Py_NewRef(m);
  if (s->struct_type) {
    PyObject* member = struct_type_static_member(s->struct_type, attr);
    if (member || PyErr_Occurred()) return member;
  }
  std::vector<std::string> candidates = s->field_names();
  for (const auto& entry : s->methods().entries()) candidates.push_back(entry.first);
  for (const auto& entry : s->static_methods().entries()) candidates.push_back(entry.first);
  std::string message = with_suggestion("'" + s->name() + "' has no attribute '" + std::string(attr) + "'", attr,
                                        candidates);
  PyErr_SetString(PyExc_AttributeError, message.c_str());
  return nullptr;
}

// A face's field i takes `value` (converted under the face's tables), the
// word it held released.
int write_face_field(bind::Exclusive<StructObjectState> s, std::size_t i, PyObject* value) {
  std::shared_ptr<StructRegistry> keep;
  const std::uint32_t handle = s->handle.value_or(0);
  if (!registry_instance(*s, keep)) {
    PyErr_Format(PyExc_RuntimeError, "struct instance #%u not found", handle);
    return -1;
  }
  s.reset();
  std::optional<Value> word;
  {
    FaceTables tables(*keep);
    word = value_from_py(value);
  }
  if (!word) return -1;
  // The conversion may have made instances: the slot is read again.
  StructInstance* inst = keep->instance(handle);
  if (!inst || i >= inst->fields.size()) {
    release_owned_value(*word, keep.get());
    PyErr_Format(PyExc_RuntimeError, "struct instance #%u not found", handle);
    return -1;
  }
  release_owned_value(std::exchange(inst->fields[i], *word), keep.get());
  return 0;
}

int struct_setattro(PyObject* self, PyObject* name, PyObject* value) {
  if (!value) {
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
    return -1;
  }
  if (!PyUnicode_Check(name)) {
    bind::raise_type_mismatch(name, "PyString", nullptr);
    return -1;
  }
  std::string_view attr = name_text(name);
  if (attr.data() == nullptr) return -1;
  auto s = bind::borrow_mut<StructObjectState>(self);
  if (!s) return -1;
  if (is_frozen(*s)) {
    PyErr_Format(PyExc_TypeError, "cannot mutate '%s' after it has been hashed (used as dict/set key)",
                 s->name().c_str());
    return -1;
  }
  std::optional<std::size_t> i = field_position(*s, attr);
  if (!i || (!s->face && *i >= s->values().size())) {
    std::string message =
        with_suggestion("'" + s->name() + "' has no field '" + std::string(attr) + "'", attr, s->field_names());
    PyErr_SetString(PyExc_AttributeError, message.c_str());
    return -1;
  }
  if (s->face) return write_face_field(std::move(s), *i, value);
  PyObject* old = std::exchange(s->own_values()[*i], Py_NewRef(value));
  s.reset();
  Py_DECREF(old);
  return 0;
}

PyObject* struct_dir(PyObject* self, PyObject*) {
  auto s = bind::borrow<StructObjectState>(self);
  if (!s) return nullptr;
  PyObject* list = PyList_New(0);
  if (!list) return nullptr;
  auto add = [list](std::string_view text) {
    PyObject* item = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (!item) return false;
    int r = PyList_Append(list, item);
    Py_DECREF(item);
    return r == 0;
  };
  bool ok = true;
  for (const std::string& f : s->field_names()) ok = ok && add(f);
  for (const auto& entry : s->methods().entries()) ok = ok && add(entry.first);
  for (const auto& entry : s->static_methods().entries()) ok = ok && add(entry.first);
  if (!ok) {
    Py_DECREF(list);
    return nullptr;
  }
  return list;
}

// ---- text -------------------------------------------------------------------

// The structs whose text is being written on this thread. One met again
// inside its own text (a cycle through its fields, or through a list among
// them) is written "...", as Python writes a list that contains itself.
thread_local std::unordered_set<PyObject*>* repr_path = nullptr;

// A struct whose text is being written: its field names and values (owned
// references) and the next field to write.
struct ReprFrame {
  PyObject* obj = nullptr;
  std::vector<std::string> names;
  std::vector<PyObject*> values;
  std::size_t next = 0;
};

void drop_frame(ReprFrame& f) {
  for (PyObject* v : f.values) Py_DECREF(v);
  Py_DECREF(f.obj);
}

// Writes "Name(" and pushes the struct's frame; false with a Python error set
// when the object cannot be read.
bool open_repr_frame(PyObject* obj, std::string& text, std::vector<ReprFrame>& stack) {
  ReprFrame f;
  if (!struct_object_values(obj, f.values)) return false;
  auto s = bind::borrow<StructObjectState>(obj);
  if (!s) {
    for (PyObject* v : f.values) Py_DECREF(v);
    return false;
  }
  const std::size_t n = std::min(s->field_names().size(), f.values.size());
  for (std::size_t i = n; i < f.values.size(); ++i) Py_DECREF(f.values[i]);
  f.values.resize(n);
  f.names.assign(s->field_names().begin(), s->field_names().begin() + static_cast<std::ptrdiff_t>(n));
  f.obj = Py_NewRef(obj);
  text += s->name();
  text += '(';
  stack.push_back(std::move(f));
  repr_path->insert(obj);
  return true;
}

// Nested structs are written from a work list, so a long chain costs no
// native stack.
PyObject* struct_repr(PyObject* self) {
  std::unordered_set<PyObject*> own;
  const bool outermost = repr_path == nullptr;
  if (outermost) repr_path = &own;
  std::string text;
  std::vector<ReprFrame> stack;
  bool ok = true;
  if (repr_path->contains(self)) text = "...";
  else ok = open_repr_frame(self, text, stack);
  while (ok && !stack.empty()) {
    ReprFrame& f = stack.back();
    if (f.next == f.values.size()) {
      text += ')';
      repr_path->erase(f.obj);
      drop_frame(f);
      stack.pop_back();
      continue;
    }
    const std::size_t i = f.next++;
    if (i) text += ", ";
    text += f.names[i];
    text += '=';
    PyObject* v = f.values[i];
    if (Py_TYPE(v) == Py_TYPE(self)) {
      if (repr_path->contains(v)) text += "...";
      else ok = open_repr_frame(v, text, stack);
      continue;
    }
    PyObject* r = PyObject_Repr(v);
    std::string_view part = r ? name_text(r) : std::string_view();
    if (!r || part.data() == nullptr) {
      PyErr_Clear();
      text += '?';
    } else {
      text += part;
    }
    Py_XDECREF(r);
  }
  for (ReprFrame& f : stack) {
    repr_path->erase(f.obj);
    drop_frame(f);
  }
  if (outermost) repr_path = nullptr;
  if (!ok) return nullptr;
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// ---- hashing ------------------------------------------------------------------

// A field that is a struct taken into its holder's hash by the walk: one
// whose type asks for neither its own hash nor its own equality.
bool hashed_by_walk(PyObject* field, PyTypeObject* struct_type) {
  if (Py_TYPE(field) != struct_type) return false;
  auto s = bind::borrow<StructObjectState>(field);
  if (!s) {
    PyErr_Clear();
    return false;
  }
  return !s->methods().find("op_hash") && !s->methods().find("op_eq");
}

// Marks the object and its instance as used as a key: its fields are frozen.
bool mark_hashed(PyObject* obj) {
  auto w = bind::borrow_mut<StructObjectState>(obj);
  if (!w) return false;
  std::shared_ptr<StructRegistry> keep;
  if (StructInstance* inst = registry_instance(*w, keep)) inst->hashed = 1;
  w->hashed = true;
  return true;
}

// The type name and field hashes of one struct into `h`; the fields the walk
// takes are queued (new references) with a mark in their place.
bool hash_struct_fields(PyObject* obj, hash::SipHasher13& h, std::vector<PyObject*>& queue) {
  std::vector<PyObject*> values;
  if (!struct_object_values(obj, values)) return false;
  {
    auto s = bind::borrow<StructObjectState>(obj);
    if (!s) {
      for (PyObject* v : values) Py_DECREF(v);
      return false;
    }
    h.write(s->name());
  }
  h.write_u8(0xFF);
  bool ok = true;
  for (PyObject* v : values) {
    if (ok && hashed_by_walk(v, Py_TYPE(obj))) {
      h.write_u8(0xFE);
      queue.push_back(v);
      continue;
    }
    if (ok) {
      Py_hash_t field_hash = PyObject_Hash(v);
      if (field_hash == -1 && PyErr_Occurred()) ok = false;
      else h.write_u64(static_cast<std::uint64_t>(field_hash));
    }
    Py_DECREF(v);
  }
  return ok;
}

// Marks every struct the hash walk reaches from `root` (each once) as hashed.
bool mark_reachable(PyObject* root) {
  std::unordered_set<PyObject*> seen{root};
  std::vector<PyObject*> todo{Py_NewRef(root)};
  std::vector<PyObject*> kept;
  bool ok = true;
  while (!todo.empty()) {
    PyObject* obj = todo.back();
    todo.pop_back();
    kept.push_back(obj);
    if (!ok || !mark_hashed(obj)) {
      ok = false;
      continue;
    }
    std::vector<PyObject*> children;
    {
      std::vector<PyObject*> values;
      if (!struct_object_values(obj, values)) {
        ok = false;
        continue;
      }
      for (PyObject* v : values) {
        if (Py_TYPE(v) == Py_TYPE(root) && seen.insert(v).second) children.push_back(Py_NewRef(v));
        Py_DECREF(v);
      }
    }
    // A struct with a hash of its own was hashed (and marked) by it.
    for (PyObject* v : children) {
      if (hashed_by_walk(v, Py_TYPE(root))) todo.push_back(v);
      else kept.push_back(v);
    }
  }
  for (PyObject* obj : kept) Py_DECREF(obj);
  return ok;
}

// The structs of the unrolled tree that a hash reads: equal graphs (field
// by field, cycles included) unroll to the same tree and so hash alike; a
// cycle is read round until the limit, a long chain up to it.
constexpr std::size_t kHashedStructs = 256;

Py_hash_t struct_hash(PyObject* self) {
  auto s = bind::borrow<StructObjectState>(self);
  if (!s) return -1;
  std::int64_t hash = 0;
  bool walked = false;
  if (PyObject* method = s->methods().find("op_hash")) {
    Py_INCREF(method);
    s.reset();
    PyObject* result = PyObject_CallOneArg(method, self);
    Py_DECREF(method);
    if (!result) return -1;
    long long v = PyLong_AsLongLong(result);
    Py_DECREF(result);
    if (v == -1 && PyErr_Occurred()) return -1;
    hash = v;
  } else if (s->methods().find("op_eq")) {
    PyErr_Format(PyExc_TypeError, "unhashable type: '%s' (defines op_eq without op_hash)", s->name().c_str());
    return -1;
  } else {
    s.reset();
    // Nested structs come breadth first from a work list. Other fields
    // (a tuple holding structs) still nest through Python, which then ends
    // in RecursionError rather than exhausting the C stack.
    if (Py_EnterRecursiveCall(" while hashing a struct")) return -1;
    hash::SipHasher13 h;
    std::vector<PyObject*> queue;
    bool ok = hash_struct_fields(self, h, queue);
    walked = !queue.empty();
    std::size_t taken = 1;
    for (std::size_t head = 0; head < queue.size(); ++head) {
      if (ok && taken++ < kHashedStructs) ok = hash_struct_fields(queue[head], h, queue);
      Py_DECREF(queue[head]);
    }
    Py_LeaveRecursiveCall();
    if (!ok) return -1;
    hash = static_cast<std::int64_t>(h.finish());
  }
  if (walked ? !mark_reachable(self) : !mark_hashed(self)) return -1;
  return hash == -1 ? -2 : static_cast<Py_hash_t>(hash);
}

// ---- operators ------------------------------------------------------------------

template <StructOperator Op>
PyObject* binary_slot(PyObject* left, PyObject* right) {
  if (is_struct_object(left)) {
    PyObject* r = struct_binary_op(left, right, Op);
    if (r != Py_NotImplemented) return r;
    Py_DECREF(r);
  }
  if (is_struct_object(right)) return struct_reflected_binary_op(right, left, Op);
  Py_RETURN_NOTIMPLEMENTED;
}

PyObject* pow_slot(PyObject* left, PyObject* right, PyObject* /*modulus*/) {
  return binary_slot<StructOperator::Pow>(left, right);
}

template <StructOperator Op>
PyObject* unary_slot(PyObject* self) {
  return struct_unary_op(self, Op);
}

PyObject* struct_richcompare(PyObject* self, PyObject* other, int op) {
  if (op < Py_LT || op > Py_GE) {
    PyErr_SetString(PyExc_ValueError, "invalid comparison operator");
    return nullptr;
  }
  return struct_rich_compare(self, other, op);
}

const bind::ClassItem struct_items[] = {
    bind::method("__dir__", struct_dir),
    bind::slot(Py_tp_getattro, struct_getattro),
    bind::slot(Py_tp_setattro, struct_setattro),
    bind::slot(Py_tp_repr, struct_repr),
    bind::slot(Py_tp_str, struct_repr),
    bind::slot(Py_tp_hash, struct_hash),
    bind::slot(Py_tp_richcompare, struct_richcompare),
    bind::slot(Py_sq_contains, struct_contains),
    bind::slot(Py_nb_add, binary_slot<StructOperator::Add>),
    bind::slot(Py_nb_subtract, binary_slot<StructOperator::Sub>),
    bind::slot(Py_nb_multiply, binary_slot<StructOperator::Mul>),
    bind::slot(Py_nb_true_divide, binary_slot<StructOperator::Div>),
    bind::slot(Py_nb_floor_divide, binary_slot<StructOperator::FloorDiv>),
    bind::slot(Py_nb_remainder, binary_slot<StructOperator::Mod>),
    bind::slot(Py_nb_power, pow_slot),
    bind::slot(Py_nb_lshift, binary_slot<StructOperator::LShift>),
    bind::slot(Py_nb_rshift, binary_slot<StructOperator::RShift>),
    bind::slot(Py_nb_and, binary_slot<StructOperator::BAnd>),
    bind::slot(Py_nb_or, binary_slot<StructOperator::BOr>),
    bind::slot(Py_nb_xor, binary_slot<StructOperator::BXor>),
    bind::slot(Py_nb_negative, unary_slot<StructOperator::Neg>),
    bind::slot(Py_nb_positive, unary_slot<StructOperator::Pos>),
    bind::slot(Py_nb_invert, unary_slot<StructOperator::BNot>),
    bind::traverse_slot<StructObjectState>(),
    bind::clear_slot<StructObjectState>(),
};

void release_struct(PyObject* obj);

const bind::ClassSpec struct_spec = {
    .name = "BriselStruct",
    .module = "brisel._kiln",
    .doc = "Struct instance: fields as attributes, methods bound on access, operators through the struct's op_ "
           "methods.",
    .layout = {bind::layout_of<StructObjectState>().basicsize, &release_struct, &release_struct},
    .declared_items = struct_items,
};

const bind::ClassItem shape_items[] = {
    bind::traverse_slot<StructShapeState>(),
    bind::clear_slot<StructShapeState>(),
};

const bind::ClassSpec shape_spec = {
    .name = "BriselStructShape",
    .module = "brisel._kiln",
    .doc = "The name, field names and method tables that the struct objects of one type share.",
    .layout = bind::layout_of<StructShapeState>(),
    .declared_items = shape_items,
};
bind::TypeCell shape_cell;

PyTypeObject* type_object_BriselStructShape() { return bind::get_type_object(shape_cell, shape_spec); }

// ---- the StructObjectOps table -----------------------------------------------

bool ops_snapshot(PyObject* obj, StructObjectOps::Snapshot* out) {
  std::vector<PyObject*> values;
  if (!struct_object_values(obj, values)) return false;
  auto s = bind::borrow<StructObjectState>(obj);
  if (!s) {
    for (PyObject* v : values) Py_DECREF(v);
    return false;
  }
  out->type_name = s->name();
  out->fields = std::move(values);
  out->handle = s->handle;
  out->registry_id = s->registry_id;
  out->face = s->face;
  if (s->face) {
    std::shared_ptr<StructRegistry> keep;
    const StructInstance* inst = registry_instance(*s, keep);
    out->hashed = inst && inst->hashed;
  } else {
    out->hashed = s->hashed;
  }
  return true;
}

bool ops_mirror(PyObject* obj, StructObjectOps::Snapshot* out) {
  auto s = bind::borrow<StructObjectState>(obj);
  if (!s) {
    PyErr_Clear();
    return false;
  }
  out->handle = s->handle;
  out->registry_id = s->registry_id;
  out->hashed = s->hashed;
  return true;
}

// The handle and id are plain words that no reader keeps a pointer into, so
// they are recorded even while the object is being read (a conversion from
// inside one of its own operations).
void ops_record_handle(PyObject* obj, std::optional<std::uint32_t> handle, std::uint64_t registry_id) {
  StructObjectState& s = bind::state_of<StructObjectState>(obj);
  s.handle = handle;
  s.registry_id = registry_id;
  // A face moves with its instance (a fork's instances taken back).
  if (s.face) s.set_registry(find_struct_registry(registry_id));
}

bool ops_face_handle(PyObject* obj, std::uint32_t* handle, std::uint64_t* registry_id) {
  // Faces are exactly of the class (made only by conversion).
  if (Py_TYPE(obj) != struct_cell.type_object.load(std::memory_order_relaxed)) return false;
  const StructObjectState& s = bind::state_of<StructObjectState>(obj);
  if (!s.face || !s.handle) return false;
  *handle = *s.handle;
  *registry_id = s.registry_id;
  return true;
}

PyObject* ops_make_shape(const StructObjectOps::Parts& parts) {
  StructShapeState shape;
  shape.name = std::string(parts.type_name);
  shape.field_names.reserve(parts.field_names.size());
  for (std::string_view f : parts.field_names) shape.field_names.emplace_back(f);
  if (parts.methods) copy_method_map(*parts.methods, shape.methods);
  if (parts.static_methods) copy_method_map(*parts.static_methods, shape.static_methods);
  return make_struct_shape(std::move(shape));
}

// A new face's object, its core and an empty state made in place, not
// tracked by CPython's collector (its shape is the registry type's too: no
// cycle can run through it). A face is made at every first crossing and is
// exactly of the class, without an instance dict or an owner thread, so its
// memory is taken as it stands: the generic allocation zeroes the whole
// object and tracks it, which the face would then undo.
PyObject* alloc_face(PyTypeObject* type) {
  PyObject* obj = _PyObject_GC_New(type);
  if (!obj) return nullptr;
  new (&reinterpret_cast<bind::ObjectHead*>(obj)->core) bind::ObjectCore();
  new (reinterpret_cast<bind::Instance<StructObjectState>*>(obj)->storage) StructObjectState();
  bind::core_of(obj).live = true;
  return obj;
}

// The class's release. A face (the common drop: every instance that went
// through a list) has no instance dict, no owner thread and is not tracked,
// so it skips those steps of the generic release.
void release_struct(PyObject* obj) {
  bind::DeallocDepth depth(obj, &release_struct);
  if (depth.deferred()) return;
  bind::ObjectCore& core = bind::core_of(obj);
  if (!core.live || core.dict || core.bound() || !bind::state_of<StructObjectState>(obj).face ||
      PyObject_GC_IsTracked(obj)) {
    bind::release_instance<StructObjectState, true>(obj);
    return;
  }
  bind::drain_deferred();
  StructObjectState& s = bind::state_of<StructObjectState>(obj);
  PyTypeObject* tp = Py_TYPE(obj);
  // Giving up the count may free what the instance held and run Python
  // code; a pending exception is kept, and one raised meanwhile dropped.
  PyObject* pending = PyErr_Occurred() ? PyErr_GetRaisedException() : nullptr;
  s.~StructObjectState();
  core.live = false;
  if (pending || PyErr_Occurred()) PyErr_SetRaisedException(pending);
  tp->tp_free(obj);
  Py_DECREF(tp);
}

PyObject* ops_make(StructObjectOps::Parts&& parts) {
  PyObject* shape = parts.shape ? Py_NewRef(parts.shape) : ops_make_shape(parts);
  if (!shape) return nullptr;
  // Made at every first crossing: the class from its cell once it exists,
  // the state made in place.
  PyTypeObject* type = struct_cell.type_object.load(std::memory_order_acquire);
  if (!type) type = bind::type_object_or_panic(type_object_BriselStruct, "BriselStruct");
  PyObject* obj = type ? alloc_face(type) : nullptr;
  if (!obj) {
    Py_DECREF(shape);
    return nullptr;
  }
  // The caller takes the instance's count after the object exists.
  StructObjectState& s = bind::state_of<StructObjectState>(obj);
  s.shape = shape;
  s.handle = parts.handle;
  s.registry_id = parts.registry_id;
  s.make_face(std::move(parts.registry));
  return obj;
}

PyObject* ops_find_method(PyObject* obj, std::string_view name) {
  auto s = bind::borrow<StructObjectState>(obj);
  if (!s) {
    PyErr_Clear();
    return nullptr;
  }
  return Py_XNewRef(s->methods().find(name));
}

// Plain words and the values vector, written even while the object is
// borrowed (a detach started inside one of its own operations): no reader
// keeps a pointer into them across a call that could detach.
void ops_detach(PyObject* obj, std::vector<PyObject*>&& values, bool hashed) {
  StructObjectState& s = bind::state_of<StructObjectState>(obj);
  std::vector<PyObject*> old = s.detach(std::move(values));
  s.handle.reset();
  s.registry_id = 0;
  s.hashed = hashed;
  if (!PyObject_GC_IsTracked(obj)) PyObject_GC_Track(obj);
  for (PyObject* v : old) Py_DECREF(v);
}

const StructObjectOps kObjectOps = {&is_struct_object, &ops_snapshot,    &ops_record_handle, &ops_make,
                                    &ops_face_handle,  &ops_find_method, &ops_detach,        &ops_make_shape,
                                    &ops_mirror};

}  // namespace struct_object_detail

using namespace struct_object_detail;

PyTypeObject* type_object_BriselStruct() { return bind::get_type_object(struct_cell, struct_spec); }

PyObject* make_struct_shape(StructShapeState&& state) {
  PyTypeObject* type = bind::type_object_or_panic(type_object_BriselStructShape, "BriselStructShape");
  if (!type) {
    StructShapeState dropped(std::move(state));
    return nullptr;
  }
  PyObject* obj = bind::new_instance(type, shape_spec, std::move(state));
  if (!obj) StructShapeState dropped(std::move(state));
  return obj;
}

PyObject* make_struct_object(StructObjectState&& state) {
  PyTypeObject* type = bind::type_object_or_panic(type_object_BriselStruct, "BriselStruct");
  if (!type) {
    StructObjectState dropped(std::move(state));
    return nullptr;
  }
  PyObject* obj = bind::new_instance(type, struct_spec, std::move(state));
  if (!obj) StructObjectState dropped(std::move(state));
  return obj;
}

bool is_struct_object(PyObject* obj) {
  PyTypeObject* type = bind::type_object_or_panic(type_object_BriselStruct, "BriselStruct");
  return type && PyObject_TypeCheck(obj, type);
}

bool struct_object_values(PyObject* obj, std::vector<PyObject*>& out) {
  std::shared_ptr<StructRegistry> keep;
  std::vector<Value> words;
  {
    auto s = bind::borrow<StructObjectState>(obj);
    if (!s) return false;
    if (!s->face) {
      out.reserve(s->values().size());
      for (PyObject* v : s->values()) out.push_back(Py_NewRef(v));
      return true;
    }
    if (!face_words(*s, keep, words)) return false;
  }
  out.reserve(words.size());
  for (Value w : words) {
    PyObject* v = face_field(*keep, w);
    if (!v) {
      for (PyObject* done : out) Py_DECREF(done);
      out.clear();
      return false;
    }
    out.push_back(v);
  }
  return true;
}

bool face_struct_word(PyObject* obj, StructRegistry& registry, Value* out) {
  // Faces are exactly of the class (made only by conversion).
  if (Py_TYPE(obj) != struct_cell.type_object.load(std::memory_order_relaxed)) return false;
  const StructObjectState& s = bind::state_of<StructObjectState>(obj);
  if (!s.face || !s.handle || s.registry_id != registry.lineage) return false;
  // A registry being written takes the general conversion, which reports it.
  if (registry.instances_borrow < 0) return false;
  StructInstance* inst = registry.instance(*s.handle);
  if (!inst) return false;
  ++inst->refcount;
  *out = Value::struct_handle(*s.handle);
  return true;
}

bool face_fields(PyObject* obj, std::string_view* name, std::vector<Value>* words) {
  if (Py_TYPE(obj) != struct_cell.type_object.load(std::memory_order_relaxed)) return false;
  const bind::ObjectCore& core = bind::core_of(obj);
  if (!core.live || !core.borrow.is_free()) return false;
  const StructObjectState& s = bind::state_of<StructObjectState>(obj);
  if (!s.face || !s.shape) return false;
  std::shared_ptr<StructRegistry> keep;
  const StructInstance* inst = registry_instance(s, keep);
  if (!inst) return false;
  *name = s.name();
  *words = inst->fields;
  return true;
}

std::optional<std::string> struct_object_type_name(PyObject* obj) {
  if (!is_struct_object(obj)) return std::nullopt;
  auto s = bind::borrow<StructObjectState>(obj);
  if (!s) {
    PyErr_Clear();
    return std::nullopt;
  }
  return s->name();
}

StructCopyMemo::~StructCopyMemo() {
  for (auto& entry : copies_) bind::release_object(entry.second);
}

PyObject* StructCopyMemo::find(PyObject* source) const {
  auto it = copies_.find(source);
  return it == copies_.end() ? nullptr : it->second;
}

void StructCopyMemo::insert(PyObject* source, PyObject* copy) { copies_.emplace(source, Py_NewRef(copy)); }

PyObject* deep_copy_struct_object(PyObject* obj, StructCopyMemo& memo) {
  if (PyObject* done = memo.find(obj)) return Py_NewRef(done);
  if (Py_EnterRecursiveCall(" while copying a struct")) return nullptr;
  PyObject* out = deep_copy_fields(obj, memo);
  Py_LeaveRecursiveCall();
  return out;
}

namespace struct_object_detail {

PyObject* deep_copy_fields(PyObject* obj, StructCopyMemo& memo) {
  std::vector<PyObject*> sources;
  if (!struct_object_values(obj, sources)) return nullptr;
  auto s = bind::borrow<StructObjectState>(obj);
  if (!s) {
    for (PyObject* v : sources) Py_DECREF(v);
    return nullptr;
  }
  StructObjectState copy;
  copy.shape = Py_XNewRef(s->shape);
  copy.struct_type = Py_XNewRef(s->struct_type);
  copy.hashed = s->hashed;
  PyObject* out = make_struct_object(std::move(copy));
  if (!out) {
    for (PyObject* v : sources) Py_DECREF(v);
    return nullptr;
  }
  memo.insert(obj, out);
  std::vector<PyObject*> values;
  values.reserve(sources.size());
  bool ok = true;
  for (PyObject* v : sources) {
    PyObject* item = !ok ? nullptr : is_struct_object(v) ? deep_copy_struct_object(v, memo) : Py_NewRef(v);
    if (item) values.push_back(item);
    else ok = false;
    Py_DECREF(v);
  }
  if (!ok) {
    for (PyObject* done : values) Py_DECREF(done);
    Py_DECREF(out);
    return nullptr;
  }
  s.reset();
  auto w = bind::borrow_mut<StructObjectState>(out);
  if (!w) {
    for (PyObject* done : values) Py_DECREF(done);
    Py_DECREF(out);
    return nullptr;
  }
  w->own_values() = std::move(values);
  return out;
}

}  // namespace struct_object_detail

void install_struct_objects() { install_struct_object_ops(&kObjectOps); }

}  // namespace brisel::kiln::vm
