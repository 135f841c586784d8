/*
 * Compiles an IR tree into bytecode by recursive descent: instructions go to `core_` and literals
 * become standalone constants. compile() clears the state and starts at the root, compile_node()
 * picks the case for one node, and sequences, calls, operations and broadcasts go to the shared
 * templates in `vm`, which receive this compiler as their first argument. The adapter methods in
 * the second half answer questions about IR nodes, such as their elements, names and literal
 * values, without emitting code. `depth_` counts the nesting of compile_node() calls, and a failed
 * Status ends the compile at once, leaving partial state for the next compile() to clear.
 */
#include "brisel_vm/src/compiler/pure_compiler.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "brisel_core/src/vm/closure_patches.h"
#include "brisel_core/src/vm/construct_broadcast.h"
#include "brisel_core/src/vm/construct_calls.h"
#include "brisel_core/src/vm/construct_collections.h"
#include "brisel_core/src/vm/construct_dispatch.h"
#include "brisel_core/src/vm/type_spec.h"
#include "brisel_vm/src/value/blocks.h"

namespace brisel::standalone {
namespace pure_compiler_detail {

using vm::ErrorKind;
using vm::VMOpCode;
using O = ir::IROpCode;

// The digits of an imaginary literal as a double; the whole text must parse.
std::optional<double> parse_imaginary(std::string_view text) {
  // from_chars stops at the first character it cannot use and still reports success, so the end
  // pointer is compared too: "1.5" parses, "1.5x" stops at the x and is refused. Empty text and
  // values out of double range come back as an error code and give nothing as well.
  double value = 0;
  const char* end = text.data() + text.size();
  const auto r = std::from_chars(text.data(), end, value, std::chars_format::general);
  if (r.ec != std::errc() || r.ptr != end) return std::nullopt;
  return value;
}

// Counts one level of nesting for as long as it lives. The destructor takes the level back on each
// way out of compile_node(), early error returns included. Copying is deleted because a copy would
// decrement the shared counter a second time.
class DepthGuard {
 public:
  explicit DepthGuard(std::uint32_t& depth) : depth_(depth) { ++depth_; }
  ~DepthGuard() { --depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  std::uint32_t& depth_;
};

}  // namespace pure_compiler_detail

Result<PureUnit, vm::CompileError> PureCompiler::compile(const ir::IR& ir, std::shared_ptr<const void> keep) {
  keep_ = std::move(keep);
  // The state is cleared here and not only at the end, because a compile that failed returned
  // early and left its instructions, functions and exit records behind.
  core_.reset();
  functions_.clear();
  finally_stack_.clear();
  exit_stack_.clear();
  depth_ = 0;
  // Planned from the whole tree after the reset and before the first node is compiled.
  core_.module_patches = vm::ModuleClosurePatches::plan(ir);
  BRISEL_TRY_VOID(compile_node(ir));
  core_.emit(vm::VMOpCode::Halt);
  // Braced initializers run left to right, so the code is finished before the function list moves
  // out. The two belong together: function constants in the code are indexes into that list.
  PureUnit unit{vm::finish_code(core_), std::exchange(functions_, {})};
  keep_.reset();
  return unit;
}

PureCompiler::Status PureCompiler::compile_node(const ir::IR& node) {
  using namespace pure_compiler_detail;
  // Tested before the guard counts this node. The root arrives with depth_ 0, so 2000 nested
  // levels compile and the next one, arriving with depth_ 2000, fails.
  if (depth_ >= kMaxCompileDepth)
    return fail(ErrorKind::SyntaxError, fmt::format("expression nested too deeply (more than {} levels)", kMaxCompileDepth));
  DepthGuard guard(depth_);

  switch (node.kind()) {
    case ir::Kind::Int:
      core_.load_const(PureValue::from_i64(node.get<ir::Int>().value));
      return {};
    case ir::Kind::Float:
      core_.load_const(PureValue::from_double(node.get<ir::Float>().value));
      return {};
    case ir::Kind::String:
      return load_text(node.get<ir::String>().value);
    case ir::Kind::Bytes: {
      const auto& b = node.get<ir::Bytes>().value;
      core_.load_const(make_bytes(b.data(), b.size()));
      return {};
    }
    case ir::Kind::Bool:
      core_.load_const(PureValue::boolean(node.get<ir::Bool>().value));
      return {};
    case ir::Kind::None:
      core_.load_nil();
      return {};
    case ir::Kind::Decimal:
      // The error kind matters: UnsupportedLiteral marks input that another compiler can still
      // take, while SyntaxError marks input that is wrong in itself.
      return fail(ErrorKind::UnsupportedLiteral,
                  "Decimal literals not supported in standalone mode: " + node.get<ir::Decimal>().value);
    case ir::Kind::Imaginary: {
      const auto& text = node.get<ir::Imaginary>().value;
      const auto im = parse_imaginary(text);
      // The node keeps the digits without their suffix, so the message puts the "j" back.
      if (!im) return fail(ErrorKind::SyntaxError, "invalid imaginary literal: " + text + "j");
      core_.load_const(make_complex(0.0, *im));
      return {};
    }
    case ir::Kind::Op:
      return compile_op(node.get<ir::Op>());
    case ir::Kind::Identifier:
      core_.load_name(node.get<ir::Identifier>().name);
      return {};
    case ir::Kind::Ref: {
      const auto& r = node.get<ir::Ref>();
      // A negative start means the position is unknown; cast to unsigned it would become a huge
      // offset. Zero is a real position here, unlike for calls and operations, where a start_byte
      // of 0 leaves the last position in force.
      if (r.start >= 0) core_.set_position(static_cast<std::uint64_t>(r.start));
      core_.load_name(r.name);
      return {};
    }
    case ir::Kind::List:
      return vm::compile_sequence(*this, VMOpCode::BuildList, Elements(node.get<ir::List>().items));
    case ir::Kind::Tuple:
      return vm::compile_sequence(*this, VMOpCode::BuildTuple, Elements(node.get<ir::Tuple>().items));
    case ir::Kind::Set:
      return vm::compile_sequence(*this, VMOpCode::BuildSet, Elements(node.get<ir::Set>().items));
    case ir::Kind::Dict: {
      // Each key is compiled before its value, pair after pair. The operand of BuildDict counts
      // pairs, not values: {a: 1, b: 2} leaves four values and emits BuildDict 2.
      const auto& entries = node.get<ir::Dict>().entries;
      for (const auto& e : entries) {
        BRISEL_TRY_VOID(compile_node(e.key));
        BRISEL_TRY_VOID(compile_node(e.value));
      }
      core_.emit(VMOpCode::BuildDict, static_cast<std::uint32_t>(entries.size()));
      return {};
    }
    case ir::Kind::Program:
      // A program leaves exactly one value: its last statement's, or nil.
      return vm::compile_statements(*this, Elements(node.get<ir::Program>().items));
    case ir::Kind::Call: {
      const auto& call = node.get<ir::Call>();
      if (call.start_byte != 0) core_.set_position(call.start_byte);
      return vm::compile_call(*this, call.func, Elements(call.args), 0, call.kwargs, call.tail);
    }
    case ir::Kind::Slice: {
      const auto& s = node.get<ir::Slice>();
      // The three bounds are nodes of their own and are compiled without exception, so the operand
      // is a constant 3.
      BRISEL_TRY_VOID(compile_node(s.start));
      BRISEL_TRY_VOID(compile_node(s.stop));
      BRISEL_TRY_VOID(compile_node(s.step));
      core_.emit(VMOpCode::BuildSlice, 3);
      return {};
    }
    case ir::Kind::Broadcast: {
      const auto& b = node.get<ir::Broadcast>();
      // Target and operand are optional; a null pointer tells the template that one is absent. The
      // pointers reach into the node, so nothing is copied.
      return vm::compile_broadcast_node(*this, b.target ? &*b.target : nullptr, b.operator_,
                                        b.operand ? &*b.operand : nullptr,
                                        b.broadcast_type == ir::BroadcastType::If);
    }
    case ir::Kind::PatternLiteral:
    case ir::Kind::PatternVar:
    case ir::Kind::PatternWildcard:
    case ir::Kind::PatternOr:
    case ir::Kind::PatternTuple:
    case ir::Kind::PatternStruct:
    case ir::Kind::PatternEnum:
      // Patterns are compiled by the match and assignment constructs.
      core_.load_nil();
      return {};
  }
  return {};
}

PureCompiler::Status PureCompiler::compile_op(const ir::Op& op) {
  // A start_byte of 0 counts as unknown, so the instructions keep the position set before them.
  if (op.start_byte != 0) core_.set_position(op.start_byte);
  return vm::dispatch_operation(*this, op.opcode, Elements(op.args), op.kwargs, op.tail);
}

std::optional<std::array<const ir::IR*, 3>> PureCompiler::slice_bounds(const ir::IR& key) {
  // The pointers reach into `key` and stay good only as long as its tree does. A key of another
  // kind gives nothing, which is no error.
  const auto* s = key.as<ir::Slice>();
  if (!s) return std::nullopt;
  return std::array<const ir::IR*, 3>{&s->start, &s->stop, &s->step};
}

// The call, then the check of its result against the annotation.
PureCompiler::Status PureCompiler::compile_check_return(const Elements& args) {
  if (args.empty()) return fail(vm::ErrorKind::SyntaxError, "CheckReturn without a call");
  BRISEL_TRY_VOID(compile_node(args[0]));
  // An annotation that is present but no String node also yields null here, so it gets the same
  // error as a missing one.
  const auto* annotation = args.size() > 1 ? args[1].as<ir::String>() : nullptr;
  if (!annotation) return fail(vm::ErrorKind::SyntaxError, "CheckReturn without an annotation");
  // The annotation text is parsed while compiling, so the check is emitted with a ready type spec.
  // It has to follow the call, whose result it tests.
  core_.emit_type_check(vm::parse_type_spec(annotation->value));
  return {};
}

PureCompiler::Status PureCompiler::literal_value(const ir::IR& in, std::optional<PureValue>& out) {
  using namespace pure_compiler_detail;
  // Callers must tell three outcomes apart: a failure, success with `out` empty (not a literal),
  // and success with a value. A None literal sets `out` to nil, so test whether the optional is
  // filled, not what it holds.
  out.reset();
  switch (in.kind()) {
    case ir::Kind::Int: out = PureValue::from_i64(in.get<ir::Int>().value); return {};
    case ir::Kind::Float: out = PureValue::from_double(in.get<ir::Float>().value); return {};
    case ir::Kind::String: out = make_str(in.get<ir::String>().value); return {};
    case ir::Kind::Bool: out = PureValue::boolean(in.get<ir::Bool>().value); return {};
    case ir::Kind::None: out = PureValue::nil(); return {};
    case ir::Kind::Bytes: {
      const auto& b = in.get<ir::Bytes>().value;
      out = make_bytes(b.data(), b.size());
      return {};
    }
    case ir::Kind::Decimal:
      return fail(ErrorKind::UnsupportedLiteral,
                  "Decimal literals not supported in standalone mode: " + in.get<ir::Decimal>().value);
    case ir::Kind::Imaginary: {
      const auto& text = in.get<ir::Imaginary>().value;
      const auto im = parse_imaginary(text);
      if (!im) return fail(ErrorKind::SyntaxError, "invalid imaginary literal: " + text + "j");
      out = make_complex(0.0, *im);
      return {};
    }
    case ir::Kind::Op: {
      // A negative number: the negation of an Int or Float literal.
      const auto& op = in.get<ir::Op>();
      if (op.opcode != O::Neg || op.args.size() != 1) return {};
      // Neg over Int 5 gives -5. INT64_MIN has no positive counterpart in 64 bits and negating it
      // would overflow, so `out` stays empty and the node counts as no literal. A double negation
      // stays empty too, since the inner operand is an Op.
      if (const auto* i = op.args[0].as<ir::Int>(); i && i->value != INT64_MIN) out = PureValue::from_i64(-i->value);
      if (const auto* f = op.args[0].as<ir::Float>()) out = PureValue::from_double(-f->value);
      return {};
    }
    default:
      return {};
  }
}

// ---- input adapter ----

PureCompiler::Status PureCompiler::elements(const ir::IR& in, Elements& out) {
  // `out` becomes a view of the node's own items, so it must not outlive the tree. On failure it
  // is left as it was.
  if (const auto* l = in.as<ir::List>()) {
    out = l->items;
    return {};
  }
  if (const auto* t = in.as<ir::Tuple>()) {
    out = t->items;
    return {};
  }
  return fail(vm::ErrorKind::TypeError, "node is not indexable");
}

PureCompiler::Status PureCompiler::missing_element(const ir::IR&, std::size_t index) {
  return fail(vm::ErrorKind::IndexError, fmt::format("index {} out of range", index));
}

PureCompiler::Status PureCompiler::operands(const ir::IR& in, Elements& out) {
  const auto* op = in.as<ir::Op>();
  if (!op) return fail(vm::ErrorKind::TypeError, "node is not an operation");
  out = op->args;
  return {};
}

std::optional<std::string> PureCompiler::name_of(const ir::IR& in) {
  // A String node counts as a name here. Callers that must tell a quoted text from a real name
  // have to test for it themselves, as range_call_args() does.
  if (const auto* s = in.as<ir::String>()) return s->value;
  if (const auto* i = in.as<ir::Identifier>()) return i->name;
  if (const auto* r = in.as<ir::Ref>()) return r->name;
  return std::nullopt;
}

std::optional<std::string> PureCompiler::string_value(const ir::IR& in) {
  if (const auto* s = in.as<ir::String>()) return s->value;
  return std::nullopt;
}

std::optional<bool> PureCompiler::bool_value(const ir::IR& in) {
  if (const auto* b = in.as<ir::Bool>()) return b->value;
  return std::nullopt;
}

std::optional<std::int64_t> PureCompiler::int_value(const ir::IR& in) {
  // Reads plain Int nodes only. A negative number is a Neg operation over an Int and gives nothing
  // here; literal_value() handles that form.
  if (const auto* i = in.as<ir::Int>()) return i->value;
  return std::nullopt;
}

PureCompiler::Status PureCompiler::load_text(std::string_view text) {
  core_.load_const(make_str(text));
  return {};
}

PureCompiler::Status PureCompiler::text_constant(std::string_view text, std::uint32_t& index) {
  // Unlike load_text(), this emits no instruction: it only hands back the constant's index for use
  // as an operand. Equal texts can share an index because constants are de-duplicated.
  index = core_.add_const(make_str(text));
  return {};
}

PureCompiler::Status PureCompiler::load_int(std::int64_t value) {
  core_.load_const(PureValue::from_i64(value));
  return {};
}

bool PureCompiler::contains_call(const ir::IR& in) {
  auto any = [](const ir::Nodes& items) {
    for (const auto& item : items)
      if (contains_call(item)) return true;
    return false;
  };
  switch (in.kind()) {
    case ir::Kind::Call: return true;
    case ir::Kind::Op: {
      const auto& op = in.get<ir::Op>();
      // A lambda or function definition counts as a call without a look at its body.
      if (op.opcode == ir::IROpCode::Call || op.opcode == ir::IROpCode::OpLambda || op.opcode == ir::IROpCode::FnDef)
        return true;
      // `for i in range(a, b)` runs as the loop's own counting steps: its
      // `range` is no call (the same reading compile_for_range makes).
      Elements range_args;
      std::size_t first = 0;
      // The operands are loop variable, iterable and body. Testing size() > first before the
      // subtraction keeps the unsigned difference from wrapping. As an operation, range(a, b)
      // holds [range, a, b] with first = 1, and 3 - 1 = 2 is accepted. With three arguments the
      // test fails, and the general search below finds the call of range itself.
      if (op.opcode == ir::IROpCode::OpFor && op.args.size() == 3 && name_of(op.args[0]) &&
          range_call_args(op.args[1], range_args, first) && range_args.size() > first &&
          range_args.size() - first <= 2)
      {
        // Only the call of range is excused; calls in the loop variable, the body or the bounds
        // still count, as in range(f()).
        if (contains_call(op.args[0]) || contains_call(op.args[2])) return true;
        for (const auto& a : range_args.subspan(first))
          if (contains_call(a)) return true;
        return false;
      }
      return any(op.args);
    }
    case ir::Kind::List: return any(in.get<ir::List>().items);
    case ir::Kind::Program: return any(in.get<ir::Program>().items);
    case ir::Kind::Tuple: return any(in.get<ir::Tuple>().items);
    default: return false;
  }
}

// A call of `range` by name: an IR Call node, or an IR Call operation with
// at least one argument.
bool PureCompiler::range_call_args(const ir::IR& in, Elements& args, std::size_t& first) {
  // name_of() also accepts String nodes, so they are ruled out here: calling the text "range" is
  // not calling the name.
  auto is_range = [](const ir::IR& callee) { return name_of(callee) == "range" && !callee.is<ir::String>(); };
  if (const auto* call = in.as<ir::Call>()) {
    if (!is_range(call->func)) return false;
    args = call->args;
    // `first` is the index of the first real argument. A Call node stores its callee apart, so it
    // is 0; the Call operation below stores the callee in args[0], so it is 1. A Call node without
    // arguments also returns true, and callers must check the count.
    first = 0;
    return true;
  }
  const auto* op = in.as<ir::Op>();
  if (!op || op->opcode != ir::IROpCode::Call || op->args.size() < 2 || !is_range(op->args[0])) return false;
  args = op->args;
  first = 1;
  return true;
}

PureCompiler::Status PureCompiler::load_names_tuple(const std::vector<std::string>& names) {
  // The names become one tuple constant, in the given order, so a single load brings them all. The
  // strings are handed to the tuple along with the vector.
  std::vector<PureValue> items;
  items.reserve(names.size());
  for (const auto& n : names) items.push_back(make_str(n));
  core_.load_const(make_tuple(std::move(items)));
  return {};
}

}  // namespace brisel::standalone
