// Functions and lambdas for both compilers (construct_compiler.h).
//
// A definition compiles in two halves. The body becomes a nested code unit
// with the parameters as its first locals, a type check for every annotated
// parameter at entry and the literal parameter defaults as compile-time
// values; the compiler builds it through its `compile_function` hook (the
// standalone compiler in a fresh core, the unified one in a new compiler),
// which runs `compile_function_body` below and hands back the function
// constant. The enclosing code loads that constant and makes a function value
// with MakeFunction; a `FnDef` stores it under its name, a lambda leaves it.
//
// Defaults that are not literals (a list display, an expression, a name) are
// evaluated by the defining code each time the definition runs: every default
// of that function is then compiled inline ahead of the code value, in
// parameter order, and MakeFunction's pushed-defaults count (opcode.h) tells
// the VM to give the new function those values instead of the code's own.
// A default `xs = []` is so an empty list, never nil: a default left nil
// because it is not a literal would silently drop what the program wrote.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brisel_core/src/common/result.h"
#include "brisel_core/src/vm/compiler_core.h"
#include "brisel_core/src/vm/construct_compiler.h"
#include "brisel_core/src/vm/opcode.h"
#include "brisel_core/src/vm/type_spec.h"

namespace brisel::vm {

// A parameter list as read from the input.
template <class C>
struct ParamSpec {
  std::vector<std::string> names;  // entry order, the variadic parameter included
  // One per defaulted entry: the literal's value, or nil where the default is
  // evaluated by the defining code.
  OwnedValues<typename C::Traits> defaults;
  // Parallel to `defaults`: the default item, for the defining code to
  // evaluate when any of them is not a literal. It lies in one of `groups`,
  // the parameter entries read from the list, which this record keeps: the
  // items of an entry the compiler reads may live only as long as its
  // element list (a moved list keeps its items where they are).
  std::vector<const typename C::Input*> default_items;
  std::vector<typename C::Elements> groups;
  bool defaults_at_definition = false;
  std::int64_t vararg_idx = -1;
  std::vector<std::optional<TypeSpec>> annotations;  // parallel to `names`
};

// What a nested function compile is given.
template <class C>
struct FunctionBodyRequest {
  ParamSpec<C> params;
  const typename C::Input* body = nullptr;
  const typename C::Input* param_list = nullptr;  // encoded with the body
  std::string name;
  std::uint32_t depth = 0;  // the enclosing compiler's
  bool is_pure = false;
};

// Reads a parameter list: bare names, the variadic pair ("*", name), and
// groups (name, default[, annotation]); anything else is no parameter. A
// list item that is not a sequence gives no parameters.
template <ConstructCompiler C>
typename C::Status read_params(C& c, const typename C::Input& list, ParamSpec<C>& out) {
  if (!c.is_sequence(list)) return {};
  typename C::Elements entries{};
  BRISEL_TRY_VOID(c.elements(list, entries));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    if (auto name = c.name_of(entry)) {
      out.names.push_back(std::move(*name));
      out.annotations.emplace_back();
      continue;
    }
    if (!c.is_sequence(entry)) continue;
    typename C::Elements group{};
    BRISEL_TRY_VOID(c.elements(entry, group));
    if (group.size() < 2) continue;
    auto name = c.name_of(group[0]);
    if (group.size() == 2 && name && *name == "*") {
      out.vararg_idx = static_cast<std::int64_t>(out.names.size());
      out.names.push_back(c.name_of(group[1]).value_or(std::string()));
      out.annotations.emplace_back();
      continue;
    }
    out.names.push_back(name.value_or(std::string()));
    const typename C::Elements& kept = out.groups.emplace_back(std::move(group));
    std::optional<typename C::Traits::Value> value;
    BRISEL_TRY_VOID(c.literal_value(kept[1], value));
    if (!value) out.defaults_at_definition = true;
    out.defaults.push_back(value ? std::move(*value) : C::Traits::nil());
    out.default_items.push_back(&kept[1]);
    std::optional<TypeSpec> annotation;
    if (kept.size() >= 3)
      if (auto text = c.name_of(kept[2])) annotation = parse_type_spec(*text);
    out.annotations.push_back(std::move(annotation));
  }
  return {};
}

// The body of a nested function, into the compiler's current (fresh) core:
// parameters as the first locals, their type checks in parameter order, the
// body, Return.
template <ConstructCompiler C>
typename C::Status compile_function_body(C& c, FunctionBodyRequest<C>& request) {
  auto& core = c.core();
  core.reset();
  auto& params = request.params;
  core.name = request.name;
  core.nargs = params.names.size();
  core.defaults.adopt(params.defaults.take());
  core.function_mode = true;
  core.depth = request.depth + 1;
  for (const auto& n : params.names) core.varname_index(n);
  for (std::size_t i = 0; i < params.annotations.size() && i < params.names.size(); ++i) {
    const auto& spec = params.annotations[i];
    if (!spec || spec->is_any()) continue;
    const std::uint32_t slot = *core.find_varname(params.names[i]);
    core.emit(VMOpCode::LoadLocal, slot);
    core.emit_type_check(*spec);
    core.emit(VMOpCode::StoreLocal, slot);
  }
  BRISEL_TRY_VOID(c.compile_node(*request.body));
  core.emit(VMOpCode::Return);
  return {};
}

namespace function_detail {

// Every default, in parameter order, when any of them is evaluated by the
// defining code; the count MakeFunction pops below the code value.
template <ConstructCompiler C>
typename C::Status push_defaults(C& c, const ParamSpec<C>& params, std::uint32_t& pushed) {
  pushed = 0;
  if (!params.defaults_at_definition) return {};
  if (params.default_items.size() > 0xFF)
    return c.fail(ErrorKind::SyntaxError, "too many parameter defaults evaluated at definition: " +
                                              std::to_string(params.default_items.size()) + " (at most 255)");
  for (const auto* item : params.default_items) BRISEL_TRY_VOID(c.compile_node(*item));
  pushed = static_cast<std::uint32_t>(params.default_items.size());
  return {};
}

// LoadConst of the function, MakeFunction binding `self_name` (when given) in
// the new closure to the function itself.
template <ConstructCompiler C>
typename C::Status make_function(C& c, typename C::Traits::Value function, const std::optional<std::string>& self_name,
                                 std::uint32_t pushed) {
  auto& core = c.core();
  core.load_const(std::move(function));
  const std::uint64_t self = self_name ? std::uint64_t{core.name_index(*self_name)} + 1 : 0;
  const auto arg = pack_make_function(self, pushed);
  if (!arg) return c.fail(ErrorKind::SyntaxError, "too many names for a function's own name (name index)");
  core.emit(VMOpCode::MakeFunction, *arg);
  return {};
}

}  // namespace function_detail

// `FnDef` (name, parameters, body): the function value stored under its name.
template <ConstructCompiler C>
typename C::Status compile_fn_def(C& c, const typename C::Elements& args) {
  if (args.size() < 3) return fail_arg_count(c, "fn_def", 3, args.size());
  const std::string name = c.name_of(args[0]).value_or("<fn>");
  FunctionBodyRequest<C> request;
  BRISEL_TRY_VOID(read_params(c, args[1], request.params));
  std::uint32_t pushed = 0;
  BRISEL_TRY_VOID(function_detail::push_defaults(c, request.params, pushed));
  request.body = &args[2];
  request.param_list = &args[1];
  request.name = name;
  request.depth = c.core().depth;
  typename C::Traits::Value function = C::Traits::nil();
  BRISEL_TRY_VOID(c.compile_function(request, function));
  BRISEL_TRY_VOID(function_detail::make_function(c, std::move(function), name, pushed));
  c.core().store_name(name);
  return {};
}

// `OpLambda` (parameters, body): the function value, left on the stack. It
// takes the name and purity an assignment left pending, whether it uses them
// or fails.
template <ConstructCompiler C>
typename C::Status compile_lambda(C& c, const typename C::Elements& args) {
  auto& core = c.core();
  if (args.size() < 2) return fail_arg_count(c, "lambda", 2, args.size());
  std::optional<std::string> name = std::exchange(core.pending_lambda_name, std::nullopt);
  const bool is_pure = std::exchange(core.pending_pure, false);
  FunctionBodyRequest<C> request;
  BRISEL_TRY_VOID(read_params(c, args[0], request.params));
  std::uint32_t pushed = 0;
  BRISEL_TRY_VOID(function_detail::push_defaults(c, request.params, pushed));
  request.body = &args[1];
  request.param_list = &args[0];
  request.name = name.value_or("<lambda>");
  request.depth = core.depth;
  request.is_pure = is_pure;
  typename C::Traits::Value function = C::Traits::nil();
  BRISEL_TRY_VOID(c.compile_function(request, function));
  return function_detail::make_function(c, std::move(function), name, pushed);
}

// A method's function (an operation or sequence whose items 0 and 1 are the
// parameter list and the body) compiled as a lambda named `name`. A method
// has no defining code to evaluate defaults in, so a default that is not a
// literal is refused rather than lost.
template <ConstructCompiler C>
typename C::Status compile_method_function(C& c, const typename C::Elements& function, std::string name,
                                           typename C::Traits::Value& out) {
  FunctionBodyRequest<C> request;
  BRISEL_TRY_VOID(read_params(c, function[0], request.params));
  if (request.params.defaults_at_definition)
    return c.fail(ErrorKind::NotImplemented, "parameter defaults of method '" + name +
                                                 "' must be literals (int, float, string, bool, bytes, None)");
  request.body = &function[1];
  request.param_list = &function[0];
  request.name = std::move(name);
  request.depth = c.core().depth;
  return c.compile_function(request, out);
}

}  // namespace brisel::vm
