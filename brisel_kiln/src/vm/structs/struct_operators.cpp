/*
 * Picks the struct method an operator calls, from one table that pairs each operator with a method
 * name and its swapped counterpart. The find functions and plan_struct_equality work on VM values
 * and a registry, and return a description of the call for the VM to run. The slot functions work
 * on Python objects and run the method at once. When neither op_ne nor op_eq settles an equality
 * in a slot, struct_py_eq compares the fields: struct_fields_py_eq handles one pair and queues
 * nested struct pairs on a shared PyEqualityWalk, which struct_py_eq drains until a pair differs,
 * fails or none is left.
 */
#include "brisel_kiln/src/vm/structs/struct_operators.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brisel_kiln/src/vm/structs/struct_object.h"
#include "brisel_kiln/src/vm/structs/struct_registry.h"
#include "brisel_kiln/src/vm/value/value_hooks.h"

namespace brisel::kiln::vm {
namespace struct_operators_detail {

// One table row: the method asked of the left operand, and the operator whose method the right
// operand is asked for when the operands swap. Lt holds Gt there, because 5 < p is the same
// question as p > 5.
struct OperatorEntry {
  std::string_view method;
  std::optional<StructOperator> reflected;
};

constexpr std::optional<StructOperator> kNone = std::nullopt;

// Indexed by StructOperator.
const OperatorEntry kOperators[] = {
    {"op_add", StructOperator::Add},       {"op_sub", kNone},
    {"op_mul", StructOperator::Mul},       {"op_div", kNone},
    {"op_floordiv", kNone},                {"op_mod", kNone},
    {"op_pow", kNone},                     {"op_lshift", kNone},
    {"op_rshift", kNone},                  {"op_band", StructOperator::BAnd},
    {"op_bor", StructOperator::BOr},       {"op_bxor", StructOperator::BXor},
    {"op_lt", StructOperator::Gt},         {"op_le", StructOperator::Ge},
    {"op_eq", StructOperator::Eq},         {"op_ne", StructOperator::Ne},
    {"op_gt", StructOperator::Lt},         {"op_ge", StructOperator::Le},
    {"op_in", kNone},                      {"op_neg", kNone},
    {"op_pos", kNone},                     {"op_bnot", kNone},
};
// Ties the table's length to the enum, whose last enumerator must stay BNot. It catches a missing
// row but not two rows in the wrong order, so a new operator has to go in the same position in
// both.
static_assert(std::size(kOperators) == static_cast<std::size_t>(StructOperator::BNot) + 1);

const OperatorEntry& entry(StructOperator op) { return kOperators[static_cast<std::size_t>(op)]; }

// The method of the struct `self` when it is a VM function.
PyObject* vm_method(const StructRegistry& registry, Value self, StructOperator op) {
  if (!self.is_struct()) return nullptr;
  std::optional<std::uint32_t> type_id = registry.type_id_of(self.index());
  if (!type_id) return nullptr;
  const StructType* type = registry.type(*type_id);
  if (!type) return nullptr;
  PyObject* method = type->methods.find(entry(op).method);
  // Without the function table no method counts as a VM function, so a lookup reports none and the
  // operator takes its fallback.
  const FunctionOps* functions = function_ops();
  if (!method || !functions || !functions->is_vmfunction(method)) return nullptr;
  return method;
}

PyObject* not_implemented() { Py_RETURN_NOTIMPLEMENTED; }

// The struct's type name, for messages; empty when it cannot be read.
std::string struct_name(PyObject* self) {
  const StructObjectOps* objects = struct_object_ops();
  StructObjectOps::Snapshot snap;
  if (!objects || !objects->snapshot(self, &snap)) {
    // Callers are about to raise their own TypeError, so a failed snapshot must not leave its
    // error behind.
    PyErr_Clear();
    return {};
  }
  // The snapshot hands over a reference to each field, even though the name is all that is wanted
  // here.
  for (PyObject* f : snap.fields) Py_DECREF(f);
  return snap.type_name;
}

PyObject* find_py_method(PyObject* self, StructOperator op) {
  const StructObjectOps* objects = struct_object_ops();
  if (!objects || !objects->find_method) return nullptr;
  return objects->find_method(self, entry(op).method);
}

// A null result (the method raised) and a NotImplemented returned by the method itself both pass
// through unchanged, so callers must tell them apart.
PyObject* call_py_method(PyObject* self, PyObject* other, StructOperator op) {
  PyObject* method = find_py_method(self, op);
  if (!method) return not_implemented();
  PyObject* result = PyObject_CallFunctionObjArgs(method, self, other, nullptr);
  Py_DECREF(method);
  return result;
}

}  // namespace struct_operators_detail

using namespace struct_operators_detail;

std::string_view struct_operator_method(StructOperator op) { return entry(op).method; }

std::optional<StructOperator> reflected_struct_operator(StructOperator op) { return entry(op).reflected; }

std::optional<StructOperatorCall> find_struct_operator(const StructRegistry& registry, Value left, Value right,
                                                       StructOperator op) {
  PyObject* method = vm_method(registry, left, op);
  if (!method) return std::nullopt;
  return StructOperatorCall{method, {left, right}, 2, false};
}

// For 5 < p, op is Lt, its reflected operator is Gt, and the call is op_gt(p, 5). For 5 - p, Sub
// has no reflected operator and the result is none.
std::optional<StructOperatorCall> find_reflected_struct_operator(const StructRegistry& registry, Value left,
                                                                 Value right, StructOperator op) {
  std::optional<StructOperator> reflected = reflected_struct_operator(op);
  if (!reflected) return std::nullopt;
  PyObject* method = vm_method(registry, right, *reflected);
  if (!method) return std::nullopt;
  return StructOperatorCall{method, {right, left}, 2, false};
}

std::optional<StructOperatorCall> find_unary_struct_operator(const StructRegistry& registry, Value operand,
                                                             StructOperator op) {
  PyObject* method = vm_method(registry, operand, op);
  if (!method) return std::nullopt;
  return StructOperatorCall{method, {operand, Value::nil()}, 1, false};
}

// Candidates are tried in a fixed order: for !=, left's op_ne, right's op_ne, left's op_eq, then
// right's op_eq. The first hit wins, so an op_ne on either side outranks op_eq. The right
// operand's methods are consulted when left is a struct too.
EqualityPlan plan_struct_equality(const StructRegistry& registry, Value left, Value right, bool not_equal) {
  if (!left.is_struct()) return GenericEquality{};
  StructOperator primary = not_equal ? StructOperator::Ne : StructOperator::Eq;
  if (auto call = find_struct_operator(registry, left, right, primary)) return *call;
  if (auto call = find_reflected_struct_operator(registry, left, right, primary)) return *call;
  if (not_equal) {
    auto call = find_struct_operator(registry, left, right, StructOperator::Eq);
    if (!call) call = find_reflected_struct_operator(registry, left, right, StructOperator::Eq);
    if (call) {
      // op_eq answers the opposite question, so the caller has to invert the truth of its result.
      call->negate = true;
      return *call;
    }
  }
  if (right.is_struct()) return FieldWiseEquality{not_equal};
  return GenericEquality{};
}

PyObject* struct_binary_op(PyObject* self, PyObject* other, StructOperator op) {
  return call_py_method(self, other, op);
}

PyObject* struct_reflected_binary_op(PyObject* self, PyObject* other, StructOperator op) {
  std::optional<StructOperator> reflected = reflected_struct_operator(op);
  if (!reflected) return not_implemented();
  return call_py_method(self, other, *reflected);
}

PyObject* struct_unary_op(PyObject* self, StructOperator op) {
  PyObject* method = find_py_method(self, op);
  if (!method) {
    return PyErr_Format(PyExc_TypeError, "bad operand type for unary op: '%s'", struct_name(self).c_str());
  }
  PyObject* result = PyObject_CallFunctionObjArgs(method, self, nullptr);
  Py_DECREF(method);
  return result;
}

int struct_contains(PyObject* self, PyObject* item) {
  PyObject* method = find_py_method(self, StructOperator::In);
  if (!method) {
    PyErr_Format(PyExc_TypeError, "argument of type '%s' is not iterable", struct_name(self).c_str());
    return -1;
  }
  PyObject* result = PyObject_CallFunctionObjArgs(method, self, item, nullptr);
  Py_DECREF(method);
  if (!result) return -1;
  // A failing truth test gives -1 with the error set, which is already this function's error
  // convention.
  int truth = PyObject_IsTrue(result);
  Py_DECREF(result);
  return truth;
}

PyObject* struct_rich_compare(PyObject* self, PyObject* other, int compare_op) {
  // Indexed by Python's comparison codes, which run from Py_LT = 0 to Py_GE = 5; the range check
  // below keeps the index inside the array.
  static const StructOperator kCompare[] = {StructOperator::Lt, StructOperator::Le, StructOperator::Eq,
                                            StructOperator::Ne, StructOperator::Gt, StructOperator::Ge};
  if (compare_op < Py_LT || compare_op > Py_GE) return not_implemented();
  PyObject* result = struct_binary_op(self, other, kCompare[compare_op]);
  // Null also leaves here, so an exception raised by the method is passed on instead of starting a
  // fallback.
  if (result != Py_NotImplemented) return result;
  Py_DECREF(result);
  int equal = 0;
  if (compare_op == Py_EQ) {
    equal = struct_py_eq(self, other);
    return equal < 0 ? nullptr : PyBool_FromLong(equal);
  }
  // Returning NotImplemented for an ordering lets Python try the mirrored comparison on the other
  // operand.
  if (compare_op != Py_NE) return not_implemented();
  // != is the negation of ==: op_eq first, then the field-wise equality.
  PyObject* eq = struct_binary_op(self, other, StructOperator::Eq);
  if (!eq) return nullptr;
  if (eq != Py_NotImplemented) {
    equal = PyObject_IsTrue(eq);
    Py_DECREF(eq);
  } else {
    Py_DECREF(eq);
    equal = struct_py_eq(self, other);
  }
  // The error check has to precede the negation: !(-1) is 0, which would turn a failure into False
  // with an exception pending.
  return equal < 0 ? nullptr : PyBool_FromLong(!equal);
}

namespace struct_operators_detail {

// A field pair the equality walk compares itself: two structs of the same
// class whose types define no equality of their own.
bool compared_by_walk(PyObject* x, PyObject* y, PyTypeObject* struct_type) {
  // The class must match exactly. A pair with a subclass instance goes through
  // PyObject_RichCompare, so an overridden comparison is honoured.
  if (Py_TYPE(x) != struct_type || Py_TYPE(y) != struct_type) return false;
  for (PyObject* side : {x, y}) {
    if (PyObject* method = find_py_method(side, StructOperator::Eq)) {
      Py_DECREF(method);
      return false;
    }
  }
  return true;
}

// The struct pairs of one equality still to compare (new references), and
// past the first few, the pairs met (kept alive, so their addresses stay
// theirs): a pair met again counts as equal while it is being compared.
struct PyEqualityWalk {
  // Small comparisons skip the cost of the set. The outermost pair is not counted, as no walk
  // exists yet, so tracking starts with the 33rd pair compared after the walk is made.
  static constexpr std::size_t kPairsBeforeSeen = 32;
  std::vector<std::pair<PyObject*, PyObject*>> pending;
  std::set<std::pair<PyObject*, PyObject*>> seen;
  std::vector<PyObject*> kept;
  std::size_t compared = 0;

  PyEqualityWalk() = default;
  PyEqualityWalk(const PyEqualityWalk&) = delete;
  PyEqualityWalk& operator=(const PyEqualityWalk&) = delete;
  // A difference or an error ends the walk with pairs still queued, and their references are
  // dropped here.
  ~PyEqualityWalk() {
    for (auto& [x, y] : pending) {
      Py_DECREF(x);
      Py_DECREF(y);
    }
    for (PyObject* obj : kept) Py_DECREF(obj);
  }
};

// The fields of one pair: 1, 0, or -1 with the error set; the struct pairs
// among them go to the walk.
int struct_fields_py_eq(const StructObjectOps& objects, PyObject* x, PyObject* y, PyTypeObject* struct_type,
                        std::optional<PyEqualityWalk>& walk_place) {
  // Two faces are read through their words first: other type names, or a
  // leading field of ints, bools or nil that differs, decide at once with
  // no field converted. The general comparison takes over at the first
  // field those do not decide (nothing has run in between that could
  // change what it reads).
  std::size_t first = 0;
  {
    std::string_view nx, ny;
    std::vector<Value> wx, wy;
    if (face_fields(x, &nx, &wx) && face_fields(y, &ny, &wy)) {
      const auto decided = [&walk_place](int result) {
        // A pair decided early still counts towards the tracking threshold, since the increment
        // further down is not reached.
        if (walk_place) ++walk_place->compared;
        return result;
      };
      if (nx != ny || wx.size() != wy.size()) return decided(0);
      for (; first < wx.size(); ++first) {
        const Value a = wx[first];
        const Value b = wy[first];
        // Bits are compared for these matching kinds alone. Floats, strings, nested structs and
        // mixed kinds such as int against bool are left to Python's comparison rules.
        if (!(a.is_int() && b.is_int()) && !(a.is_bool() && b.is_bool()) && !(a.is_nil() && b.is_nil())) break;
        if (a.bits != b.bits) return decided(0);
      }
      if (first == wx.size()) return decided(1);
    }
  }
  StructObjectOps::Snapshot sx, sy;
  if (!objects.snapshot(x, &sx)) return -1;
  auto drop = [](StructObjectOps::Snapshot& s) {
    for (PyObject* f : s.fields) Py_DECREF(f);
    s.fields.clear();
  };
  if (!objects.snapshot(y, &sy)) {
    drop(sx);
    return -1;
  }
  // Evaluated before the walk may be created below, so the pair that creates it is untracked.
  const bool tracked = walk_place && walk_place->compared++ >= PyEqualityWalk::kPairsBeforeSeen;
  int result = 1;
  if (sx.type_name != sy.type_name || sx.fields.size() != sy.fields.size()) result = 0;
  // Starts after the fields already proved equal: for (1, 2, "x") against (1, 2, "y") on two
  // faces, first is 2 and the strings alone are compared.
  for (std::size_t i = first; result == 1 && i < sx.fields.size(); ++i) {
    PyObject* fx = sx.fields[i];
    PyObject* fy = sy.fields[i];
    if (compared_by_walk(fx, fy, struct_type)) {
      if (!walk_place) walk_place.emplace();
      PyEqualityWalk& walk = *walk_place;
      if (tracked) {
        // The current pair was queued before tracking began, so it is recorded now; otherwise a
        // cycle back to it would queue it once more.
        if (walk.seen.empty()) {
          walk.seen.emplace(x, y);
          walk.kept.push_back(Py_NewRef(x));
          walk.kept.push_back(Py_NewRef(y));
        }
        // A pair already in the set has been queued or compared, and any difference in it ends the
        // whole walk with 0, so skipping it here loses nothing.
        if (!walk.seen.emplace(fx, fy).second) continue;
        walk.kept.push_back(Py_NewRef(fx));
        walk.kept.push_back(Py_NewRef(fy));
      }
      // The queue needs its own references because the snapshots' are dropped before this pair is
      // taken up.
      walk.pending.emplace_back(Py_NewRef(fx), Py_NewRef(fy));
      continue;
    }
    // No identity shortcut applies, so a struct with a NaN field is unequal even to itself.
    PyObject* cmp = PyObject_RichCompare(fx, fy, Py_EQ);
    if (!cmp) {
      result = -1;
      break;
    }
    int truth = PyObject_IsTrue(cmp);
    Py_DECREF(cmp);
    result = truth < 0 ? -1 : truth;
  }
  drop(sx);
  drop(sy);
  return result;
}

}  // namespace struct_operators_detail

// Nested structs are compared from a work list, so a long chain costs no
// native stack, and two cyclic graphs compare in finite time.
int struct_py_eq(PyObject* a, PyObject* b) {
  const StructObjectOps* objects = struct_object_ops();
  if (!objects || !objects->is_instance(b) || !objects->is_instance(a)) return 0;
  std::optional<PyEqualityWalk> walk;  // made when a field pair is two structs
  int result = struct_fields_py_eq(*objects, a, b, Py_TYPE(a), walk);
  while (result == 1 && walk && !walk->pending.empty()) {
    // The pair is copied out before the pop, and its references move to this loop, which holds
    // them until the comparison is over. Taking the newest pair first lets a linked chain keep
    // just one pair queued at a time.
    auto [x, y] = walk->pending.back();
    walk->pending.pop_back();
    result = struct_fields_py_eq(*objects, x, y, Py_TYPE(a), walk);
    Py_DECREF(x);
    Py_DECREF(y);
  }
  return result;
}

}  // namespace brisel::kiln::vm
