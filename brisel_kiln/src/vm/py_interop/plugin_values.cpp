/*
 * Converts values in both directions between Python objects and the word that native plugins use.
 * Going out, value_to_plugin picks a case by Python type and recurses through the list, tuple and
 * dict helpers, which share a per-thread nesting count. Coming back, pure_value_to_py turns a word
 * into a VM value, and its containers are built element by element as Python objects through
 * element_to_py. References are counted by hand on both sides, so each helper either hands on or
 * drops what it made before it returns.
 */
#include "brisel_kiln/src/vm/py_interop/plugin_values.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <bit>
#include <string_view>
#include <utility>
#include <vector>

#include <gmp.h>

#include "brisel_core/src/value/boxes.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/value/value.h"
#include "brisel_kiln/src/vm/py_interop/plugin_objects.h"
#include "brisel_vm/src/collections/dict.h"
#include "brisel_vm/src/collections/list.h"
#include "brisel_vm/src/collections/set.h"
#include "brisel_vm/src/collections/value_key.h"
#include "brisel_vm/src/value/blocks.h"

namespace brisel::kiln::vm {
namespace plugin_values_detail {

using standalone::PureRef;

// The exponent bits and the quiet bit of a double. The sign bit is left out, so masking with this
// finds quiet NaNs of either sign.
constexpr std::uint64_t kQuietNanBits = 0x7FF8000000000000ull;
constexpr std::uint64_t kPluginNan = 0x7FF0000000000001ull;

std::optional<PureValue> type_refused(PyObject* obj) {
  // The name is only decoration for the message: when it cannot be read, that error is cleared and
  // "?" stands in. `text` points into `name`, so `name` is released only after the message has
  // been formatted.
  PyObject* name = PyType_GetName(Py_TYPE(obj));
  const char* text = name ? PyUnicode_AsUTF8(name) : nullptr;
  if (!text) PyErr_Clear();
  PyErr_Format(PyExc_TypeError, "cannot pass value of type '%s' to a native plugin", text ? text : "?");
  Py_XDECREF(name);
  return std::nullopt;
}

// Tries 64 bits first. -1 is ambiguous: it is returned for the number -1, for an error and for
// overflow, so the error state and `overflow` tell them apart. 2**63 - 1 goes through from_i64,
// while 2**63 sets `overflow` and takes the GMP path. There bigint_value_adopt takes over `z`,
// which is why no mpz_clear follows.
std::optional<PureValue> int_to_plugin(PyObject* obj) {
  int overflow = 0;
  long long n = PyLong_AsLongLongAndOverflow(obj, &overflow);
  if (n == -1 && PyErr_Occurred()) return std::nullopt;
  if (overflow == 0) return PureValue::from_i64(n);
  mpz_t z;
  if (!bigint_from_pylong(obj, z)) return std::nullopt;
  return PureValue::from_bits(value::bigint_value_adopt(z).bits);
}

// Containers recurse through value_to_plugin: nesting deeper than the
// standalone keys allow (a self-containing list, for one) ends with
// RecursionError instead of running the stack out.
thread_local unsigned nesting_depth = 0;
class Nesting {
 public:
  // The count goes up only when there is room, and `entered_` remembers that, so a refused level
  // does not take away a count it never added.
  Nesting() : entered_(nesting_depth < standalone::kMaxKeyDepth) {
    if (entered_) ++nesting_depth;
    else PyErr_SetString(PyExc_RecursionError, "value nested too deeply to pass to a native plugin");
  }
  ~Nesting() {
    if (entered_) --nesting_depth;
  }
  // A copy would count down a second time in its destructor.
  Nesting(const Nesting&) = delete;
  Nesting& operator=(const Nesting&) = delete;
  explicit operator bool() const { return entered_; }

 private:
  bool entered_;
};

// The items of a list or tuple (re-read each step: the sequence is the
// caller's and must not be trusted to keep its size).
std::optional<std::vector<PureValue>> items_to_plugin(PyObject* seq) {
  Nesting nesting;
  if (!nesting) return std::nullopt;
  std::vector<PureValue> out;
  for (Py_ssize_t i = 0; i < Py_SIZE(seq); ++i) {
    // The base type's item access: a subclass's __getitem__ is not called.
    PyObject* item = PyList_Check(seq) ? PyList_GetItemRef(seq, i) : Py_NewRef(PyTuple_GET_ITEM(seq, i));
    std::optional<PureValue> v = item ? value_to_plugin(item) : std::nullopt;
    Py_XDECREF(item);
    // One bad element refuses the whole sequence, and the words converted before it are released
    // here because no container owns them yet.
    if (!v) {
      for (PureValue done : out) standalone::decref(done);
      return std::nullopt;
    }
    out.push_back(*v);
  }
  return out;
}

std::optional<PureValue> dict_to_plugin(PyObject* dict) {
  Nesting nesting;
  if (!nesting) return std::nullopt;
  // The PureRef owns the new dict until release() at the end, so each early return below drops it
  // with the entries inserted so far.
  PureRef out(standalone::make_dict());
  standalone::PureDict* map = standalone::dict_block(out.get());
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* item = nullptr;
  while (PyDict_Next(dict, &pos, &key, &item)) {
    std::optional<PureValue> k = value_to_plugin(key);
    if (!k) return std::nullopt;
    standalone::PureResult<standalone::ValueKey> vk = standalone::ValueKey::from_value(*k);
    // The key's word is released before the result is examined, so the success and the failure
    // path both drop it.
    standalone::decref(*k);
    if (!vk) {
      pure_error_to_pyerr(std::move(vk.error()));
      return std::nullopt;
    }
    std::optional<PureValue> v = value_to_plugin(item);
    if (!v) return std::nullopt;
    // Nothing here drops the value's reference afterwards: it goes to the map along with the key.
    map->insert(std::move(*vk), *v);
  }
  return out.release();
}

std::optional<Value> unsupported() {
  PyErr_SetString(PyExc_TypeError, "cannot convert brisel_vm value: unsupported type");
  return std::nullopt;
}

// A Python object for an element (borrowed), through a VM value.
PyObject* element_to_py(PureValue v, const PureFunctionTable* functions) {
  // The VM value is only a stepping stone, so its reference is dropped whether or not value_to_py
  // succeeded. A plugin object met here is refused by pure_value_to_py; only value_from_plugin
  // wraps one.
  std::optional<Value> sub = pure_value_to_py(v, functions);
  if (!sub) return nullptr;
  PyObject* obj = value_to_py(*sub);
  value_release(*sub);
  return obj;
}

// Takes over `obj` (null: a Python error is set).
std::optional<Value> through_table(PyObject* obj) {
  if (!obj) return std::nullopt;
  std::optional<Value> v = value_from_py_taking(obj);
  return v;
}

// A new list or tuple of the converted elements; the element references
// (`items`, each owned) are dropped on every path.
PyObject* sequence_to_py(std::vector<PureValue> items, bool tuple, const PureFunctionTable* functions) {
  const auto n = static_cast<Py_ssize_t>(items.size());
  PyObject* out = tuple ? PyTuple_New(n) : PyList_New(n);
  for (Py_ssize_t i = 0; i < n; ++i) {
    // After a failure `out` is null and the remaining rounds do nothing, so the error of the first
    // failed element is the one reported. The SET_ITEM macros take over `obj`.
    PyObject* obj = out ? element_to_py(items[static_cast<std::size_t>(i)], functions) : nullptr;
    if (out && !obj) Py_CLEAR(out);
    if (obj) {
      if (tuple) PyTuple_SET_ITEM(out, i, obj);
      else PyList_SET_ITEM(out, i, obj);
    }
  }
  for (PureValue v : items) standalone::decref(v);
  return out;
}

PyObject* dict_to_py(PureValue v, const PureFunctionTable* functions) {
  const standalone::PureDict* map = standalone::dict_block(v);
  // Both vectors hold owned references and are read by the same position, keys[i] with values[i].
  // They are dropped after the loop even when it stops early.
  std::vector<PureValue> keys = map->keys();
  std::vector<PureValue> values = map->values();
  PyObject* out = PyDict_New();
  for (std::size_t i = 0; i < keys.size() && out; ++i) {
    PyObject* k = element_to_py(keys[i], functions);
    PyObject* item = k ? element_to_py(values[i], functions) : nullptr;
    // PyObject_SetItem takes its own references, so `k` and `item` are released each round. It can
    // fail by itself, for instance on an unhashable key, and the partly filled dict is then
    // discarded.
    if (!item || PyObject_SetItem(out, k, item) < 0) Py_CLEAR(out);
    Py_XDECREF(k);
    Py_XDECREF(item);
  }
  for (PureValue k : keys) standalone::decref(k);
  for (PureValue x : values) standalone::decref(x);
  return out;
}

PyObject* set_to_py(PureValue v, const PureFunctionTable* functions) {
  std::vector<PureValue> items = standalone::set_block(v)->to_values();
  PyObject* out = PySet_New(nullptr);
  for (std::size_t i = 0; i < items.size() && out; ++i) {
    PyObject* obj = element_to_py(items[i], functions);
    if (!obj || PySet_Add(out, obj) < 0) Py_CLEAR(out);
    Py_XDECREF(obj);
  }
  for (PureValue x : items) standalone::decref(x);
  return out;
}

}  // namespace plugin_values_detail

void pure_error_to_pyerr(standalone::PureVmError error) {
  PyErr_SetString(PyExc_TypeError, error.fmt().c_str());
}

std::optional<PureValue> value_to_plugin(PyObject* obj) {
  namespace d = plugin_values_detail;
  if (obj == Py_None) return PureValue::nil();
  // bool is a subclass of int in Python, so it has to be tested first; otherwise True would cross
  // as the integer 1.
  if (PyBool_Check(obj)) return PureValue::boolean(obj == Py_True);
  if (PyLong_Check(obj)) return d::int_to_plugin(obj);
  if (PyFloat_Check(obj)) {
    std::uint64_t bits = std::bit_cast<std::uint64_t>(PyFloat_AS_DOUBLE(obj));
    // Quiet NaNs are folded into one pattern with the quiet bit clear, so no float leaves here
    // with all bits of kQuietNanBits set. 0x7FF8000000000000 becomes 0x7FF0000000000001, while
    // infinity, 0x7FF0000000000000, lacks the quiet bit and passes unchanged.
    if ((bits & d::kQuietNanBits) == d::kQuietNanBits) bits = d::kPluginNan;
    return PureValue::from_bits(bits);
  }
  if (PyUnicode_Check(obj)) {
    Py_ssize_t size = 0;
    if (const char* text = PyUnicode_AsUTF8AndSize(obj, &size)) {
      // The size is passed on explicitly, so a string with embedded NUL characters keeps its full
      // length.
      return standalone::make_str(std::string_view(text, static_cast<std::size_t>(size)));
    }
    PyErr_Clear();  // lone surrogates: refused as a str below
    return d::type_refused(obj);
  }
  if (PyBytes_Check(obj)) return standalone::make_bytes(PyBytes_AS_STRING(obj), static_cast<std::size_t>(PyBytes_GET_SIZE(obj)));
  if (PyList_Check(obj) || PyTuple_Check(obj)) {
    std::optional<std::vector<PureValue>> items = d::items_to_plugin(obj);
    if (!items) return std::nullopt;
    return PyList_Check(obj) ? standalone::make_list(std::move(*items)) : standalone::make_tuple(std::move(*items));
  }
  if (PyDict_Check(obj)) return d::dict_to_plugin(obj);
  // No builtin type above is a base of NativePluginObject (a final class),
  // so testing it last gives the same answers at no cost to the others.
  if (std::optional<PureValue> held = native_plugin_object_word(obj)) return standalone::value_incref(*held);
  // native_plugin_object_word gives nothing both for another type and for a failed read; only a
  // failed read leaves an error, which must not be replaced by the TypeError below.
  if (PyErr_Occurred()) return std::nullopt;
  return d::type_refused(obj);
}

std::optional<Value> pure_value_to_py(PureValue v, const PureFunctionTable* functions) {
  namespace d = plugin_values_detail;
  using standalone::PureTag;
  if (v.is_float()) return Value::from_bits(v.bits);
  switch (v.tag()) {
    case PureTag::Int:
    case PureTag::Bool:
    case PureTag::Nil: return Value::from_bits(v.bits);
    case PureTag::BigInt: {
      mpz_t z;
      // `v` is only borrowed, so the number is copied; the new value then adopts the copy and the
      // caller's word stays intact.
      mpz_init_set(z, value::bigint_mpz(Value::from_bits(v.bits)));
      return value::bigint_value_adopt(z);
    }
    case PureTag::FuncIndex:
      // With a count of 3, index 2 asks code_object for an instance, while index 3 falls through
      // to the plain function reference, as does any index when no table is given.
      if (functions && v.index() < functions->count && functions->code_object) {
        return d::through_table(functions->code_object(v.index()));
      }
      return Value::vmfunc(v.index());
    case PureTag::Str: {
      std::string_view text = standalone::str_block(v)->view();
      // A null error mode means strict decoding: text that is not valid UTF-8 raises instead of
      // being altered.
      return d::through_table(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
    }
    case PureTag::Bytes: {
      const standalone::BytesBlock* b = standalone::bytes_block(v);
      return d::through_table(
          PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b->data), static_cast<Py_ssize_t>(b->length)));
    }
    case PureTag::List:
      return d::through_table(d::sequence_to_py(standalone::list_block(v)->to_vec(), false, functions));
    case PureTag::Tuple: {
      const standalone::TupleBlock* t = standalone::tuple_block(v);
      std::vector<PureValue> items(t->items, t->items + t->count);
      // sequence_to_py drops one reference per element, but a tuple block's items are only
      // borrowed, so each gets an extra one first. The list case needs no such step because to_vec
      // already returns owned elements.
      for (PureValue item : items) standalone::clone_refcount(item);
      return d::through_table(d::sequence_to_py(std::move(items), true, functions));
    }
    case PureTag::Dict: return d::through_table(d::dict_to_py(v, functions));
    case PureTag::Set: return d::through_table(d::set_to_py(v, functions));
    case PureTag::Extended:
      if (standalone::is_extended_kind(v, standalone::kExtendedComplex)) {
        const auto* c = static_cast<const standalone::ComplexBlock*>(v.payload());
        return value::complex_value(c->re, c->im);
      }
      return d::unsupported();
    default: return d::unsupported();
  }
}

PyObject* value_from_plugin(PureValue v) {
  // new_native_plugin_object takes the reference over even when it fails, so this path must not
  // release `v`. The other path borrows it for the conversion and releases it before looking at
  // the outcome.
  if (standalone::is_extended_kind(v, standalone::kExtendedPluginObject)) return new_native_plugin_object(v);
  std::optional<Value> sub = pure_value_to_py(v, nullptr);
  standalone::decref(v);
  if (!sub) return nullptr;
  PyObject* obj = value_to_py(*sub);
  value_release(*sub);
  return obj;
}

}  // namespace brisel::kiln::vm
