// The unified compiler's entries, its core traits and its input adapter, and
// the pipeline's compile step.
#include "brisel_kiln/src/vm/unified_compiler/unified_compiler.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "brisel_core/src/encoding/compact.h"
#include "brisel_core/src/ir/binary.h"
#include "brisel_core/src/vm/closure_patches.h"
#include "brisel_core/src/vm/code_finish.h"
#include "brisel_core/src/vm/constant_dedup.h"
#include "brisel_kiln/src/ir/py_nodes.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/py_interop/py_code_object.h"
#include "brisel_kiln/src/vm/py_interop/code_from_finished.h"
#include "brisel_kiln/src/vm/py_interop/code_from_pure.h"
#include "brisel_kiln/src/vm/value/value.h"
#include "brisel_vm/src/compiler/pure_compiler.h"

namespace brisel::kiln::vm {

namespace bir = brisel::ir;
using brisel::vm::ErrorKind;
using O = bir::IROpCode;

// ---- core traits ----

bool UnifiedCoreTraits::same_constant(const Value& existing, const Value& added) {
  return brisel::vm::same_vm_constant(existing, added);
}

std::uint64_t UnifiedCoreTraits::constant_key(const Value& v) { return brisel::vm::vm_constant_key(v); }

void UnifiedCoreTraits::release(Value& v) {
  value_release(v);
  // Writing nil over the slot keeps the released word from being used or released a second time
  // through it.
  v = Value::nil();
}

void UnifiedCoreTraits::release_pattern(Pattern& p) {
  p.for_each_literal([](Value& v) { release(v); });
}

// Reads a count from a definition's descriptor tuple: the first plain integer within 32 unsigned
// bits at index 2, else at index 3. For (x, y, 2) the result is 2; for (x, y, None, 1) index 2 is
// no integer and the result is 1. Other descriptors give none.
std::optional<std::uint32_t> UnifiedCoreTraits::definition_defaults(const Value& descriptor) {
  if (!descriptor.has_tag(value::Tag::PyObj)) return std::nullopt;
  PyObject* obj = value_to_py(descriptor);
  std::optional<std::uint32_t> out;
  if (obj && PyTuple_Check(obj)) {
    for (Py_ssize_t i : {2, 3}) {
      if (i >= PyTuple_GET_SIZE(obj)) break;
      PyObject* n = PyTuple_GET_ITEM(obj, i);
      // The exact check keeps out bool, a subclass of int, so True at index 2 is passed over and
      // index 3 is tried.
      if (!PyLong_CheckExact(n)) continue;
      const long long v = PyLong_AsLongLong(n);
      // An integer too large for long long comes back as -1 with an exception set. It fails this
      // test, and the exception is cleared after the loop.
      if (v >= 0 && v <= 0xFFFFFFFFLL) {
        out = static_cast<std::uint32_t>(v);
        break;
      }
    }
  }
  PyErr_Clear();
  Py_XDECREF(obj);
  return out;
}

// ---- entries ----

void UnifiedCompiler::reset() {
  // Both entries below start here, so one compiler object can be used again after a finished or a
  // failed compile.
  core_.reset();
  finally_stack_.clear();
  exit_stack_.clear();
  depth_ = 0;
}

// The core's words move into the code object, which owns them from then on.
SharedCode UnifiedCompiler::finish() {
  auto finished = brisel::vm::finish_code(core_);
  // Each constant is swapped for nil as it is handed over, so that the word has one owner and the
  // core's table no longer refers to it.
  return code_from_finished(finished, [](Value& v) -> std::optional<Value> { return std::exchange(v, Value::nil()); });
}

SharedCode UnifiedCompiler::compile_module(const CompileInput& input) {
  reset();
  // The plan is made from the whole tree before any code is emitted, and after reset so that it
  // belongs to this compile. A Python input has no IR tree to plan from.
  if (const brisel::ir::IR* node = input.node()) core_.module_patches = brisel::vm::ModuleClosurePatches::plan(*node);
  if (!compile_node(input)) return nullptr;
  core_.emit(brisel::vm::VMOpCode::Halt);
  return finish();
}

SharedCode UnifiedCompiler::compile_function_body(FunctionBodySpec spec) {
  reset();
  brisel::vm::FunctionBodyRequest<UnifiedCompiler> request;
  request.params.names = std::move(spec.params);
  request.params.defaults.adopt(std::move(spec.defaults));
  // Annotations are brought to the length of the names: three parameters with one annotation give
  // that one and two empty entries. Entries beyond the last name are ignored.
  for (std::size_t i = 0; i < request.params.names.size(); ++i) {
    if (i < spec.annotations.size()) request.params.annotations.emplace_back(std::move(spec.annotations[i]));
    else request.params.annotations.emplace_back();
  }
  // The request only points at the body. `spec` is this function's own parameter, so it lives
  // until the compile is done.
  request.body = &spec.body;
  request.name = std::move(spec.name);
  request.depth = spec.depth;
  if (!brisel::vm::compile_function_body(*this, request)) return nullptr;
  SharedCode code = finish();
  if (code) code->vararg_idx = spec.vararg_idx;
  return code;
}

UnifiedCompiler::Status UnifiedCompiler::compile_function(brisel::vm::FunctionBodyRequest<UnifiedCompiler>& request,
                                                          value::Value& out) {
  // A new compiler: the enclosing compile's state stays as it is.
  UnifiedCompiler inner;
  // Carrying the depth over lets nested functions continue the enclosing count instead of starting
  // again at zero.
  inner.depth_ = depth_;
  BRISEL_TRY_VOID(brisel::vm::compile_function_body(inner, request));
  SharedCode code = inner.finish();
  if (!code) return brisel::unexpected(PythonRaised{});
  code->vararg_idx = static_cast<std::int32_t>(request.params.vararg_idx);
  code->is_pure = request.is_pure;
  // Stays null when the body is a Python object, since encode_function_ir encodes IR nodes only.
  code->encoded_body = encode_function_ir(*request.body, request.param_list);
  PyObject* instance = code_object_to_py(std::move(code));
  if (!instance) return brisel::unexpected(PythonRaised{});
  // The reference goes to value_from_py_taking, which is why it is not dropped here on either
  // path.
  auto v = value_from_py_taking(instance);
  if (!v) return brisel::unexpected(PythonRaised{});
  out = *v;
  return {};
}

namespace {

// A new reference of the descriptor's Python form; takes over function words.
PyObject* descriptor_object(brisel::vm::Descriptor<Value>& d) {
  using K = brisel::vm::Descriptor<Value>::Kind;
  switch (d.kind) {
    case K::Text: return PyUnicode_FromStringAndSize(d.text.data(), static_cast<Py_ssize_t>(d.text.size()));
    case K::Bool: return PyBool_FromLong(d.flag);
    case K::Int: return PyLong_FromLongLong(d.number);
    case K::Nil: return Py_NewRef(Py_None);
    case K::Word: {
      if (!d.word) return Py_NewRef(Py_None);
      // Emptying d.word marks the word as taken over, so that release_words skips it later. The
      // word itself is released once its Python form exists.
      const Value w = *std::exchange(d.word, std::nullopt);
      PyObject* obj = value_to_py(w);
      value_release(w);
      return obj;
    }
    case K::Tuple:
    case K::List: {
      const auto n = static_cast<Py_ssize_t>(d.items.size());
      PyObject* seq = d.kind == K::Tuple ? PyTuple_New(n) : PyList_New(n);
      if (!seq) return nullptr;
      for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = descriptor_object(d.items[static_cast<std::size_t>(i)]);
        if (!item) {
          // The SET_ITEM macros took over the items stored so far, so dropping the sequence frees
          // them too; the slots not yet filled are null, which deallocation accepts.
          Py_DECREF(seq);
          return nullptr;
        }
        if (d.kind == K::Tuple) PyTuple_SET_ITEM(seq, i, item);
        else PyList_SET_ITEM(seq, i, item);
      }
      return seq;
    }
  }
  return Py_NewRef(Py_None);
}

// Function words a failed descriptor did not take over.
void release_words(brisel::vm::Descriptor<Value>& d) {
  // If the second of three words fails to convert, the first two are already emptied and the third
  // is still held; the recursion finds and releases that one. After a full success there is
  // nothing left to release.
  if (d.word) value_release(*std::exchange(d.word, std::nullopt));
  for (auto& item : d.items) release_words(item);
}

}  // namespace

UnifiedCompiler::Status UnifiedCompiler::descriptor_constant(brisel::vm::Descriptor<Value>&& descriptor,
                                                             std::uint32_t& index) {
  PyObject* obj = descriptor_object(descriptor);
  // Runs before the null check, so that words left over from a failed conversion are released on
  // the error path too.
  release_words(descriptor);
  if (!obj) return brisel::unexpected(PythonRaised{});
  auto v = value_from_py_taking(obj);
  if (!v) return brisel::unexpected(PythonRaised{});
  index = core_.add_const(*v);
  return {};
}

std::shared_ptr<const std::vector<std::uint8_t>> encode_function_ir(const CompileInput& first,
                                                                    const CompileInput* second) {
  if (!first.node()) return nullptr;
  // A Python second item is left out, and the count written below is then 1.
  const bool both = second && second->node();
  auto bytes = std::make_shared<std::vector<std::uint8_t>>();
  // The leading count, 1 or 2, tells a reader whether a second node follows the first.
  encoding::Encoder(*bytes).length(both ? 2 : 1);
  bir::serialize_ir_binary(*first.node(), *bytes);
  if (both) bir::serialize_ir_binary(*second->node(), *bytes);
  return bytes;
}

// ---- input adapter ----

bool UnifiedCompiler::is_sequence(const CompileInput& in) {
  // Like the other accessors here, this needs an item holding either an object or a node. A
  // default-built item has neither, and the IR branch would read through a null pointer.
  if (PyObject* obj = in.py()) return PyList_Check(obj) || PyTuple_Check(obj);
  return in.node()->is<bir::List>() || in.node()->is<bir::Tuple>();
}

bool UnifiedCompiler::is_tuple(const CompileInput& in) {
  if (PyObject* obj = in.py()) return PyTuple_Check(obj);
  return in.node()->is<bir::Tuple>();
}

UnifiedCompiler::Status UnifiedCompiler::missing_element(const CompileInput& in, std::size_t index) {
  CompileInput got;
  // Reads the element for the sake of its error, so the message is the one that kind of item gives
  // by itself. The general IndexError below is reached only when the read succeeds after all.
  BRISEL_TRY_VOID(vm::element(in, index, got));
  return fail(ErrorKind::IndexError, fmt::format("index {} out of range", index));
}

UnifiedCompiler::Status UnifiedCompiler::operands(const CompileInput& in, Elements& out) {
  // The check comes first because elements also accepts plain sequences, which are not operations.
  if (!is_operation(in)) return fail(ErrorKind::TypeError, "node is not an operation");
  return vm::elements(in, out);
}

bool UnifiedCompiler::is_operation(const CompileInput& in) {
  if (PyObject* obj = in.py()) return static_cast<bool>(ir::borrow_op_record(obj));
  return in.node()->is<bir::Op>();
}

std::optional<std::string> UnifiedCompiler::string_value(const CompileInput& in) {
  // name_of also reads names from Ref, Identifier and Lvalue objects, so the str check is what
  // limits this to string literals.
  if (PyObject* obj = in.py()) return PyUnicode_Check(obj) ? vm::name_of(in) : std::nullopt;
  if (const auto* s = in.node()->as<bir::String>()) return s->value;
  return std::nullopt;
}

bool UnifiedCompiler::is_none(const CompileInput& in) {
  if (PyObject* obj = in.py()) return obj == Py_None;
  return in.node()->is<bir::None>();
}

std::optional<bool> UnifiedCompiler::bool_value(const CompileInput& in) {
  if (PyObject* obj = in.py()) {
    if (PyBool_Check(obj)) return obj == Py_True;
    return std::nullopt;
  }
  if (const auto* b = in.node()->as<bir::Bool>()) return b->value;
  return std::nullopt;
}

std::optional<std::int64_t> UnifiedCompiler::int_value(const CompileInput& in) {
  if (PyObject* obj = in.py()) {
    // bool is a subclass of int in Python; without the second test True would be read as the
    // integer 1.
    if (!PyLong_Check(obj) || PyBool_Check(obj)) return std::nullopt;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    // -1 is also a valid value, so it counts as a failure only with an exception set. An integer
    // outside 64 bits, such as 10**30, sets `overflow` and gives none.
    if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return std::nullopt;
    }
    return v;
  }
  if (const auto* i = in.node()->as<bir::Int>()) return i->value;
  return std::nullopt;
}

// Searches an item recursively for calls, lambdas and function definitions. The plain bool cannot
// carry a failure, so unreadable items count as holding no call and their exceptions are cleared.
bool UnifiedCompiler::contains_call(const CompileInput& in) {
  auto any = [](const Elements& items) {
    for (const auto& item : items)
      if (contains_call(item)) return true;
    return false;
  };
  // `for i in range(a, b)` runs as the loop's own counting steps: its
  // `range` is no call (the same reading compile_for_range makes). Null
  // when a loop's three parts are not such a loop; else whether its
  // target, bounds or body call.
  auto range_loop_calls = [](const CompileInput& target, const CompileInput& iterable,
                             const CompileInput& body) -> std::optional<bool> {
    Elements range_args;
    std::size_t first = 0;
    // For the operation form of range(a, b) there are 3 entries and `first` is 1, leaving 2
    // bounds, which is accepted; with a step 3 are left and the loop is refused. The test against
    // `first` comes before the subtraction, which would wrap around on unsigned sizes.
    if (!vm::name_of(target) || !range_call_args(iterable, range_args, first) || range_args.size() <= first ||
        range_args.size() - first > 2) {
      PyErr_Clear();
      return std::nullopt;
    }
    if (contains_call(target) || contains_call(body)) return true;
    // Starting at `first` leaves out the callee `range` itself, which the operation form keeps at
    // index 0.
    for (std::size_t k = first; k < range_args.size(); ++k)
      if (contains_call(range_args[k])) return true;
    return false;
  };
  if (PyObject* obj = in.py()) {
    if (is_op(in, O::Call) || is_op(in, O::OpLambda) || is_op(in, O::FnDef)) return true;
    if (is_op(in, O::OpFor)) {
      Elements parts;
      if (vm::elements(in, parts) && parts.size() == 3) {
        // A loop over anything else falls through to the general scan, where its iterable is
        // searched like any other operand, so a call there counts.
        if (auto calls = range_loop_calls(parts[0], parts[1], parts[2])) return *calls;
      }
      PyErr_Clear();
    }
    const bool op = is_operation(in);
    // An object that is neither an operation nor a list or tuple is judged by its type name alone;
    // its attributes are not searched.
    if (!op && !PyList_Check(obj) && !PyTuple_Check(obj)) {
      auto type = python_type_name(obj);
      PyErr_Clear();
      return type && *type == "Call";
    }
    Elements items;
    if (!vm::elements(in, items)) {
      PyErr_Clear();
      return false;
    }
    return any(items);
  }
  const bir::IR& node = *in.node();
  if (node.is<bir::Call>()) return true;
  if (is_op(in, O::Call) || is_op(in, O::OpLambda) || is_op(in, O::FnDef)) return true;
  // `for i in range(a, b)` runs as the loop's own counting steps: its
  // `range` is no call (the same reading compile_for_range makes).
  if (const auto* op = node.as<bir::Op>(); op && op->opcode == O::OpFor && op->args.size() == 3) {
    if (auto calls = range_loop_calls(CompileInput::ir(op->args[0]), CompileInput::ir(op->args[1]),
                                      CompileInput::ir(op->args[2])))
      return *calls;
  }
  // Other node kinds are treated as leaves and not searched further.
  if (!node.is<bir::Op>() && !node.is<bir::List>() && !node.is<bir::Program>() && !node.is<bir::Tuple>())
    return false;
  Elements items;
  (void)vm::elements(in, items);
  return any(items);
}

namespace {

// `range` by name: an IR Ref or Identifier, a Python Ref or Identifier; a
// string literal is no name here.
bool names_range(const CompileInput& callee) {
  if (PyObject* obj = callee.py()) {
    // Strings have to be sorted out before name_of, which would return the text of a literal
    // "range" as if it were a name.
    if (PyUnicode_Check(obj)) return false;
  } else if (callee.node()->is<bir::String>()) {
    return false;
  }
  return vm::name_of(callee) == "range";
}

}  // namespace

// Recognises a call of `range` and gives its arguments as the entries of `args` from `first` on. A
// Call operation keeps the callee, so range(a, b) gives [range, a, b] with `first` 1; a Call
// object or node gives [a, b] with `first` 0. That second form accepts range() with no arguments,
// so callers must check that `args` is longer than `first`.
bool UnifiedCompiler::range_call_args(const CompileInput& in, Elements& args, std::size_t& first) {
  if (PyObject* obj = in.py()) {
    if (is_op(in, O::Call)) {
      Elements operands;
      if (!vm::elements(in, operands)) {
        PyErr_Clear();
        return false;
      }
      if (operands.size() < 2 || !names_range(operands[0])) return false;
      args = std::move(operands);
      first = 1;
      return true;
    }
    auto type = python_type_name(obj);
    if (!type || *type != "Call") {
      PyErr_Clear();
      return false;
    }
    PyObject* func = PyObject_GetAttrString(obj, "func");
    if (!func) {
      PyErr_Clear();
      return false;
    }
    // The temporary item takes over `func` and releases it at the end of this statement, so no
    // exit below has to.
    const bool range = names_range(CompileInput::take(func));
    if (!range) return false;
    PyObject* call_args = PyObject_GetAttrString(obj, "args");
    if (!call_args) {
      PyErr_Clear();
      return false;
    }
    const bool ok = static_cast<bool>(sequence_items(call_args, args));
    Py_DECREF(call_args);
    if (!ok) {
      PyErr_Clear();
      return false;
    }
    first = 0;
    return true;
  }
  if (const auto* call = in.node()->as<bir::Call>()) {
    if (!names_range(CompileInput::ir(call->func))) return false;
    args.clear();
    // The entries borrow nodes from the tree, so `args` must not outlive it.
    for (const auto& a : call->args) args.push_back(CompileInput::ir(a));
    first = 0;
    return true;
  }
  const auto* op = in.node()->as<bir::Op>();
  // The size test has to stand before the callee is read, since args[0] needs at least one
  // operand.
  if (!op || op->opcode != O::Call || op->args.size() < 2 || !names_range(CompileInput::ir(op->args[0]))) return false;
  args.clear();
  for (const auto& a : op->args) args.push_back(CompileInput::ir(a));
  first = 1;
  return true;
}

// A call of the name "pure" on a function literal: an IR Call node (callee
// a Ref or Identifier, one argument), or a Call operation of two operands, IR
// or a Python Op object (callee any name-like item).
bool UnifiedCompiler::is_pure_lambda_call(const CompileInput& in) {
  if (in.node()) {
    if (const auto* call = in.node()->as<bir::Call>()) {
      // pure(f, x) or pure() is an ordinary call, so any argument count but one is refused.
      if (call->args.size() != 1) return false;
      const bool named = call->func.is<bir::Ref>() || call->func.is<bir::Identifier>();
      return named && vm::name_of(CompileInput::ir(call->func)) == "pure" &&
             is_op(CompileInput::ir(call->args[0]), O::OpLambda);
    }
  }
  if (!is_op(in, O::Call)) return false;
  Elements operands;
  if (!vm::elements(in, operands)) {
    PyErr_Clear();
    return false;
  }
  if (operands.size() != 2 || !is_op(operands[1], O::OpLambda)) return false;
  // An IR string literal "pure" would pass name_of below, so a callee node has to be a Ref or an
  // Identifier.
  if (const bir::IR* callee = operands[0].node(); callee && !callee->is<bir::Ref>() && !callee->is<bir::Identifier>())
    return false;
  return vm::name_of(operands[0]) == "pure";
}

// Success with `out` empty means the item is no literal; a failure means a Python exception is
// set. The numbers, texts and bytes of IR nodes are turned into values directly, while decimals
// and imaginaries go through the compiler's own constant building.
UnifiedCompiler::Status UnifiedCompiler::literal_value(const CompileInput& in, std::optional<Value>& out) {
  out.reset();
  // Takes over the reference it is given. A null object stands for a failed creation whose
  // exception is already set, so creating calls can be passed straight in.
  auto from_object = [&](PyObject* obj) -> Status {
    if (!obj) return brisel::unexpected(PythonRaised{});
    auto v = value_from_py_taking(obj);
    if (!v) return brisel::unexpected(PythonRaised{});
    out = *v;
    return {};
  };
  if (PyObject* obj = in.py()) {
    if (obj == Py_None || PyBool_Check(obj) || PyLong_Check(obj) || PyFloat_Check(obj) || PyUnicode_Check(obj) ||
        PyBytes_Check(obj))
      return from_object(Py_NewRef(obj));
    return {};
  }
  const bir::IR& node = *in.node();
  switch (node.kind()) {
    case bir::Kind::Int: out = int_value_from_i64(node.get<bir::Int>().value); return {};
    case bir::Kind::Float: out = Value::from_double(node.get<bir::Float>().value); return {};
    case bir::Kind::Bool: out = Value::boolean(node.get<bir::Bool>().value); return {};
    case bir::Kind::None: out = Value::nil(); return {};
    case bir::Kind::String: {
      const auto& s = node.get<bir::String>().value;
      return from_object(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
    }
    case bir::Kind::Bytes: {
      const auto& b = node.get<bir::Bytes>().value;
      return from_object(
          PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size())));
    }
    case bir::Kind::Decimal: {
      // The constant the node compile would load, taken back off the table.
      const std::uint32_t before = core_.len();
      BRISEL_TRY_VOID(compile_ir_node(node));
      const auto& ins = core_.instructions();
      // The size test makes sure the last instruction came from this node and is not an older
      // LoadConst. If the node compiled to something else, `out` stays empty.
      if (ins.size() > before && ins.back().opcode == brisel::vm::VMOpCode::LoadConst) {
        out = core_.constants()[ins.back().arg];
        // The constant table keeps its word, so `out` needs a count of its own.
        value_clone(*out);
      }
      // Takes the trial instruction back out, so asking for a literal's value leaves no code
      // behind. The instruction has to be read before this.
      core_.truncate(before);
      return {};
    }
    case bir::Kind::Imaginary: {
      const std::uint32_t before = core_.len();
      BRISEL_TRY_VOID(compile_ir_node(node));
      const auto& ins = core_.instructions();
      if (ins.size() > before && ins.back().opcode == brisel::vm::VMOpCode::LoadConst) {
        out = core_.constants()[ins.back().arg];
        value_clone(*out);
      }
      // Same trial compile as for decimals: the instruction is removed once its constant has been
      // copied.
      core_.truncate(before);
      return {};
    }
    case bir::Kind::Op: {
      const auto& op = node.get<bir::Op>();
      if (op.opcode != O::Neg || op.args.size() != 1) return {};
      // Neg of Int 5 gives -5. The negation of INT64_MIN does not fit in 64 bits and would
      // overflow, so that case yields no literal.
      if (const auto* i = op.args[0].as<bir::Int>(); i && i->value != INT64_MIN) out = int_value_from_i64(-i->value);
      // Negating the double keeps the sign of zero: Neg of 0.0 gives -0.0.
      if (const auto* f = op.args[0].as<bir::Float>()) out = Value::from_double(-f->value);
      return {};
    }
    default:
      return {};
  }
}

// ---- the pipeline's compile step ----

SharedCode compile_pipeline_ir(UnifiedCompiler& fallback, const bir::IR& ir, std::shared_ptr<const void> keep) {
  // Declared outside the block so that the unit outlives the compiler that made it, which is gone
  // before the code object is built.
  std::optional<standalone::PureUnit> unit;
  {
    standalone::PureCompiler pure;
    auto compiled = pure.compile(ir, std::move(keep));
    if (!compiled) {
      const brisel::vm::CompileError& e = compiled.error();
      switch (e.kind) {
        case ErrorKind::UnsupportedLiteral:
          // Starts the whole tree afresh with the other compiler; compile_module resets it first,
          // so nothing of the failed attempt is carried over.
          return fallback.compile_module(CompileInput::ir(ir));
        case ErrorKind::NotImplemented:
          PyErr_SetString(PyExc_NotImplementedError, e.message.c_str());
          return nullptr;
        case ErrorKind::SyntaxError:
          // The exception's type already says what the kind would.
          PyErr_SetString(PyExc_SyntaxError, e.message.c_str());
          return nullptr;
        default:
          // The remaining kinds all become SyntaxError, so the display text is used in place of
          // the bare message to keep the kind visible.
          PyErr_SetString(PyExc_SyntaxError, e.display().c_str());
          return nullptr;
      }
    }
    unit.emplace(std::move(*compiled));
  }
  std::optional<CodeObject> code = code_object_from_unit(*unit);
  if (!code) return nullptr;
  return share(std::move(*code));
}

}  // namespace brisel::kiln::vm
