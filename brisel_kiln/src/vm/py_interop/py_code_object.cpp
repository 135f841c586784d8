/*
 * Exposes compiled code to Python as the CodeObject class and gives it a pickled and a printed
 * form. The constructor checks its arguments, fills a plain CodeObject, passes it through
 * share_outside_code and stores the shared result in the instance, from which the getters build
 * fresh Python objects. Pickling splits the fields in two: __reduce__ returns the constructor
 * arguments plus a state dict, and __setstate__ puts that state into the new object while nothing
 * else holds its code. Type descriptors travel as nested tagged tuples, written by type_spec_to_py
 * and read back by type_spec_from_py.
 */
#include "brisel_kiln/src/vm/py_interop/py_code_object.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdio>
#include <string_view>
#include <utility>

#include "brisel_core/src/ir/display.h"
#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/frame/py_patterns.h"
#include "brisel_kiln/src/vm/py_interop/code_from_py.h"

namespace brisel::kiln::vm {
namespace py_code_object_detail {

// Declared ahead because of a cycle: code_object_new needs the spec, the spec names the item
// table, and the table names code_object_new. The `extern` is required, as a const at namespace
// scope would otherwise have internal linkage and need its initializer here.
extern const bind::ClassSpec code_object_spec;
bind::TypeCell code_object_cell;

using brisel::vm::VMOpCode;

// Decodes as UTF-8 with an explicit length, so embedded NULs survive; invalid UTF-8 gives null
// with the error set. Callers therefore have to check the result even for names.
PyObject* text_to_py(std::string_view s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// PyTuple_SET_ITEM takes over each string, so releasing the tuple on failure also releases those
// already stored. Slots not yet filled are null, which tuple deallocation accepts. The other tuple
// builders below work the same way.
PyObject* texts_to_tuple(const std::vector<std::string>& texts) {
  PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(texts.size()));
  if (!t) return nullptr;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    PyObject* s = text_to_py(texts[i]);
    if (!s) {
      Py_DECREF(t);
      return nullptr;
    }
    PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(i), s);
  }
  return t;
}

PyObject* values_to_tuple(const std::vector<Value>& values) {
  PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(values.size()));
  if (!t) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* obj = value_to_py(values[i]);
    if (!obj) {
      Py_DECREF(t);
      return nullptr;
    }
    PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(i), obj);
  }
  return t;
}

// Each instruction becomes an (opcode, argument) pair of plain integers, the form
// read_constructor_bytecode accepts, so the result can be passed back to the constructor.
PyObject* bytecode_to_tuple(const std::vector<Instruction>& code) {
  PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(code.size()));
  if (!t) return nullptr;
  for (std::size_t i = 0; i < code.size(); ++i) {
    PyObject* pair = Py_BuildValue("(II)", static_cast<unsigned>(code[i].opcode), static_cast<unsigned>(code[i].arg));
    if (!pair) {
      Py_DECREF(t);
      return nullptr;
    }
    PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(i), pair);
  }
  return t;
}

PyObject* slotmap_to_dict(const SlotMap& map) {
  PyObject* d = PyDict_New();
  if (!d) return nullptr;
  for (const auto& [name, slot] : map) {
    PyObject* k = text_to_py(name);
    PyObject* v = PyLong_FromUnsignedLongLong(slot);
    // PyDict_SetItem takes its own references, so `k` and `v` are released on both outcomes. If
    // either could not be made, -1 is used without calling it and the error already set is kept.
    int r = (k && v) ? PyDict_SetItem(d, k, v) : -1;
    Py_XDECREF(k);
    Py_XDECREF(v);
    if (r < 0) {
      Py_DECREF(d);
      return nullptr;
    }
  }
  return d;
}

PyObject* u32s_to_tuple(const std::vector<std::uint32_t>& xs) {
  PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(xs.size()));
  if (!t) return nullptr;
  for (std::size_t i = 0; i < xs.size(); ++i) {
    PyObject* n = PyLong_FromUnsignedLong(xs[i]);
    if (!n) {
      Py_DECREF(t);
      return nullptr;
    }
    PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(i), n);
  }
  return t;
}

// ---- constructor ----------------------------------------------------------

// A tuple of str into `out`; the binding layer's TypeError otherwise.
bool read_str_tuple(PyObject* obj, std::vector<std::string>& out) {
  if (!bind::expect_tuple(obj, nullptr)) return false;
  const Py_ssize_t n = PyTuple_GET_SIZE(obj);
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto s = bind::to_str(PyTuple_GET_ITEM(obj, i), nullptr);
    if (!s) return false;
    // The text is copied into `out`, so the result does not depend on the Python tuple staying
    // alive. On failure `out` keeps what was read so far; the constructor then abandons the whole
    // CodeObject.
    out.emplace_back(*s);
  }
  return true;
}

// Each item of a tuple through value_from_py; the code object owns them.
bool read_value_tuple(PyObject* obj, std::vector<Value>& out) {
  if (!bind::expect_tuple(obj, nullptr)) return false;
  const Py_ssize_t n = PyTuple_GET_SIZE(obj);
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto v = value_from_py(PyTuple_GET_ITEM(obj, i));
    if (!v) return false;
    out.push_back(*v);
  }
  return true;
}

// Reads (opcode, argument) pairs. The checks run in a fixed order, which decides the exception
// raised: the shape of the pair, the range of the opcode, the argument, and last whether the byte
// is a known opcode.
bool read_constructor_bytecode(PyObject* obj, std::vector<Instruction>& out) {
  if (!bind::expect_tuple(obj, nullptr)) return false;
  const Py_ssize_t n = PyTuple_GET_SIZE(obj);
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyTuple_GET_ITEM(obj, i);
    if (!bind::expect_tuple(item, nullptr)) return false;
    PyObject* op_obj = PyTuple_GetItem(item, 0);  // IndexError for an empty tuple
    if (!op_obj) return false;
    PyObject* arg_obj = PyTuple_GetItem(item, 1);
    if (!arg_obj) return false;
    auto op = bind::to_u32(op_obj, nullptr);
    if (!op) return false;
    // Must come before the narrowing to 8 bits below: 0x101 would otherwise be cut to 0x01 and
    // could pass as a different opcode.
    if (*op > 0xFF) {
      bind::raise_out_of_range(nullptr);
      return false;
    }
    auto arg = bind::to_u32(arg_obj, nullptr);
    if (!arg) return false;
    if (!brisel::vm::is_opcode_byte(static_cast<std::uint8_t>(*op))) {
      PyErr_Format(PyExc_ValueError, "Invalid opcode: %u", static_cast<unsigned>(*op));
      return false;
    }
    out.push_back(Instruction{static_cast<VMOpCode>(*op), *arg});
  }
  return true;
}

bool read_slotmap(PyObject* dict, SlotMap& out) {
  // A snapshot of the entries: conversions may run Python code that changes
  // the dict.
  PyObject* items = PyDict_Items(dict);
  if (!items) return false;
  const Py_ssize_t n = PyList_GET_SIZE(items);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GET_ITEM(items, i);
    auto k = bind::to_str(PyTuple_GET_ITEM(pair, 0), nullptr);
    if (!k) {
      Py_DECREF(items);
      return false;
    }
    auto slot = bind::to_u64(PyTuple_GET_ITEM(pair, 1), nullptr);
    if (!slot) {
      Py_DECREF(items);
      return false;
    }
    out.insert_or_assign(std::string(*k), *slot);
  }
  Py_DECREF(items);
  return true;
}

// The position of a name in this text is its index in BoundArgs: nlocals is a[3], slotmap a[5],
// vararg_idx a[10], patterns a[11]. code_reduce emits its tuple in the same order, so a new
// parameter has to be added in all three places.
const bind::Signature new_sig("CodeObject.__new__",
                              "(bytecode, constants, names, nlocals, varnames, slotmap, nargs, defaults, name, "
                              "freevars, vararg_idx, patterns=None)");

// Single values and the type of slotmap are checked first, the sequences afterwards, so a bad
// nlocals is reported even if the bytecode is bad too. The CodeObject is a local until the end:
// each failure simply returns and no half-built instance reaches Python.
PyObject* code_object_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs a;
  if (!bind::bind_tuple(new_sig, args, kwargs, a)) return nullptr;
  auto nlocals = bind::to_u64(a[3], "nlocals");
  if (!nlocals) return nullptr;
  PyObject* slotmap = bind::expect_dict(a[5], "slotmap");
  if (!slotmap) return nullptr;
  auto nargs = bind::to_u64(a[6], "nargs");
  if (!nargs) return nullptr;
  auto name = bind::to_str(a[8], "name");
  if (!name) return nullptr;
  auto vararg = bind::to_i32(a[10], "vararg_idx");
  if (!vararg) return nullptr;

  CodeObject code;
  code.nlocals = *nlocals;
  code.nargs = *nargs;
  code.name = std::string(*name);
  code.vararg_idx = *vararg;
  if (!read_constructor_bytecode(a[0], code.bytecode)) return nullptr;
  if (!read_value_tuple(a[1], code.constants)) return nullptr;
  if (!read_str_tuple(a[2], code.names)) return nullptr;
  if (!read_str_tuple(a[4], code.varnames)) return nullptr;
  if (!read_slotmap(slotmap, code.slotmap)) return nullptr;
  if (!read_value_tuple(a[7], code.defaults)) return nullptr;
  if (!read_str_tuple(a[9], code.freevars)) return nullptr;
  // An omitted argument arrives as null and an explicit None as None; both leave the pattern list
  // empty.
  if (a[11] && a[11] != Py_None) {
    auto patterns = patterns_from_py(a[11]);
    if (!patterns) return nullptr;
    code.patterns = std::move(*patterns);
  }
  // Code built from Python arguments has to pass through here before it can be wrapped; a null
  // result means refusal, and no instance is made.
  SharedCode shared = share_outside_code(std::move(code));
  if (!shared) return nullptr;
  return bind::new_instance(type, code_object_spec, PyCodeState{std::move(shared)});
}

// ---- properties -----------------------------------------------------------

template <PyObject* (*Read)(const CodeObject&)>
PyObject* read_code(PyObject* self) {
  // The getter to run is a template parameter, so each property gets a plain function of its own
  // while borrowing and error handling are written once. The borrow `s` lives until Read has
  // finished, which keeps the code reference valid meanwhile.
  auto s = bind::borrow<PyCodeState>(self);
  if (!s) return nullptr;
  return Read(*s->code);
}

// This getter and those below convert on each access. Changing the dict returned for slotmap, for
// example, does not change the code object, and reading a property in a loop repeats the
// conversion.
PyObject* get_bytecode(const CodeObject& c) { return bytecode_to_tuple(c.bytecode); }
PyObject* get_constants(const CodeObject& c) { return values_to_tuple(c.constants); }
PyObject* get_names(const CodeObject& c) { return texts_to_tuple(c.names); }
PyObject* get_nlocals(const CodeObject& c) { return PyLong_FromUnsignedLongLong(c.nlocals); }
PyObject* get_varnames(const CodeObject& c) { return texts_to_tuple(c.varnames); }
PyObject* get_slotmap(const CodeObject& c) { return slotmap_to_dict(c.slotmap); }
PyObject* get_nargs(const CodeObject& c) { return PyLong_FromUnsignedLongLong(c.nargs); }
PyObject* get_defaults(const CodeObject& c) { return values_to_tuple(c.defaults); }
PyObject* get_name(const CodeObject& c) { return text_to_py(c.name); }
PyObject* get_freevars(const CodeObject& c) { return texts_to_tuple(c.freevars); }
PyObject* get_vararg_idx(const CodeObject& c) { return PyLong_FromLong(c.vararg_idx); }
PyObject* get_is_pure(const CodeObject& c) { return PyBool_FromLong(c.is_pure); }
PyObject* get_complexity(const CodeObject& c) { return PyLong_FromUnsignedLongLong(c.complexity); }
PyObject* get_line_table(const CodeObject& c) { return u32s_to_tuple(c.line_table); }

int set_is_pure(PyObject* self, PyObject* value) {
  // The value is converted before the instance is borrowed for writing, so a value of the wrong
  // type is an error even where the flag would not be changed.
  auto flag = bind::to_bool(value, "is_pure");
  if (!flag) return -1;
  auto s = bind::borrow_mut<PyCodeState>(self);
  if (!s) return -1;
  // A shared code object keeps its flag; that is not an error.
  set_pure_if_unshared(s->code, *flag);
  return 0;
}

// ---- pickling -------------------------------------------------------------

PyObject* specs_to_list(const std::vector<TypeSpec>& specs) {
  // Calls type_spec_to_py, which calls back here for the members of unions, containers and
  // generics, so nested descriptors become nested lists. `item` is neither checked nor released
  // here: append_new does both.
  PyObject* list = PyList_New(0);
  if (!list) return nullptr;
  for (const auto& s : specs) {
    PyObject* item = type_spec_to_py(s);
    if (!bind::append_new(list, item)) {
      Py_DECREF(list);
      return nullptr;
    }
  }
  return list;
}

bool specs_from_list(PyObject* obj, std::vector<TypeSpec>& out) {
  if (!bind::expect_list(obj, nullptr)) return false;
  // The size is read again each round and the item is held by its own reference, because the list
  // belongs to the caller and could change during the conversion. Specs read before a failure stay
  // in `out`, which callers discard.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj); ++i) {
    PyObject* item = PyList_GetItemRef(obj, i);
    if (!item) return false;
    auto spec = type_spec_from_py(item);
    Py_DECREF(item);
    if (!spec) return false;
    out.push_back(std::move(*spec));
  }
  return true;
}

// Collects the fields that the constructor does not take. The keys are a contract with
// code_setstate, which requires each of them; renaming one also breaks pickles already written.
PyObject* state_dict(const CodeObject& c) {
  PyObject* d = PyDict_New();
  if (!d) return nullptr;
  // Takes over `v` whatever happens, since PyDict_SetItemString adds its own reference. A null `v`
  // counts as failure, so a conversion can be passed straight in and its error is kept.
  auto put = [&](const char* key, PyObject* v) {
    if (!v) return false;
    int r = PyDict_SetItemString(d, key, v);
    Py_DECREF(v);
    return r == 0;
  };
  // A list of lists, with one inner list of alternatives per union. PyList_Append adds its own
  // reference, hence the release of `alts` after each round.
  PyObject* unions = PyList_New(0);
  bool ok = unions != nullptr;
  for (const auto& alternatives : c.union_specs) {
    if (!ok) break;
    PyObject* alts = specs_to_list(alternatives);
    ok = alts && PyList_Append(unions, alts) == 0;
    Py_XDECREF(alts);
  }
  if (!ok) {
    Py_XDECREF(unions);
    Py_DECREF(d);
    return nullptr;
  }
  ok = put("line_table", u32s_to_tuple(c.line_table)) && put("is_pure", PyBool_FromLong(c.is_pure)) &&
       put("complexity", PyLong_FromUnsignedLongLong(c.complexity)) && put("union_specs", unions) &&
       put("composite_specs", specs_to_list(c.composite_specs)) &&
       put("generic_specs", specs_to_list(c.generic_specs));
  if (!ok) Py_CLEAR(d);
  return d;
}

PyObject* code_reduce(PyObject* self, PyObject*) {
  auto s = bind::borrow<PyCodeState>(self);
  if (!s) return nullptr;
  const CodeObject& c = *s->code;
  PyObject* patterns = patterns_to_py(c.patterns);
  if (!patterns) return nullptr;
  // The order follows the constructor's signature. "N" hands the new reference to the tuple, "K"
  // takes a 64-bit unsigned number and "i" an int, so the casts must match the format letters. A
  // null from one of the converters makes the whole call fail with that converter's error.
  PyObject* args = Py_BuildValue("(NNNKNNKNNNiN)", bytecode_to_tuple(c.bytecode), values_to_tuple(c.constants),
                                 texts_to_tuple(c.names), static_cast<unsigned long long>(c.nlocals),
                                 texts_to_tuple(c.varnames), slotmap_to_dict(c.slotmap),
                                 static_cast<unsigned long long>(c.nargs), values_to_tuple(c.defaults),
                                 text_to_py(c.name), texts_to_tuple(c.freevars), static_cast<int>(c.vararg_idx),
                                 patterns);
  if (!args) return nullptr;
  PyObject* state = state_dict(c);
  if (!state) {
    Py_DECREF(args);
    return nullptr;
  }
  // Pickle calls the type with `args` and then gives `state` to __setstate__. The type is borrowed
  // and needs "O", which adds a reference; the two new tuple members are handed over with "N".
  return Py_BuildValue("(ONN)", reinterpret_cast<PyObject*>(Py_TYPE(self)), args, state);
}

// A required state entry (a new reference), or null with KeyError.
PyObject* state_item(PyObject* state, const char* key) {
  PyObject* v = nullptr;
  // The lookup returns 0 for a missing key and -1 for a failed lookup. Only 0 raises KeyError
  // here, so an error from the lookup itself is not overwritten; `v` is null in both cases.
  if (PyDict_GetItemStringRef(state, key, &v) == 0)
    PyErr_Format(PyExc_KeyError, "CodeObject state has no key '%s'", key);
  return v;
}

const bind::Signature setstate_sig("CodeObject.__setstate__", "(state)");

PyObject* code_setstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(setstate_sig, args, nargs, kwnames, a)) return nullptr;
  PyObject* state = bind::expect_dict(a[0], "state");
  if (!state) return nullptr;

  // Everything is read before anything changes.
  std::vector<std::uint32_t> line_table;
  std::vector<std::vector<TypeSpec>> unions;
  std::vector<TypeSpec> composites;
  std::vector<TypeSpec> generics;
  bool is_pure = false;
  std::uint64_t complexity = 0;
  {
    PyObject* lt = state_item(state, "line_table");
    if (!lt) return nullptr;
    // `ok` also guards the loop condition, so the unchecked size macro is not applied to an object
    // that is not a tuple. `lt` is released after the loop on either outcome.
    bool ok = bind::expect_tuple(lt, "line_table") != nullptr;
    for (Py_ssize_t i = 0; ok && i < PyTuple_GET_SIZE(lt); ++i) {
      auto pos = bind::to_u32(PyTuple_GET_ITEM(lt, i), "line_table");
      if (!pos) ok = false;
      else line_table.push_back(*pos);
    }
    Py_DECREF(lt);
    if (!ok) return nullptr;
  }
  {
    PyObject* p = state_item(state, "is_pure");
    if (!p) return nullptr;
    auto flag = bind::to_bool(p, "is_pure");
    Py_DECREF(p);
    if (!flag) return nullptr;
    is_pure = *flag;
  }
  {
    PyObject* c = state_item(state, "complexity");
    if (!c) return nullptr;
    auto n = bind::to_u64(c, "complexity");
    Py_DECREF(c);
    if (!n) return nullptr;
    complexity = *n;
  }
  {
    PyObject* u = state_item(state, "union_specs");
    if (!u) return nullptr;
    bool ok = bind::expect_list(u, "union_specs") != nullptr;
    // As in specs_from_list, the size is re-read and each inner list is held while it is
    // converted. An inner list is added to `unions` only when all its members were read.
    for (Py_ssize_t i = 0; ok && i < PyList_GET_SIZE(u); ++i) {
      PyObject* alts = PyList_GetItemRef(u, i);
      if (!alts) {
        ok = false;
        break;
      }
      std::vector<TypeSpec> members;
      ok = specs_from_list(alts, members);
      Py_DECREF(alts);
      if (ok) unions.push_back(std::move(members));
    }
    Py_DECREF(u);
    if (!ok) return nullptr;
  }
  // Both entries are plain lists of descriptors, so one loop reads them, each into its own vector.
  // state_item gives a new reference, which is released before the outcome is tested.
  for (auto [key, out] : {std::pair{"composite_specs", &composites}, std::pair{"generic_specs", &generics}}) {
    PyObject* list = state_item(state, key);
    if (!list) return nullptr;
    bool ok = specs_from_list(list, *out);
    Py_DECREF(list);
    if (!ok) return nullptr;
  }

  auto s = bind::borrow_mut<PyCodeState>(self);
  if (!s) return nullptr;
  // The code is changed in place, so a second holder would see its fields change while using it. A
  // freshly unpickled instance is normally the only holder; once code_of_instance has handed out a
  // copy of the pointer, the count is at least 2 and the call is refused.
  if (s->code.use_count() != 1) {
    PyErr_SetString(PyExc_RuntimeError, "CodeObject state can only be set while nothing else holds the code");
    return nullptr;
  }
  CodeObject& c = *s->code;
  c.line_table = std::move(line_table);
  c.is_pure = is_pure;
  c.complexity = complexity;
  c.union_specs = std::move(unions);
  c.composite_specs = std::move(composites);
  c.generic_specs = std::move(generics);
  // Runs after all the new fields are in place, so that it works from the restored state and not
  // from the one the constructor left.
  c.refresh_bounds();
  Py_RETURN_NONE;
}

// ---- text forms -----------------------------------------------------------

// Opcodes whose argument the disassembly prints even when it is 0.
constexpr bool shows_zero_argument(VMOpCode op) {
  switch (op) {
    case VMOpCode::GetAttr: case VMOpCode::SetAttr: case VMOpCode::Broadcast: case VMOpCode::NdRecursion:
    case VMOpCode::NdMap: case VMOpCode::LoadConst: case VMOpCode::LoadLocal: case VMOpCode::StoreLocal:
    case VMOpCode::LoadScope: case VMOpCode::StoreScope: case VMOpCode::LoadGlobal: case VMOpCode::Jump:
    case VMOpCode::JumpIfFalse: case VMOpCode::JumpIfTrue: case VMOpCode::JumpIfFalseOrPop:
    case VMOpCode::JumpIfTrueOrPop: case VMOpCode::JumpIfNone: case VMOpCode::JumpIfNotNoneOrPop:
    case VMOpCode::ForIter: case VMOpCode::ForRangeInt: case VMOpCode::ForRangeStep: case VMOpCode::Call:
    case VMOpCode::CallKw: case VMOpCode::CallMethod: case VMOpCode::TailCall: case VMOpCode::MakeFunction:
    case VMOpCode::BuildList: case VMOpCode::BuildTuple: case VMOpCode::BuildSet: case VMOpCode::BuildDict:
    case VMOpCode::BuildSlice: case VMOpCode::FormatValue: case VMOpCode::BuildString:
    case VMOpCode::MatchPatternVM: case VMOpCode::MatchAssignPatternVM: case VMOpCode::MatchFail:
    case VMOpCode::UnpackSequence: case VMOpCode::UnpackEx: case VMOpCode::MakeStruct: case VMOpCode::MakeTrait:
    case VMOpCode::Exit: case VMOpCode::SetupExcept: case VMOpCode::SetupFinally: case VMOpCode::Raise:
    case VMOpCode::CheckExcMatch: case VMOpCode::MakeUnion: case VMOpCode::PatchClosure: case VMOpCode::CheckType:
    case VMOpCode::CheckNominal: case VMOpCode::CheckUnion: case VMOpCode::CheckComposite:
    case VMOpCode::CheckGeneric: case VMOpCode::CheckCallable:
      return true;
    default:
      return false;
  }
}

// str() of the value's Python form; a failing str() gives the empty text.
std::string value_str(Value v) {
  PyObject* obj = value_to_py(v);
  PyObject* s = obj ? PyObject_Str(obj) : nullptr;
  Py_XDECREF(obj);
  std::string out;
  if (s) {
    Py_ssize_t n = 0;
    const char* data = PyUnicode_AsUTF8AndSize(s, &n);
    if (data) out.assign(data, static_cast<std::size_t>(n));
    Py_DECREF(s);
  }
  // A constant that cannot be converted or shown must not make the disassembly fail, nor leave an
  // exception pending for whatever runs next.
  if (PyErr_Occurred()) PyErr_Clear();
  return out;
}

// Four spaces, then the index right-aligned to four places: 7 gives "       7: ". Longer indexes
// widen the line; even a 20-digit one needs 27 bytes with the terminator, so the buffer suffices.
std::string padded_index(std::size_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "    %4zu: ", i);
  return buf;
}

PyObject* code_disassemble(PyObject* self, PyObject*) {
  auto s = bind::borrow<PyCodeState>(self);
  if (!s) return nullptr;
  // The whole text is built before the first byte is written. The flush that follows belongs to
  // the success test: it brings out write errors that buffering would otherwise hide until after
  // the return.
  const std::string text = disassembly_text(*s->code);
  // The process's standard output, not sys.stdout.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    PyErr_SetString(PyExc_RuntimeError, "WeirdError: failed to write the disassembly to standard output");
    return nullptr;
  }
  Py_RETURN_NONE;
}

// A function f with two locals and one parameter shows as "<KilnCodeObject f nlocals=2 nargs=1>".
PyObject* code_repr(PyObject* self) {
  auto s = bind::borrow<PyCodeState>(self);
  if (!s) return nullptr;
  const CodeObject& c = *s->code;
  const std::string text = "<KilnCodeObject " + c.name + " nlocals=" + std::to_string(c.nlocals) +
                           " nargs=" + std::to_string(c.nargs) + ">";
  return text_to_py(text);
}

// Binds Python names to the functions above. is_pure appears twice, once as getter and once as
// setter; the other properties have no setter and are read-only from Python.
const bind::ClassItem code_object_items[] = {
    bind::getter("bytecode", read_code<get_bytecode>, "Bytecode as tuple of (opcode, arg) pairs."),
    bind::getter("constants", read_code<get_constants>, "Constant pool as tuple."),
    bind::getter("names", read_code<get_names>, "Variable names tuple."),
    bind::getter("nlocals", read_code<get_nlocals>, "Number of local variable slots."),
    bind::getter("varnames", read_code<get_varnames>, "Local variable names tuple."),
    bind::getter("slotmap", read_code<get_slotmap>, "Map from variable name to slot index."),
    bind::getter("nargs", read_code<get_nargs>, "Number of parameters."),
    bind::getter("defaults", read_code<get_defaults>, "Default parameter values tuple."),
    bind::getter("name", read_code<get_name>, "Function name."),
    bind::getter("freevars", read_code<get_freevars>, "Free variables (closure captures)."),
    bind::getter("vararg_idx", read_code<get_vararg_idx>, "Index of *args parameter (-1 if none)."),
    bind::getter("is_pure", read_code<get_is_pure>, "Function marked as pure (no side effects)."),
    bind::setter("is_pure", set_is_pure,
                 "Set function as pure for JIT inlining.\n\nThe change takes effect while the code object is not "
                 "yet shared (during compilation); once it is shared (more than one holder) it is a no-op."),
    bind::getter("complexity", read_code<get_complexity>, "Complexity estimate (instruction count)."),
    bind::getter("line_table", read_code<get_line_table>, "Source position table (start_byte per instruction)."),
    bind::method("__reduce__", code_reduce, "Pickle support."),
    bind::method("__setstate__", code_setstate, setstate_sig,
                 "Restore the fields the constructor does not take (used by unpickling)."),
    bind::method("disassemble", code_disassemble, "Print bytecode disassembly to stdout."),
    bind::slot(Py_tp_new, code_object_new),
    bind::slot(Py_tp_repr, code_repr),
};

const bind::ClassSpec code_object_spec = {
    .name = "CodeObject",
    .module = "brisel._kiln",
    .constructor = &new_sig,
    .doc = "Python-visible wrapper of a compiled VM code object. It offers the interface that VMFunction relies on.",
    .layout = bind::layout_of<PyCodeState>(),
    .declared_items = code_object_items,
};

}  // namespace py_code_object_detail

PyTypeObject* type_object_CodeObject() {
  return bind::get_type_object(py_code_object_detail::code_object_cell, py_code_object_detail::code_object_spec);
}

bool is_code_object_instance(PyObject* obj) {
  PyTypeObject* type = bind::type_object_or_panic(type_object_CodeObject, "CodeObject");
  // PyObject_TypeCheck also accepts subclasses. If the type object cannot be had, the answer is
  // false.
  return type && PyObject_TypeCheck(obj, type);
}

// Returns a further holder of the same code, not a copy of it. While the caller keeps it,
// __setstate__ refuses to run and setting is_pure has no effect.
SharedCode code_of_instance(PyObject* obj) {
  auto s = bind::borrow<PyCodeState>(obj);
  if (!s) return nullptr;
  return s->code;
}

// Wraps code that is already shared, without the share_outside_code step of the constructor.
// Several Python objects may wrap the same code this way, each counting as a holder.
PyObject* code_object_to_py(SharedCode code) {
  PyTypeObject* type = type_object_CodeObject();
  if (!type) return nullptr;
  return bind::new_instance(type, py_code_object_detail::code_object_spec, PyCodeState{std::move(code)});
}

PyObject* type_spec_to_py(const TypeSpec& spec) {
  using namespace brisel::vm::type_desc;
  using py_code_object_detail::specs_to_list;
  using py_code_object_detail::text_to_py;
  // The tag is the position of the alternative inside TypeSpec, and type_spec_from_py switches on
  // the same numbers. Any gives (0,), a Named "Foo" gives (2, "Foo"), and a Container gives (4,
  // kind, [params]). Reordering the alternatives would change the meaning of existing pickles.
  const auto tag = static_cast<long>(spec.index());
  if (spec.get_if<Any>()) return Py_BuildValue("(l)", tag);
  if (const auto* p = spec.get_if<Primitive>()) return Py_BuildValue("(lI)", tag, static_cast<unsigned>(p->kind));
  if (const auto* n = spec.get_if<Named>()) return Py_BuildValue("(lN)", tag, text_to_py(n->name));
  if (const auto* u = spec.get_if<Union>()) return Py_BuildValue("(lN)", tag, specs_to_list(u->members));
  if (const auto* c = spec.get_if<Container>())
    return Py_BuildValue("(lIN)", tag, static_cast<unsigned>(c->kind), specs_to_list(c->params));
  if (const auto* g = spec.get_if<Generic>())
    return Py_BuildValue("(lNN)", tag, text_to_py(g->name), specs_to_list(g->params));
  // The last alternative left is Callable, of which only the count is kept.
  const auto* k = spec.get_if<Callable>();
  return Py_BuildValue("(lI)", tag, static_cast<unsigned>(k ? k->count : 0));
}

std::optional<TypeSpec> type_spec_from_py(PyObject* obj) {
  using namespace brisel::vm::type_desc;
  if (!bind::expect_tuple(obj, nullptr)) return std::nullopt;
  const Py_ssize_t n = PyTuple_GET_SIZE(obj);
  auto bad = [&]() -> std::optional<TypeSpec> {
    PyErr_SetString(PyExc_ValueError, "malformed type descriptor");
    return std::nullopt;
  };
  if (n < 1) return bad();
  auto tag = bind::to_u32(PyTuple_GET_ITEM(obj, 0), nullptr);
  if (!tag) return std::nullopt;
  // The exact tuple length for each tag, the tag itself included: tag 0 stands alone, tags 4 and 5
  // carry two fields, the rest one. The range test on the tag comes first in the condition below,
  // since it protects the array access.
  const std::size_t want[] = {1, 2, 2, 2, 3, 3, 2};
  if (*tag > 6 || static_cast<std::size_t>(n) != want[*tag]) return bad();
  // Bounds the nesting of descriptors, well below what the native stack holds.
  static thread_local int depth = 0;
  // Counts this call before the limit is tested and uncounts it on every return, the failing ones
  // included. 200 nested descriptors are therefore accepted and the 201st raises. The count is per
  // thread, so readers on different threads do not add up.
  struct Guard {
    Guard() { ++depth; }
    ~Guard() { --depth; }
  } guard;
  if (depth > 200) {
    PyErr_SetString(PyExc_RecursionError, "maximum nesting depth exceeded while reading a type descriptor");
    return std::nullopt;
  }
  // Reads the kind for both primitives and containers. The bound is tested on the full 32-bit
  // number, before the cast to 8 bits could turn a large value into a valid kind.
  auto kind_at = [&](Py_ssize_t i) -> std::optional<std::uint8_t> {
    auto k = bind::to_u32(PyTuple_GET_ITEM(obj, i), nullptr);
    if (!k) return std::nullopt;
    if (*k >= brisel::vm::kPrimitiveKindCount) {
      PyErr_Format(PyExc_ValueError, "unknown primitive kind: %u", static_cast<unsigned>(*k));
      return std::nullopt;
    }
    return static_cast<std::uint8_t>(*k);
  };
  auto text_at = [&](Py_ssize_t i) -> std::optional<std::string> {
    auto s = bind::to_str(PyTuple_GET_ITEM(obj, i), nullptr);
    if (!s) return std::nullopt;
    return std::string(*s);
  };
  // The recursive step: specs_from_list calls type_spec_from_py for each item, which adds one to
  // `depth` per level.
  auto specs_at = [&](Py_ssize_t i) -> std::optional<std::vector<TypeSpec>> {
    std::vector<TypeSpec> out;
    if (!py_code_object_detail::specs_from_list(PyTuple_GET_ITEM(obj, i), out)) return std::nullopt;
    return out;
  };
  switch (*tag) {
    case 0: return TypeSpec::any();
    case 1: {
      auto k = kind_at(1);
      if (!k) return std::nullopt;
      return TypeSpec(Primitive{*k});
    }
    case 2: {
      auto t = text_at(1);
      if (!t) return std::nullopt;
      return TypeSpec::named(std::move(*t));
    }
    case 3: {
      auto m = specs_at(1);
      if (!m) return std::nullopt;
      return TypeSpec(Union{std::move(*m)});
    }
    case 4: {
      auto k = kind_at(1);
      if (!k) return std::nullopt;
      auto p = specs_at(2);
      if (!p) return std::nullopt;
      // The tuple holds the kind before the parameters, while the struct is initialized with the
      // parameters first.
      return TypeSpec(Container{std::move(*p), *k});
    }
    case 5: {
      auto t = text_at(1);
      if (!t) return std::nullopt;
      auto p = specs_at(2);
      if (!p) return std::nullopt;
      return TypeSpec::generic(std::move(*t), std::move(*p));
    }
    // Only tag 6 gets here, as larger tags were refused by the length check above.
    default: {
      auto c = bind::to_u32(PyTuple_GET_ITEM(obj, 1), nullptr);
      if (!c) return std::nullopt;
      return TypeSpec::callable(*c);
    }
  }
}

// Builds the header, one line per instruction and then the constant pool. Constants are shown
// through Python's str(), which can run Python code, so the interpreter lock must be held.
std::string disassembly_text(const CodeObject& c) {
  using py_code_object_detail::padded_index;
  using py_code_object_detail::value_str;
  std::string out = "=== " + c.name + " ===\n";
  out += "  nlocals: " + std::to_string(c.nlocals) + "\n";
  out += "  nargs: " + std::to_string(c.nargs) + "\n";
  if (!c.varnames.empty()) {
    out += "  varnames: ";
    brisel::ir::append_debug_text_list(out, c.varnames);
    out += "\n";
  }
  out += "  bytecode:\n";
  for (std::size_t i = 0; i < c.bytecode.size(); ++i) {
    const Instruction ins = c.bytecode[i];
    out += padded_index(i);
    out += brisel::vm::opcode_name(ins.opcode);
    // The bare form: the name alone, without an argument or an operand in parentheses.
    if (ins.arg == 0 && !py_code_object_detail::shows_zero_argument(ins.opcode)) {
      out += "\n";
      continue;
    }
    out += " " + std::to_string(ins.arg);
    // Adds the readable operand after the number, taken from the table the opcode indexes: names,
    // varnames or constants. Each lookup is bounds-checked, so with three names an argument of 5
    // prints just the number instead of reading past the end.
    switch (ins.opcode) {
      case VMOpCode::GetAttr:
      case VMOpCode::SetAttr:
      case VMOpCode::LoadScope:
      case VMOpCode::StoreScope:
      case VMOpCode::LoadGlobal:
        if (ins.arg < c.names.size()) out += " (" + c.names[ins.arg] + ")";
        break;
      case VMOpCode::LoadLocal:
      case VMOpCode::StoreLocal:
        if (ins.arg < c.varnames.size()) out += " (" + c.varnames[ins.arg] + ")";
        break;
      case VMOpCode::LoadConst:
        if (ins.arg < c.constants.size()) out += " (" + value_str(c.constants[ins.arg]) + ")";
        break;
      default:
        break;
    }
    out += "\n";
  }
  if (!c.constants.empty()) {
    out += "  constants:\n";
    // The pool is listed in full with the same index format as the bytecode, so the number after a
    // LoadConst can be looked up here, and constants that no instruction loads are shown too.
    for (std::size_t i = 0; i < c.constants.size(); ++i) out += padded_index(i) + value_str(c.constants[i]) + "\n";
  }
  return out;
}

}  // namespace brisel::kiln::vm
