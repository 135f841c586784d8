#include "brisel_kiln/src/vm/core/sorted_keys.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "brisel_core/src/value/word.h"
#include "brisel_core/src/vm/opcode.h"
#include "brisel_kiln/src/vm/core/lockless_run.h"
#include "brisel_kiln/src/vm/core/run.h"
#include "brisel_kiln/src/vm/frame/function_table.h"
#include "brisel_kiln/src/vm/structs/struct_registry.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/ops/calls.h"
#include "brisel_kiln/src/vm/ops/dict_entries.h"
#include "brisel_kiln/src/vm/value/error_convert.h"
#include "brisel_kiln/src/vm/value/object_table.h"
#include "brisel_kiln/src/vm/value/owned_value.h"
#include "brisel_kiln/src/vm/value/value_context.h"
#include "brisel_kiln/src/vm/value/value_hooks.h"

namespace brisel::kiln::vm {
namespace sorted_keys_detail {

using brisel::vm::VMOpCode;

// The object a handle word names (borrowed), null for any other word.
PyObject* object_of(Value v) {
  if (!v.is_pyobj()) return nullptr;
  ObjectTable* table = made_object_table();
  return table ? table->peek(v.index()) : nullptr;
}

// A value whose operations run no Python code of anyone's and change
// nothing: a number, a str, a bool, None.
bool plain(PyObject* o) {
  return o == Py_None || PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyUnicode_CheckExact(o) || PyBool_Check(o);
}

bool plain_item(PyObject* o) {
  if (plain(o)) return true;
  if (!PyTuple_CheckExact(o)) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(o); ++i) {
    if (!plain(PyTuple_GET_ITEM(o, i))) return false;
  }
  return true;
}

// What a key's code may do: nothing but compute over its locals and
// constants, and read fields of its parameter.
struct KeyCode {
  // The names read as fields of the parameter (none: the code never reads
  // one, and the items must be plain).
  std::vector<const std::string*> fields;
};

bool jump_opcode(VMOpCode op) {
  switch (op) {
    case VMOpCode::Jump: case VMOpCode::JumpIfFalse: case VMOpCode::JumpIfTrue: case VMOpCode::JumpIfFalseOrPop:
    case VMOpCode::JumpIfTrueOrPop: case VMOpCode::JumpIfNone: case VMOpCode::JumpIfNotNoneOrPop:
      return true;
    default:
      return false;
  }
}

// Code of one plain parameter that only computes over its locals and
// constants: over plain values none of these opcodes calls out, reads a
// name or writes anything but a local of its own frame. A GetAttr is taken
// only straight after a load of the parameter, and then every load of the
// parameter must be one (no jump landing between the two, no store into
// the parameter): the instance is never used but to read a field, so with
// items whose fields read are plain (struct_item) every other value the
// code sees is plain too.
std::optional<KeyCode> sorted_key_code(const CodeObject& code) {
  // One argument fills the one parameter: a default is never read.
  if (code.nargs != 1 || code.vararg_idx >= 0 || code.bytecode.empty()) return std::nullopt;
  const std::vector<Instruction>& bc = code.bytecode;
  KeyCode out;
  for (std::size_t i = 0; i < bc.size(); ++i) {
    const Instruction& ins = bc[i];
    switch (ins.opcode) {
      case VMOpCode::GetAttr:
        if (i == 0 || bc[i - 1].opcode != VMOpCode::LoadLocal || bc[i - 1].arg != 0 || ins.arg >= code.names.size())
          return std::nullopt;
        out.fields.push_back(&code.names[ins.arg]);
        break;
      case VMOpCode::LoadConst: case VMOpCode::LoadLocal: case VMOpCode::StoreLocal: case VMOpCode::PopTop:
      case VMOpCode::DupTop: case VMOpCode::RotTwo: case VMOpCode::Nop: case VMOpCode::Jump:
      case VMOpCode::JumpIfFalse: case VMOpCode::JumpIfTrue: case VMOpCode::JumpIfFalseOrPop:
      case VMOpCode::JumpIfTrueOrPop: case VMOpCode::JumpIfNone: case VMOpCode::JumpIfNotNoneOrPop:
      case VMOpCode::Add: case VMOpCode::AddInt: case VMOpCode::AddFloat: case VMOpCode::Sub:
      case VMOpCode::SubInt: case VMOpCode::SubFloat: case VMOpCode::Mul: case VMOpCode::MulInt:
      case VMOpCode::MulFloat: case VMOpCode::Div: case VMOpCode::DivFloat: case VMOpCode::FloorDiv:
      case VMOpCode::Mod: case VMOpCode::Neg: case VMOpCode::Pos: case VMOpCode::Eq: case VMOpCode::Ne:
      case VMOpCode::Lt: case VMOpCode::Le: case VMOpCode::Gt: case VMOpCode::Ge: case VMOpCode::Not:
      case VMOpCode::BAnd: case VMOpCode::BOr: case VMOpCode::BXor: case VMOpCode::BNot: case VMOpCode::Is:
      case VMOpCode::IsNot: case VMOpCode::ToBool: case VMOpCode::In: case VMOpCode::NotIn:
      case VMOpCode::GetItem: case VMOpCode::BuildTuple: case VMOpCode::PushBlock: case VMOpCode::PopBlock:
      case VMOpCode::Return:
        break;
      default:
        return std::nullopt;
    }
  }
  if (out.fields.empty()) return out;
  for (std::size_t i = 0; i < bc.size(); ++i) {
    const Instruction& ins = bc[i];
    if (ins.opcode == VMOpCode::LoadLocal && ins.arg == 0 &&
        (i + 1 >= bc.size() || bc[i + 1].opcode != VMOpCode::GetAttr)) {
      return std::nullopt;
    }
    if (ins.opcode == VMOpCode::StoreLocal && ins.arg == 0) return std::nullopt;
    if (jump_opcode(ins.opcode) && ins.arg < bc.size() && bc[ins.arg].opcode == VMOpCode::GetAttr) return std::nullopt;
  }
  return out;
}

// A word a field may hold for a field read to give only plain values: a
// number, a bool, None, or an object that is plain or a tuple of plain ones.
bool plain_word(Value v) {
  if (v.is_int() || v.is_float() || v.is_bool() || v.is_nil() || v.is_bigint()) return true;
  PyObject* o = object_of(v);
  return o && plain_item(o);
}

// Whether `o` is the face of a live instance of `registry` whose type has
// every field named and holds a plain word in each: converting the face
// takes a count of the instance and nothing else (value_from_py), and the
// key's field reads read those words.
bool struct_item(const StructRegistry& registry, PyObject* o,
                                  const std::vector<const std::string*>& fields) {
  const StructObjectOps* objects = struct_object_ops();
  std::uint32_t handle = 0;
  std::uint64_t lineage = 0;
  if (!objects || !objects->face_handle || !objects->face_handle(o, &handle, &lineage)) return false;
  if (lineage != registry.lineage) return false;
  const StructInstance* inst = registry.instance(handle);
  const StructType* type = inst ? registry.type(inst->type_id) : nullptr;
  if (!type) return false;
  for (const std::string* name : fields) {
    const std::optional<std::size_t> i = type->field_index(*name);
    if (!i || *i >= inst->fields.size() || !plain_word(inst->fields[*i])) return false;
  }
  return true;
}

// The key function sorted is given: each call runs the program's key
// function on the item, nested on the running VM. sorted asks for every
// key once, first item to last, before it compares any, as it would ask
// the program's function, so the keys and the order are the same; only
// no list of keys, indexes or order is made beside sorted's own.
struct KeyRuns {
  VM& vm;
  const Host& host;
  std::uint32_t index;
  // The key only reads fields of its parameter: the item's instance is
  // passed itself, not a copy.
  bool share_instances = false;
  bool interrupted = false;
  // The key's register form (lockless_run.h) when its code has no loop:
  // a number item's key computed by it, without a frame.
  const LocklessProgram* lockless = nullptr;
};

// The register form of a key's code that computes over numbers and runs
// no loop (no back edge, no range step: a run without a stop flag ends
// by itself); nothing otherwise.
std::optional<LocklessProgram> loopless_key_program(const CodeObject& code) {
  std::optional<LocklessProgram> program = lockless_program_of(code, 1);
  if (!program || !program->functions[0].usable) return std::nullopt;
  const std::vector<LocklessStep>& steps = program->functions[0].steps;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    switch (steps[i].kind) {
      case LocklessStep::Kind::Jump:
      case LocklessStep::Kind::JumpIf:
      case LocklessStep::Kind::BinaryJump:
        if (steps[i].target <= i) return std::nullopt;
        break;
      case LocklessStep::Kind::ForRangeInt:
      case LocklessStep::Kind::ForRangeStep:
      case LocklessStep::Kind::Call:
      case LocklessStep::Kind::CallMethod:
        return std::nullopt;
      default:
        break;
    }
  }
  return program;
}

// The word of an item the register form takes (an int of at most 47 bits,
// a float, a bool, None), as the conversion of the item gives it.
bool lockless_item_word(PyObject* item, Value* out) {
  if (PyFloat_CheckExact(item)) {
    *out = Value::from_double(PyFloat_AS_DOUBLE(item));
    return true;
  }
  if (PyLong_CheckExact(item)) {
    // An int of up to two digits read from its digits (most keys' items).
    if (std::int64_t n; dict_entries_detail::narrow_int_value(item, &n)) {
      if (!value::fits_int47(n)) return false;
      *out = Value::int47(n);
      return true;
    }
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(item, &overflow);
    if (overflow != 0 || !value::fits_int47(n)) {
      if (n == -1 && PyErr_Occurred()) PyErr_Clear();
      return false;
    }
    *out = Value::int47(n);
    return true;
  }
  if (PyBool_Check(item)) {
    *out = Value::boolean(item == Py_True);
    return true;
  }
  if (item == Py_None) {
    *out = Value::nil();
    return true;
  }
  return false;
}

PyObject* run_key(PyObject* self, PyObject* item) {
  auto* runs = static_cast<KeyRuns*>(PyCapsule_GetPointer(self, nullptr));
  if (!runs) return nullptr;
  // The register form first; where it leaves, the nested run gives the key
  // (or the error) from the start, as the form has changed nothing.
  if (Value arg; runs->lockless && lockless_item_word(item, &arg)) {
    const LocklessOutcome out = run_lockless(*runs->lockless, std::span<const Value>(&arg, 1), nullptr);
    if (out.end == LocklessEnd::Result && !out.graph && lockless_argument(out.value)) return value_to_py(out.value);
  }
  HostResult<PyObject*> key = call_function_index(runs->vm, runs->host, runs->index, item,
                                                    runs->share_instances ? StructArgument::Shared
                                                                          : StructArgument::Copied);
  if (key) return *key;
  runs->interrupted = key.error().is(VMErrorKind::Interrupted);
  // Any exception ends sorted; the caller drops it and takes the general
  // road, or reports the interrupt.
  if (!PyErr_Occurred()) PyErr_SetNone(PyExc_RuntimeError);
  return nullptr;
}

PyMethodDef run_key_def = {"key", run_key, METH_O, nullptr};

// sorted(items, key=..., reverse=reverse) with the keys run on the VM; null
// with the Python error set, `interrupted` telling whether a key's run was
// interrupted.
PyObject* sorted_by_key_runs(PyObject* sorted, PyObject* items, PyObject* reverse, KeyRuns& runs) {
  PyObject* capsule = PyCapsule_New(&runs, nullptr, nullptr);
  PyObject* key = capsule ? PyCFunction_New(&run_key_def, capsule) : nullptr;
  Py_XDECREF(capsule);
  if (!key) return nullptr;
  PyObject* kwargs = PyDict_New();
  bool ok = kwargs && PyDict_SetItemString(kwargs, "key", key) == 0 &&
            (!reverse || PyDict_SetItemString(kwargs, "reverse", reverse) == 0);
  PyObject* out = ok ? PyObject_VectorcallDict(sorted, &items, 1, kwargs) : nullptr;
  Py_XDECREF(kwargs);
  Py_DECREF(key);
  return out;
}

// A key as the in-place sort compares it: an int (a bool as 0 or 1), or a
// float that is no NaN.
struct NumberKey {
  std::int64_t whole = 0;
  double real = 0.0;
  bool is_real = false;
};

// The key of an item a nested run gave (a new reference, taken): a
// number key, or nothing for any other object (the key then goes to
// sorted's own comparisons).
std::optional<NumberKey> number_key_of(PyObject* key) {
  std::optional<NumberKey> out;
  if (PyBool_Check(key)) {
    out = NumberKey{key == Py_True ? 1 : 0};
  } else if (PyLong_CheckExact(key)) {
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(key, &overflow);
    if (n == -1 && PyErr_Occurred()) {
      PyErr_Clear();
    } else if (overflow == 0) {
      out = NumberKey{n};
    }
  } else if (PyFloat_CheckExact(key) && !std::isnan(PyFloat_AS_DOUBLE(key))) {
    out = NumberKey{0, PyFloat_AS_DOUBLE(key), true};
  }
  Py_DECREF(key);
  return out;
}

// The key of an immediate the register form gave, as number_key_of.
std::optional<NumberKey> number_key_of(Value v) {
  if (v.is_int()) return NumberKey{v.as_int()};
  if (v.is_bool()) return NumberKey{v.as_bool() ? 1 : 0};
  if (v.is_float() && !std::isnan(v.as_double())) return NumberKey{0, v.as_double(), true};
  return std::nullopt;
}

// The positions of `words` in their unsigned order, equal words in their
// positions' order: a stable sort of each byte from the lowest, a byte
// that all words share skipped (a key's high bytes, mostly).
void order_by_words(const std::vector<std::uint64_t>& words, std::vector<std::uint32_t>& order) {
  const std::size_t n = words.size();
  struct Mark {
    std::uint64_t word;
    std::uint32_t at;
  };
  std::vector<Mark> from(n);
  std::vector<Mark> to(n);
  std::vector<std::uint32_t> counts(8 * 256, 0);
  for (std::size_t i = 0; i < n; ++i) {
    from[i] = {words[i], static_cast<std::uint32_t>(i)};
    for (unsigned b = 0; b < 8; ++b) ++counts[b * 256 + ((words[i] >> (8 * b)) & 0xFF)];
  }
  for (unsigned b = 0; b < 8; ++b) {
    std::uint32_t* const count = counts.data() + b * 256;
    if (n == 0 || count[(words[0] >> (8 * b)) & 0xFF] == n) continue;
    std::uint32_t next = 0;
    for (unsigned d = 0; d < 256; ++d) {
      const std::uint32_t c = count[d];
      count[d] = next;
      next += c;
    }
    for (const Mark& m : from) to[count[(m.word >> (8 * b)) & 0xFF]++] = m;
    from.swap(to);
  }
  for (std::size_t i = 0; i < n; ++i) order[i] = from[i].at;
}

// Where the keys of every item come out numbers, the sorted list made
// here: the keys asked for once each, first item to last, as sorted asks
// for them, then the items ordered by key, equal keys in their order (with
// `reverse` too, as sorted keeps them). Numbers compare with no code run
// and in one total order (an int and a float exactly, within 2^53 of each
// other's range), so this is sorted's list. Nothing (the keys asked for
// being pure computations, nothing seen) where a key is any other value, a
// NaN, or a mix of floats and ints past 2^53, or where a run fails: sorted
// then runs as it would; an interrupt is `runs.interrupted`.
PyObject* sorted_by_number_keys(PyObject* seq, bool reverse, KeyRuns& runs) {
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
  std::vector<NumberKey> keys;
  keys.reserve(static_cast<std::size_t>(n));
  bool reals = false;
  bool wide = false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq, i);
    std::optional<NumberKey> key;
    if (Value arg; runs.lockless && lockless_item_word(item, &arg)) {
      const LocklessOutcome out = run_lockless(*runs.lockless, std::span<const Value>(&arg, 1), nullptr);
      if (out.end == LocklessEnd::Result && !out.graph) key = number_key_of(out.value);
    }
    if (!key) {
      HostResult<PyObject*> made = call_function_index(runs.vm, runs.host, runs.index, item,
                                                       runs.share_instances ? StructArgument::Shared
                                                                            : StructArgument::Copied);
      if (!made) {
        runs.interrupted = made.error().is(VMErrorKind::Interrupted);
        PyErr_Clear();
        return nullptr;
      }
      key = number_key_of(*made);
    }
    if (!key) return nullptr;
    constexpr std::int64_t kExact = std::int64_t{1} << 53;
    reals = reals || key->is_real;
    wide = wide || (!key->is_real && (key->whole > kExact || key->whole < -kExact));
    if (reals && wide) return nullptr;
    keys.push_back(*key);
  }
  // The keys as words whose unsigned order is the keys' order (`reverse`:
  // the opposite one), equal keys as equal words; sorted stably by those,
  // equal keys keep their positions.
  std::vector<std::uint32_t> order(static_cast<std::size_t>(n));
  std::vector<std::uint64_t> words(keys.size());
  constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::uint64_t w;
    if (reals) {
      // An int among floats is exact within 2^53; -0.0 equals 0.0.
      double d = keys[i].is_real ? keys[i].real : static_cast<double>(keys[i].whole);
      if (d == 0.0) d = 0.0;
      const std::uint64_t bits = std::bit_cast<std::uint64_t>(d);
      w = bits & kSign ? ~bits : bits | kSign;
    } else {
      w = static_cast<std::uint64_t>(keys[i].whole) ^ kSign;
    }
    words[i] = reverse ? ~w : w;
  }
  order_by_words(words, order);
  PyObject* out = PyList_New(n);
  if (!out) {
    PyErr_Clear();
    return nullptr;
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyList_SET_ITEM(out, i, Py_NewRef(PySequence_Fast_GET_ITEM(seq, order[static_cast<std::size_t>(i)])));
  }
  return out;
}

}  // namespace sorted_keys_detail

using namespace sorted_keys_detail;

std::optional<HostResult<Value>> sorted_by_function_keys(VM& vm, const Host& host, Value callee, Value items,
                                                         std::span<const Value> keyword_values, Value names) {
  // The debugger, tracing and profiling would see the nested runs.
  if (vm.trace_enabled || vm.profile_enabled || vm.debug_callback || !vm.debug_breakpoints.empty() || vm.step_mode)
    return std::nullopt;
  PyObject* sorted = builtin_sorted_object();
  if (!sorted || object_of(callee) != sorted) return std::nullopt;
  PyObject* names_obj = object_of(names);
  if (!names_obj || !PyTuple_CheckExact(names_obj) ||
      PyTuple_GET_SIZE(names_obj) != static_cast<Py_ssize_t>(keyword_values.size())) {
    return std::nullopt;
  }
  std::optional<std::uint32_t> key_index;
  std::optional<Value> reverse;
  for (std::size_t i = 0; i < keyword_values.size(); ++i) {
    PyObject* name = PyTuple_GET_ITEM(names_obj, static_cast<Py_ssize_t>(i));
    if (!PyUnicode_CheckExact(name)) return std::nullopt;
    if (PyUnicode_CompareWithASCIIString(name, "key") == 0 && !key_index && keyword_values[i].is_vmfunc()) {
      key_index = keyword_values[i].index();
    } else if (PyUnicode_CompareWithASCIIString(name, "reverse") == 0 && !reverse &&
               (keyword_values[i].is_bool() || keyword_values[i].is_int())) {
      reverse = keyword_values[i];
    } else {
      return std::nullopt;
    }
  }
  FunctionTable* table = vm.function_table.get();
  if (!key_index || !table || *key_index >= table->entries.size()) return std::nullopt;
  const FunctionEntry& entry = table->entries[*key_index];
  if (!entry.code) return std::nullopt;
  const std::optional<KeyCode> key_code = sorted_key_code(*entry.code);
  if (!key_code) return std::nullopt;
  // Items are converted into the thread's registry; a field read reads the
  // VM's.
  const StructRegistry* registry = vm.struct_registry.get();
  if (!key_code->fields.empty() && (!registry || current_tables().structs != registry)) return std::nullopt;
  PyObject* seq = object_of(items);
  if (!seq || !(PyList_CheckExact(seq) || PyTuple_CheckExact(seq))) return std::nullopt;
  // The list or tuple itself, one more count held while it is read.
  PyObject* held = PySequence_Fast(seq, "");
  if (!held) {
    PyErr_Clear();
    return std::nullopt;
  }
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(held);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(held, i);
    if (key_code->fields.empty() ? !plain_item(item) : !struct_item(*registry, item, key_code->fields)) {
      Py_DECREF(held);
      return std::nullopt;
    }
  }
  PyObject* reverse_obj = nullptr;
  if (reverse) {
    reverse_obj = value_to_py(*reverse);
    if (!reverse_obj) {
      PyErr_Clear();
      Py_DECREF(held);
      return std::nullopt;
    }
  }
  const std::optional<LocklessProgram> lockless =
      key_code->fields.empty() ? loopless_key_program(*entry.code) : std::nullopt;
  KeyRuns runs{vm, host, *key_index, !key_code->fields.empty()};
  if (lockless) runs.lockless = &*lockless;
  // `reverse` as sorted reads it: a bool, or an int that fits its C int.
  const bool reverse_read = !reverse || reverse->is_bool() ||
                            (reverse->as_int() >= INT_MIN && reverse->as_int() <= INT_MAX);
  const bool reversed = reverse && (reverse->is_bool() ? reverse->as_bool() : reverse->as_int() != 0);
  PyObject* out = nullptr;
  if (reverse_read && PySequence_Fast_GET_SIZE(held) <= Py_ssize_t{UINT32_MAX}) {
    out = sorted_by_number_keys(held, reversed, runs);
  }
  if (!out && !runs.interrupted) out = sorted_by_key_runs(sorted, held, reverse_obj, runs);
  Py_XDECREF(reverse_obj);
  Py_DECREF(held);
  if (!out) {
    PyErr_Clear();
    if (!runs.interrupted) return std::nullopt;
    // What the general road's call reports, the signal taken once.
    for (Value v : keyword_values) release_owned_value(v);
    release_owned_value(callee);
    release_owned_value(items);
    release_owned_value(names);
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    return HostResult<Value>(unexpected(vm_error_from_pending_pyerr()));
  }
  for (Value v : keyword_values) release_owned_value(v);
  release_owned_value(callee);
  release_owned_value(items);
  release_owned_value(names);
  return HostResult<Value>(value_of_result(out));
}

}  // namespace brisel::kiln::vm
