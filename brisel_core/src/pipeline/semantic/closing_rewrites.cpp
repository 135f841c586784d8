/*
 * Rewrites an IR tree so that arithmetic on annotated numbers uses typed opcodes and calls of
 * annotated callable parameters have their results checked. Both rewrites take the node by value,
 * rebuild its children in place and hand the node back, passing down an environment that maps
 * names to what is known about them. At each lambda a new environment is built from the parameter
 * list, and names bound in the body are then removed from it, because their annotation no longer
 * describes the value. A cheap read-only test tells whether a tree can be affected at all.
 */
#include "brisel_core/src/pipeline/semantic/closing_rewrites.h"

#include <optional>
#include <utility>

#include "brisel_core/src/pipeline/semantic/annotation_text.h"
#include "brisel_core/src/pipeline/semantic/bound_names.h"
#include "brisel_core/src/vm/type_spec.h"

namespace brisel::semantic {

namespace closing_impl {

using ir::IR;
using ir::IROpCode;

const ir::Nodes* list_or_tuple_items(const IR& node) {
  if (const auto* l = node.as<ir::List>()) return &l->items;
  if (const auto* t = node.as<ir::Tuple>()) return &t->items;
  return nullptr;
}

// Applies f to the children the closing rewrites walk: Op arguments and
// keyword values, List / Program / Tuple elements, Call callee, arguments
// and keyword values. `first_arg` skips leading Op arguments.
template <class F>
void rewrite_children(IR& node, F&& f, std::size_t first_arg = 0) {
  auto each = [&](ir::Nodes& items, std::size_t from) {
    // Each child is moved out, rewritten and stored back in its slot, so the number and order of
    // children stay the same.
    for (std::size_t i = from; i < items.size(); ++i) items[i] = f(std::move(items[i]));
  };
  switch (node.kind()) {
    case ir::Kind::Op: {
      auto& op = node.get<ir::Op>();
      each(op.args, first_arg);
      // A nonzero first_arg leaves the keyword values alone too, not just the leading arguments.
      if (first_arg == 0) {
        for (auto& e : op.kwargs) e.value = f(std::move(e.value));
      }
      break;
    }
    case ir::Kind::List: each(node.get<ir::List>().items, 0); break;
    case ir::Kind::Program: each(node.get<ir::Program>().items, 0); break;
    case ir::Kind::Tuple: each(node.get<ir::Tuple>().items, 0); break;
    case ir::Kind::Call: {
      auto& call = node.get<ir::Call>();
      call.func = f(std::move(call.func));
      each(call.args, 0);
      for (auto& e : call.kwargs) e.value = f(std::move(e.value));
      break;
    }
    default:
      break;
  }
}

// Both operands must have the same known type: an Int with a Float, or anything with None, gives
// no typed opcode and the generic one stays.
std::optional<IROpCode> typed_opcode(IROpCode op, NumericType a, NumericType b) {
  if (a == NumericType::Float && b == NumericType::Float) {
    switch (op) {
      case IROpCode::Add: return IROpCode::AddFloat;
      case IROpCode::Sub: return IROpCode::SubFloat;
      case IROpCode::Mul: return IROpCode::MulFloat;
      case IROpCode::Div:
      case IROpCode::TrueDiv: return IROpCode::DivFloat;
      default: return std::nullopt;
    }
  }
  if (a == NumericType::Int && b == NumericType::Int) {
    switch (op) {
      case IROpCode::Add: return IROpCode::AddInt;
      case IROpCode::Sub: return IROpCode::SubInt;
      case IROpCode::Mul: return IROpCode::MulInt;
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

bool is_arithmetic(IROpCode op) {
  return op == IROpCode::Add || op == IROpCode::Sub || op == IROpCode::Mul || op == IROpCode::Div ||
         op == IROpCode::TrueDiv;
}

bool is_number_literal(const IR& node) { return node.is<ir::Int>() || node.is<ir::Float>(); }

// Bindings are collected from the whole body, so a name re-bound only inside a nested lambda is
// dropped for the outer body as well. Lambda parameters are not among the collected names; each
// rewrite deals with shadowing when it builds the inner environment.
template <class Env>
void forget_bound(Env& env, const IR& body) {
  NameSet bound;
  collect_bound_names(body, bound);
  for (const std::string& name : bound) env.erase(name);
}

// Only a direct name can be looked up in the environment. In f(1)(2) the outer callee is itself a
// Call, so this gives nullptr and only the inner call can get a check.
const std::string* callee_name(const IR& func) {
  if (const auto* id = func.as<ir::Identifier>()) return &id->name;
  if (const auto* ref = func.as<ir::Ref>()) return &ref->name;
  return nullptr;
}

// Builds the environment for one lambda from its own parameters and then the outer entries they do
// not shadow. The lambda must have at least one argument, as args[0] is read unchecked.
ReturnTypeEnv lambda_return_env(const ir::Op& lambda, const ReturnTypeEnv& outer, const NameSet& assigned) {
  ReturnTypeEnv env;
  NameSet params;
  if (const ir::Nodes* entries = list_or_tuple_items(lambda.args[0])) {
    for (const IR& entry : *entries) {
      const ir::Nodes* parts = list_or_tuple_items(entry);
      if (!parts || parts->empty()) continue;
      const auto* name = (*parts)[0].as<ir::String>();
      if (!name) continue;
      // A rest parameter gets no entry of its own, but its name still hides an outer one.
      if (name->value == "*") {
        if (parts->size() >= 2) {
          if (const auto* rest = (*parts)[1].as<ir::String>()) params.insert(rest->value);
        }
        continue;
      }
      // Recorded before the annotation is looked at, so that a parameter with no usable annotation
      // still shadows. With an outer f returning "int", an inner plain parameter f must not
      // inherit that check.
      params.insert(name->value);
      if (parts->size() < 3 || assigned.contains(name->value)) continue;
      const auto* annotation = (*parts)[2].as<ir::String>();
      if (!annotation) continue;
      const auto callable = parse_callable_spec(annotation->value);
      if (!callable || vm::parse_type_spec(callable->result).is_any()) continue;
      // The result is a view into the annotation node, so the environment stores its own copy.
      env.insert_or_assign(name->value, std::string(callable->result));
    }
  }
  for (const auto& [name, result] : outer) {
    if (!params.contains(name)) env.emplace(name, result);
  }
  return env;
}

}  // namespace closing_impl

// Looks only at the node itself, never below it. A generic Add gives None even when its operands
// are ints, so operands must be specialized before their parent is judged.
NumericType numeric_type_of(const ir::IR& node, const NumericEnv& env) {
  switch (node.kind()) {
    case ir::Kind::Int: return NumericType::Int;
    case ir::Kind::Float: return NumericType::Float;
    case ir::Kind::Identifier:
    case ir::Kind::Ref: {
      const std::string& name =
          node.is<ir::Ref>() ? node.get<ir::Ref>().name : node.get<ir::Identifier>().name;
      const auto it = env.find(name);
      return it == env.end() ? NumericType::None : it->second;
    }
    case ir::Kind::Op:
      switch (node.get<ir::Op>().opcode) {
        case ir::IROpCode::AddInt:
        case ir::IROpCode::SubInt:
        case ir::IROpCode::MulInt: return NumericType::Int;
        case ir::IROpCode::AddFloat:
        case ir::IROpCode::SubFloat:
        case ir::IROpCode::MulFloat:
        case ir::IROpCode::DivFloat: return NumericType::Float;
        default: return NumericType::None;
      }
    default:
      return NumericType::None;
  }
}

// Entries with fewer than three parts carry no annotation and are skipped. If a name occurs twice,
// the last "int" or "float" annotation wins.
NumericEnv collect_numeric_param_types(const ir::IR& params) {
  NumericEnv env;
  const ir::Nodes* entries = closing_impl::list_or_tuple_items(params);
  if (!entries) return env;
  for (const ir::IR& entry : *entries) {
    const ir::Nodes* parts = closing_impl::list_or_tuple_items(entry);
    if (!parts || parts->size() < 3) continue;
    const auto* name = (*parts)[0].as<ir::String>();
    const auto* annotation = (*parts)[2].as<ir::String>();
    if (!name || !annotation) continue;
    if (annotation->value == "float") env.insert_or_assign(name->value, NumericType::Float);
    else if (annotation->value == "int") env.insert_or_assign(name->value, NumericType::Int);
  }
  return env;
}

namespace {
const NumericEnv kNoNumericNames;
}  // namespace

bool closing_rewrite_at(const ir::IR& node) {
  if (const auto* op = node.as<ir::Op>()) {
    const ir::Nodes* entries = nullptr;
    if (op->opcode == ir::IROpCode::OpLambda && !op->args.empty()) {
      entries = closing_impl::list_or_tuple_items(op->args[0]);
    } else if (numeric_type_of(node, kNoNumericNames) != NumericType::None) {
      return true;
    }
    if (entries) {
      for (const ir::IR& entry : *entries) {
        const ir::Nodes* parts = closing_impl::list_or_tuple_items(entry);
        // Accepts every String annotation, even one such as "str" that neither rewrite acts on.
        // The test may therefore answer true for a tree that ends up unchanged.
        if (parts && parts->size() >= 3 && (*parts)[2].is<ir::String>()) return true;
      }
    }
  }
  return false;
}

bool closing_rewrites_needed(const ir::IR& node) {
  if (closing_rewrite_at(node)) return true;
  bool found = false;
  // Once found is true the remaining children are no longer searched.
  ir::for_each_child(node, [&](const ir::IR& child) { found = found || closing_rewrites_needed(child); });
  return found;
}

ir::IR specialize_typed_arithmetic(ir::IR node, const NumericEnv& env) {
  using namespace closing_impl;
  auto* op = node.as<ir::Op>();
  if (op && is_arithmetic(op->opcode) && op->args.size() == 2) {
    // Operands go first so that types travel upwards. With x a float, x * x + x first turns into
    // MulFloat, which counts as Float, and then the sum becomes AddFloat.
    for (IR& arg : op->args) arg = specialize_typed_arithmetic(std::move(arg), env);
    // The literal pair keeps its generic opcode and so has type None to its parent: 1.0 * 2.0 + x
    // stays a generic Add.
    if (is_number_literal(op->args[0]) && is_number_literal(op->args[1])) return node;
    const auto typed = typed_opcode(op->opcode, numeric_type_of(op->args[0], env), numeric_type_of(op->args[1], env));
    if (typed) op->opcode = *typed;
    return node;
  }
  if (op && op->opcode == IROpCode::OpLambda) {
    if (op->args.empty()) return node;
    // Starts from the lambda's own list and not from env, so a float parameter of an enclosing
    // lambda is unknown in here.
    NumericEnv inner = collect_numeric_param_types(op->args[0]);
    if (op->args.size() >= 2 && !inner.empty()) forget_bound(inner, op->args[1]);
    // Starting at 1 leaves the parameter list untouched.
    rewrite_children(node, [&](IR child) { return specialize_typed_arithmetic(std::move(child), inner); }, 1);
    return node;
  }
  rewrite_children(node, [&](IR child) { return specialize_typed_arithmetic(std::move(child), env); });
  return node;
}

ir::IR insert_callable_return_checks(ir::IR node, const ReturnTypeEnv& env, const NameSet& assigned_names) {
  using namespace closing_impl;
  if (auto* op = node.as<ir::Op>(); op && op->opcode == IROpCode::OpLambda && !op->args.empty()) {
    ReturnTypeEnv inner = lambda_return_env(*op, env, assigned_names);
    // Applies to inherited entries as well as the lambda's own.
    if (op->args.size() >= 2 && !inner.empty()) forget_bound(inner, op->args[1]);
    rewrite_children(
        node, [&](IR child) { return insert_callable_return_checks(std::move(child), inner, assigned_names); }, 1);
    return node;
  }
  // Holds a copy of the return text, since it is moved into the new node at the end while env must
  // stay intact for other calls.
  std::optional<std::string> checked;
  if (const auto* call = node.as<ir::Call>(); call && !env.empty()) {
    if (const std::string* name = callee_name(call->func)) {
      if (const auto it = env.find(*name); it != env.end()) checked = it->second;
    }
  }
  // Children are rewritten before the wrapping, so in f(f(1)) the inner call already has its check
  // when the outer one is wrapped.
  rewrite_children(node, [&](IR child) { return insert_callable_return_checks(std::move(child), env, assigned_names); });
  if (!checked) return node;
  auto& call = node.get<ir::Call>();
  // These are copied out first because call refers into node, which is moved away while the new Op
  // is being built.
  const bool tail = call.tail;
  const std::uint64_t start = call.start_byte;
  const std::uint64_t end = call.end_byte;
  // The check still has to run on the returned value, so the inner call is no longer the last
  // step; the mark moves to the CheckReturn.
  call.tail = false;
  return IR(ir::Op(IROpCode::CheckReturn, ir::nodes(std::move(node), ir::String{std::move(*checked)}), {}, tail, start,
                   end));
}

}  // namespace brisel::semantic
