// The unified compiler's item dispatch: IR nodes and Python IR objects; an
// IR operation goes to the operation dispatcher both compilers share
// (construct_dispatch.h).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "brisel_core/src/vm/construct_broadcast.h"
#include "brisel_core/src/vm/construct_calls.h"
#include "brisel_core/src/vm/construct_collections.h"
#include "brisel_core/src/vm/construct_dispatch.h"
#include "brisel_core/src/vm/type_spec.h"
#include "brisel_kiln/src/bind/convert.h"
#include "brisel_kiln/src/ir/py_nodes.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/unified_compiler/unified_compiler.h"
#include "brisel_kiln/src/vm/value/value.h"

namespace brisel::kiln::vm {

namespace {

using brisel::vm::ErrorKind;
using brisel::vm::VMOpCode;
using O = brisel::ir::IROpCode;
namespace bir = brisel::ir;

// Counts one level of nesting for as long as it lives. The destructor undoes the increment on
// early error returns too, so depth_ stays balanced whichever way compile_node is left.
class DepthGuard {
 public:
  explicit DepthGuard(std::uint32_t& depth) : depth_(depth) { ++depth_; }
  ~DepthGuard() { --depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  std::uint32_t& depth_;
};

// Attribute `name` of `obj` as a new reference, or null with the error.
PyObject* attribute(PyObject* obj, const char* name) { return PyObject_GetAttrString(obj, name); }

}  // namespace

// Sets the Python exception that matches kind and returns PythonRaised, a marker that the details
// are in the interpreter's error state. UnsupportedLiteral shares SyntaxError, which is also the
// starting value of type.
UnifiedCompiler::Status UnifiedCompiler::fail(ErrorKind kind, std::string message) {
  PyObject* type = PyExc_SyntaxError;
  switch (kind) {
    case ErrorKind::SyntaxError: type = PyExc_SyntaxError; break;
    case ErrorKind::TypeError: type = PyExc_TypeError; break;
    case ErrorKind::ValueError: type = PyExc_ValueError; break;
    case ErrorKind::IndexError: type = PyExc_IndexError; break;
    case ErrorKind::UnsupportedLiteral: type = PyExc_SyntaxError; break;
    case ErrorKind::NotImplemented: type = PyExc_NotImplementedError; break;
  }
  PyErr_SetString(type, message.c_str());
  return brisel::unexpected(PythonRaised{});
}

UnifiedCompiler::Status UnifiedCompiler::fail_runtime(std::string message) {
  PyErr_SetString(PyExc_RuntimeError, message.c_str());
  return brisel::unexpected(PythonRaised{});
}

// The limit is tested before the guard counts this level. With a limit of N, the Nth nested entry
// sees depth_ at N - 1 and passes, and the next one sees N and fails. This bounds the native stack
// used by recursive expressions that come through here.
UnifiedCompiler::Status UnifiedCompiler::compile_node(const CompileInput& item) {
  if (depth_ >= kMaxUnifiedDepth)
    return fail(ErrorKind::SyntaxError, fmt::format("expression nested too deeply (more than {} levels)", kMaxUnifiedDepth));
  DepthGuard guard(depth_);
  if (const bir::IR* node = item.node()) return compile_ir_node(*node);
  return compile_py_object(item.py());
}

// ---- constants ----

UnifiedCompiler::Status UnifiedCompiler::load_object(PyObject* obj) {
  // The caller keeps its own reference to obj and releases it afterwards. An object that
  // value_from_py cannot convert is compiled as nil with the Python error cleared, so this method
  // itself reports success in both cases.
  auto v = value_from_py(obj);
  if (!v) {
    PyErr_Clear();
    core_.load_nil();
    return {};
  }
  core_.load_const(*v);
  return {};
}

// Builds the constant by calling Python's decimal.Decimal on the source text, which keeps digits
// that a double would lose. An import or constructor failure passes on the exception Python
// raised.
UnifiedCompiler::Status UnifiedCompiler::load_decimal(const std::string& text) {
  PyObject* module = PyImport_ImportModule("decimal");
  if (!module) return brisel::unexpected(PythonRaised{});
  PyObject* cls = PyObject_GetAttrString(module, "Decimal");
  Py_DECREF(module);
  if (!cls) return brisel::unexpected(PythonRaised{});
  // The "s#" format reads a pointer and a Py_ssize_t length, which is why PY_SSIZE_T_CLEAN is
  // defined before Python.h and the size is cast.
  PyObject* d = PyObject_CallFunction(cls, "s#", text.data(), static_cast<Py_ssize_t>(text.size()));
  Py_DECREF(cls);
  if (!d) return brisel::unexpected(PythonRaised{});
  Status s = load_object(d);
  Py_DECREF(d);
  return s;
}

UnifiedCompiler::Status UnifiedCompiler::load_text(std::string_view text) {
  std::uint32_t index = 0;
  BRISEL_TRY_VOID(text_constant(text, index));
  core_.emit(VMOpCode::LoadConst, index);
  return {};
}

// Adds the text to the constant pool and hands back its index without emitting an instruction, so
// load_text can place it in a LoadConst.
UnifiedCompiler::Status UnifiedCompiler::text_constant(std::string_view text, std::uint32_t& index) {
  PyObject* s = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  std::optional<value::Value> v;
  if (s) v = value_from_py(s);
  Py_XDECREF(s);
  // Text that is not valid UTF-8 yields no str. The error is cleared here and a nil constant takes
  // the text's place.
  if (!v) PyErr_Clear();
  index = core_.add_const(v.value_or(value::Value::nil()));
  return {};
}

UnifiedCompiler::Status UnifiedCompiler::load_int(std::int64_t value) {
  core_.load_const(int_value_from_i64(value));
  return {};
}

// Loads the names as one constant tuple of str, in the order given; an empty list gives an empty
// tuple.
UnifiedCompiler::Status UnifiedCompiler::load_names_tuple(const std::vector<std::string>& names) {
  PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(names.size()));
  if (!t) return brisel::unexpected(PythonRaised{});
  for (std::size_t i = 0; i < names.size(); ++i) {
    PyObject* s = PyUnicode_FromStringAndSize(names[i].data(), static_cast<Py_ssize_t>(names[i].size()));
    if (!s) {
      // Dropping the tuple also releases the strings stored so far; the slots not yet filled are
      // null, which tuple deallocation accepts.
      Py_DECREF(t);
      return brisel::unexpected(PythonRaised{});
    }
    // The tuple takes over the reference to s, so s must not be released here.
    PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(i), s);
  }
  Status s = load_object(t);
  Py_DECREF(t);
  return s;
}

// ---- IR nodes ----

UnifiedCompiler::Status UnifiedCompiler::compile_ir_node(const bir::IR& node) {
  // Literals become constants, names become loads, and composite nodes compile their parts before
  // the instruction that combines them. Kinds with a counterpart in the core compiler are handed
  // to its shared construct functions together with this compiler.
  switch (node.kind()) {
    case bir::Kind::Int:
      core_.load_const(int_value_from_i64(node.get<bir::Int>().value));
      return {};
    case bir::Kind::Float:
      core_.load_const(value::Value::from_double(node.get<bir::Float>().value));
      return {};
    case bir::Kind::String:
      return load_text(node.get<bir::String>().value);
    case bir::Kind::Bytes: {
      const auto& b = node.get<bir::Bytes>().value;
      PyObject* obj = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size()));
      if (!obj) return brisel::unexpected(PythonRaised{});
      Status s = load_object(obj);
      Py_DECREF(obj);
      return s;
    }
    case bir::Kind::Bool:
      core_.load_const(value::Value::boolean(node.get<bir::Bool>().value));
      return {};
    case bir::Kind::None:
      core_.load_nil();
      return {};
    case bir::Kind::Decimal:
      return load_decimal(node.get<bir::Decimal>().value);
    case bir::Kind::Imaginary: {
      const auto& text = node.get<bir::Imaginary>().value;
      double im = 0;
      const char* end = text.data() + text.size();
      // from_chars ignores the locale and does not accept a suffix, so the node must hold the bare
      // number: "2.5" gives 2.5j, while "2.5j" stops at the j and is rejected.
      const auto r = std::from_chars(text.data(), end, im, std::chars_format::general);
      if (r.ec != std::errc() || r.ptr != end) {
        // "1e999" parses completely but does not fit a double, which gives the first message;
        // leftover or unreadable characters give the second.
        const char* why = r.ec == std::errc::result_out_of_range ? "number out of range" : "invalid float literal";
        PyErr_Format(PyExc_ValueError, "invalid imaginary: %s", why);
        return brisel::unexpected(PythonRaised{});
      }
      PyObject* c = PyComplex_FromDoubles(0.0, im);
      if (!c) return brisel::unexpected(PythonRaised{});
      Status s = load_object(c);
      Py_DECREF(c);
      return s;
    }
    case bir::Kind::Op: {
      const auto& op = node.get<bir::Op>();
      // Zero counts as no position for an operation or a call, so the position set before stays in
      // force. A Ref uses a negative start for that instead, which makes 0 a real position there.
      if (op.start_byte != 0) core_.set_position(op.start_byte);
      Elements args;
      args.reserve(op.args.size());
      for (const auto& a : op.args) args.push_back(CompileInput::ir(a));
      return dispatch_op(op.opcode, args, keyword_operands(op.kwargs), op.tail);
    }
    case bir::Kind::Identifier:
      core_.load_name(node.get<bir::Identifier>().name);
      return {};
    case bir::Kind::Ref: {
      const auto& r = node.get<bir::Ref>();
      if (r.start >= 0) core_.set_position(static_cast<std::uint64_t>(r.start));
      core_.load_name(r.name);
      return {};
    }
    case bir::Kind::List:
    case bir::Kind::Tuple:
    case bir::Kind::Set: {
      Elements items;
      BRISEL_TRY_VOID(elements(CompileInput::ir(node), items));
      const VMOpCode build = node.is<bir::List>()    ? VMOpCode::BuildList
                             : node.is<bir::Tuple>() ? VMOpCode::BuildTuple
                                                     : VMOpCode::BuildSet;
      return brisel::vm::compile_sequence(*this, build, items);
    }
    case bir::Kind::Dict: {
      // Keys and values are pushed in pairs in source order, and the operand counts pairs rather
      // than stack values: a dict of two entries pushes four values and emits BuildDict with 2.
      const auto& entries = node.get<bir::Dict>().entries;
      for (const auto& e : entries) {
        BRISEL_TRY_VOID(compile_node(CompileInput::ir(e.key)));
        BRISEL_TRY_VOID(compile_node(CompileInput::ir(e.value)));
      }
      core_.emit(VMOpCode::BuildDict, static_cast<std::uint32_t>(entries.size()));
      return {};
    }
    case bir::Kind::Program: {
      Elements items;
      BRISEL_TRY_VOID(elements(CompileInput::ir(node), items));
      return brisel::vm::compile_statements(*this, items);
    }
    case bir::Kind::Call: {
      const auto& call = node.get<bir::Call>();
      if (call.start_byte != 0) core_.set_position(call.start_byte);
      Elements args;
      args.reserve(call.args.size());
      for (const auto& a : call.args) args.push_back(CompileInput::ir(a));
      return brisel::vm::compile_call(*this, CompileInput::ir(call.func), args, 0, keyword_operands(call.kwargs),
                                      call.tail);
    }
    case bir::Kind::Slice: {
      // The three parts go on the stack as start, stop, step, matching the operand 3 of
      // BuildSlice.
      const auto& s = node.get<bir::Slice>();
      BRISEL_TRY_VOID(compile_ir_node(s.start));
      BRISEL_TRY_VOID(compile_ir_node(s.stop));
      BRISEL_TRY_VOID(compile_ir_node(s.step));
      core_.emit(VMOpCode::BuildSlice, 3);
      return {};
    }
    case bir::Kind::Broadcast: {
      const auto& b = node.get<bir::Broadcast>();
      // The shared function takes optional parts as pointers, with null for an absent one. These
      // locals give the pointers something to refer to until the call returns.
      std::optional<CompileInput> target, operand;
      if (b.target) target = CompileInput::ir(*b.target);
      if (b.operand) operand = CompileInput::ir(*b.operand);
      return brisel::vm::compile_broadcast_node(*this, target ? &*target : nullptr, CompileInput::ir(b.operator_),
                                                operand ? &*operand : nullptr,
                                                b.broadcast_type == bir::BroadcastType::If);
    }
    case bir::Kind::PatternLiteral:
    case bir::Kind::PatternVar:
    case bir::Kind::PatternWildcard:
    case bir::Kind::PatternOr:
    case bir::Kind::PatternTuple:
    case bir::Kind::PatternStruct:
    case bir::Kind::PatternEnum:
      // A pattern compiled as an item of its own has no value to compute, so it loads nil.
      core_.load_nil();
      return {};
  }
  return {};
}

// ---- Python objects ----

UnifiedCompiler::Status UnifiedCompiler::compile_py_object(PyObject* obj) {
  // The order of the tests matters. A list is a statement sequence; Broadcast and Call are
  // recognised by type name before the operation record is tried; whatever matches nothing becomes
  // a constant. A tuple that is no operation record therefore ends up as a constant, not as
  // statements.
  if (PyList_Check(obj)) return compile_py_statements(obj);
  auto type = python_type_name(obj);
  if (!type) return brisel::unexpected(PythonRaised{});
  if (*type == "Broadcast") return compile_py_broadcast(obj);
  if (*type == "Call") return compile_py_call(obj);
  if (auto op = ir::borrow_op_record(obj)) return compile_op_record(obj);
  if (*type == "Ref") return compile_py_ref(obj);
  return load_object(obj);
}

UnifiedCompiler::Status UnifiedCompiler::compile_py_statements(PyObject* list) {
  // The items are copied out with their own references first, so a change to the list during
  // compilation does not affect the statements being compiled.
  Elements items;
  BRISEL_TRY_VOID(sequence_items(list, items));
  return brisel::vm::compile_statements(*this, items);
}

UnifiedCompiler::Status UnifiedCompiler::compile_op_record(PyObject* obj) {
  auto op = ir::borrow_op_record(obj);
  if (!op) return load_object(obj);
  if (op->start_byte >= 0) core_.set_position(static_cast<std::uint64_t>(op->start_byte));
  // PyDict_Next finds no entries in an object that is not a dict, so without this check wrong
  // kwargs would be dropped silently.
  if (!bind::expect_dict(op->kwargs, nullptr)) return brisel::unexpected(PythonRaised{});
  // The record carries a plain integer. The range is checked before the cast so that, for example,
  // 0 or 81 raises ValueError instead of reaching the dispatcher as an opcode.
  if (op->ident < 1 || op->ident > 80) {
    PyErr_Format(PyExc_ValueError, "Invalid IR opcode: %d", static_cast<int>(op->ident));
    return brisel::unexpected(PythonRaised{});
  }
  Elements operands;
  BRISEL_TRY_VOID(sequence_items(op->args, operands));
  KeywordOperands kwargs;
  BRISEL_TRY_VOID(keyword_operands(op->kwargs, kwargs));
  return dispatch_op(static_cast<O>(op->ident), operands, kwargs, op->tail);
}

UnifiedCompiler::Status UnifiedCompiler::compile_py_call(PyObject* obj) {
  // The position is optional for a call. A missing start_byte, or one that does not convert and so
  // comes back as -1, leaves the position unchanged.
  if (PyObject* start = PyObject_GetAttrString(obj, "start_byte")) {
    const long long n = PyLong_AsLongLong(start);
    Py_DECREF(start);
    if (n >= 0) core_.set_position(static_cast<std::uint64_t>(n));
  }
  // Discards the error from either of those cases; left set, it would surface later under an
  // unrelated operation.
  PyErr_Clear();
  PyObject* func = attribute(obj, "func");
  if (!func) return brisel::unexpected(PythonRaised{});
  // Wrapping the new reference hands its release to the CompileInput, so the early returns below
  // need no cleanup. The raw args and kw pointers stay valid while their wrappers live.
  CompileInput callee = CompileInput::take(func);
  PyObject* args = attribute(obj, "args");
  if (!args) return brisel::unexpected(PythonRaised{});
  CompileInput args_item = CompileInput::take(args);
  PyObject* kw = attribute(obj, "kwargs");
  if (!kw) return brisel::unexpected(PythonRaised{});
  CompileInput kw_item = CompileInput::take(kw);
  if (!bind::expect_dict(kw, nullptr)) return brisel::unexpected(PythonRaised{});
  Elements positional;
  BRISEL_TRY_VOID(sequence_items(args, positional));
  KeywordOperands kwargs;
  BRISEL_TRY_VOID(keyword_operands(kw, kwargs));
  // A Python call object carries no tail mark.
  return brisel::vm::compile_call(*this, callee, positional, 0, kwargs, false);
}

UnifiedCompiler::Status UnifiedCompiler::compile_py_ref(PyObject* obj) {
  // Unlike a call, a Ref must have a start_byte that converts to an integer, or the error is
  // passed on. A negative value still means that no position is set.
  PyObject* start = attribute(obj, "start_byte");
  if (!start) return brisel::unexpected(PythonRaised{});
  auto n = bind::to_i64(start, nullptr);
  Py_DECREF(start);
  if (!n) return brisel::unexpected(PythonRaised{});
  if (*n >= 0) core_.set_position(static_cast<std::uint64_t>(*n));
  PyObject* ident = attribute(obj, "ident");
  if (!ident) return brisel::unexpected(PythonRaised{});
  CompileInput ident_item = CompileInput::take(ident);
  std::string name;
  BRISEL_TRY_VOID(as_text(ident_item, name));
  core_.load_name(name);
  return {};
}

UnifiedCompiler::Status UnifiedCompiler::compile_py_broadcast(PyObject* obj) {
  // The four attributes are read before the first instruction is emitted, so a missing one fails
  // without leaving a half-built broadcast behind.
  PyObject* target = attribute(obj, "target");
  if (!target) return brisel::unexpected(PythonRaised{});
  CompileInput target_item = CompileInput::take(target);
  PyObject* op = attribute(obj, "operator");
  if (!op) return brisel::unexpected(PythonRaised{});
  CompileInput op_item = CompileInput::take(op);
  PyObject* operand = attribute(obj, "operand");
  if (!operand) return brisel::unexpected(PythonRaised{});
  CompileInput operand_item = CompileInput::take(operand);
  PyObject* filter = attribute(obj, "is_filter");
  if (!filter) return brisel::unexpected(PythonRaised{});
  CompileInput filter_item = CompileInput::take(filter);

  // The target is compiled first, followed by the operator and then the operand if there is one;
  // the Broadcast flags tell which of these are present.
  BRISEL_TRY_VOID(compile_node(target_item));
  // Stays 0 for an ordinary operator. An NdMap or NdRecursion operation selects its own base flag
  // and the shorter path below, where the function inside the operation is compiled instead of the
  // operation itself.
  std::uint32_t nd_base = 0;
  if (auto type = python_type_name(op); type && *type == "Op") {
    if (is_op(op_item, O::NdMap)) nd_base = brisel::vm::kBroadcastNdMap;
    if (is_op(op_item, O::NdRecursion)) nd_base = brisel::vm::kBroadcastNdRecursion;
  }
  // python_type_name may have failed with an exception set; that case is treated as an ordinary
  // operator.
  PyErr_Clear();
  if (nd_base != 0) {
    PyObject* args = attribute(op, "args");
    if (!args) return brisel::unexpected(PythonRaised{});
    CompileInput args_item = CompileInput::take(args);
    if (!bind::expect_tuple(args, nullptr)) return brisel::unexpected(PythonRaised{});
    // An empty args tuple raises IndexError here, so the function operand is known to exist before
    // it is compiled.
    PyObject* first = PySequence_GetItem(args, 0);
    if (!first) return brisel::unexpected(PythonRaised{});
    BRISEL_TRY_VOID(compile_node(CompileInput::take(first)));
    auto is_filter = bind::to_bool(filter, nullptr);
    if (!is_filter) return brisel::unexpected(PythonRaised{});
    // An NdMap broadcast with a true is_filter emits kBroadcastNdMap | kBroadcastFilter, and with
    // a false one just kBroadcastNdMap.
    core_.emit(VMOpCode::Broadcast, nd_base | (*is_filter ? brisel::vm::kBroadcastFilter : 0));
    return {};
  }
  BRISEL_TRY_VOID(compile_node(op_item));
  std::uint32_t flags = 0;
  // Python's None stands for an absent operand, so it adds neither a value nor the operand flag.
  if (operand != Py_None) {
    BRISEL_TRY_VOID(compile_node(operand_item));
    flags |= brisel::vm::kBroadcastOperand;
  }
  auto is_filter = bind::to_bool(filter, nullptr);
  if (!is_filter) return brisel::unexpected(PythonRaised{});
  if (*is_filter) flags |= brisel::vm::kBroadcastFilter;
  core_.emit(VMOpCode::Broadcast, flags);
  return {};
}

// ---- the operation dispatcher ----

UnifiedCompiler::Status UnifiedCompiler::compile_check_return(const Elements& args) {
  // Expects the call in args[0] and the annotation text in args[1]. The call is compiled before
  // the second argument is required, so an error inside the call is reported ahead of a missing
  // annotation.
  if (args.empty()) return fail(ErrorKind::SyntaxError, "CheckReturn without a call");
  BRISEL_TRY_VOID(compile_node(args[0]));
  if (args.size() < 2) return fail(ErrorKind::SyntaxError, "CheckReturn without an annotation");
  std::string text;
  BRISEL_TRY_VOID(as_text(args[1], text));
  core_.emit_type_check(brisel::vm::parse_type_spec(text));
  return {};
}

// Operations from IR nodes and from Python records meet here, after their operands have been
// brought to the same CompileInput form.
UnifiedCompiler::Status UnifiedCompiler::dispatch_op(O opcode, const Elements& args, const KeywordOperands& kwargs,
                                                     bool tail) {
  return brisel::vm::dispatch_operation(*this, opcode, args, kwargs, tail);
}

}  // namespace brisel::kiln::vm
