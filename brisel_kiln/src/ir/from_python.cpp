/*
 * Turns a Python object graph into a native IR tree with an explicit stack instead of recursive
 * C++ calls. Each object either becomes a leaf at once or opens a frame; the loop asks the top
 * frame for its next child, and a frame that runs out is built into a node and handed to the frame
 * below. Frames hold strong references, because reading attributes can run Python code that drops
 * or changes the objects being walked. A set of the open objects catches cycles. A failure ends
 * the whole walk, and destroying the stack releases what is still held.
 */
#include "brisel_kiln/src/ir/from_python.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/ir/ir_view.h"

namespace brisel::kiln::ir {

namespace from_python_detail {

// ValueError "Cannot convert Python object to IR: {str(obj)}"; an error of
// str() itself is raised instead.
void raise_unconvertible(PyObject* obj) {
  PyObject* text = PyObject_Str(obj);
  if (!text) return;
  PyErr_Format(PyExc_ValueError, "Cannot convert Python object to IR: %U", text);
  Py_DECREF(text);
}

// An integer-like object (through the index protocol) as an unsigned or a
// signed 64-bit value; a failed or out-of-range conversion is dropped.
std::optional<std::uint64_t> index_as_u64(PyObject* v) {
  if (!PyIndex_Check(v)) return std::nullopt;
  PyObject* idx = PyNumber_Index(v);
  if (!idx) {
    PyErr_Clear();
    return std::nullopt;
  }
  unsigned long long u = PyLong_AsUnsignedLongLong(idx);
  Py_DECREF(idx);
  // The all-ones result is both the error marker and the valid value 18446744073709551615, so only
  // a pending exception tells them apart. A negative integer raises OverflowError here and ends as
  // nullopt.
  if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(u);
}

std::optional<std::int64_t> index_as_i64(PyObject* v) {
  if (!PyIndex_Check(v)) return std::nullopt;
  PyObject* idx = PyNumber_Index(v);
  if (!idx) {
    PyErr_Clear();
    return std::nullopt;
  }
  long long s = PyLong_AsLongLong(idx);
  Py_DECREF(idx);
  if (s == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return static_cast<std::int64_t>(s);
}

// An operation offset: an integer from 0 to the largest unsigned 64-bit
// value, else 0. A missing attribute gives 0; an error raised by the
// attribute's own code ends the conversion (false).
bool op_offset(PyObject* obj, const char* name, std::uint64_t& out) {
  out = 0;
  PyObject* v = nullptr;
  int r = PyObject_GetOptionalAttrString(obj, name, &v);
  if (r < 0) return false;
  if (r == 0) return true;
  // An unusable value such as -1, 1.5 or a text leaves the 0 set above in place and is not an
  // error.
  if (auto u = index_as_u64(v)) out = *u;
  Py_DECREF(v);
  return true;
}

// A reference offset: an integer that fits in signed 64 bits, else -1.
bool ref_offset(PyObject* obj, const char* name, std::int64_t& out) {
  out = -1;
  PyObject* v = nullptr;
  int r = PyObject_GetOptionalAttrString(obj, name, &v);
  if (r < 0) return false;
  if (r == 0) return true;
  if (auto s = index_as_i64(v)) out = *s;
  Py_DECREF(v);
  return true;
}

// An operation starts as OpArgs and its own frame turns into OpKwargs once the arguments are used
// up; the other kinds stay fixed.
enum class FrameKind : unsigned char { Tuple, List, Slice, OpArgs, OpKwargs };

// One object whose children are being converted. Owns its references.
struct Frame {
  FrameKind kind;
  PyObject* obj;                 // the object itself (on the path)
  PyObject* seq = nullptr;       // OpArgs: the `args` tuple or list, if any
  std::vector<PyObject*> parts;  // Slice: start, stop, step; OpKwargs: the values
  std::vector<PyObject*> keys;   // OpKwargs: the names
  // Position of the next child; it restarts at 0 when an operation moves from its arguments to its
  // keyword values.
  Py_ssize_t index = 0;
  brisel::ir::Nodes items;
  brisel::ir::KwMap kwargs;
  // The name for the value now being converted. It must survive while that value's own frames run
  // above this one; one slot is enough because a frame has one child in progress at a time.
  std::string pending_key;
  brisel::ir::IROpCode opcode = brisel::ir::IROpCode::Nop;

  Frame(FrameKind k, PyObject* o) : kind(k), obj(Py_NewRef(o)) {}
  // Needed because the stack is a vector that moves its frames when it grows. The source's
  // pointers are set to null and its vectors left empty, so its destructor releases nothing a
  // second time.
  Frame(Frame&& o) noexcept
      : kind(o.kind),
        obj(std::exchange(o.obj, nullptr)),
        seq(std::exchange(o.seq, nullptr)),
        parts(std::move(o.parts)),
        keys(std::move(o.keys)),
        index(o.index),
        items(std::move(o.items)),
        kwargs(std::move(o.kwargs)),
        pending_key(std::move(o.pending_key)),
        opcode(o.opcode) {}
  Frame& operator=(Frame&&) = delete;
  ~Frame() {
    Py_XDECREF(obj);
    Py_XDECREF(seq);
    for (PyObject* p : parts) Py_DECREF(p);
    for (PyObject* k : keys) Py_DECREF(k);
  }
};

// Leaf means the node is already complete in the output argument, Pushed that a new frame on the
// stack will produce it later, Error that the Python error is set.
enum class Begin { Leaf, Pushed, Error };

// Good for one run only: a failed run returns with frames and path entries still in place, so each
// conversion needs a fresh object.
class Converter {
 public:
  // For the list [1, (2,)] the root opens a List frame, 1 is delivered to it as a leaf, the tuple
  // opens a second frame that receives 2, and the finished Tuple is delivered to the List, which
  // becomes the result when the stack is empty.
  std::optional<brisel::ir::IR> run(PyObject* root) {
    brisel::ir::IR out;
    Begin b = begin(root, out);
    if (b == Begin::Error) return std::nullopt;
    if (b == Begin::Leaf) return out;
    while (!stack_.empty()) {
      PyObject* child = nullptr;
      int next = next_child(stack_.back(), child);
      if (next < 0) return std::nullopt;
      if (next > 0) {
        brisel::ir::IR node;
        Begin cb = begin(child, node);
        // The child can be released here even if it was pushed, since its frame took a reference
        // of its own.
        Py_DECREF(child);
        if (cb == Begin::Error) return std::nullopt;
        // A leaf pushes nothing, so the top frame is still the parent. The frame is looked up
        // again rather than kept in a reference, because a push may move the whole stack.
        if (cb == Begin::Leaf) deliver(stack_.back(), std::move(node));
        continue;
      }
      std::optional<brisel::ir::IR> made = finish(stack_.back());
      // Erase before the pop: the pointer is read from the frame, and the frame's reference keeps
      // that address from being reused while it is in the set. Once erased, the same object may
      // appear again as a sibling, so [a, a] converts `a` twice.
      path_.erase(stack_.back().obj);
      stack_.pop_back();
      if (!made) return std::nullopt;
      if (stack_.empty()) return std::move(*made);
      deliver(stack_.back(), std::move(*made));
    }
    return std::nullopt;  // not reached
  }

 private:
  // Opens a frame for a container; an object already on the path (it
  // contains itself) cannot be converted.
  bool push(FrameKind kind, PyObject* obj) {
    if (path_.count(obj)) {
      raise_unconvertible(obj);
      return false;
    }
    path_.insert(obj);
    stack_.emplace_back(kind, obj);
    return true;
  }

  // The order of the tests decides the result. A value that passes a type test but cannot be
  // represented has its error cleared and falls through to the attribute tests, which usually end
  // in the ValueError.
  Begin begin(PyObject* obj, brisel::ir::IR& out) {
    if (is_ir_node(obj)) {
      auto copy = ir_node_clone(obj);
      if (!copy) return Begin::Error;
      out = std::move(*copy);
      return Begin::Leaf;
    }
    // Must come before the integer test, because Python's bool is a subclass of int and True would
    // otherwise become Int 1.
    if (PyBool_Check(obj)) {
      out = brisel::ir::Bool{obj == Py_True};
      return Begin::Leaf;
    }
    if (PyLong_Check(obj)) {
      int overflow = 0;
      // Overflow is reported through the flag without an exception, so 2**63 skips both branches
      // and falls through, while a genuine -1 is accepted.
      long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
      if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
      } else if (overflow == 0) {
        out = brisel::ir::Int{v};
        return Begin::Leaf;
      }
    }
    if (PyFloat_Check(obj)) {
      double d = PyFloat_AsDouble(obj);
      if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
      } else {
        out = brisel::ir::Float{d};
        return Begin::Leaf;
      }
    }
    if (PyUnicode_Check(obj)) {
      Py_ssize_t size = 0;
      // Fails for text that has no UTF-8 form, such as a lone surrogate.
      const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
      if (!data) {
        PyErr_Clear();
      } else {
        out = brisel::ir::String{std::string(data, static_cast<std::size_t>(size))};
        return Begin::Leaf;
      }
    }
    if (PyBytes_Check(obj)) {
      char* data = nullptr;
      Py_ssize_t size = 0;
      if (PyBytes_AsStringAndSize(obj, &data, &size) < 0) {
        PyErr_Clear();
      } else {
        auto* p = reinterpret_cast<const std::uint8_t*>(data);
        out = brisel::ir::Bytes{std::vector<std::uint8_t>(p, p + size)};
        return Begin::Leaf;
      }
    }
    if (obj == Py_None) {
      out = brisel::ir::None{};
      return Begin::Leaf;
    }
    // Tested before `ident`, so a tuple subclass with an `ident` attribute, such as a named tuple,
    // is still converted as a plain tuple.
    if (PyTuple_Check(obj)) return push(FrameKind::Tuple, obj) ? Begin::Pushed : Begin::Error;
    if (PyList_Check(obj)) return push(FrameKind::List, obj) ? Begin::Pushed : Begin::Error;
    if (type_named_slice(obj)) return begin_slice(obj);

    // An operation: an integer `ident` from 1 to 80. Anything else about
    // `ident` (missing, a text, out of range, a failing property) only means
    // that this is not an operation.
    if (PyObject* ident = PyObject_GetAttrString(obj, "ident")) {
      auto code = index_as_u64(ident);
      Py_DECREF(ident);
      // The bound has to be checked before the narrowing cast: with a 32-bit unsigned, 4294967301
      // would otherwise turn into opcode 5.
      if (code && *code <= 255) {
        if (auto op = brisel::ir::ir_opcode_from_value(static_cast<unsigned>(*code))) return begin_op(obj, *op);
      }
    } else {
      PyErr_Clear();
    }
    return begin_named(obj, out);
  }

  // Compares only the type's short name, so a class from elsewhere that is also called "slice"
  // goes the same way and must then supply the three attributes.
  static bool type_named_slice(PyObject* obj) {
    PyObject* name = PyType_GetName(Py_TYPE(obj));
    if (!name) {
      PyErr_Clear();
      return false;
    }
    bool is_slice = PyUnicode_CompareWithASCIIString(name, "slice") == 0;
    Py_DECREF(name);
    return is_slice;
  }

  // Reads all three parts before pushing, so a failing attribute leaves no half-filled frame. For
  // slice(1, None, 2) the children are Int 1, None and Int 2.
  Begin begin_slice(PyObject* obj) {
    PyObject* parts[3] = {};
    const char* names[3] = {"start", "stop", "step"};
    for (int i = 0; i < 3; ++i) {
      parts[i] = PyObject_GetAttrString(obj, names[i]);
      if (!parts[i]) {
        for (int j = 0; j < i; ++j) Py_DECREF(parts[j]);
        return Begin::Error;
      }
    }
    if (!push(FrameKind::Slice, obj)) {
      for (PyObject* p : parts) Py_DECREF(p);
      return Begin::Error;
    }
    stack_.back().parts.assign(parts, parts + 3);
    return Begin::Pushed;
  }

  // A missing `args` is an error, but an `args` that is neither a tuple nor a list counts as no
  // arguments.
  Begin begin_op(PyObject* obj, brisel::ir::IROpCode opcode) {
    PyObject* args = PyObject_GetAttrString(obj, "args");
    if (!args) return Begin::Error;
    if (!push(FrameKind::OpArgs, obj)) {
      Py_DECREF(args);
      return Begin::Error;
    }
    Frame& f = stack_.back();
    f.opcode = opcode;
    // The frame takes over the reference returned by the attribute lookup, which is why only the
    // other branch releases it.
    if (PyTuple_Check(args) || PyList_Check(args)) f.seq = args;
    else Py_DECREF(args);
    return Begin::Pushed;
  }

  // Identifier-like and Ref-like objects, recognised by their class's text.
  Begin begin_named(PyObject* obj, brisel::ir::IR& out) {
    std::string class_text;
    if (PyObject* cls = PyObject_GetAttrString(obj, "__class__")) {
      PyObject* text = PyObject_Str(cls);
      Py_DECREF(cls);
      if (text) {
        if (const char* s = PyUnicode_AsUTF8(text)) class_text = s;
        Py_DECREF(text);
      }
    }
    // Covers a failure of any of the lookups above; the class text then stays empty and matches
    // neither name.
    PyErr_Clear();
    // This is a substring search on text like "<class 'pkg.Identifier'>", so the module part
    // counts too. A match without a `name` goes on to the "Ref" test.
    if (class_text.find("Identifier") != std::string::npos) {
      if (PyObject* name = PyObject_GetAttrString(obj, "name")) {
        auto text = bind::to_str(name, "name");
        if (!text) {
          Py_DECREF(name);
          return Begin::Error;
        }
        out = brisel::ir::Identifier{std::string(*text)};
        Py_DECREF(name);
        return Begin::Leaf;
      }
      PyErr_Clear();
    }
    if (class_text.find("Ref") != std::string::npos) {
      if (PyObject* ident = PyObject_GetAttrString(obj, "ident")) {
        std::int64_t start = -1, end = -1;
        bool ok = ref_offset(obj, "start_byte", start) && ref_offset(obj, "end_byte", end);
        std::optional<std::string_view> text;
        // The text is copied into the node before `ident` is released, so it never outlives the
        // object it was read from.
        if (ok) text = bind::to_str(ident, "ident");
        if (text) out = brisel::ir::Ref{std::string(*text), start, end};
        Py_DECREF(ident);
        return text ? Begin::Leaf : Begin::Error;
      }
      PyErr_Clear();
    }
    raise_unconvertible(obj);
    return Begin::Error;
  }

  // The next child of the frame: 1 with a new reference in `child`, 0 when
  // the frame has no more children, -1 on error.
  int next_child(Frame& f, PyObject*& child) {
    switch (f.kind) {
      case FrameKind::Tuple:
        if (f.index >= PyTuple_GET_SIZE(f.obj)) return 0;
        child = Py_NewRef(PyTuple_GET_ITEM(f.obj, f.index++));
        return 1;
      case FrameKind::List:
        // Re-read the size each time: attribute code may change the list.
        if (f.index >= PyList_GET_SIZE(f.obj)) return 0;
        child = PyList_GetItemRef(f.obj, f.index++);
        return child ? 1 : -1;
      case FrameKind::Slice:
        if (f.index >= 3) return 0;
        child = Py_NewRef(f.parts[static_cast<std::size_t>(f.index++)]);
        return 1;
      case FrameKind::OpArgs:
        if (f.seq) {
          Py_ssize_t size = PyTuple_Check(f.seq) ? PyTuple_GET_SIZE(f.seq) : PyList_GET_SIZE(f.seq);
          if (f.index < size) {
            child = PyTuple_Check(f.seq) ? Py_NewRef(PyTuple_GET_ITEM(f.seq, f.index)) : PyList_GetItemRef(f.seq, f.index);
            ++f.index;
            return child ? 1 : -1;
          }
        }
        // Reached when the arguments are used up or there were none. It changes the frame's kind,
        // so later calls go straight to the next case.
        if (!enter_kwargs(f)) return -1;
        [[fallthrough]];
      case FrameKind::OpKwargs: {
        auto i = static_cast<std::size_t>(f.index);
        if (i >= f.keys.size()) return 0;
        // The key is checked before its value is converted, so a bad key ends the walk without
        // entering the value.
        auto key = bind::to_str(f.keys[i], "kwargs");
        if (!key) return -1;
        f.pending_key = std::string(*key);
        child = Py_NewRef(f.parts[i]);
        ++f.index;
        return 1;
      }
    }
    return 0;
  }

  // After the arguments: reads `kwargs` and takes its entries in the dict's
  // own order (a snapshot, so attribute code cannot disturb the walk).
  bool enter_kwargs(Frame& f) {
    // From here on the children go to `kwargs` instead of `items`, because deliver chooses by the
    // frame's kind. A missing `kwargs` is an error; one that is not a dict gives no entries.
    Py_CLEAR(f.seq);
    f.kind = FrameKind::OpKwargs;
    f.index = 0;
    PyObject* kwargs = PyObject_GetAttrString(f.obj, "kwargs");
    if (!kwargs) return false;
    if (PyDict_Check(kwargs)) {
      Py_ssize_t pos = 0;
      PyObject* key = nullptr;
      PyObject* value = nullptr;
      while (PyDict_Next(kwargs, &pos, &key, &value)) {
        // The walk lends its references, so each key and value gets one of its own; the two lists
        // stay parallel by index.
        f.keys.push_back(Py_NewRef(key));
        f.parts.push_back(Py_NewRef(value));
      }
    }
    Py_DECREF(kwargs);
    return true;
  }

  static void deliver(Frame& f, brisel::ir::IR node) {
    if (f.kind == FrameKind::OpKwargs) brisel::ir::kwargs_insert_full(f.kwargs, std::move(f.pending_key), std::move(node));
    else f.items.push_back(std::move(node));
  }

  // Runs once a frame has no more children, so a Slice has exactly three items. For an operation
  // the remaining attributes are read only now, after all its children.
  static std::optional<brisel::ir::IR> finish(Frame& f) {
    switch (f.kind) {
      case FrameKind::Tuple: return brisel::ir::IR(brisel::ir::Tuple{std::move(f.items)});
      case FrameKind::List: return brisel::ir::IR(brisel::ir::List{std::move(f.items)});
      case FrameKind::Slice:
        return brisel::ir::IR(brisel::ir::Slice{std::move(f.items[0]), std::move(f.items[1]), std::move(f.items[2])});
      case FrameKind::OpArgs:
      case FrameKind::OpKwargs: {
        PyObject* tail_obj = PyObject_GetAttrString(f.obj, "tail");
        if (!tail_obj) return std::nullopt;
        // An identity test: only the object True sets the flag, while 1 or another truthy value
        // does not.
        bool tail = tail_obj == Py_True;
        Py_DECREF(tail_obj);
        std::uint64_t start = 0, end = 0;
        if (!op_offset(f.obj, "start_byte", start) || !op_offset(f.obj, "end_byte", end)) return std::nullopt;
        return brisel::ir::IR(brisel::ir::Op(f.opcode, std::move(f.items), std::move(f.kwargs), tail, start, end));
      }
    }
    return std::nullopt;
  }

  std::vector<Frame> stack_;
  // Objects with a frame on the stack, compared by address and not by equality, so two equal lists
  // nested in each other are no cycle.
  std::unordered_set<PyObject*> path_;
};

}  // namespace from_python_detail

std::optional<brisel::ir::IR> python_to_ir(PyObject* obj) {
  from_python_detail::Converter c;
  return c.run(obj);
}

std::optional<brisel::ir::Nodes> tuple_to_ir_items(PyObject* tuple) {
  if (!PyTuple_Check(tuple)) {
    bind::raise_type_mismatch(tuple, "PyTuple", nullptr);
    return std::nullopt;
  }
  auto node = python_to_ir(tuple);
  if (!node) return std::nullopt;
  // Whatever passes the tuple check above is built by a Tuple frame, so reading the result as a
  // Tuple holds.
  return std::move(node->get<brisel::ir::Tuple>().items);
}

}  // namespace brisel::kiln::ir
