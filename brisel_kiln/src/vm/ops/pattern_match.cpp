/*
 * Tests a value against a compiled pattern tree and gathers the values for the local slots it
 * binds. match_vm_pattern chooses by kind of pattern and recurses through tuples and alternatives,
 * giving a match, no match or an error; match_assign_pattern descends through tuples alone, and
 * there a wrong shape is an error. The two run_ steps drop the frame's previous bindings, match,
 * release the collected temporaries and the popped value, and last record the new bindings. That
 * order works because a binding holds its own reference, while converted items belong to the
 * release list.
 */
#include "brisel_kiln/src/vm/ops/pattern_match.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "brisel_core/src/arith/arith.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/frame/vm.h"
#include "brisel_kiln/src/vm/ops/py_ref.h"
#include "brisel_kiln/src/vm/value/error_convert.h"
#include "brisel_kiln/src/vm/value/owned_value.h"
#include "brisel_kiln/src/vm/host/host.h"
#include "brisel_kiln/src/vm/structs/struct_registry.h"
#include "brisel_kiln/src/vm/value/value.h"
#include "brisel_kiln/src/vm/value/value_hooks.h"

namespace brisel::kiln::vm {
namespace pattern_match_detail {

namespace vp = vm_pattern;
using MatchResult = brisel::Result<std::optional<Bindings>, VMError>;

MatchResult no_match() { return std::optional<Bindings>(); }
// An empty list of bindings is still a match, as for a wildcard or a literal; no_match differs by
// leaving the optional itself empty.
MatchResult matched(Bindings b = {}) { return std::optional<Bindings>(std::move(b)); }
// Call it right after a Python call has failed, while that error is still pending.
MatchResult python_failure() { return unexpected(vm_error_from_pending_pyerr()); }

// Gives up bindings: their values go to the release list.
void discard_bindings(Bindings& bindings, std::vector<Value>& release) {
  // The references move to the list as they are, with no new ones taken. Clearing the bindings
  // afterwards leaves the list as their one holder, so they are not released twice.
  for (auto& [slot, v] : bindings) release.push_back(v);
  bindings.clear();
}

Bindings bind_one(std::uint64_t slot, Value v) {
  // The caller keeps its own reference to v and releases it after the match, so the binding needs
  // one of its own to outlive that.
  value_clone(v);
  return Bindings{{slot, v}};
}

// The items of an iterable, converted, in the release list; their Python
// objects alongside (owned). The iterator's own failure is `not_iterable`.
struct Items {
  std::vector<Value> values;
  // Kept so that a star can build its list from the original objects instead of converting the
  // values back.
  std::vector<PyObject*> objects;
  bool not_iterable = false;
  std::string type_name;  // of a value that could not be iterated
  Items() = default;
  // The destructor drops one reference per object, so a copy would drop them a second time.
  Items(const Items&) = delete;
  Items& operator=(const Items&) = delete;
  ~Items() {
    for (PyObject* o : objects) Py_DECREF(o);
  }
};

// False with a Python error set when the iteration or a conversion fails.
bool collect_items(Value v, Items& out, std::vector<Value>& release) {
  PyRef obj(value_to_py(v));
  if (!obj.get()) return false;
  PyRef it(PyObject_GetIter(obj.get()));
  if (!it.get()) {
    // A failure to make an iterator is an answer here, not an error: the caller decides between no
    // match and a type error. The Python error is cleared so that it does not stay pending behind
    // a successful return.
    PyErr_Clear();
    out.not_iterable = true;
    PyObject* name = PyType_GetName(Py_TYPE(obj.get()));
    const char* s = name ? PyUnicode_AsUTF8(name) : nullptr;
    out.type_name = s ? s : "value";
    Py_XDECREF(name);
    // Reading the type's name can fail too; "value" then stands in for it and that error is
    // dropped as well.
    PyErr_Clear();
    return true;
  }
  while (PyObject* item = PyIter_Next(it.get())) {
    // Stored before the conversion, so that the destructor of Items drops the object even if the
    // conversion fails.
    out.objects.push_back(item);
    auto converted = value_from_py(item);
    if (!converted) return false;
    // The release list owns the converted value; out.values only repeats the word, and a pattern
    // that binds it takes a further reference in bind_one.
    release.push_back(*converted);
    out.values.push_back(*converted);
  }
  // PyIter_Next returns null both at the end and on an error, and only the pending error tells
  // them apart.
  return !PyErr_Occurred();
}

// A Python list of objects[from, to) as a new value; false with the error set.
std::optional<Value> star_list(const Items& items, std::size_t from, std::size_t to) {
  // An empty range (from == to) gives an empty list, which is what a star with nothing left to
  // take binds.
  PyRef list(PyList_New(static_cast<Py_ssize_t>(to - from)));
  if (!list.get()) return std::nullopt;
  // PyList_SET_ITEM steals the reference it is given, so each object gets a new one and Items
  // keeps its own.
  for (std::size_t i = from; i < to; ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i - from), Py_NewRef(items.objects[i]));
  return value_from_py(list.get());
}

// Equal words settle it first, then the numeric comparison, then Python's ==. A word equal to the
// literal's that is not a float matches without asking Python.
MatchResult match_literal(Value lit, Value v) {
  if (v.bits == lit.bits) {
    // A float word is not decided by its bits: a NaN equals nothing.
    if (!v.is_float()) return matched();
    return arith::numeric_eq(v, v) == 0 ? no_match() : matched();
  }
  // 1 and 0 are final; any other answer means the numeric comparison cannot decide the pair, and
  // Python does. A rich comparison may return any object, so its truth is taken in a separate step
  // that can fail as well.
  const std::uint8_t eq = arith::numeric_eq(v, lit);
  if (eq == 1) return matched();
  if (eq == 0) return no_match();
  PyRef a(value_to_py(v));
  PyRef b(value_to_py(lit));
  if (!a.get() || !b.get()) return python_failure();
  PyRef r(PyObject_RichCompare(a.get(), b.get(), Py_EQ));
  if (!r.get()) return python_failure();
  const int truth = PyObject_IsTrue(r.get());
  if (truth < 0) return python_failure();
  return truth ? matched() : no_match();
}

// A variant with an entry in the symbol table is compared by symbol index; otherwise the value is
// compared in Python with the text "Enum.Variant". An enum name known neither to the VM nor to the
// host is a name error, not a failed match.
MatchResult match_enum(const vp::Enum& e, Value v, MatchEnv& env) {
  const bool known = env.vm.vm_globals.find(e.enum_name) != env.vm.vm_globals.end() ||
                     env.host.has_global(e.enum_name);
  if (!known) return unexpected(VMError::name_error(e.enum_name));
  const std::string qualified = e.enum_name + "." + e.variant_name;
  if (auto symbol = env.vm.symbol_table.lookup(qualified)) {
    // Once the variant has a symbol, a value that is not a symbol fails here and never reaches the
    // text comparison below.
    return v.is_symbol() && v.index() == *symbol ? matched() : no_match();
  }
  PyRef obj(value_to_py(v));
  PyRef text(PyUnicode_FromStringAndSize(qualified.data(), static_cast<Py_ssize_t>(qualified.size())));
  if (!obj.get() || !text.get()) return python_failure();
  PyRef r(PyObject_RichCompare(obj.get(), text.get(), Py_EQ));
  if (!r.get()) return python_failure();
  const int truth = PyObject_IsTrue(r.get());
  if (truth < 0) return python_failure();
  return truth ? matched() : no_match();
}

// For name "Shape" and variant "Circle" this gives "Shape.Circle"; without a variant, just
// "Shape".
std::string expected_struct_name(const vp::Struct& s) { return s.variant ? s.name + "." + *s.variant : s.name; }

MatchResult match_struct_handle(const vp::Struct& s, const std::string& expected, Value v, MatchEnv& env) {
  StructRegistry* reg = env.vm.struct_registry.get();
  const StructInstance* inst = reg ? reg->instance(v.index()) : nullptr;
  const StructType* type = inst ? reg->type(inst->type_id) : nullptr;
  // A missing registry, instance or type ends here too, since each leaves type null.
  if (!type || type->name != expected) return no_match();
  // The field words as they are now; references are taken once all are found.
  const std::vector<Value> fields = inst->fields;
  Bindings out;
  for (const auto& f : s.fields) {
    auto index = type->field_index(f.name);
    // The words in out are still borrowed at this point, so returning early needs no
    // discard_bindings.
    if (!index || *index >= fields.size()) return no_match();
    out.emplace_back(f.slot, fields[*index]);
  }
  for (auto& [slot, value] : out) value_clone(value);
  return matched(std::move(out));
}

// A field read from a Python object as a new value, nothing when the
// attribute cannot be read, or the conversion's failure.
brisel::Result<std::optional<Value>, VMError> object_field(PyObject* obj, const std::string& name) {
  PyRef attr(PyObject_GetAttrString(obj, name.c_str()));
  if (!attr.get()) {
    PyErr_Clear();
    return std::optional<Value>();
  }
  auto v = value_from_py(attr.get());
  if (!v) return unexpected(vm_error_from_pending_pyerr());
  return std::optional<Value>(*v);
}

// Takes values that are not native struct handles: the type's name must equal the expected one,
// then the fields are read as attributes. Each field read is a new value owned by out, so unlike
// in match_struct_handle an early exit must hand the earlier ones to the release list.
MatchResult match_struct_object(const vp::Struct& s, const std::string& expected, Value v, MatchEnv& env) {
  PyRef obj(value_to_py(v));
  if (!obj.get()) return python_failure();
  std::string type_name;
  const StructObjectOps* ops = struct_object_ops();
  if (ops && ops->is_instance(obj.get())) {
    StructObjectOps::Snapshot snap;
    const bool ok = ops->snapshot(obj.get(), &snap);
    // Only the type name is used from the snapshot. Its field references are dropped before ok is
    // tested, so a failed snapshot gives back what it had gathered.
    for (PyObject* f : snap.fields) Py_XDECREF(f);
    if (!ok) return python_failure();
    type_name = std::move(snap.type_name);
  } else {
    PyObject* name = PyType_GetName(Py_TYPE(obj.get()));
    if (!name) return python_failure();
    const char* text = PyUnicode_AsUTF8(name);
    // The text lies inside the name object, so it is copied before that object is dropped;
    // afterwards the pointer is only tested for null.
    if (text) type_name = text;
    Py_DECREF(name);
    if (!text) return python_failure();
  }
  if (type_name != expected) return no_match();
  Bindings out;
  for (const auto& f : s.fields) {
    auto field = object_field(obj.get(), f.name);
    if (!field) {
      discard_bindings(out, env.release);
      return unexpected(std::move(field.error()));
    }
    if (!*field) {
      discard_bindings(out, env.release);
      return no_match();
    }
    out.emplace_back(f.slot, **field);
  }
  return matched(std::move(out));
}

// The position of the first star, and whether a second one follows.
struct StarPlace {
  std::optional<std::size_t> first;
  bool second = false;
};

StarPlace find_star(const vp::Tuple& t) {
  StarPlace p;
  for (std::size_t i = 0; i < t.elements.size(); ++i) {
    if (!t.elements[i].star()) continue;
    if (p.first) p.second = true;
    else p.first = i;
  }
  return p;
}

// Elements before the star match from the front and those after it from the back; the star takes
// what lies between. With k = 4, the star at s = 1 and n = 5 items, suffix is 2: items 0, 3 and 4
// go to patterns and the star gets items 1 and 2.
MatchResult match_tuple(const vp::Tuple& t, Value v, MatchEnv& env) {
  Items items;
  if (!collect_items(v, items, env.release)) return python_failure();
  if (items.not_iterable) return no_match();
  const std::size_t n = items.values.size();
  const std::size_t k = t.elements.size();
  const StarPlace star = find_star(t);
  if (star.second) return no_match();
  // Without a star the prefix is the whole pattern, so the first loop covers all elements and
  // suffix stays 0.
  const std::size_t s = star.first.value_or(k);
  std::size_t suffix = 0;
  if (star.first) {
    // The star may take nothing, so k - 1 items are enough: for k = 4, three items pass and two do
    // not.
    if (n + 1 < k) return no_match();
    suffix = k - 1 - s;
  } else if (n != k) {
    return no_match();
  }
  Bindings out;
  // An empty return means carry on; otherwise it holds the result match_tuple must return, be it
  // no match or an error. The bindings gathered so far are given up first, while the nested call
  // has already dealt with its own.
  auto take = [&](const vp::Element& e, Value item) -> std::optional<MatchResult> {
    const VmPattern* p = e.pattern();
    if (!p) return std::nullopt;
    MatchResult r = match_vm_pattern(*p, item, env);
    if (!r || !*r) {
      discard_bindings(out, env.release);
      return r;
    }
    for (auto& b : **r) out.push_back(b);
    return std::nullopt;
  };
  for (std::size_t i = 0; i < s; ++i)
    if (auto r = take(t.elements[i], items.values[i])) return std::move(*r);
  for (std::size_t j = 0; j < suffix; ++j)
    if (auto r = take(t.elements[s + 1 + j], items.values[n - suffix + j])) return std::move(*r);
  if (star.first) {
    const std::uint64_t slot = t.elements[s].star()->slot;
    if (slot != kUnboundStarSlot) {
      auto list = star_list(items, s, n - suffix);
      if (!list) {
        discard_bindings(out, env.release);
        return python_failure();
      }
      // The list is a new value made for this binding, so it is not cloned.
      out.emplace_back(slot, *list);
    }
  }
  return matched(std::move(out));
}

}  // namespace pattern_match_detail

using namespace pattern_match_detail;

brisel::Result<std::optional<Bindings>, VMError> match_vm_pattern(const VmPattern& pattern, Value v, MatchEnv& env) {
  if (pattern.get_if<vp::Wildcard>()) return matched();
  if (const auto* var = pattern.get_if<vp::Var>()) return matched(bind_one(var->slot, v));
  if (const auto* lit = pattern.get_if<vp::Literal>()) return match_literal(lit->value, v);
  if (const auto* o = pattern.get_if<vp::Or>()) {
    for (const VmPattern& alt : o->alternatives) {
      MatchResult r = match_vm_pattern(alt, v, env);
      // A match or an error ends the search; only no match moves on to the next alternative, so
      // the first that matches supplies the bindings.
      if (!r || *r) return r;
    }
    return no_match();
  }
  if (const auto* t = pattern.get_if<vp::Tuple>()) return match_tuple(*t, v, env);
  if (const auto* s = pattern.get_if<vp::Struct>()) {
    const std::string expected = expected_struct_name(*s);
    return v.is_struct() ? match_struct_handle(*s, expected, v, env) : match_struct_object(*s, expected, v, env);
  }
  if (const auto* e = pattern.get_if<vp::Enum>()) return match_enum(*e, v, env);
  return no_match();
}

// Accepts wildcards, variables and tuples of these, nested to any depth; another kind of pattern
// is an error. The reference held by each binding is separate from the caller's reference to v.
brisel::Result<Bindings, VMError> match_assign_pattern(const VmPattern& pattern, Value v,
                                                       std::vector<Value>& release) {
  if (pattern.get_if<vp::Wildcard>()) return Bindings{};
  if (const auto* var = pattern.get_if<vp::Var>()) return bind_one(var->slot, v);
  const auto* t = pattern.get_if<vp::Tuple>();
  if (!t) return unexpected(VMError::runtime_error("Cannot unpack assignment pattern"));

  Items items;
  if (!collect_items(v, items, release)) return unexpected(vm_error_from_pending_pyerr());
  if (items.not_iterable) return unexpected(VMError::type_error("Cannot unpack non-iterable " + items.type_name));
  const std::size_t n = items.values.size();
  const StarPlace star = find_star(*t);
  if (star.second) return unexpected(VMError::runtime_error("Cannot unpack assignment pattern"));
  // The number of items needed apart from the star: `a, *b, c` has 3 elements, so j is 2. Two
  // items then leave the star an empty list, and one item is an error.
  const std::size_t j = t->elements.size() - (star.first ? 1 : 0);
  if (!star.first && n != j) {
    return unexpected(VMError::runtime_error("Cannot unpack " + std::to_string(n) + " values into " +
                                             std::to_string(j) + " variables"));
  }
  if (star.first && n < j) {
    return unexpected(VMError::runtime_error("Not enough values to unpack: expected at least " + std::to_string(j) +
                                             ", got " + std::to_string(n)));
  }
  const std::size_t s = star.first.value_or(t->elements.size());
  // For `a, *b, c` and four items, s is 1 and suffix is 1: a gets item 0, c gets item 3, and the
  // star gets the range [1, 3).
  const std::size_t suffix = star.first ? t->elements.size() - 1 - s : 0;
  Bindings out;
  // Here an empty return means success, and a held error ends the unpacking after the earlier
  // bindings have gone to the release list.
  auto take = [&](const vp::Element& e, Value item) -> std::optional<VMError> {
    const VmPattern* p = e.pattern();
    if (!p) return std::nullopt;
    auto r = match_assign_pattern(*p, item, release);
    if (!r) {
      discard_bindings(out, release);
      return std::move(r.error());
    }
    for (auto& b : *r) out.push_back(b);
    return std::nullopt;
  };
  for (std::size_t i = 0; i < s; ++i)
    if (auto e = take(t->elements[i], items.values[i])) return unexpected(std::move(*e));
  for (std::size_t k = 0; k < suffix; ++k)
    if (auto e = take(t->elements[s + 1 + k], items.values[n - suffix + k])) return unexpected(std::move(*e));
  if (star.first) {
    const std::uint64_t slot = t->elements[s].star()->slot;
    if (slot != kUnboundStarSlot) {
      auto list = star_list(items, s, n - suffix);
      if (!list) {
        discard_bindings(out, release);
        return unexpected(vm_error_from_pending_pyerr());
      }
      out.emplace_back(slot, *list);
    }
  }
  return out;
}

void clear_match_bindings(Frame& frame, StructRegistry* registry) {
  if (!frame.match_bindings) return;
  // Moved out first, so the frame no longer names these values while they are being released.
  Bindings old = std::move(*frame.match_bindings);
  frame.match_bindings.reset();
  for (auto& [slot, v] : old) release_owned_value(v, registry);
}

brisel::Result<bool, VMError> run_match_pattern(VM& vm, Frame& frame, const Host& host, const CodeObject& code,
                                                std::uint32_t index, Value subject) {
  StructRegistry* registry = vm.struct_registry.get();
  // Done before matching, so a failed match leaves the frame without bindings rather than with
  // those of an earlier one.
  clear_match_bindings(frame, registry);
  std::vector<Value> release;
  MatchResult r = no_match();
  // An index past the patterns counts as no match, and the subject is still released below.
  if (index < code.patterns.size()) {
    MatchEnv env{vm, host, release};
    r = match_vm_pattern(code.patterns[index], subject, env);
  }
  // Released before the result is examined, so that success, no match and error all pass through
  // here. Values bound from these items stay valid through the references the bindings took.
  for (Value v : release) release_owned_value(v, registry);
  release_owned_value(subject, registry);
  if (!r) return unexpected(std::move(r.error()));
  if (!*r) return false;
  frame.match_bindings = std::move(**r);
  frame.hot_caller = false;
  return true;
}

brisel::Result<void, VMError> run_match_assign_pattern(VM& vm, Frame& frame, const CodeObject& code,
                                                       std::uint32_t index, Value value) {
  StructRegistry* registry = vm.struct_registry.get();
  clear_match_bindings(frame, registry);
  if (index >= code.patterns.size()) {
    // The value was taken over from the caller, so this early exit has to release it too.
    release_owned_value(value, registry);
    return unexpected(VMError::runtime_error("Invalid assignment pattern index"));
  }
  std::vector<Value> release;
  auto r = match_assign_pattern(code.patterns[index], value, release);
  for (Value v : release) release_owned_value(v, registry);
  release_owned_value(value, registry);
  if (!r) return unexpected(std::move(r.error()));
  frame.match_bindings = std::move(*r);
  frame.hot_caller = false;
  return {};
}

// Gives an empty string for an index out of range, a constant that cannot be converted or is not a
// str, and text that cannot be encoded as UTF-8. Errors on the way are cleared, so none is left
// pending for the caller.
std::string match_fail_text(const CodeObject& code, std::uint32_t index) {
  if (index >= code.constants.size()) return std::string();
  PyRef obj(value_to_py(code.constants[index]));
  if (!obj.get()) {
    PyErr_Clear();
    return std::string();
  }
  if (!PyUnicode_Check(obj.get())) return std::string();
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(obj.get(), &size);
  if (!text) {
    PyErr_Clear();
    return std::string();
  }
  // Built with the explicit size, so a null character inside the text does not cut it short.
  return std::string(text, static_cast<std::size_t>(size));
}

}  // namespace brisel::kiln::vm
