/*
 * Converts a native IR tree into Python objects, using an explicit stack of frames so that deep
 * trees do not exhaust the C stack. `begin` converts a leaf at once and pushes a frame for a
 * container. Once a frame's children are done, `finish` builds its object and `deliver` hands it
 * to the parent frame. Frames own the references they gather, so an early return on error frees
 * them through destructors. The parser for the text of imaginary literals is here too. Callers
 * must hold the GIL.
 */
#include "brisel_kiln/src/ir/to_python.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <charconv>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace brisel::kiln::ir {

namespace to_python_detail {

// The three modules of one conversion (new references).
struct Modules {
  PyObject* nodes = nullptr;
  PyObject* kiln = nullptr;
  PyObject* builtins = nullptr;
  Modules() = default;
  // A copy would make two destructors drop the same references.
  Modules(const Modules&) = delete;
  ~Modules() {
    Py_XDECREF(nodes);
    Py_XDECREF(kiln);
    Py_XDECREF(builtins);
  }
  // Stops at the first failed import with its error set; the remaining pointers stay null, which
  // the destructor accepts. Call it once per object, since a second run would overwrite references
  // without releasing them.
  bool import() {
    return (nodes = PyImport_ImportModule("brisel.nodes")) && (kiln = PyImport_ImportModule("brisel._kiln")) &&
           (builtins = PyImport_ImportModule("builtins"));
  }
};

// The text must be valid UTF-8, otherwise this returns null with a decoding error. Embedded NULs
// are kept because the length is passed.
PyObject* py_text(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// The cast turns an all-ones unsigned offset, 2^64 - 1, into -1, the value the node classes use
// for an absent position.
PyObject* py_offset(std::uint64_t offset) { return PyLong_FromLongLong(static_cast<std::int64_t>(offset)); }

// Calls `callee` with the given new references as positional arguments,
// consuming them (any of them may be null after a failed build: the call is
// then skipped and null returned with that error).
template <std::size_t N>
PyObject* call_consuming(PyObject* callee, PyObject* const (&args)[N]) {
  bool ok = callee != nullptr;
  // The braced argument list has already run all its builds by now, so any element may be null,
  // not just the last.
  for (PyObject* a : args) ok = ok && a != nullptr;
  PyObject* r = nullptr;
  if (ok) r = PyObject_Vectorcall(callee, args, N, nullptr);
  // Runs whether or not the call took place, so callers write no cleanup for their arguments.
  for (PyObject* a : args) Py_XDECREF(a);
  return r;
}

// One container node whose children are being converted.
struct Frame {
  // Not owned: this points into the tree that ir_to_python keeps alive during the conversion.
  brisel::ir::IR* node = nullptr;
  std::vector<brisel::ir::IR*> children;
  std::vector<PyObject*> results;  // converted children, owned
  PyObject* callee = nullptr;      // the class looked up before the children
  PyObject* dict = nullptr;        // a Dict's result, filled pair by pair
  PyObject* pending_key = nullptr;  // a Dict key waiting for its value
  // Index of the next child to start. It has already moved past a child when that child is
  // delivered.
  std::size_t next = 0;

  explicit Frame(brisel::ir::IR* n) : node(n) {}
  // Frames move when the stack grows. Taking the raw pointers out of the source keeps its
  // destructor from dropping references the new frame now owns.
  Frame(Frame&& o) noexcept
      : node(o.node),
        children(std::move(o.children)),
        results(std::move(o.results)),
        callee(std::exchange(o.callee, nullptr)),
        dict(std::exchange(o.dict, nullptr)),
        pending_key(std::exchange(o.pending_key, nullptr)),
        next(o.next) {}
  Frame& operator=(Frame&&) = delete;
  ~Frame() {
    for (PyObject* r : results) Py_DECREF(r);
    Py_XDECREF(callee);
    Py_XDECREF(dict);
    Py_XDECREF(pending_key);
  }
};

// A new tuple of results[from, to) (new references to the items).
PyObject* results_tuple(const Frame& f, std::size_t from, std::size_t to) {
  PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(to - from));
  if (!t) return nullptr;
  // PyTuple_SET_ITEM consumes a reference, so each item gets a new one; the frame's own is dropped
  // by its destructor.
  for (std::size_t i = from; i < to; ++i) PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(i - from), Py_NewRef(f.results[i]));
  return t;
}

PyObject* results_list(const Frame& f) {
  PyObject* l = PyList_New(static_cast<Py_ssize_t>(f.results.size()));
  if (!l) return nullptr;
  for (std::size_t i = 0; i < f.results.size(); ++i) PyList_SET_ITEM(l, static_cast<Py_ssize_t>(i), Py_NewRef(f.results[i]));
  return l;
}

// The keyword dict: names of `kw` in order, values results[from...].
PyObject* kwargs_dict(const Frame& f, const brisel::ir::KwMap& kw, std::size_t from) {
  PyObject* d = PyDict_New();
  if (!d) return nullptr;
  for (std::size_t i = 0; i < kw.size(); ++i) {
    // Values follow the positional children in `results`: with two arguments and keywords `a` and
    // `b`, `from` is 2 and the values are results[2] and results[3].
    PyObject* key = py_text(kw[i].key);
    // PyDict_SetItem takes its own references, so the key is released below in either case. A
    // repeated name keeps the last value.
    int r = key ? PyDict_SetItem(d, key, f.results[from + i]) : -1;
    Py_XDECREF(key);
    if (r < 0) {
      Py_DECREF(d);
      return nullptr;
    }
  }
  return d;
}

// Accepts the null of a failed constructor call and passes it on. If the attribute cannot be set,
// the object is dropped, so no caller receives one with the wrong mark.
PyObject* set_tail(PyObject* made, bool tail) {
  if (made && PyObject_SetAttrString(made, "tail", tail ? Py_True : Py_False) < 0) Py_CLEAR(made);
  return made;
}

// Built from the source text and not through a double, so digits and trailing zeros survive:
// `0.10` stays `0.10`.
PyObject* convert_decimal(const std::string& text) {
  PyObject* module = PyImport_ImportModule("decimal");
  if (!module) return nullptr;
  PyObject* cls = PyObject_GetAttrString(module, "Decimal");
  Py_DECREF(module);
  PyObject* r = call_consuming(cls, {py_text(text)});
  Py_XDECREF(cls);
  return r;
}

// The text is the number without its suffix: `2.5` gives `2.5j`, whereas `2.5j` would be rejected
// for its trailing character.
PyObject* convert_imaginary(const std::string& text) {
  FloatTextError why = FloatTextError::Invalid;
  auto value = parse_float_literal(text, &why);
  if (!value) {
    PyObject* exc = invalid_imaginary_error(why);
    // If the exception object could not be created, the error from that attempt is already set.
    if (exc) PyErr_SetRaisedException(exc);
    return nullptr;
  }
  PyObject* module = PyImport_ImportModule("builtins");
  if (!module) return nullptr;
  PyObject* complex_type = PyObject_GetAttrString(module, "complex");
  Py_DECREF(module);
  PyObject* r = call_consuming(complex_type, {PyFloat_FromDouble(0.0), PyFloat_FromDouble(*value)});
  Py_XDECREF(complex_type);
  return r;
}

// A leaf's Python object (new reference), or null with the error set.
PyObject* convert_leaf(brisel::ir::IR& n, const Modules& m) {
  switch (n.kind()) {
    case brisel::ir::Kind::Int: return PyLong_FromLongLong(n.get<brisel::ir::Int>().value);
    case brisel::ir::Kind::Float: return PyFloat_FromDouble(n.get<brisel::ir::Float>().value);
    case brisel::ir::Kind::String: return py_text(n.get<brisel::ir::String>().value);
    // An identifier leaf becomes a plain str, not an instance of the Identifier node class.
    case brisel::ir::Kind::Identifier: return py_text(n.get<brisel::ir::Identifier>().name);
    case brisel::ir::Kind::Bytes: {
      const auto& b = n.get<brisel::ir::Bytes>().value;
      return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size()));
    }
    case brisel::ir::Kind::Bool: return Py_NewRef(n.get<brisel::ir::Bool>().value ? Py_True : Py_False);
    case brisel::ir::Kind::None: Py_RETURN_NONE;
    case brisel::ir::Kind::Decimal: return convert_decimal(n.get<brisel::ir::Decimal>().value);
    case brisel::ir::Kind::Imaginary: return convert_imaginary(n.get<brisel::ir::Imaginary>().value);
    case brisel::ir::Kind::Ref: {
      const auto& ref = n.get<brisel::ir::Ref>();
      PyObject* cls = PyObject_GetAttrString(m.nodes, "Ref");
      // A failed class lookup needs no check of its own: call_consuming sees the null callee,
      // releases the arguments and returns null.
      PyObject* r = call_consuming(cls, {py_text(ref.name), PyLong_FromLongLong(ref.start), PyLong_FromLongLong(ref.end)});
      Py_XDECREF(cls);
      return r;
    }
    case brisel::ir::Kind::PatternVar: {
      PyObject* cls = PyObject_GetAttrString(m.nodes, "PatternVar");
      PyObject* r = call_consuming(cls, {py_text(n.get<brisel::ir::PatternVar>().name)});
      Py_XDECREF(cls);
      return r;
    }
    case brisel::ir::Kind::PatternWildcard: {
      PyObject* cls = PyObject_GetAttrString(m.nodes, "PatternWildcard");
      if (!cls) return nullptr;
      PyObject* r = PyObject_CallNoArgs(cls);
      Py_DECREF(cls);
      return r;
    }
    case brisel::ir::Kind::PatternStruct: {
      const auto& p = n.get<brisel::ir::PatternStruct>();
      PyObject* cls = PyObject_GetAttrString(m.nodes, "PatternStruct");
      if (!cls) return nullptr;
      PyObject* fields = PyList_New(static_cast<Py_ssize_t>(p.fields.size()));
      for (std::size_t i = 0; fields && i < p.fields.size(); ++i) {
        PyObject* f = py_text(p.fields[i]);
        // Clearing the list ends the loop through its condition. Slots not yet filled are null,
        // which list deallocation allows.
        if (!f) Py_CLEAR(fields);
        else PyList_SET_ITEM(fields, static_cast<Py_ssize_t>(i), f);
      }
      PyObject* variant = p.variant ? py_text(*p.variant) : Py_NewRef(Py_None);
      PyObject* r = call_consuming(cls, {py_text(p.name), variant, fields});
      Py_DECREF(cls);
      return r;
    }
    case brisel::ir::Kind::PatternEnum: {
      const auto& p = n.get<brisel::ir::PatternEnum>();
      PyObject* cls = PyObject_GetAttrString(m.nodes, "PatternEnum");
      PyObject* r = call_consuming(cls, {py_text(p.enum_name), py_text(p.variant_name)});
      Py_XDECREF(cls);
      return r;
    }
    default: break;
  }
  PyErr_SetString(PyExc_SystemError, "IR node kind without a leaf conversion");
  return nullptr;
}

// The class that a container variant looks up before its children, or
// nullptr when it has none.
const char* callee_before_children(brisel::ir::Kind k) {
  // A missing class named here is reported before any child is converted. Slice maps to `Op`
  // because it is built as an Op with the Slice opcode. Call is absent since `finish` fetches its
  // class from the other module afterwards.
  switch (k) {
    case brisel::ir::Kind::Op: case brisel::ir::Kind::Slice: return "Op";
    case brisel::ir::Kind::Broadcast: return "Broadcast";
    case brisel::ir::Kind::PatternLiteral: return "PatternLiteral";
    case brisel::ir::Kind::PatternOr: return "PatternOr";
    case brisel::ir::Kind::PatternTuple: return "PatternTuple";
    default: return nullptr;
  }
}

// Decides by kind and not by the number of children, so an empty list still gets a frame, which is
// finished on the next turn of the loop.
bool is_container(brisel::ir::Kind k) {
  return brisel::ir::kind_has_children(k);
}

// Builds the container's object from its converted children.
PyObject* finish(Frame& f, const Modules& m) {
  brisel::ir::IR& n = *f.node;
  switch (n.kind()) {
    case brisel::ir::Kind::Op: {
      const auto& op = n.get<brisel::ir::Op>();
      // Splits `results`: the first `na` entries are positional arguments and the rest are keyword
      // values.
      const std::size_t na = op.args.size();
      PyObject* made = call_consuming(f.callee, {PyLong_FromLong(static_cast<long>(op.opcode)),
                                                 results_tuple(f, 0, na), kwargs_dict(f, op.kwargs, na),
                                                 py_offset(op.start_byte), py_offset(op.end_byte)});
      return set_tail(made, op.tail);
    }
    case brisel::ir::Kind::Call: {
      const auto& call = n.get<brisel::ir::Call>();
      // One child precedes the arguments, and it becomes the first item of the args tuple. With
      // one argument and one keyword, `na` is 2 and the keyword's value is results[2].
      const std::size_t na = 1 + call.args.size();
      PyObject* args = results_tuple(f, 0, na);
      PyObject* kwargs = args ? kwargs_dict(f, call.kwargs, na) : nullptr;
      // Each step runs only if the one before it succeeded, so the first error is the one
      // reported.
      PyObject* op_class = kwargs ? PyObject_GetAttrString(m.kiln, "Op") : nullptr;
      PyObject* made = call_consuming(
          op_class, {PyLong_FromLong(static_cast<long>(brisel::ir::IROpCode::Call)), Py_XNewRef(args), Py_XNewRef(kwargs),
                     py_offset(call.start_byte), py_offset(call.end_byte)});
      Py_XDECREF(op_class);
      Py_XDECREF(args);
      Py_XDECREF(kwargs);
      return set_tail(made, call.tail);
    }
    case brisel::ir::Kind::List:
    case brisel::ir::Kind::Program: return results_list(f);
    case brisel::ir::Kind::Tuple: return results_tuple(f, 0, f.results.size());
    case brisel::ir::Kind::Set: {
      // Collected in a list and then passed to `set`, which merges equal items and raises
      // TypeError for unhashable ones.
      PyObject* items = results_list(f);
      PyObject* set_type = items ? PyObject_GetAttrString(m.builtins, "set") : nullptr;
      PyObject* r = call_consuming(set_type, {items});
      Py_XDECREF(set_type);
      return r;
    }
    // The pairs were already inserted by `deliver`. The new reference is needed because the frame
    // still owns the dict and drops it when popped.
    case brisel::ir::Kind::Dict: return Py_NewRef(f.dict);
    case brisel::ir::Kind::PatternLiteral: return call_consuming(f.callee, {Py_NewRef(f.results[0])});
    case brisel::ir::Kind::PatternOr:
    case brisel::ir::Kind::PatternTuple: return call_consuming(f.callee, {results_tuple(f, 0, f.results.size())});
    case brisel::ir::Kind::Slice:
      return call_consuming(f.callee, {PyLong_FromLong(static_cast<long>(brisel::ir::IROpCode::Slice)),
                                       results_tuple(f, 0, 3), PyDict_New(), PyLong_FromLong(0),
                                       PyLong_FromLong(0)});
    case brisel::ir::Kind::Broadcast: {
      const auto& b = n.get<brisel::ir::Broadcast>();
      // Absent parts have no entry in `results`, so the index advances only for those present.
      // Without a target, `op` is results[0] and the operand results[1].
      std::size_t i = 0;
      PyObject* target = b.target ? Py_NewRef(f.results[i++]) : Py_NewRef(Py_None);
      PyObject* op = Py_NewRef(f.results[i++]);
      PyObject* operand = b.operand ? Py_NewRef(f.results[i++]) : Py_NewRef(Py_None);
      PyObject* is_if = Py_NewRef(b.broadcast_type == brisel::ir::BroadcastType::If ? Py_True : Py_False);
      return call_consuming(f.callee, {target, op, operand, is_if});
    }
    default: break;
  }
  PyErr_SetString(PyExc_SystemError, "IR node kind without a container conversion");
  return nullptr;
}

// Leaf means the object was handed out, Pushed that a frame now waits for its children, and Error
// that a Python exception is set.
enum class Begin { Leaf, Pushed, Error };

Begin begin(brisel::ir::IR& n, const Modules& m, std::vector<Frame>& stack, PyObject*& leaf) {
  if (!is_container(n.kind())) {
    leaf = convert_leaf(n, m);
    return leaf ? Begin::Leaf : Begin::Error;
  }
  Frame f(&n);
  if (const char* name = callee_before_children(n.kind())) {
    f.callee = PyObject_GetAttrString(m.nodes, name);
    if (!f.callee) return Begin::Error;
  }
  if (n.is<brisel::ir::Dict>()) {
    // Created before the children because pairs are inserted as they complete; a non-null `dict`
    // is also how `deliver` recognises this kind of frame.
    f.dict = PyDict_New();
    if (!f.dict) return Begin::Error;
  }
  // The visiting order fixes the layout of `results`, and `finish` depends on it: arguments before
  // keyword values, keys before their values.
  brisel::ir::for_each_child(n, [&](brisel::ir::IR& child) { f.children.push_back(&child); });
  f.results.reserve(f.children.size());
  // This may reallocate the stack, so references to frames taken before the call must not be used
  // afterwards.
  stack.push_back(std::move(f));
  return Begin::Pushed;
}

// Hands a converted child (a new reference) to its parent frame.
bool deliver(Frame& f, PyObject* obj) {
  // Ownership of `obj` passes to this function on every path, including failure.
  if (!f.dict) {
    f.results.push_back(obj);
    return true;
  }
  // Dict entries alternate key, value; each pair is inserted as it completes.
  if ((f.next - 1) % 2 == 0) {
    // `next` is already one past the delivered child: the first arrives with next = 1, and 0 is
    // even, so it is a key; the second arrives with next = 2, and 1 is odd, so it is the value.
    f.pending_key = obj;
    return true;
  }
  // Clearing the frame's pointer first prevents its destructor from releasing the key a second
  // time.
  PyObject* key = std::exchange(f.pending_key, nullptr);
  // An unhashable key fails here and ends the whole conversion. For equal keys the later value
  // wins.
  int r = PyDict_SetItem(f.dict, key, obj);
  Py_DECREF(key);
  Py_DECREF(obj);
  return r == 0;
}

}  // namespace to_python_detail

// Returns a new reference, or null with the Python error set. `node` is a by-value parameter, so
// it outlives the child pointers that the frames hold.
PyObject* ir_to_python(brisel::ir::IR node) {
  using namespace to_python_detail;
  Modules m;
  if (!m.import()) return nullptr;
  std::vector<Frame> stack;
  PyObject* out = nullptr;
  Begin b = begin(node, m, stack, out);
  // A leaf root is complete at this point; after an error `out` is still null.
  if (b != Begin::Pushed) return out;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next < f.children.size()) {
      // The index advances before `begin` runs, because a push there can leave `f` dangling.
      brisel::ir::IR* child = f.children[f.next++];
      PyObject* leaf = nullptr;
      Begin cb = begin(*child, m, stack, leaf);
      if (cb == Begin::Error) return nullptr;
      // The parent is fetched again from the stack; a leaf pushed nothing, so the top is still the
      // same frame.
      if (cb == Begin::Leaf && !deliver(stack.back(), leaf)) return nullptr;
      continue;
    }
    PyObject* made = finish(f, m);
    // `finish` must run before this, since popping destroys the frame and its references. `made`
    // holds references of its own.
    stack.pop_back();
    if (!made) return nullptr;
    if (stack.empty()) return made;
    if (!deliver(stack.back(), made)) return nullptr;
  }
  return out;
}

// Accepts at most one leading sign, and the number must use up the whole text: `+1.5` gives 1.5,
// while `-`, `--1`, `1_0` and ` 1` are Invalid. `error` may be null and is written only on
// failure.
std::optional<double> parse_float_literal(std::string_view text, FloatTextError* error) {
  auto fail = [&](FloatTextError e) -> std::optional<double> {
    if (error) *error = e;
    return std::nullopt;
  };
  if (text.empty()) return fail(FloatTextError::Empty);
  std::string_view body = text;
  bool negative = false;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // from_chars does not take a sign of its own; a second one is invalid.
  if (body.empty() || body[0] == '+' || body[0] == '-') return fail(FloatTextError::Invalid);
  double value = 0.0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // Checked before the range error, so `1e999x` is Invalid and not an infinity.
  if (ptr != body.data() + body.size()) return fail(FloatTextError::Invalid);
  if (ec == std::errc::result_out_of_range) {
    // Overflow gives an infinity, underflow zero, as in the language.
    std::string copy(body);
    // from_chars leaves `value` unmodified when out of range, hence the second conversion. The
    // copy supplies the terminating NUL that strtod needs and a string_view lacks.
    value = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc()) {
    return fail(FloatTextError::Invalid);
  }
  // The sign is applied last, so it also reaches zeros and infinities: `-0` gives -0.0.
  return negative ? -value : value;
}

// Creates the ValueError without raising it; the caller sets it. The result is null, with an error
// set, if creation itself fails.
PyObject* invalid_imaginary_error(FloatTextError reason) {
  const char* text = reason == FloatTextError::Empty ? "invalid imaginary: cannot parse float from empty string"
                                                     : "invalid imaginary: invalid float literal";
  return PyObject_CallFunction(PyExc_ValueError, "s", text);
}

}  // namespace brisel::kiln::ir
