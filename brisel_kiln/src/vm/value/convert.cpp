#include "brisel_kiln/src/vm/value/convert.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "brisel_core/src/value/boxes.h"
#include "brisel_core/src/value/fatal.h"
#include "brisel_kiln/src/vm/value/owned_value.h"
#include "brisel_kiln/src/vm/value/object_table.h"
#include "brisel_kiln/src/vm/value/symbols.h"
#include "brisel_kiln/src/vm/value/value.h"
#include "brisel_kiln/src/vm/value/value_hooks.h"

namespace brisel::kiln::vm {
namespace convert_detail {

thread_local std::unordered_map<std::uint64_t, std::weak_ptr<StructRegistry>> registry_map;
// The last (id, registry) the map was found to hold; cleared when it
// changes. Ids are never given twice, so a registry at the address of one
// gone has another id.
// One record, so that the test at every face made reads the thread's
// storage once.
struct Remembered {
  std::uint64_t id = 0;
  const StructRegistry* registry = nullptr;
};
thread_local Remembered remembered;

PyObject* new_none() { Py_RETURN_NONE; }

// A Python object could not be made (out of memory): null with the error
// left set, so that the operation ends there and stores nothing.
PyObject* creation_failed() {
  if (!PyErr_Occurred()) PyErr_NoMemory();
  return nullptr;
}

PyObject* checked(PyObject* obj, const char*) { return obj ? obj : creation_failed(); }

// The Python int of an Int word. Python shares its own objects for -5..256
// only; up to kKeptIntHigh each int's first object is kept for good (dict
// keys and indices: an equal key is then the same object, which the
// dict's lookup meets by identity, and no stored count can push it out);
// past that, the ints made last are kept by value (a counter stored back
// into a dict or list meets the int it was one step ago, or its
// neighbours' equal counts), so that a store reuses an object instead of
// making one and freeing the one it replaces. Ints are immutable and no
// program may count on two equal ints being distinct objects. The
// interpreter lock guards the tables.
constexpr std::int64_t kKeptIntHigh = 8191;

// The ints past the kept ones, out of line so that the kept ones need no
// stack frame.
[[gnu::noinline]] PyObject* recent_int_object(std::int64_t n) {
  struct Recent {
    std::int64_t value;
    PyObject* object;  // one reference, or null
  };
  static Recent recent[1024];
  Recent& slot = recent[static_cast<std::uint64_t>(n) & 1023];
  if (slot.object && slot.value == n) return Py_NewRef(slot.object);
  PyObject* obj = PyLong_FromLongLong(n);
  if (!obj) return creation_failed();
  PyObject* old = slot.object;
  slot = Recent{n, Py_NewRef(obj)};
  Py_XDECREF(old);
  return obj;
}

// A shared or kept int's first conversion: `*known` keeps a reference to it.
[[gnu::noinline]] PyObject* shared_int_object(std::int64_t n, PyObject** known) {
  PyObject* obj = PyLong_FromLongLong(n);
  if (!obj) return creation_failed();
  *known = Py_NewRef(obj);
  return obj;
}

PyObject* int_object(std::int64_t n) {
  if (n < -5 || n > kKeptIntHigh) return recent_int_object(n);
  // Python's own shared objects and the kept ones, asked for once each: the
  // table keeps a reference to each.
  static PyObject* shared[kKeptIntHigh + 6];
  PyObject** known = &shared[n + 5];
  if (__builtin_expect(*known != nullptr, 1)) return Py_NewRef(*known);
  return shared_int_object(n, known);
}

PyObject* bigint_to_py(Value v) {
  mpz_srcptr z = value::bigint_mpz(v);
  std::int64_t small;
  if (value::mpz_to_i64(z, &small)) return checked(PyLong_FromLongLong(small), "int conversion failed");
  std::size_t bits = mpz_sizeinbase(z, 2);
  std::vector<unsigned char> bytes((bits + 7) / 8);
  std::size_t written = 0;
  mpz_export(bytes.data(), &written, -1, 1, 0, 0, z);
  PyObject* magnitude = PyLong_FromUnsignedNativeBytes(bytes.data(), written,
                                                       Py_ASNATIVEBYTES_LITTLE_ENDIAN);
  if (!magnitude) return creation_failed();
  if (mpz_sgn(z) > 0) return magnitude;
  PyObject* negated = PyNumber_Negative(magnitude);
  Py_DECREF(magnitude);
  return negated ? negated : creation_failed();
}

PyObject* symbol_to_py(Value v) {
  std::uint32_t index = static_cast<std::uint32_t>(v.bits);
  SymbolTable* symbols = current_tables().symbols;
  const std::string* text = symbols ? symbols->name(index) : nullptr;
  if (!text) return checked(PyLong_FromUnsignedLong(index), "int conversion failed");
  std::size_t dot = text->find('.');
  const EnumOps* ops = enum_ops();
  if (dot == std::string::npos || !ops) {
    return checked(PyUnicode_FromStringAndSize(text->data(), static_cast<Py_ssize_t>(text->size())),
                   "str conversion failed");
  }
  std::shared_ptr<const MethodMap> methods = lookup_current_type_methods(*text);
  if (!methods) {
    static const auto* empty = new std::shared_ptr<const MethodMap>(std::make_shared<MethodMap>());
    methods = *empty;
  }
  std::string_view full(*text);
  return checked(ops->make_variant_object(full.substr(0, dot), full.substr(dot + 1), full, std::move(methods)),
                 "enum variant conversion failed");
}

PyObject* vmfunc_to_py(Value v) {
  FunctionTable* table = current_tables().functions;
  const FunctionOps* ops = function_ops();
  if (!table || !ops || v.index() >= ops->table_size(*table)) return new_none();
  return checked(ops->make_vmfunction(*table, v.index()), "function conversion failed");
}

PyObject* struct_to_py(Value v) {
  StructRegistry* registry = current_tables().structs;
  const StructRegistryOps* ops = struct_registry_ops();
  if (!registry || !ops) return new_none();
  return ops->handle_to_py(*registry, v.index());
}

enum class Branch { Done, Failed, NotMine };

struct BranchResult {
  Branch branch;
  Value value;
};

// Ints past 64 bits are told by the overflow flag: PyLong_AsLongLong reads
// every int of more than one digit through a byte array and reports
// overflow as an exception to clear, several times the work of the value.
BranchResult from_int(PyObject* obj) {
  int overflow = 0;
  long long n = PyLong_AsLongLongAndOverflow(obj, &overflow);
  if (overflow == 0) {
    if (n == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return {Branch::NotMine, Value::nil()};
    }
    return {Branch::Done, value::int_value_from_i64(n)};
  }
  mpz_t z;
  if (!bigint_from_pylong(obj, z)) {
    PyErr_Clear();
    return {Branch::NotMine, Value::nil()};
  }
  return {Branch::Done, value::int_value_from_mpz(z)};
}

// One conversion of BriselStruct objects to instances of a registry. Each
// instance is made at once with nil fields and recorded on its object, so an
// object met again through the fields (a cycle) gives the instance already
// made; the fields are converted from the work list, so a long chain costs
// no native stack: a conversion started while one runs only adds to it.
// A face of another registry's instance is not re-pointed: it stays its
// instance's, and the new instance is only this conversion's.
struct InstanceConversion {
  struct Made {
    PyObject* obj;  // owned
    std::uint32_t handle;
    std::optional<std::uint32_t> old_handle;  // released once all is converted
    std::uint64_t old_registry;
    std::vector<PyObject*> fields;  // owned until converted
    bool recorded = true;  // the object took the new handle (not a face)
  };
  StructRegistry* registry;
  std::vector<Made> made;
  // The objects of `made` by address: an object is recorded with the id of
  // the registry, which is not its lineage in a registry forked for a call.
  std::unordered_map<PyObject*, std::uint32_t> handles;
};

thread_local InstanceConversion* active_instances = nullptr;

// Whether an object's recorded handle names a live instance of `registry`:
// recorded by a registry of its lineage (a fork for a call holds its
// parent's instances under their handles) or by the registry itself (the
// faces and objects a fork made of its own instances, which the lineage
// alone does not name: converting them afresh would copy their whole
// reach at every crossing).
bool names_instance_of(const StructRegistryOps& ops, const StructRegistry& registry, std::uint64_t registry_id,
                       std::uint32_t handle) {
  return (registry_id == ops.lineage(registry) || registry_id == ops.id(registry)) && ops.slot_live(registry, handle);
}

// Converts the fields of every instance made, and of those they add.
bool fill_instances(InstanceConversion& conv, const StructRegistryOps& ops) {
  for (std::size_t k = 0; k < conv.made.size(); ++k) {
    std::vector<PyObject*> fields = std::move(conv.made[k].fields);
    std::vector<Value> values;
    values.reserve(fields.size());
    bool ok = true;
    for (PyObject* f : fields) {
      if (ok) {
        std::optional<Value> v = value_from_py(f);
        if (v) values.push_back(*v);
        else ok = false;
      }
      Py_DECREF(f);
    }
    if (!ok) {
      for (Value done : values) value_release(done);
      return false;
    }
    ops.set_fields(*conv.registry, conv.made[k].handle, std::move(values));
  }
  return true;
}

// The end of a conversion: the objects mirror the new instances and give up
// their old ones, or, when a field failed, go back to the old ones and the
// new instances lose the objects' counts.
void finish_instances(InstanceConversion& conv, const StructObjectOps& objects, const StructRegistryOps& ops,
                      bool ok) {
  for (InstanceConversion::Made& m : conv.made) {
    for (PyObject* f : m.fields) Py_DECREF(f);
    if (!m.recorded) {
      // No count of the object's to give up or restore.
    } else if (ok) {
      if (m.old_handle) release_foreign_struct_handle(m.old_registry, *m.old_handle);
    } else {
      objects.record_handle(m.obj, m.old_handle, m.old_registry);
      ops.release(*conv.registry, m.handle);
    }
    Py_DECREF(m.obj);
  }
}

BranchResult from_struct_object(PyObject* obj) {
  const StructObjectOps* objects = struct_object_ops();
  if (!objects || !objects->is_instance(obj)) return {Branch::NotMine, Value::nil()};
  StructRegistry* registry = current_tables().structs;
  const StructRegistryOps* ops = struct_registry_ops();
  if (!registry || !ops) return {Branch::NotMine, Value::nil()};
  InstanceConversion* const outer = active_instances;
  const bool joining = outer && outer->registry == registry;
  if (joining) {
    if (auto it = outer->handles.find(obj); it != outer->handles.end()) {
      ops->incref(*registry, it->second);
      return {Branch::Done, Value::struct_handle(it->second)};
    }
  }
  StructObjectOps::Snapshot snap;
  // The object of an instance of this lineage that is still alive (a struct
  // read back from a list or dict) needs neither its fields nor its type:
  // the handle is taken again at once.
  if (objects->mirror && objects->mirror(obj, &snap) && snap.handle &&
      names_instance_of(*ops, *registry, snap.registry_id, *snap.handle)) {
    ops->reuse_proxy_handle(*registry, *snap.handle, snap.hashed);
    return {Branch::Done, Value::struct_handle(*snap.handle)};
  }
  if (!objects->snapshot(obj, &snap)) return {Branch::Failed, Value::nil()};
  auto drop_fields = [&snap] {
    for (PyObject* f : snap.fields) Py_DECREF(f);
    snap.fields.clear();
  };
  // Same lineage: a registry forked for a call still owns the handle.
  if (snap.handle && names_instance_of(*ops, *registry, snap.registry_id, *snap.handle)) {
    drop_fields();
    ops->reuse_proxy_handle(*registry, *snap.handle, snap.hashed);
    return {Branch::Done, Value::struct_handle(*snap.handle)};
  }
  std::optional<std::uint32_t> type_id = ops->find_type(*registry, snap.type_name);
  if (!type_id || !ops->set_fields) {
    drop_fields();
    return {Branch::NotMine, Value::nil()};
  }
  std::uint32_t handle = ops->instance_from_proxy(*registry, *type_id,
                                                  std::vector<Value>(snap.fields.size(), Value::nil()), snap.hashed);
  std::uint64_t id = ops->id(*registry);
  if (!snap.face) {
    ops->incref(*registry, handle);  // the object keeps this count
    objects->record_handle(obj, handle, id);
  }
  remember_struct_registry(id, ops->share(*registry));
  InstanceConversion::Made made{Py_NewRef(obj), handle, snap.face ? std::nullopt : snap.handle, snap.registry_id,
                                std::move(snap.fields), !snap.face};
  if (joining) {
    outer->handles.emplace(obj, handle);
    outer->made.push_back(std::move(made));
    return {Branch::Done, Value::struct_handle(handle)};
  }
  InstanceConversion conv{registry, {}, {{obj, handle}}};
  conv.made.push_back(std::move(made));
  active_instances = &conv;
  const bool ok = fill_instances(conv, *ops);
  active_instances = outer;
  finish_instances(conv, *objects, *ops, ok);
  if (!ok) {
    ops->release(*registry, handle);
    return {Branch::Failed, Value::nil()};
  }
  return {Branch::Done, Value::struct_handle(handle)};
}

BranchResult from_enum_variant(PyObject* obj) {
  const EnumOps* ops = enum_ops();
  if (!ops || !ops->is_variant_object(obj)) return {Branch::NotMine, Value::nil()};
  std::string enum_name, variant_name;
  ops->variant_names(obj, &enum_name, &variant_name);
  if (auto found = lookup_current_symbol(enum_name + "." + variant_name)) {
    return {Branch::Done, Value::symbol(*found)};
  }
  if (auto made = intern_enum_variant(enum_name, variant_name)) return {Branch::Done, Value::symbol(*made)};
  return {Branch::NotMine, Value::nil()};
}

namespace {

// handle_of apart from a freed slot taken at once, out of line (and internal,
// reached by a direct jump) so that the common case needs no stack frame.
// `obj` carries the slot's reference.
[[gnu::noinline]] std::optional<Value> handle_of_rest(PyObject* obj) {
  auto handle = object_table().insert(obj);
  if (!handle) {
    Py_DECREF(obj);
    value::note_fatal_error(handle.error().message);
    PyErr_SetString(PyExc_RuntimeError, handle.error().message.c_str());
    return std::nullopt;
  }
  return Value::pyobj(*handle);
}

}  // namespace

// The common containers and strings: none of the system's own classes,
// each converted to a slot of its own.
inline bool gets_own_slot(PyTypeObject* type) {
  return type == &PyUnicode_Type || type == &PyList_Type || type == &PyDict_Type || type == &PyTuple_Type ||
         type == &PySet_Type;
}

// A new slot of the object table for `obj` (borrowed).
std::optional<Value> handle_of(PyObject* obj) {
  Py_INCREF(obj);
  ObjectTable* table = made_object_table();
  std::uint32_t index;
  if (__builtin_expect(table != nullptr, 1) && table->try_insert(obj, &index)) return Value::pyobj(index);
  return handle_of_rest(obj);
}

namespace {
// value_from_py past the exact types its first tests decide.
std::optional<Value> value_from_py_rest(PyObject* obj);
}  // namespace

}  // namespace convert_detail

PyObject* int_to_py(std::int64_t n) { return convert_detail::int_object(n); }

PyObject* value_to_py(Value v) {
  using namespace convert_detail;
  if (v.is_float()) return checked(PyFloat_FromDouble(v.as_double()), "float conversion failed");
  switch (static_cast<Tag>(value::word_tag(v.bits))) {
    case Tag::Int: return int_object(v.as_int());
    case Tag::Bool: return PyBool_FromLong(v.as_bool());
    case Tag::Nil: return new_none();
    case Tag::PyObj: {
      if (PyObject* borrowed = object_table().peek(v.index())) return Py_NewRef(borrowed);
      auto obj = object_table().get(v.index());
      if (!obj) {
        value::note_fatal_error(obj.error().message);
        return new_none();
      }
      return *obj;
    }
    case Tag::Struct: return struct_to_py(v);
    case Tag::BigInt: return bigint_to_py(v);
    case Tag::VmFunc: return vmfunc_to_py(v);
    case Tag::Complex: {
      const value::ComplexBox* c = value::complex_box(v);
      return checked(PyComplex_FromDoubles(c->re, c->im), "complex conversion failed");
    }
    case Tag::Symbol: return symbol_to_py(v);
  }
  return new_none();  // tags 9..15 are not VM values
}

namespace convert_detail {
namespace {

// value_to_py_taking apart from a handle's common case, out of line so that
// the common case needs no stack frame.
[[gnu::noinline]] PyObject* to_py_taking_rest(Value v) {
  if (v.is_pyobj()) {
    auto obj = object_table().take(v.index());
    if (obj) return *obj;
    value::note_fatal_error(obj.error().message);
    return new_none();
  }
  PyObject* obj = value_to_py(v);
  release_owned_value(v);
  return obj;
}

}  // namespace
}  // namespace convert_detail

PyObject* value_to_py_taking(Value v) {
  if (__builtin_expect(v.is_pyobj(), 1)) {
    bool last = false;
    ObjectTable* table = made_object_table();
    if (PyObject* obj = table ? table->try_take(v.index(), &last) : nullptr) return last ? obj : Py_NewRef(obj);
  }
  return convert_detail::to_py_taking_rest(v);
}

PyObject* value_to_py_taking(Value v, StructRegistry* registry) {
  if (v.is_pyobj()) return value_to_py_taking(v);
  PyObject* obj = value_to_py(v);
  release_owned_value(v, registry);
  return obj;
}

void release_holding_gil(Value v, StructRegistry* registry) {
  if (!v.is_pyobj()) return release_owned_value(v, registry);
  value_release_counted_holding_lock(v);
}

std::optional<Value> value_from_py(PyObject* obj) {
  using namespace convert_detail;
  // Strings, small ints and floats are most results: decided on the exact
  // type first. The common containers and strings are none of the system's
  // own classes: straight to a handle.
  PyTypeObject* const type = Py_TYPE(obj);
  if (gets_own_slot(type)) {
    return handle_of(obj);
  }
  if (type == &PyLong_Type && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(obj))) {
    // One digit: at most 30 bits of magnitude.
    return Value::int47(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(obj)));
  }
  if (type == &PyFloat_Type) return Value::from_double(PyFloat_AS_DOUBLE(obj));
  if (obj == Py_None) return Value::nil();
  if (PyBool_Check(obj)) return Value::boolean(obj == Py_True);
  // The rest out of line: the tests above then need no stack frame.
  return value_from_py_rest(obj);
}

std::optional<Value> value_from_py_taking(PyObject* obj) {
  PyTypeObject* const type = Py_TYPE(obj);
  if (convert_detail::gets_own_slot(type)) {
    ObjectTable* table = made_object_table();
    std::uint32_t index;
    if (__builtin_expect(table != nullptr, 1) && table->try_insert(obj, &index)) return Value::pyobj(index);
  }
  std::optional<Value> v = value_from_py(obj);
  Py_DECREF(obj);
  return v;
}

std::optional<Value> handle_value_taking(PyObject* obj) {
  ObjectTable* table = made_object_table();
  std::uint32_t index;
  if (__builtin_expect(table != nullptr, 1) && table->try_insert(obj, &index)) return Value::pyobj(index);
  return convert_detail::handle_of_rest(obj);
}

std::optional<Value> value_from_py_replacing(PyObject* obj, Value old, StructRegistry* registry) {
  if (old.is_pyobj() && convert_detail::gets_own_slot(Py_TYPE(obj))) {
    ObjectTable* table = made_object_table();
    std::uint32_t index;
    PyObject* freed;
    if (__builtin_expect(table != nullptr, 1) && table->try_release_insert(old.index(), obj, &index, &freed)) {
      if (freed) bind::release_object_holding_lock(freed);
      return Value::pyobj(index);
    }
  }
  std::optional<Value> v = value_from_py_taking(obj);
  if (v) release_holding_gil(old, registry);
  return v;
}

namespace convert_detail {
namespace {

// A face of the current registry's lineage is its instance: the common
// crossing back (an item read from a list), decided on the object's plain
// words before any subclass test.
bool face_word(PyObject* obj, Value* out) {
  const StructObjectOps* objects = struct_object_ops();
  std::uint32_t handle = 0;
  std::uint64_t id = 0;
  if (!objects || !objects->face_handle || !objects->face_handle(obj, &handle, &id)) return false;
  StructRegistry* registry = current_tables().structs;
  const StructRegistryOps* ops = struct_registry_ops();
  if (!registry || !ops || !names_instance_of(*ops, *registry, id, handle)) return false;
  ops->incref(*registry, handle);
  *out = Value::struct_handle(handle);
  return true;
}

std::optional<Value> value_from_py_rest(PyObject* obj) {
  // An object of a static type (a builtin's: a view, an iterator, a range)
  // that is no number is none of the system's own classes, which are all
  // made at run time: its handle without the probes below.
  PyTypeObject* const type = Py_TYPE(obj);
  if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE) && !PyLong_Check(obj) && !PyFloat_Check(obj) && !PyComplex_Check(obj)) {
    return handle_of(obj);
  }
  if (Value word; face_word(obj, &word)) return word;
  const FunctionOps* functions = function_ops();
  // A function value of the exact class first: its word without the
  // subclass tests below (each a walk of the type's bases) or a borrow.
  if (Value word; functions && functions->exact_word && functions->exact_word(obj, &word)) return word;
  if (PyLong_Check(obj)) {
    BranchResult r = from_int(obj);
    if (r.branch == Branch::Done) return r.value;
  }
  // A struct's object (a struct read back from a list or dict) before the
  // subclass tests of the numeric types and functions, which it never is.
  if (BranchResult r = from_struct_object(obj); r.branch != Branch::NotMine) {
    if (r.branch == Branch::Done) return r.value;
    return std::nullopt;
  }
  if (PyFloat_Check(obj)) {
    double d = PyFloat_AsDouble(obj);
    if (d == -1.0 && PyErr_Occurred()) return std::nullopt;
    return Value::from_double(d);
  }
  if (PyComplex_Check(obj)) return value::complex_value(PyComplex_RealAsDouble(obj), PyComplex_ImagAsDouble(obj));
  if (const FunctionOps* ops = functions; ops && ops->is_vmfunction(obj)) {
    FunctionTable* table = current_tables().functions;
    std::optional<std::uint32_t> index = table ? ops->remembered_index(obj, *table) : std::nullopt;
    if (index) return Value::vmfunc(*index);
  }
  if (BranchResult r = from_enum_variant(obj); r.branch != Branch::NotMine) {
    if (r.branch == Branch::Done) return r.value;
    return std::nullopt;
  }
  return handle_of(obj);
}

}  // namespace
}  // namespace convert_detail

bool bigint_from_pylong(PyObject* obj, mpz_ptr out) {
  int overflow = 0;
  long long small = PyLong_AsLongLongAndOverflow(obj, &overflow);
  if (overflow == 0) {
    if (small == -1 && PyErr_Occurred()) return false;
    mpz_init_set_si(out, small);
    return true;
  }
  // Two's complement, little-endian, as many bytes as the value needs.
  Py_ssize_t need = PyLong_AsNativeBytes(obj, nullptr, 0, Py_ASNATIVEBYTES_LITTLE_ENDIAN);
  if (need < 0) return false;
  std::vector<unsigned char> bytes(static_cast<std::size_t>(need));
  if (PyLong_AsNativeBytes(obj, bytes.data(), need, Py_ASNATIVEBYTES_LITTLE_ENDIAN) < 0) return false;
  mpz_init(out);
  mpz_import(out, bytes.size(), -1, 1, 0, 0, bytes.data());
  if (!bytes.empty() && (bytes.back() & 0x80)) {
    mpz_t span;
    mpz_init(span);
    mpz_setbit(span, 8 * bytes.size());
    mpz_sub(out, out, span);
    mpz_clear(span);
  }
  return true;
}

void remember_struct_registry(std::uint64_t id, std::weak_ptr<StructRegistry> registry) {
  if (id == 0 || registry.expired()) return;
  convert_detail::remembered = {};
  convert_detail::registry_map[id] = std::move(registry);
}

bool struct_registry_remembered(std::uint64_t id, const StructRegistry* registry) {
  convert_detail::Remembered& last = convert_detail::remembered;
  if (id != 0 && id == last.id && registry == last.registry) return true;
  if (find_struct_registry(id).get() != registry || !registry) return false;
  last = {id, registry};
  return true;
}

std::shared_ptr<StructRegistry> find_struct_registry(std::uint64_t id) {
  if (id == 0) return nullptr;
  auto it = convert_detail::registry_map.find(id);
  if (it == convert_detail::registry_map.end()) return nullptr;
  return it->second.lock();
}

void release_foreign_struct_handle(std::uint64_t id, std::uint32_t handle) {
  std::shared_ptr<StructRegistry> registry = find_struct_registry(id);
  const StructRegistryOps* ops = struct_registry_ops();
  if (registry && ops) ops->release(*registry, handle);
}

}  // namespace brisel::kiln::vm
