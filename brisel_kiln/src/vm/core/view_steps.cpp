#include "brisel_kiln/src/vm/core/view_steps.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>
#include <optional>

#include "brisel_core/src/vm/opcode.h"
#include "brisel_kiln/src/vm/core/loop_values.h"
#include "brisel_kiln/src/vm/core/number_items.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/value/object_table.h"
#include "brisel_kiln/src/vm/value/pair_cache.h"
#include "brisel_kiln/src/vm/ops/dict_entries.h"

namespace brisel::kiln::vm {
namespace {

using brisel::vm::Instruction;
using brisel::vm::VMOpCode;

// How an item of the dict goes into its slot: as a word of its own (a
// number, None, a bool, or a new handle), or in the table entry of the
// slot's handle when the slot alone holds it (no insertion and no removal;
// `held` that entry's object, read last, once no conversion can move the
// table).
struct SlotTake {
  PyObject* item;
  Value* slot;
  Value word;
  PyObject** held;
  bool handle;    // the item needs a handle
  bool in_place;  // which the slot's own entry gives
};

// The take of `item` (borrowed) into `*slot`: None, bools, floats and ints
// of one digit as their words, an exact str or builtin container as a
// handle, as the conversion of the unpacked item makes them; false for
// anything else, whose conversion is the general road's.
bool plan_take(ObjectTable* table, PyObject* item, Value* slot, SlotTake* take) {
  *take = {item, slot, Value::nil(), nullptr, false, false};
  const int kind = tuple_item_word(item, &take->word);
  if (kind < 0) return false;
  if (kind == 1) return true;
  take->handle = true;
#ifndef Py_GIL_DISABLED
  take->in_place = slot->is_pyobj() && table->sole_object_attached(slot->index(), 1) != nullptr;
#else
  (void)table;
#endif
  return true;
}

// Every take's handle or entry ready, before anything moves: the entries
// of the in-place takes are read after the last handle is made (which may
// move the table). False, with what was made given up, where a handle
// could not be had.
bool ready_takes(ObjectTable* table, SlotTake* takes, int n, StructRegistry* registry) {
  const auto give_up = [&]() {
    for (int i = 0; i < n; ++i) {
      if (takes[i].handle && !takes[i].in_place) loop_release(takes[i].word, registry);
    }
    return false;
  };
  // A word of its own for the item of take i, or false (and nil there).
  const auto make = [&](int i) {
    std::optional<Value> made = value_from_py(takes[i].item);
    if (!made) {
      PyErr_Clear();
      takes[i].word = Value::nil();
      return false;
    }
    takes[i].word = *made;
    return true;
  };
  for (int i = 0; i < n; ++i) {
    if (takes[i].handle && !takes[i].in_place) {
      if (!make(i)) return give_up();
    }
  }
  for (;;) {
    bool moved = false;
    for (int i = 0; i < n && !moved; ++i) {
      if (!takes[i].in_place) continue;
#ifndef Py_GIL_DISABLED
      takes[i].held = table->sole_object_attached(takes[i].slot->index(), 1);
#endif
      if (takes[i].held) continue;
      // The entry is out of reach now (the table's lock busy): a handle of
      // its own, and the other entries read again.
      takes[i].in_place = false;
      if (!make(i)) return give_up();
      moved = true;
    }
    if (!moved) return true;
  }
}

// The slot takes the item; what it held before is handed back in `*freed`
// (the object of an entry that took the item in place) or `*old`.
void store_take(const SlotTake& take, PyObject** freed, Value* old) {
  *freed = nullptr;
  *old = Value::nil();
  if (take.in_place) {
    *freed = *take.held;
    *take.held = Py_NewRef(take.item);
    return;
  }
  *old = *take.slot;
  *take.slot = take.word;
}

void drop_stored(PyObject* freed, Value old, StructRegistry* registry) {
  if (freed) release_freed_object(freed);
  else loop_release(old, registry);
}

// `s == c` for an exact str `s` and a constant `c`: 1 or 0, or -1 where
// `c` is no exact str (the general comparison decides). Two interned strs
// are equal only as one object.
int str_equals_constant(ObjectTable* table, PyObject* s, Value constant) {
  if (!constant.is_pyobj()) return -1;
  PyObject* const c = loop_peek(table, constant.index());
  if (!c || !PyUnicode_CheckExact(c)) return -1;
  if (c == s) return 1;
  if (PyUnicode_CHECK_INTERNED(c) && PyUnicode_CHECK_INTERNED(s)) return 0;
  const Py_ssize_t n = PyUnicode_GET_LENGTH(c);
  if (n != PyUnicode_GET_LENGTH(s) || PyUnicode_KIND(c) != PyUnicode_KIND(s)) return 0;
  // Equal texts have equal hashes: two kept hashes that differ (a dict's
  // key has its own, a constant once it was a key) tell without the text.
  // A constant is given its hash once (a str's runs no code and cannot
  // fail), so that a key of its length but another text is told at once
  // in every later turn.
  Py_hash_t hc = reinterpret_cast<PyASCIIObject*>(c)->hash;
  if (hc == -1) hc = PyObject_Hash(c);
  const Py_hash_t hs = reinterpret_cast<PyASCIIObject*>(s)->hash;
  if (hc != -1 && hs != -1 && hc != hs) return 0;
  return std::memcmp(PyUnicode_DATA(c), PyUnicode_DATA(s), static_cast<std::size_t>(n) * PyUnicode_KIND(c)) == 0;
}

// The most tests in a row that str_tests_at follows.
constexpr int kChainedTests = 16;

// The tests of slot `a` or `b` against str constants at `ip` (`LoadLocal
// s; LoadConst c; Eq|Ne; JumpIfFalse t`, t forward), run on the slot's
// str where it lies (`a_object` and `b_object` the objects the turn stored
// there), on to the branch body one enters: the index the frame goes on
// at. Any other instruction, or a test it cannot tell, stops there.
std::size_t str_tests_at(const CodeObject& code, ObjectTable* table, std::size_t ip, std::uint32_t a,
                         PyObject* a_object, std::uint32_t b, PyObject* b_object) {
  const Instruction* const bc = code.bytecode.data();
  const std::size_t n = code.bytecode.size();
  for (int k = 0; k < kChainedTests; ++k) {
    if (ip + 3 >= n || bc[ip].opcode != VMOpCode::LoadLocal || (bc[ip].arg != a && bc[ip].arg != b) ||
        bc[ip + 1].opcode != VMOpCode::LoadConst ||
        (bc[ip + 2].opcode != VMOpCode::Eq && bc[ip + 2].opcode != VMOpCode::Ne) ||
        bc[ip + 3].opcode != VMOpCode::JumpIfFalse || bc[ip + 3].arg <= ip + 3) {
      break;
    }
    PyObject* const s = bc[ip].arg == a ? a_object : b_object;
    if (!s || !PyUnicode_CheckExact(s)) break;
    const int eq = str_equals_constant(table, s, code.constants[bc[ip + 1].arg]);
    if (eq < 0) break;
    const bool taken = (eq == 1) == (bc[ip + 2].opcode == VMOpCode::Eq);
    if (taken) return ip + 4;  // into the branch's body, which the hot loop runs
    ip = bc[ip + 3].arg;
  }
  return ip;
}

// The exact dict's method `name` (its descriptor, which the type keeps
// for the process), or null.
PyObject* dict_method(const char* name) {
  PyObject* key = PyUnicode_InternFromString(name);
  PyObject* descr = key ? _PyType_Lookup(&PyDict_Type, key) : nullptr;
  Py_XDECREF(key);
  if (!descr) PyErr_Clear();
  return descr;
}

}  // namespace

ViewTurn view_iter_step(Frame& frame, const CodeObject& code, const Host& host, StructRegistry* registry) {
  const Instruction ins = code.bytecode[frame.ip];
  Value* const sp = frame.stack.top_ptr();
  ObjectTable* const table = made_object_table();
  if (sp == frame.stack.data() || !table || !sp[-1].is_pyobj() || (ins.arg >> 16) >= code.names.size()) {
    return ViewTurn::Foreign;
  }
  PyObject* const dict = loop_peek(table, sp[-1].index());
  if (!dict) return ViewTurn::Refused;
  if (!PyDict_CheckExact(dict)) return ViewTurn::Foreign;
  // The view as the method's call makes it (the exact dict's own method,
  // which the call of a builtin receiver's method always finds), then its
  // iterator as the GetIter makes it. A keys view's iterator is the dict's
  // own (the same type over the same dict, at its start): no view for it.
  // The site's name is one of the three (hot_code.cpp): told apart by its
  // length, without a comparison's call.
  const std::size_t length = code.names[ins.arg >> 16].size();
  HostResult<PyObject*> it = HostResult<PyObject*>(nullptr);
  if (length == 4) {
    it = host.get_iter(dict);
  } else {
    static PyObject* const methods[2] = {dict_method("items"), dict_method("values")};
    PyObject* const method = methods[length == 5 ? 0 : 1];
    if (!method) return ViewTurn::Refused;
    PyObject* const view = PyObject_Vectorcall(method, const_cast<PyObject**>(&dict), 1, nullptr);
    if (!view) {
      PyErr_Clear();  // the call one by one meets the same want of memory
      return ViewTurn::Refused;
    }
    it = host.get_iter(view);
    Py_DECREF(view);
  }
  if (!it) return ViewTurn::Refused;
  std::optional<Value> word = handle_value_taking(*it);
  if (!word) {
    PyErr_Clear();
    return ViewTurn::Refused;
  }
  const Value receiver = sp[-1];
  sp[-1] = *word;
  loop_release(receiver, registry);
  frame.ip += 2;
  return ViewTurn::Done;
}

ViewTurn view_loop_turn(Frame& frame, const CodeObject& code, StructRegistry* registry) {
  if constexpr (!kDictEntriesKnown) return ViewTurn::Foreign;
  const std::size_t at = frame.ip;
  const Instruction* const bc = code.bytecode.data();
  Value* const sp = frame.stack.top_ptr();
  ObjectTable* const table = made_object_table();
  if (sp == frame.stack.data() || !table || !sp[-1].is_pyobj()) return ViewTurn::Foreign;
  PyObject* const iter = loop_peek(table, sp[-1].index());
  if (!iter) return ViewTurn::Refused;
  PyTypeObject* const type = Py_TYPE(iter);
  const bool pair = bc[at + 1].opcode == VMOpCode::UnpackSequence;
  // An items loop unpacks its items; a keys or values loop stores one.
  if (pair ? type != &PyDictIterItem_Type : type != &PyDictIterKey_Type && type != &PyDictIterValue_Type) {
    return ViewTurn::Foreign;
  }
  const DictIterEntry entry = peek_dict_iter(iter);
  if (entry.at == DictIterAt::Refused) return ViewTurn::Refused;
  if (entry.at == DictIterAt::End) {
    // The loop's end, as the ForIter makes it: the iterator done, then
    // dropped from the stack.
    end_dict_iter(iter);
    frame.stack.set_top(sp - 1);
    loop_release(sp[-1], registry);
    frame.ip = bc[at].arg;
    return ViewTurn::Done;
  }
  const std::uint32_t first = bc[at + (pair ? 2 : 1)].arg;
  const std::uint32_t second = pair ? bc[at + 3].arg : first;
  if (first >= frame.locals.size() || second >= frame.locals.size()) return ViewTurn::Foreign;
  Value* const locals = frame.locals.data();
  // The first target takes the key (an items loop's or a keys loop's),
  // the second the value; a values loop's one target the value.
  PyObject* const first_item = type == &PyDictIterValue_Type ? entry.value : entry.key;
  // Every handle made before anything moves, so that a refusal leaves all
  // as it was.
  SlotTake takes[2];
  const int n = pair ? 2 : 1;
  if (!plan_take(table, first_item, &locals[first], &takes[0]) ||
      (pair && !plan_take(table, entry.value, &locals[second], &takes[1]))) {
    return ViewTurn::Refused;
  }
  if (!ready_takes(table, takes, n, registry)) return ViewTurn::Refused;
  take_dict_iter_entry(iter, entry);
  // The old values go after both stores, in the order the stores would drop
  // them: no code their drop runs sees a slot half written.
  PyObject* freed[2];
  Value old[2];
  for (int i = 0; i < n; ++i) store_take(takes[i], &freed[i], &old[i]);
  for (int i = 0; i < n; ++i) drop_stored(freed[i], old[i], registry);
  // The tests read the objects the slots now hold (a word's item is none
  // of their strs, and the dict may have let it go).
  PyObject* const first_held = takes[0].handle ? first_item : nullptr;
  PyObject* const second_held = !pair ? first_held : takes[1].handle ? entry.value : nullptr;
  frame.ip = str_tests_at(code, table, at + (pair ? 4 : 2), first, first_held, second, second_held);
  return ViewTurn::Done;
}

}  // namespace brisel::kiln::vm
