/*
 * Implements the Python class that shows a native IR tree. The getters borrow the state of the
 * view, look at the kind of its root node and build fresh Python objects from it; a getter that
 * does not apply to that kind gives a neutral value instead of raising. Children are cloned and
 * wrapped as new views, so they stay valid after the parent is gone. The tables near the end tie
 * the getters to Python names, and the functions after them create, recognise and copy views for
 * the rest of the program.
 */
#include "brisel_kiln/src/ir/ir_view.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <string>

#include "brisel_core/src/ir/display.h"
#include "brisel_core/src/ir/pure.h"
#include "brisel_core/src/json/float_text.h"
#include "brisel_kiln/src/bind/bind.h"

namespace brisel::kiln::ir {

namespace ir_view_detail {

// Holds the tree by value, so the view's lifetime is the tree's lifetime and no child view points
// into it.
struct ViewState {
  brisel::ir::IR node;
};

// Without this declaration the const object defined below would have internal linkage.
extern const bind::ClassSpec ir_node_spec;
bind::TypeCell ir_node_cell;

PyObject* view_text(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// The shortest decimal text that reads back as `value`, never in exponent
// form and without a fraction for whole numbers ("2", "0.1", "-0").
void append_plain_float(std::string& out, double value) {
  // Handled first because neither value has decimal digits to write.
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  json::append_float_text(out, value, json::FloatTextStyle{INT_MIN, INT_MAX, false});
  // Looks at the end of the whole buffer, which is the number just written: "IRNode(2.0" becomes
  // "IRNode(2", while "IRNode(0.1" is left alone.
  if (out.size() >= 2 && out.compare(out.size() - 2, 2, ".0") == 0) out.resize(out.size() - 2);
}

void append_count(std::string& out, std::size_t n) {
  // The largest 64-bit count has 20 digits, so the buffer cannot be too small and the error code
  // needs no check. No terminating zero is written; the returned pointer marks the end.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

// Describes only the root: children are counted, not printed, so the text stays short for a large
// tree unless the root itself holds a long string or name. A list of three gives "IRNode(List, 3
// items)".
std::string view_repr_text(const brisel::ir::IR& n) {
  std::string out = "IRNode(";
  switch (n.kind()) {
    case brisel::ir::Kind::Int: {
      // The longest value, -9223372036854775808, takes 20 characters, so it fits.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, n.get<brisel::ir::Int>().value);
      out.append(buf, r.ptr);
      break;
    }
    case brisel::ir::Kind::Float: append_plain_float(out, n.get<brisel::ir::Float>().value); break;
    case brisel::ir::Kind::String: brisel::ir::append_debug_text(out, n.get<brisel::ir::String>().value); break;
    case brisel::ir::Kind::Bool: out += n.get<brisel::ir::Bool>().value ? "true" : "false"; break;
    case brisel::ir::Kind::None: out += "None"; break;
    case brisel::ir::Kind::Op: {
      const auto& op = n.get<brisel::ir::Op>();
      out += brisel::ir::ir_opcode_name(op.opcode);
      out += ", ";
      append_count(out, op.args.size());
      out += " args";
      break;
    }
    case brisel::ir::Kind::Identifier: out += "id=" + n.get<brisel::ir::Identifier>().name; break;
    case brisel::ir::Kind::Ref: out += "ref=" + n.get<brisel::ir::Ref>().name; break;
    case brisel::ir::Kind::List:
      out += "List, ";
      append_count(out, n.get<brisel::ir::List>().items.size());
      out += " items";
      break;
    case brisel::ir::Kind::Program:
      out += "Program, ";
      append_count(out, n.get<brisel::ir::Program>().items.size());
      out += " stmts";
      break;
    case brisel::ir::Kind::Tuple:
      out += "Tuple, ";
      append_count(out, n.get<brisel::ir::Tuple>().items.size());
      out += " items";
      break;
    case brisel::ir::Kind::Call:
      out += "Call, ";
      // Counts only the arguments, while the `args` getter also lists the called node: a call with
      // two arguments says "2 args" here and yields three views there.
      append_count(out, n.get<brisel::ir::Call>().args.size());
      out += " args";
      break;
    // The remaining kinds, Slice and Set among them, show only their name.
    default: out += brisel::ir::kind_name(n.kind()); break;
  }
  out += ')';
  return out;
}

PyObject* view_repr(PyObject* self) {
  auto s = bind::borrow<ViewState>(self);
  if (!s) return nullptr;
  return view_text(view_repr_text(s->node));
}

// For the same tree this is the text that ir_to_json_compact_pretty returns.
PyObject* view_str(PyObject* self) {
  auto s = bind::borrow<ViewState>(self);
  if (!s) return nullptr;
  return view_text(brisel::ir::compact_json_pretty(s->node));
}

PyObject* view_to_json(PyObject* self, PyObject*) { return view_str(self); }

PyObject* view_kind(PyObject* self) {
  auto s = bind::borrow<ViewState>(self);
  return s ? view_text(brisel::ir::kind_name(s->node.kind())) : nullptr;
}

PyObject* view_opcode(PyObject* self) {
  auto s = bind::borrow<ViewState>(self);
  if (!s) return nullptr;
  // The lookup gives null for another kind of node, and Python then sees None.
  if (const auto* op = s->node.as<brisel::ir::Op>()) return view_text(brisel::ir::ir_opcode_name(op->opcode));
  Py_RETURN_NONE;
}

// Appends views of copies of `nodes` to `list`; false with an error set.
bool append_views(PyObject* list, const brisel::ir::Nodes& nodes) {
  for (const brisel::ir::IR& child : nodes) {
    PyObject* v = ir_node_new(brisel::ir::ir_clone(child));
    if (!v) return false;
    // Appending takes a reference of its own, so the local one is dropped whether or not it
    // succeeded.
    int r = PyList_Append(list, v);
    Py_DECREF(v);
    if (r < 0) return false;
  }
  return true;
}

bool append_view(PyObject* list, const brisel::ir::IR& child) {
  PyObject* v = ir_node_new(brisel::ir::ir_clone(child));
  if (!v) return false;
  int r = PyList_Append(list, v);
  Py_DECREF(v);
  return r == 0;
}

// Builds a new list of deep copies at each access, so the cost grows with the size of the whole
// subtree, and reading `args` twice gives different objects. Code that walks a tree should keep
// the list instead of asking for it again.
PyObject* view_args(PyObject* self) {
  auto s = bind::borrow<ViewState>(self);
  if (!s) return nullptr;
  PyObject* list = PyList_New(0);
  if (!list) return nullptr;
  const brisel::ir::IR& n = s->node;
  bool ok = true;
  switch (n.kind()) {
    case brisel::ir::Kind::Op: ok = append_views(list, n.get<brisel::ir::Op>().args); break;
    case brisel::ir::Kind::Call:
      // The called node comes first, so the real arguments start at index 1.
      ok = append_view(list, n.get<brisel::ir::Call>().func) && append_views(list, n.get<brisel::ir::Call>().args);
      break;
    case brisel::ir::Kind::List: ok = append_views(list, n.get<brisel::ir::List>().items); break;
    case brisel::ir::Kind::Program: ok = append_views(list, n.get<brisel::ir::Program>().items); break;
    case brisel::ir::Kind::Tuple: ok = append_views(list, n.get<brisel::ir::Tuple>().items); break;
    case brisel::ir::Kind::Set: ok = append_views(list, n.get<brisel::ir::Set>().items); break;
    case brisel::ir::Kind::PatternOr: ok = append_views(list, n.get<brisel::ir::PatternOr>().items); break;
    case brisel::ir::Kind::PatternTuple: ok = append_views(list, n.get<brisel::ir::PatternTuple>().items); break;
    case brisel::ir::Kind::PatternLiteral: ok = append_view(list, n.get<brisel::ir::PatternLiteral>().value); break;
    case brisel::ir::Kind::Slice: {
      const auto& sl = n.get<brisel::ir::Slice>();
      // A slice gives three entries in this fixed order, and the chain stops at the first failure.
      ok = append_view(list, sl.start) && append_view(list, sl.stop) && append_view(list, sl.step);
      break;
    }
    // Other kinds give an empty list, not None, so callers can loop over the result without a
    // check.
    default: break;
  }
  // Drops the partly filled list and leaves null in its place, which makes the return below report
  // the error already set.
  if (!ok) Py_CLEAR(list);
  return list;
}

PyObject* view_kwargs(PyObject* self) {
  auto s = bind::borrow<ViewState>(self);
  if (!s) return nullptr;
  PyObject* dict = PyDict_New();
  if (!dict) return nullptr;
  // Stays null for nodes that are neither Op nor Call; they yield an empty dict.
  const brisel::ir::KwMap* kw = nullptr;
  if (const auto* op = s->node.as<brisel::ir::Op>()) kw = &op->kwargs;
  else if (const auto* call = s->node.as<brisel::ir::Call>()) kw = &call->kwargs;
  if (kw) {
    for (const brisel::ir::KwEntry& e : *kw) {
      PyObject* v = ir_node_new(brisel::ir::ir_clone(e.value));
      if (!v) {
        Py_DECREF(dict);
        return nullptr;
      }
      PyObject* key = view_text(e.key);
      // A failed key is folded into the same error path as a failed insert, so both references are
      // released in one place. The dict keeps the order of the map.
      int r = key ? PyDict_SetItem(dict, key, v) : -1;
      Py_XDECREF(key);
      Py_DECREF(v);
      if (r < 0) {
        Py_DECREF(dict);
        return nullptr;
      }
    }
  }
  return dict;
}

PyObject* view_tail(PyObject* self) {
  auto s = bind::borrow<ViewState>(self);
  if (!s) return nullptr;
  const auto* op = s->node.as<brisel::ir::Op>();
  // Nodes other than Op, calls included, answer False.
  return Py_NewRef(op && op->tail ? Py_True : Py_False);
}

// Offsets are shown as signed 64-bit values.
template <bool Start>
PyObject* view_offset(PyObject* self) {
  auto s = bind::borrow<ViewState>(self);
  if (!s) return nullptr;
  const brisel::ir::IR& n = s->node;
  std::int64_t v = -1;
  // The cast shows an unsigned offset above the signed range as negative: 18446744073709551615
  // appears as -1. An operation converted without offsets holds 0 and shows 0, whereas a Ref
  // without them shows -1.
  if (const auto* op = n.as<brisel::ir::Op>()) v = static_cast<std::int64_t>(Start ? op->start_byte : op->end_byte);
  else if (const auto* call = n.as<brisel::ir::Call>()) v = static_cast<std::int64_t>(Start ? call->start_byte : call->end_byte);
  else if (const auto* ref = n.as<brisel::ir::Ref>()) v = Start ? ref->start : ref->end;
  return PyLong_FromLongLong(v);
}

PyObject* view_value(PyObject* self) {
  auto s = bind::borrow<ViewState>(self);
  if (!s) return nullptr;
  const brisel::ir::IR& n = s->node;
  switch (n.kind()) {
    case brisel::ir::Kind::Int: return PyLong_FromLongLong(n.get<brisel::ir::Int>().value);
    case brisel::ir::Kind::Float: return PyFloat_FromDouble(n.get<brisel::ir::Float>().value);
    case brisel::ir::Kind::String: return view_text(n.get<brisel::ir::String>().value);
    // Decimal and imaginary literals come back as their text and not as Python numbers, so their
    // digits pass through no float.
    case brisel::ir::Kind::Decimal: return view_text(n.get<brisel::ir::Decimal>().value);
    case brisel::ir::Kind::Imaginary: return view_text(n.get<brisel::ir::Imaginary>().value);
    case brisel::ir::Kind::Bool: return Py_NewRef(n.get<brisel::ir::Bool>().value ? Py_True : Py_False);
    // None stands both for a None literal and for a node without a value here, such as Bytes or
    // Op; `kind` tells them apart.
    default: Py_RETURN_NONE;
  }
}

PyObject* view_name(PyObject* self) {
  auto s = bind::borrow<ViewState>(self);
  if (!s) return nullptr;
  const brisel::ir::IR& n = s->node;
  if (const auto* id = n.as<brisel::ir::Identifier>()) return view_text(id->name);
  if (const auto* ref = n.as<brisel::ir::Ref>()) return view_text(ref->name);
  if (const auto* var = n.as<brisel::ir::PatternVar>()) return view_text(var->name);
  Py_RETURN_NONE;
}

// A getter is visible from Python only through its entry here. Both offset getters are instances
// of one template, chosen by its flag.
const bind::ClassItem ir_node_items[] = {
    bind::method("to_json", view_to_json, "Compact JSON representation."),
    bind::getter("kind", view_kind, "Variant name of the node."),
    bind::getter("opcode", view_opcode, "Operation name (Op nodes only)."),
    bind::getter("args", view_args, "Child nodes."),
    bind::getter("kwargs", view_kwargs, "Keyword arguments (for Op and Call nodes)."),
    bind::getter("tail", view_tail, "Tail-call flag (Op nodes only)."),
    bind::getter("start_byte", view_offset<true>, "Source start position (-1 if unavailable)."),
    bind::getter("end_byte", view_offset<false>, "Source end position (-1 if unavailable)."),
    bind::getter("value", view_value, "Literal value for literal nodes."),
    bind::getter("name", view_name, "Name for Identifier, Ref, PatternVar nodes."),
    bind::slot(Py_tp_repr, view_repr),
    bind::slot(Py_tp_str, view_str),
};

const bind::ClassSpec ir_node_spec = {
    .name = "IRNode",
    .doc = "Read-only wrapper around IR for Python inspection.",
    .layout = bind::layout_of<ViewState>(),
    .declared_items = ir_node_items,
};

}  // namespace ir_view_detail

PyTypeObject* type_object_IRNode() {
  return bind::get_type_object(ir_view_detail::ir_node_cell, ir_view_detail::ir_node_spec);
}

PyObject* ir_node_new(brisel::ir::IR node) {
  PyTypeObject* tp = bind::type_object_or_panic(type_object_IRNode, "IRNode");
  if (!tp) return nullptr;
  return bind::new_instance(tp, ir_view_detail::ir_node_spec, ir_view_detail::ViewState{std::move(node)});
}

PyObject* ir_node_list(brisel::ir::Nodes nodes) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(nodes.size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    // Moves each node into its view, so unlike the `args` getter nothing is cloned, and `nodes` is
    // left with moved-from entries.
    PyObject* v = ir_node_new(std::move(nodes[i]));
    if (!v) {
      // Slots not yet filled are null, which list destruction accepts, so a partly built list can
      // simply be released.
      Py_DECREF(list);
      return nullptr;
    }
    // Takes over the reference to the view, so there is no release after it.
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), v);
  }
  return list;
}

// Has no way to report an error: if the type cannot be obtained, the error is cleared and the
// object counts as not a view. The converter asks this before its other tests, so a view nested in
// a list is copied whole as a leaf.
bool is_ir_node(PyObject* obj) {
  PyTypeObject* tp = type_object_IRNode();
  if (!tp) {
    PyErr_Clear();
    return false;
  }
  return PyObject_TypeCheck(obj, tp);
}

std::optional<brisel::ir::IR> ir_node_clone(PyObject* obj) {
  auto s = bind::borrow<ir_view_detail::ViewState>(obj);
  if (!s) return std::nullopt;
  // Cloning leaves the view usable, and later changes to the returned tree do not reach it.
  return brisel::ir::ir_clone(s->node);
}

}  // namespace brisel::kiln::ir
