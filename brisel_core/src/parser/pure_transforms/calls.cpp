#include "brisel_core/src/parser/pure_transforms/calls.h"

#include <fmt/format.h>

#include "brisel_core/src/loader/resolve.h"
#include "brisel_core/src/parser/pure_transforms/broadcast.h"

namespace brisel::parser {

namespace calls_impl {

using ir::IROpCode;

// A `kwarg` node into the map: a repeated key keeps its place and takes
// the new value.
PResult<bool> add_keyword(TSNode kwarg, std::string_view source, ir::KwMap& kwargs) {
  const auto kids = named_children(kwarg);
  if (kids.size() != 2) return false;
  BRISEL_TRY(value, transform_node(kids[1], source));
  kwargs_insert_full(kwargs, node_string(kids[0], source), std::move(value));
  return true;
}

ir::IR get_attr(ir::IR object, std::string name) {
  return make_op(IROpCode::GetAttr, ir::nodes(std::move(object), ir::String{std::move(name)}));
}

// A negated number literal as a slice bound becomes the negative literal.
ir::IR fold_negative_bound(ir::IR v) {
  auto* op = v.as<ir::Op>();
  if (op == nullptr || op->opcode != IROpCode::Neg || op->args.size() != 1) return v;
  const ir::IR& x = op->args[0];
  if (const auto* i = x.as<ir::Int>()) {
    const auto neg = static_cast<std::int64_t>(0ULL - static_cast<std::uint64_t>(i->value));
    return ir::IR(ir::Int{neg});
  }
  if (const auto* f = x.as<ir::Float>()) return ir::IR(ir::Float{-f->value});
  return v;
}

// `.name(args)` calls the attribute of the chain so far, `(args)` calls the
// chain's value. Apart from apply_member so that chains of calls nest on
// small frames.
[[gnu::noinline]] IrResult member_call(ir::IR current, TSNode member, std::string_view source) {
  const bool is_attr = node_kind(member) == NodeKind::k_callattr;
  std::string method;
  CallArguments a;
  // A later argument list or name replaces an earlier one.
  for (const TSNode& c : named_children(member)) {
    const NodeKind k = node_kind(c);
    if (k == NodeKind::k_arguments) {
      BRISEL_TRY(parsed, transform_arguments(c, source));
      a = std::move(parsed);
    } else if (k == NodeKind::k_identifier && is_attr) {
      method = node_string(c, source);
    }
  }
  ir::IR func = is_attr ? get_attr(std::move(current), std::move(method)) : std::move(current);
  return make_call(std::move(func), std::move(a.args), std::move(a.kwargs), node_start(member),
                   node_end(member));
}

}  // namespace calls_impl

PResult<CallArguments> transform_arguments(TSNode node, std::string_view source) {
  CallArguments out;
  for (const TSNode& group : named_children(node)) {
    const NodeKind gk = node_kind(group);
    if (gk != NodeKind::k_args && gk != NodeKind::k_kwargs && gk != NodeKind::k_args_kwargs) continue;
    for (const TSNode& c : named_children(group)) {
      const bool is_kwarg = node_kind(c) == NodeKind::k_kwarg;
      if (is_kwarg && gk != NodeKind::k_args) {
        BRISEL_TRY_VOID(calls_impl::add_keyword(c, source, out.kwargs));
      } else if (gk != NodeKind::k_kwargs) {
        BRISEL_TRY(v, transform_node(c, source));
        out.args.push_back(std::move(v));
      }
    }
  }
  return out;
}

IrResult transform_call(TSNode node, std::string_view source) {
  std::optional<ir::IR> callee;
  std::string name;
  CallArguments arguments;
  for (const TSNode& c : named_children(node)) {
    const NodeKind k = node_kind(c);
    if (k == NodeKind::k_identifier) {
      name = node_string(c, source);
      callee = make_ref_at(c, source);
    } else if (k == NodeKind::k_arguments) {
      BRISEL_TRY(a, transform_arguments(c, source));
      arguments = std::move(a);
    }
  }
  if (!callee) return fail("Call without function");
  if (name == "pragma") {
    return ir::IR(ir::Op{ir::IROpCode::Pragma, std::move(arguments.args), std::move(arguments.kwargs),
                         false, node_start(node), node_end(node)});
  }
  return make_call(std::move(*callee), std::move(arguments.args), std::move(arguments.kwargs),
                   node_start(node), node_end(node));
}

PResult<MemberStep> apply_member(ir::IR current, TSNode member, std::string_view source) {
  using calls_impl::get_attr;
  switch (node_kind(member)) {
    case NodeKind::k_getattr: {
      const auto kids = named_children(member);
      if (kids.empty() || node_kind(kids[0]) != NodeKind::k_identifier) {
        return MemberStep{std::move(current), false};
      }
      return MemberStep{get_attr(std::move(current), node_string(kids[0], source)), true};
    }
    case NodeKind::k_callattr:
    case NodeKind::k_call_member: {
      BRISEL_TRY(call, calls_impl::member_call(std::move(current), member, source));
      return MemberStep{std::move(call), true};
    }
    case NodeKind::k_index: {
      BRISEL_TRY(key, transform_index(member, source));
      return MemberStep{make_op(ir::IROpCode::GetItem, ir::nodes(std::move(current), std::move(key))),
                        true};
    }
    case NodeKind::k_fullslice: {
      const auto kids = named_children(member);
      if (kids.empty()) return MemberStep{std::move(current), false};
      BRISEL_TRY(s, transform_node(kids[0], source));
      return MemberStep{make_op(ir::IROpCode::GetItem, ir::nodes(std::move(current), std::move(s))),
                        true};
    }
    case NodeKind::k_broadcast: {
      BRISEL_TRY(b, transform_broadcast_member(std::move(current), member, source));
      return MemberStep{std::move(b), true};
    }
    default:
      return MemberStep{std::move(current), false};
  }
}

IrResult transform_chained(TSNode node, std::string_view source) {
  const auto kids = named_children(node);
  if (kids.empty()) return ir::IR();
  BRISEL_TRY(current, transform_node(kids[0], source));
  for (std::size_t i = 1; i < kids.size(); ++i) {
    BRISEL_TRY(step, apply_member(std::move(current), kids[i], source));
    current = std::move(step.current);
  }
  return current;
}

IrResult transform_index(TSNode node, std::string_view source) {
  const auto kids = named_children(node);
  if (kids.empty()) return fail("index: no children");
  ir::Nodes keys;
  keys.reserve(kids.size());
  for (const TSNode& c : kids) {
    BRISEL_TRY(k, node_kind(c) == NodeKind::k_slice_range ? transform_slice_range(c, source)
                                                                 : transform_node(c, source));
    keys.push_back(std::move(k));
  }
  if (keys.size() == 1) return std::move(keys[0]);
  return make_tuple(std::move(keys));
}

IrResult transform_fullslice(TSNode node, std::string_view source) {
  const auto kids = named_children(node);
  if (kids.empty()) return fail("fullslice: no children");
  if (node_kind(kids[0]) != NodeKind::k_slice_range) return fail("fullslice: expected slice_range");
  return transform_slice_range(kids[0], source);
}

IrResult transform_slice_range(TSNode node, std::string_view source) {
  // Each bound's slot is its position among the ":" tokens of the range
  // itself, so a colon inside a bound (a string, a dict) never moves it.
  const auto children = all_children(node);
  auto is_colon = [&](TSNode c) { return !ts_node_is_named(c) && node_text(c, source) == ":"; };
  bool has_colon = false;
  for (const TSNode& c : children) has_colon = has_colon || is_colon(c);
  if (!has_colon) return fail("slice_range: no colons found");
  ir::IR slots[3];
  std::size_t slot = 0;
  for (const TSNode& c : children) {
    if (is_colon(c)) ++slot;
    if (!ts_node_is_named(c) || node_kind(c) == NodeKind::k_comment) continue;
    BRISEL_TRY(v, transform_node(c, source));
    if (slot < 3) slots[slot] = calls_impl::fold_negative_bound(std::move(v));
  }
  return ir::IR(ir::Slice{std::move(slots[0]), std::move(slots[1]), std::move(slots[2])});
}

// ---- import and pragma statements ---------------------------------------------

namespace calls_impl {

// The bare import statement `import("spec")` as an assignment of the module
// to its name; nothing when the statement is not one. Kept out of
// transform_statement, which every nested statement passes through, so its
// locals do not weigh on deep nesting.
// `call` is the statement's one named child, a call.
[[gnu::noinline]] std::optional<IrResult> bare_import(TSNode call, std::string_view source) {
  const auto call_kids = named_children(call);
  const auto callee = first_of_kind(call_kids, NodeKind::k_identifier);
  const auto arglist = first_of_kind(call_kids, NodeKind::k_arguments);
  if (!callee || !arglist || node_text(*callee, source) != "import") return std::nullopt;
  std::vector<TSNode> positional;
  bool has_keywords = false;
  for (const TSNode& c : named_children(*arglist)) {
    const NodeKind k = node_kind(c);
    if (k == NodeKind::k_args) {
      for (const TSNode& a : named_children(c)) positional.push_back(a);
    } else if (k == NodeKind::k_kwargs || k == NodeKind::k_args_kwargs) {
      has_keywords = true;
    } else {
      positional.push_back(c);
    }
  }
  if (positional.size() != 1 || has_keywords) return std::nullopt;
  const TSNode arg = positional[0];
  const auto lit = named_children(arg);
  if (node_kind(arg) != NodeKind::k_literal || lit.size() != 1 || node_kind(lit[0]) != NodeKind::k_string) {
    return std::nullopt;
  }
  std::string_view spec = node_text(lit[0], source);
  while (!spec.empty() && (spec.front() == '"' || spec.front() == '\'')) spec.remove_prefix(1);
  while (!spec.empty() && (spec.back() == '"' || spec.back() == '\'')) spec.remove_suffix(1);
  // A spec the loader refuses (a file path, a file suffix, dots without a
  // name) gets the loader's own text, which the assignment form would
  // raise too: advice to write that form would only lead to it.
  if (auto valid = loader::validate_import_spec(spec); !valid) return IrResult(fail(std::move(valid.error())));
  std::string_view module = spec;
  while (!module.empty() && module.front() == '.') module.remove_prefix(1);
  // A statement cannot bind an empty or dotted name: say so rather than
  // run an import whose module nobody can reach.
  if (module.empty()) return IrResult(fail("import: empty module spec"));
  if (module.find('.') != std::string_view::npos) {
    return IrResult(fail(fmt::format("ambiguous module name '{}', use: name = import(\"{}\")", spec, spec)));
  }
  BRISEL_TRY(call_ir, transform_call(call, source));
  return IrResult(make_op_at(ir::IROpCode::SetLocals,
                             ir::nodes(make_tuple(ir::nodes(ir::Identifier{std::string(module)})),
                                       std::move(call_ir), make_bool(false)),
                             call));
}

}  // namespace calls_impl

IrResult transform_statement(TSNode node, std::string_view source) {
  const auto kids = named_children(node);
  if (kids.size() == 1 && node_kind(kids[0]) == NodeKind::k_call) {
    if (auto import = calls_impl::bare_import(kids[0], source)) return std::move(*import);
  }
  return transform_fallback_of(kids, source);
}

IrResult transform_pragma_stmt(TSNode node, std::string_view source) {
  BRISEL_TRY(args, transform_each(named_children(node), source));
  return make_op_at(ir::IROpCode::Pragma, std::move(args), node);
}

IrResult transform_pragma_qualified(TSNode node, std::string_view source) {
  const auto kids = named_children(node);
  if (kids.size() < 2) return fail("pragma_qualified: expected namespace.attr");
  return make_string(node_text(kids[1], source));
}

}  // namespace brisel::parser
