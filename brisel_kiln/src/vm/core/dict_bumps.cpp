#include "brisel_kiln/src/vm/core/dict_bumps.h"

#include "brisel_core/src/vm/opcode.h"
#include "brisel_kiln/src/vm/core/dict_items.h"
#include "brisel_kiln/src/vm/core/number_items.h"
#include "brisel_kiln/src/vm/frame/hot_code.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/value/object_table.h"
#include "brisel_kiln/src/vm/value/small_ints.h"
#include "brisel_kiln/src/vm/ops/dict_entries.h"

namespace brisel::kiln::vm {
namespace {

using brisel::vm::Instruction;
using brisel::vm::VMOpCode;

// The new count `n` in the value slot `slot` of the unwatched dict `obj`
// (its old value `old`, an int or None): an int only the dict holds takes a
// value of one digit itself, as the inline counter updates write it; any
// other count is a new int of its own, so that the next update may write
// it in place (a small int is the shared object).
bool store_count(PyObject* obj, PyObject** slot, PyObject* old, std::int64_t n) {
  PyObject* small = small_int_object(n);
  if (!small && Py_TYPE(old) == &PyLong_Type && Py_REFCNT(old) == 1 && n > -(std::int64_t{1} << PyLong_SHIFT) &&
      n < (std::int64_t{1} << PyLong_SHIFT)) {
    auto& lv = reinterpret_cast<PyLongObject*>(old)->long_value;
    if (lv.lv_tag < (std::uintptr_t{2} << _PyLong_NON_SIZE_BITS)) {
      lv.lv_tag = (std::uintptr_t{1} << _PyLong_NON_SIZE_BITS) | (n < 0 ? 2u : 0u);
      lv.ob_digit[0] = static_cast<digit>(n < 0 ? -n : n);
      note_dict_value_replaced(obj);
      return true;
    }
  }
  PyObject* v = small ? Py_NewRef(small) : PyLong_FromLongLong(n);
  if (!v) return false;
  replace_entry_value(obj, slot, v);
  return true;
}

// bump_dict_int_item on the dict's object.
int bump_int_entry(PyObject* obj, std::int64_t key, const Value* fallback, bool none_falls_back,
                   std::int64_t step) {
  if (Py_TYPE(obj) != &PyDict_Type || !dict_unwatched(obj)) return 0;
  const StrKeySlot at = find_int_slot(obj, key);
  PyObject* found = nullptr;
  std::int64_t n;
  if (at.where == StrKeyLookup::Found) {
    found = *at.value;
    if (Py_TYPE(found) == &PyLong_Type) {
      if (!dict_entries_detail::narrow_int_value(found, &n)) return 0;
    } else if (!(none_falls_back && found == Py_None && fallback && fallback->is_int())) {
      return 0;
    } else {
      n = fallback->as_int();
    }
  } else if (at.where == StrKeyLookup::Absent && fallback && fallback->is_int()) {
    n = fallback->as_int();
  } else {
    return 0;  // the subscript's KeyError, another default, or the public lookup's answer
  }
  // At most 60 bits and 47: the sum fits 64, the int the Add would give.
  n += step;
  if (found) return store_count(obj, at.value, found, n) ? 1 : -1;
  // A new key: the dict's own insertion (no key of the dict compares equal,
  // so none runs a method).
  PyObject* k = int_to_py(key);
  if (!k) return -1;
  PyObject* small = small_int_object(n);
  PyObject* v = small ? Py_NewRef(small) : PyLong_FromLongLong(n);
  const int rc = v ? PyDict_SetItem(obj, k, v) : -1;
  Py_XDECREF(v);
  Py_DECREF(k);
  return rc < 0 ? -1 : 1;
}

// The Int an operator of a key gives two Int words, as the loops' Int
// paths give it; false where they would not (a zero divisor, a result past
// an Int).
bool key_of(VMOpCode op, Value a, Value b, std::int64_t* out) {
  if (!a.is_int() || !b.is_int()) return false;
  const std::int64_t x = a.as_int(), y = b.as_int();
  std::int64_t r;
  switch (op) {
    case VMOpCode::Mod:
      if (y == 0) return false;
      r = x % y;
      if (r != 0 && ((r < 0) != (y < 0))) r += y;
      break;
    case VMOpCode::Add:
    case VMOpCode::AddInt:
      r = x + y;
      break;
    case VMOpCode::Sub:
    case VMOpCode::SubInt:
      r = x - y;
      break;
    case VMOpCode::Mul:
    case VMOpCode::MulInt:
      if (__builtin_mul_overflow(x, y, &r)) return false;
      break;
    default:
      return false;
  }
  if (!value::fits_int47(r)) return false;
  *out = r;
  return true;
}

// `d[key] = d.get(key, *fallback) + step`, or with `fallback` null `d[key] =
// d[key] + step`, on the exact dict the word `dict` holds (borrowed); with
// `none_falls_back`, a found None counts as absent (the get of `d.get(key)
// ?? c`, `c` the fallback). Only a found exact int of at most two digits
// (or the Int fallback where the key is absent) is stepped; a dict with
// watchers, a key the dict's own lookup would compare by a method, or
// anything else is left alone. 1: stored; 0: nothing done; -1: no memory
// for the new int (the Python error set, the dict as it was).
int bump_dict_int_item(Value dict, std::int64_t key, const Value* fallback, bool none_falls_back,
                       std::int64_t step) {
  if (!dict.is_pyobj()) return 0;
  ObjectTable* table = made_object_table();
  PyObject* obj = __builtin_expect(table != nullptr, 1) ? loop_peek(table, dict.index()) : nullptr;
  return obj ? bump_int_entry(obj, key, fallback, none_falls_back, step) : 0;
}

}  // namespace

int bump_dict_entry_by_text(PyObject* obj, PyObject* k, std::int64_t step) {
  const StrKeySlot at = find_str_slot_by_text(obj, k);
  if (at.where == StrKeyLookup::Absent) return kBumpAbsent;
  // A table the lookup does not know is left to the instructions.
  if (at.where != StrKeyLookup::Found || !dict_unwatched(obj)) return 0;
  PyObject* const found = *at.value;
  // An int of one digit, as the inline update takes it.
  if (Py_TYPE(found) != &PyLong_Type) return 0;
  const _PyLongValue& v = reinterpret_cast<PyLongObject*>(found)->long_value;
  if (v.lv_tag >= (std::uintptr_t{2} << _PyLong_NON_SIZE_BITS)) return 0;
  std::int64_t n = static_cast<std::int64_t>(v.ob_digit[0]);
  if (v.lv_tag & 2) n = -n;
  return store_count(obj, at.value, found, n + step) ? 1 : -1;
}

int bump_dict_entry_undecided(PyObject* obj, PyObject* k, const Value* fallback, std::int64_t step) {
  const int done = bump_dict_entry_by_text(obj, k, step);
  if (done != kBumpAbsent) return done;
  // A table of strs none of which has the key's text: the key is new, and
  // the default counts.
  return bump_found_entry(obj, k, nullptr, nullptr, [fallback]() { return fallback; }, step);
}

int bump_dict_item_by_text(Value dict, Value key, const Value* fallback, std::int64_t step) {
  PyObject* obj;
  PyObject* k;
  if (!peek_two_objects(dict, key, &obj, &k)) return 0;
  return bump_dict_entry<true>(obj, k, [fallback]() { return fallback; }, step);
}

int bump_dict_group(const CodeObject& code, std::size_t at, std::uint32_t marks, const Value* locals) {
  const Instruction* ins = code.bytecode.data() + at;
  const auto loaded = [&](const Instruction& load) {
    return load.opcode == VMOpCode::LoadLocal ? locals[load.arg] : code.constants[load.arg];
  };
  const BumpPieces pieces = bump_pieces(marks);
  const Value step_word = loaded(ins[pieces.step_at]);
  if (!step_word.is_int()) return 0;
  const VMOpCode op = ins[pieces.step_at + 1].opcode;
  const std::int64_t step =
      op == VMOpCode::Sub || op == VMOpCode::SubInt ? -step_word.as_int() : step_word.as_int();
  const BumpRead read = bump_read_of(marks);
  const Value* fallback = read == BumpRead::GetDefault ? &code.constants[ins[pieces.read_at].arg]
                          : read == BumpRead::GetOr    ? &code.constants[ins[pieces.read_at + 2].arg]
                                                       : nullptr;
  const Value dict = locals[ins[0].arg];
  const auto done = [&](int rc) {
    if (rc < 0) PyErr_Clear();  // no memory for the new count: the store one by one meets the same want
    return rc > 0 ? static_cast<int>(pieces.count) : 0;
  };
  if (marks & kBumpKeyOp) {
    std::int64_t key;
    if (!key_of(ins[3].opcode, loaded(ins[1]), loaded(ins[2]), &key)) return 0;
    return done(bump_dict_int_item(dict, key, fallback, read == BumpRead::GetOr, step));
  }
  const Value key = locals[ins[1].arg];
  if (key.is_int()) return done(bump_dict_int_item(dict, key.as_int(), fallback, read == BumpRead::GetOr, step));
  // A str key of a LocalBump's form is the hot loop's.
  if (read != BumpRead::GetOr) return 0;
  // A str key: its entry in a table of strs (a found None is left to the
  // instructions, as any value but an int is).
  return done(bump_dict_item_by_text(dict, key, fallback, step));
}

}  // namespace brisel::kiln::vm
