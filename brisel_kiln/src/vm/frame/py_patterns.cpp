/*
 * Translates match patterns between the VM's native form and plain Python dicts, in both
 * directions. Each pattern becomes a dict whose "t" entry is a short tag that selects the other
 * keys, and tuple elements use a second kind of dict tagged by "k". Writing and reading are
 * recursive: or-patterns go through the list functions and tuples through the element functions,
 * which call back into the single-pattern functions. Reading counts its nesting per thread, and
 * literals already converted are released when a later part fails. A tag changed on one side has
 * to change on the other too.
 */
#include "brisel_kiln/src/vm/frame/py_patterns.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <string_view>
#include <utility>

#include "brisel_kiln/src/bind/convert.h"
#include "brisel_kiln/src/bind/ref.h"
#include "brisel_kiln/src/vm/value/convert.h"

namespace brisel::kiln::vm {
namespace py_patterns_detail {

namespace vp = vm_pattern;

// Owns the patterns read so far; drops their literal references unless
// released to the caller.
struct PatternList {
  std::vector<VmPattern> items;
  PatternList() = default;
  PatternList(const PatternList&) = delete;
  PatternList& operator=(const PatternList&) = delete;
  ~PatternList() {
    for (auto& p : items) release_pattern_values(p);
  }
  // Leaves the member empty, so the destructor has nothing to release and the caller now owns the
  // literal references.
  std::vector<VmPattern> take() { return std::exchange(items, {}); }
};

// Sets `key` to a new reference; false (and the error) when the insertion fails.
bool put(PyObject* dict, const char* key, PyObject* value) {
  // A null value means the expression that built it has already failed and set the error. This
  // lets callers nest the constructor in the call and chain several with &&.
  if (!value) return false;
  int r = PyDict_SetItemString(dict, key, value);
  Py_DECREF(value);
  return r == 0;
}

PyObject* text(std::string_view s) { return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }

// ValueError "{prefix}{what}" with the whole text, NUL characters included.
void raise_unknown(const char* prefix, const std::string& what) {
  // The message is built as a str object because PyErr_Format with %s would stop at the first NUL.
  PyObject* message = text(std::string(prefix) + what);
  if (!message) return;
  PyErr_SetObject(PyExc_ValueError, message);
  Py_DECREF(message);
}

// Conversions may run Python code that changes the dict or list an item
// came from: the item is held while it is read.
using bind::Ref;

// A required key, or an empty Ref with KeyError naming the key.
Ref need(PyObject* dict, const char* key) {
  PyObject* v = nullptr;
  // Returns 1 when found, 0 when missing and -1 on failure. Only 0 needs an error set here; on -1
  // the original one stays, and v is null in both cases.
  int r = PyDict_GetItemStringRef(dict, key, &v);
  if (r == 0) PyErr_Format(PyExc_KeyError, "pattern dict has no key '%s'", key);
  return Ref(v);
}

std::optional<std::string> need_str(PyObject* dict, const char* key) {
  Ref v = need(dict, key);
  if (!v) return std::nullopt;
  auto s = bind::to_str(v.get(), key);
  if (!s) return std::nullopt;
  // Copied because the Ref gives up its hold on the Python string when this function returns.
  return std::string(*s);
}

std::optional<std::uint64_t> need_u64(PyObject* dict, const char* key) {
  Ref v = need(dict, key);
  if (!v) return std::nullopt;
  return bind::to_u64(v.get(), key);
}

// Writes a nested pattern as {"k": "p", "p": {...}} and a star as {"k": "s", "s": slot}.
PyObject* element_to_py(const vp::Element& e) {
  PyObject* d = PyDict_New();
  if (!d) return nullptr;
  bool ok;
  if (const VmPattern* p = e.pattern()) {
    ok = put(d, "k", text("p")) && put(d, "p", vm_pattern_to_py(*p));
  } else {
    // An element without star data is still written as a star, with kUnboundStarSlot as its slot.
    const std::uint64_t slot = e.star() ? e.star()->slot : kUnboundStarSlot;
    ok = put(d, "k", text("s")) && put(d, "s", PyLong_FromUnsignedLongLong(slot));
  }
  if (!ok) Py_CLEAR(d);
  return d;
}

// Bounds the nesting of patterns read from Python, well below what the
// native stack holds (also under the sanitizers).
inline constexpr int kMaxPatternDepth = 500;
// Counts the vm_pattern_from_py calls now open on this thread. It is per thread because each
// thread has a native stack of its own.
thread_local int pattern_depth = 0;

// The constructor can set the error but cannot stop its caller, so ok() has to be tested right
// after it. The count goes up even when the limit is passed, which keeps the destructor's
// decrement balanced: level 500 is accepted, level 501 fails, and unwinding brings the count back
// to 0.
struct DepthGuard {
  DepthGuard() {
    if (++pattern_depth > kMaxPatternDepth)
      PyErr_SetString(PyExc_RecursionError, "maximum nesting depth exceeded while reading a match pattern");
  }
  ~DepthGuard() { --pattern_depth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  bool ok() const { return pattern_depth <= kMaxPatternDepth; }
};

std::optional<vp::Element> element_from_py(PyObject* obj) {
  if (!PyDict_Check(obj)) {
    bind::raise_type_mismatch(obj, "PyDict", nullptr);
    return std::nullopt;
  }
  auto kind = need_str(obj, "k");
  if (!kind) return std::nullopt;
  // These letters are separate from the pattern tags: "s" means a star here but a struct under
  // "t".
  if (*kind == "s") {
    auto slot = need_u64(obj, "s");
    if (!slot) return std::nullopt;
    return vp::star_element(*slot);
  }
  if (*kind == "p") {
    Ref nested = need(obj, "p");
    if (!nested) return std::nullopt;
    auto p = vm_pattern_from_py(nested.get());
    if (!p) return std::nullopt;
    return vp::element_of(std::move(*p));
  }
  raise_unknown("Unknown element kind: ", *kind);
  return std::nullopt;
}

}  // namespace py_patterns_detail

PyObject* patterns_to_py(const std::vector<VmPattern>& patterns) {
  PyObject* list = PyList_New(0);
  if (!list) return nullptr;
  for (const auto& p : patterns) {
    PyObject* d = vm_pattern_to_py(p);
    if (!d || PyList_Append(list, d) < 0) {
      Py_XDECREF(d);
      Py_DECREF(list);
      return nullptr;
    }
    // PyList_Append takes its own reference, so the one from the conversion is dropped on success
    // as well.
    Py_DECREF(d);
  }
  return list;
}

// Produces, for an or-pattern of variable slot 0 and a wildcard, {"t": "o", "p": [{"t": "v", "s":
// 0}, {"t": "w"}]}. Any failure along the way drops the partly filled dict and returns null.
PyObject* vm_pattern_to_py(const VmPattern& pattern) {
  using namespace py_patterns_detail;
  PyObject* d = PyDict_New();
  if (!d) return nullptr;
  bool ok = false;
  if (pattern.get_if<vp::Wildcard>()) {
    ok = put(d, "t", text("w"));
  } else if (const auto* lit = pattern.get_if<vp::Literal>()) {
    ok = put(d, "t", text("l")) && put(d, "v", value_to_py(lit->value));
  } else if (const auto* var = pattern.get_if<vp::Var>()) {
    ok = put(d, "t", text("v")) && put(d, "s", PyLong_FromUnsignedLongLong(var->slot));
  } else if (const auto* o = pattern.get_if<vp::Or>()) {
    ok = put(d, "t", text("o")) && put(d, "p", patterns_to_py(o->alternatives));
  } else if (const auto* t = pattern.get_if<vp::Tuple>()) {
    PyObject* elements = PyList_New(0);
    ok = elements != nullptr;
    for (const auto& e : t->elements) {
      if (!ok) break;
      PyObject* ed = element_to_py(e);
      ok = ed && PyList_Append(elements, ed) == 0;
      Py_XDECREF(ed);
    }
    if (!ok) Py_XDECREF(elements);
    else ok = put(d, "t", text("tp")) && put(d, "e", elements);
  } else if (const auto* s = pattern.get_if<vp::Struct>()) {
    PyObject* fields = PyList_New(0);
    ok = fields != nullptr;
    for (const auto& f : s->fields) {
      if (!ok) break;
      // N passes the new name string over to the tuple, and a null from text makes the whole build
      // fail with its error kept. K matches the unsigned long long cast.
      PyObject* pair = Py_BuildValue("(NK)", text(f.name), static_cast<unsigned long long>(f.slot));
      ok = pair && PyList_Append(fields, pair) == 0;
      Py_XDECREF(pair);
    }
    if (!ok) {
      Py_XDECREF(fields);
    } else {
      // A struct without a variant is written with None, which the reader treats the same as a
      // missing "vt" key.
      PyObject* variant = s->variant ? text(*s->variant) : Py_NewRef(Py_None);
      ok = put(d, "t", text("s")) && put(d, "n", text(s->name)) && put(d, "vt", variant) && put(d, "f", fields);
    }
  } else if (const auto* e = pattern.get_if<vp::Enum>()) {
    ok = put(d, "t", text("e")) && put(d, "en", text(e->enum_name)) && put(d, "vn", text(e->variant_name));
  }
  if (!ok) Py_CLEAR(d);
  return d;
}

std::optional<std::vector<VmPattern>> patterns_from_py(PyObject* obj) {
  using namespace py_patterns_detail;
  if (!PyList_Check(obj)) {
    bind::raise_type_mismatch(obj, "PyList", nullptr);
    return std::nullopt;
  }
  PatternList out;
  // The size is read again on each pass, so items added or removed meanwhile cannot push the index
  // past the end.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj); ++i) {
    // The list may change under a conversion that runs Python code.
    PyObject* item = PyList_GetItemRef(obj, i);
    if (!item) return std::nullopt;
    auto p = vm_pattern_from_py(item);
    Py_DECREF(item);
    // Returning here destroys the list, which releases the literals of the patterns read so far.
    if (!p) return std::nullopt;
    out.items.push_back(std::move(*p));
  }
  return out.take();
}

std::optional<VmPattern> vm_pattern_from_py(PyObject* obj) {
  using namespace py_patterns_detail;
  if (!PyDict_Check(obj)) {
    bind::raise_type_mismatch(obj, "PyDict", nullptr);
    return std::nullopt;
  }
  auto tag = need_str(obj, "t");
  if (!tag) return std::nullopt;
  // Nested or-lists and tuples recurse; deep input fails with RecursionError.
  DepthGuard depth;
  // The guard lives until this function returns, so it covers the nested calls made below.
  if (!depth.ok()) return std::nullopt;

  if (*tag == "w") return VmPattern{vp::Wildcard{}};
  if (*tag == "l") {
    Ref v = need(obj, "v");
    if (!v) return std::nullopt;
    auto value = value_from_py(v.get());
    if (!value) return std::nullopt;
    // The literal now carries the converted value's reference. Whoever receives the pattern must
    // release it, as PatternList does for patterns it still holds.
    return VmPattern{vp::Literal{*value}};
  }
  if (*tag == "v") {
    auto slot = need_u64(obj, "s");
    if (!slot) return std::nullopt;
    return VmPattern{vp::Var{*slot}};
  }
  if (*tag == "o") {
    Ref alts = need(obj, "p");
    if (!alts) return std::nullopt;
    auto list = patterns_from_py(alts.get());
    if (!list) return std::nullopt;
    return VmPattern{vp::Or{std::move(*list)}};
  }
  if (*tag == "tp") {
    Ref elements_ref = need(obj, "e");
    if (!elements_ref) return std::nullopt;
    PyObject* elements = elements_ref.get();
    if (!PyList_Check(elements)) {
      bind::raise_type_mismatch(elements, "PyList", nullptr);
      return std::nullopt;
    }
    VmPattern result{vp::Tuple{}};
    PatternList guard;  // releases the partial tuple's literals on failure
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(elements); ++i) {
      PyObject* item = PyList_GetItemRef(elements, i);
      // Failures leave the loop by break instead of returning, so that the elements already read
      // reach the cleanup after it.
      if (!item) break;
      auto e = element_from_py(item);
      Py_DECREF(item);
      if (!e) break;
      std::get<vp::Tuple>(result.v).elements.push_back(std::move(*e));
    }
    if (PyErr_Occurred()) {
      // Moving the partial tuple into the guard is what gets its literals released. If a literal
      // was read first and the second element has an unknown kind, the literal's reference is
      // dropped here.
      guard.items.push_back(std::move(result));
      return std::nullopt;
    }
    return result;
  }
  if (*tag == "s") {
    // A struct pattern holds only names and slots, no literal values, so the early returns below
    // need no guard.
    vp::Struct s;
    auto name = need_str(obj, "n");
    if (!name) return std::nullopt;
    s.name = std::move(*name);
    PyObject* variant_raw = nullptr;
    // The variant is optional: a missing key gives 0 with a null pointer, and only a negative
    // result is an error.
    if (PyDict_GetItemStringRef(obj, "vt", &variant_raw) < 0) return std::nullopt;
    Ref variant(variant_raw);
    if (variant && variant.get() != Py_None) {
      auto v = bind::to_str(variant.get(), "vt");
      if (!v) return std::nullopt;
      s.variant = std::string(*v);
    }
    Ref fields_ref = need(obj, "f");
    if (!fields_ref) return std::nullopt;
    PyObject* fields = fields_ref.get();
    if (!PyList_Check(fields)) {
      bind::raise_type_mismatch(fields, "PyList", nullptr);
      return std::nullopt;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(fields); ++i) {
      Ref f_ref(PyList_GetItemRef(fields, i));
      if (!f_ref) return std::nullopt;
      PyObject* f = f_ref.get();
      if (!PyTuple_Check(f)) {
        bind::raise_type_mismatch(f, "PyTuple", nullptr);
        return std::nullopt;
      }
      // Only the first two items are read, so a longer tuple is accepted: ("x", 2, 9) gives field
      // x with slot 2.
      if (PyTuple_GET_SIZE(f) < 2) {
        PyErr_SetString(PyExc_ValueError, "struct pattern field: expected (name, slot)");
        return std::nullopt;
      }
      // The items are borrowed from the tuple, which f_ref keeps alive until this pass of the loop
      // ends.
      auto fname = bind::to_str(PyTuple_GET_ITEM(f, 0), "f");
      if (!fname) return std::nullopt;
      auto slot = bind::to_u64(PyTuple_GET_ITEM(f, 1), "f");
      if (!slot) return std::nullopt;
      s.fields.push_back(vp::StructField{std::string(*fname), *slot});
    }
    return VmPattern{std::move(s)};
  }
  if (*tag == "e") {
    auto en = need_str(obj, "en");
    if (!en) return std::nullopt;
    auto vn = need_str(obj, "vn");
    if (!vn) return std::nullopt;
    return VmPattern{vp::Enum{std::move(*en), std::move(*vn)}};
  }
  raise_unknown("Unknown pattern tag: ", *tag);
  return std::nullopt;
}

}  // namespace brisel::kiln::vm
