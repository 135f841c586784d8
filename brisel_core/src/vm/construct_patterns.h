// Match statements and assignments for both compilers (construct_compiler.h).
//
// A case pattern or a complex assignment target is not compiled into
// instructions: it becomes a compiled pattern record (compiled_pattern.h)
// appended to the code's pattern list, which `MatchPatternVM` or
// `MatchAssignPatternVM` names by index. The VM records the bindings in the
// frame and `BindMatch` writes them into local slots, so every name a pattern
// binds is a local slot of the code being compiled.
//
// Patterns and targets given as IR nodes are read here; the compiler's input
// adapter hands the IR node of an item with `as_ir` (null for an item of
// another form) and turns a pattern literal into its value with
// `literal_value`.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brisel_core/src/common/result.h"
#include "brisel_core/src/ir/display.h"
#include "brisel_core/src/ir/ir.h"
#include "brisel_core/src/vm/compiled_pattern.h"
#include "brisel_core/src/vm/construct_compiler.h"
#include "brisel_core/src/vm/opcode.h"

namespace brisel::vm {

inline constexpr std::string_view kNoMatchingPattern = "No matching pattern";
inline constexpr std::string_view kUnsupportedAssignPattern = "Unsupported complex assignment pattern";

template <ConstructCompiler C>
using PatternOf = typename C::Traits::Pattern;

namespace pattern_detail {

// A name node's text: String, Identifier or Ref.
inline const std::string* ir_name(const ir::IR& n) {
  if (const auto* s = n.as<ir::String>()) return &s->value;
  if (const auto* i = n.as<ir::Identifier>()) return &i->name;
  if (const auto* r = n.as<ir::Ref>()) return &r->name;
  return nullptr;
}

// A star element: a Tuple of exactly two nodes whose first is the String "*".
inline const ir::Tuple* ir_star(const ir::IR& n) {
  const auto* t = n.as<ir::Tuple>();
  if (!t || t->items.size() != 2) return nullptr;
  const auto* first = t->items[0].as<ir::String>();
  return first && first->value == "*" ? t : nullptr;
}

template <class Core>
void declare(Core& core, std::string_view name) {
  if (name != "_") core.varname_index(name);
}

}  // namespace pattern_detail

// Gives every variable an IR pattern binds its local slot ("_" excepted), so
// that the subject, guards and bodies already load them as locals.
template <class Core>
void declare_pattern_vars(Core& core, const ir::IR& pattern) {
  if (const auto* any = pattern.as<ir::PatternOr>()) {
    for (const auto& p : any->items) declare_pattern_vars(core, p);
  } else if (const auto* tuple = pattern.as<ir::PatternTuple>()) {
    for (const auto& p : tuple->items) declare_pattern_vars(core, p);
  } else if (const auto* var = pattern.as<ir::PatternVar>()) {
    pattern_detail::declare(core, var->name);
  } else if (const auto* st = pattern.as<ir::PatternStruct>()) {
    for (const auto& f : st->fields) pattern_detail::declare(core, f);
  }
}

// An IR pattern node as a compiled pattern; `out` stays empty when the node
// (or a node inside it) is no pattern this compiler accepts.
template <ConstructCompiler C>
typename C::Status compile_pattern(C& c, const ir::IR& node, std::optional<PatternOf<C>>& out) {
  using P = PatternOf<C>;
  auto& core = c.core();
  out.reset();
  if (const auto* lit = node.as<ir::PatternLiteral>()) {
    std::optional<typename C::Traits::Value> value;
    BRISEL_TRY_VOID(c.literal_value(lit->value, value));
    if (value) out = P{typename P::Literal{std::move(*value)}};
    return {};
  }
  if (const auto* var = node.as<ir::PatternVar>()) {
    if (var->name == "_")
      out = P{typename P::Wildcard{}};
    else
      out = P{typename P::Var{core.varname_index(var->name)}};
    return {};
  }
  if (node.is<ir::PatternWildcard>()) {
    out = P{typename P::Wildcard{}};
    return {};
  }
  if (const auto* any = node.as<ir::PatternOr>()) {
    typename P::Or alternatives;
    for (const auto& item : any->items) {
      std::optional<P> sub;
      BRISEL_TRY_VOID(compile_pattern(c, item, sub));
      if (!sub) return {};
      alternatives.alternatives.push_back(std::move(*sub));
    }
    out = P{std::move(alternatives)};
    return {};
  }
  if (const auto* tuple = node.as<ir::PatternTuple>()) {
    typename P::Tuple items;
    for (const auto& item : tuple->items) {
      const auto* star = pattern_detail::ir_star(item);
      const auto* rest = star ? star->items[1].as<ir::String>() : nullptr;
      if (rest) {
        const bool unbound = rest->value.empty() || rest->value == "_";
        items.items.push_back(
            star_item<typename C::Traits::Value>(unbound ? kUnboundStar : core.varname_index(rest->value)));
        continue;
      }
      std::optional<P> sub;
      BRISEL_TRY_VOID(compile_pattern(c, item, sub));
      if (!sub) return {};
      items.items.push_back(pattern_item(std::move(*sub)));
    }
    out = P{std::move(items)};
    return {};
  }
  if (const auto* st = node.as<ir::PatternStruct>()) {
    typename P::Struct s{st->name, {}, st->variant};
    for (const auto& f : st->fields) s.fields.push_back({f, core.varname_index(f)});
    out = P{std::move(s)};
    return {};
  }
  if (const auto* en = node.as<ir::PatternEnum>()) {
    out = P{typename P::Enum{en->enum_name, en->variant_name}};
    return {};
  }
  return {};
}

// The failure for a case pattern the compiler does not accept.
template <ConstructCompiler C>
typename C::Status fail_unsupported_pattern(C& c, const typename C::Input& pattern) {
  if constexpr (C::kFlavor == CompilerFlavor::Standalone) {
    std::string shown;
    if (const ir::IR* node = c.as_ir(pattern)) shown = ir::ir_debug_string(*node);
    return c.fail(ErrorKind::NotImplemented, "unsupported match pattern: " + shown);
  } else {
    return c.fail_runtime("unsupported match pattern");
  }
}

// One case: DupTop, MatchPatternVM k, DupTop, JumpIfNone N, [guard], BindMatch,
// PopTop, body, Jump E. A guard runs inside a block (PushBlock 0 .. PopBlock
// 0) over bindings written for it alone, so a false guard leaves the locals as
// they were and the next case is tried; the body gets the bindings again.
template <ConstructCompiler C>
typename C::Status compile_match_case(C& c, const typename C::Elements& items, std::vector<std::uint32_t>& ends) {
  auto& core = c.core();
  core.emit(VMOpCode::DupTop);
  std::optional<PatternOf<C>> pattern;
  if (const ir::IR* node = c.as_ir(items[0])) BRISEL_TRY_VOID(compile_pattern(c, *node, pattern));
  if (!pattern) return fail_unsupported_pattern(c, items[0]);
  const std::uint32_t k = core.add_pattern(std::move(*pattern));
  core.emit(VMOpCode::MatchPatternVM, k);
  core.emit(VMOpCode::DupTop);
  const std::uint32_t no_match = core.emit(VMOpCode::JumpIfNone, 0);
  const bool guarded = !c.is_none(items[1]);
  std::uint32_t guard_false = 0;
  if (guarded) {
    core.emit(VMOpCode::DupTop);
    core.emit(VMOpCode::PushBlock, 0);
    core.emit(VMOpCode::BindMatch);
    BRISEL_TRY_VOID(c.compile_node(items[1]));
    core.emit(VMOpCode::PopBlock, 0);
    guard_false = core.emit(VMOpCode::JumpIfFalse, 0);
  }
  core.emit(VMOpCode::BindMatch);
  core.emit(VMOpCode::PopTop);
  BRISEL_TRY_VOID(c.compile_node(items[2]));
  ends.push_back(core.emit(VMOpCode::Jump, 0));
  if (!guarded) {
    core.patch(no_match, core.len());
    core.emit(VMOpCode::PopTop);
    return {};
  }
  core.patch(guard_false, core.len());
  core.emit(VMOpCode::PopTop);
  const std::uint32_t after = core.emit(VMOpCode::Jump, 0);
  core.patch(no_match, core.len());
  core.emit(VMOpCode::PopTop);
  core.patch(after, core.len());
  return {};
}

// `OpMatch` (subject, cases): leaves the value of the first case whose pattern
// matches and whose guard holds; with none, MatchFail raises "No matching
// pattern".
template <ConstructCompiler C>
typename C::Status compile_match(C& c, const typename C::Elements& args) {
  auto& core = c.core();
  if (args.size() < 2) return fail_arg_count(c, "match", 2, args.size());

  if (const ir::IR* cases = c.as_ir(args[1])) {
    std::span<const ir::IR> list;
    if (const auto* l = cases->as<ir::List>()) list = l->items;
    if (const auto* t = cases->as<ir::Tuple>()) list = t->items;
    for (const auto& entry : list)
      if (const auto* t = entry.as<ir::Tuple>(); t && !t->items.empty()) declare_pattern_vars(core, t->items[0]);
  }

  BRISEL_TRY_VOID(c.compile_node(args[0]));
  if (!c.is_sequence(args[1])) {
    if constexpr (C::kFlavor == CompilerFlavor::Standalone)
      return c.fail(ErrorKind::TypeError, "match cases must be a sequence");
  }
  typename C::Elements cases{};
  if (c.is_sequence(args[1])) BRISEL_TRY_VOID(c.elements(args[1], cases));
  std::vector<std::uint32_t> ends;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (!c.is_sequence(cases[i])) continue;
    typename C::Elements items{};
    BRISEL_TRY_VOID(c.elements(cases[i], items));
    if (items.size() < 3) continue;
    BRISEL_TRY_VOID(compile_match_case(c, items, ends));
  }
  core.emit(VMOpCode::PopTop);
  std::uint32_t text = 0;
  BRISEL_TRY_VOID(c.text_constant(kNoMatchingPattern, text));
  core.emit(VMOpCode::MatchFail, text);
  for (const auto j : ends) core.patch(j, core.len());
  return {};
}

// ---- assignments ---------------------------------------------------------

// The names of an IR target in order, nested tuples flattened; a star element
// gives "*" and its name.
inline void collect_target_names(const ir::IR& target, std::vector<std::string>& out) {
  if (const auto* t = target.as<ir::Tuple>()) {
    for (const auto& item : t->items) collect_target_names(item, out);
  } else if (const auto* name = pattern_detail::ir_name(target)) {
    out.push_back(*name);
  }
}

namespace pattern_detail {

// A one-element tuple whose element is a tuple stands for that tuple.
inline const ir::IR& unwrap_single(const ir::IR& targets) {
  const auto* t = targets.as<ir::Tuple>();
  if (t && t->items.size() == 1 && t->items[0].is<ir::Tuple>()) return t->items[0];
  return targets;
}

}  // namespace pattern_detail

// Whether IR targets need a compiled pattern: a star, a nested tuple of names
// or tuples, or a list among them.
inline bool needs_assign_pattern(const ir::IR& targets) {
  const auto* outer = targets.as<ir::Tuple>();
  if (!outer) return false;
  if (outer->items.size() == 1 && !outer->items[0].is<ir::Tuple>()) return false;
  const auto& t = pattern_detail::unwrap_single(targets).get<ir::Tuple>();
  for (const auto& e : t.items) {
    if (pattern_detail::ir_star(e) || e.is<ir::List>()) return true;
    const auto* inner = e.as<ir::Tuple>();
    if (inner && !inner->items.empty() && std::all_of(inner->items.begin(), inner->items.end(), [](const ir::IR& x) {
          return x.is<ir::Identifier>() || x.is<ir::Ref>() || x.is<ir::Tuple>();
        }))
      return true;
  }
  return false;
}

// An IR target as an assignment pattern: names are Var ("_" included), tuples
// Tuple with Star items for star elements; anything else (a List too) leaves
// `out` empty.
template <class Core, class P>
void compile_assign_pattern(Core& core, const ir::IR& target, std::optional<P>& out) {
  out.reset();
  if (const auto* name = pattern_detail::ir_name(target)) {
    out = P{typename P::Var{core.varname_index(*name)}};
    return;
  }
  const auto* t = target.as<ir::Tuple>();
  if (!t) return;
  typename P::Tuple items;
  for (const auto& e : t->items) {
    if (const auto* star = pattern_detail::ir_star(e)) {
      const auto* rest = pattern_detail::ir_name(star->items[1]);
      items.items.push_back(star_item<typename Core::Value>(core.varname_index(rest ? *rest : std::string())));
      continue;
    }
    std::optional<P> sub;
    compile_assign_pattern(core, e, sub);
    if (!sub) return;
    items.items.push_back(pattern_item(std::move(*sub)));
  }
  out = P{std::move(items)};
}

// After a function literal was stored into `name`: every function assigned
// earlier in the same block gets `name` bound in its closure to the new
// function, so functions defined one after another can call each other.
template <class Core>
void patch_pending_closures(Core& core, std::string_view name) {
  if (core.depth >= 1 && core.scope_read_names.contains(name)) return;
  const auto slot = core.find_varname(name);
  if (!slot) return;
  const std::uint32_t c = core.name_index(name);
  auto& list = core.closure_lists.back();
  for (const auto& e : list) {
    if (e.name == name) continue;
    core.emit(VMOpCode::LoadLocal, static_cast<std::uint32_t>(e.slot));
    core.emit(VMOpCode::LoadLocal, *slot);
    core.emit(VMOpCode::PatchClosure, c);
  }
  std::erase_if(list, [&](const NamedSlot& e) { return e.name == name; });
  list.push_back(NamedSlot{std::string(name), *slot});
}

namespace pattern_detail {

// Value, DupTop, MatchAssignPatternVM k, BindMatch, then the scope copies of
// the bound names (at module level, or the names a function body reads from
// the scope).
template <ConstructCompiler C>
typename C::Status compile_pattern_assignment(C& c, const ir::IR& targets, const typename C::Input& value,
                                              bool statement) {
  auto& core = c.core();
  const ir::IR& target = unwrap_single(targets);
  std::optional<PatternOf<C>> pattern;
  compile_assign_pattern(core, target, pattern);
  if (!pattern) {
    if constexpr (C::kFlavor == CompilerFlavor::Standalone)
      return c.fail(ErrorKind::SyntaxError, std::string(kUnsupportedAssignPattern));
    else
      return c.fail_runtime(std::string(kUnsupportedAssignPattern) + " in VM compiler");
  }
  const std::uint32_t k = core.add_pattern(std::move(*pattern));
  BRISEL_TRY_VOID(c.compile_node(value));
  core.emit(VMOpCode::DupTop);
  core.emit(VMOpCode::MatchAssignPatternVM, k);
  core.emit(VMOpCode::BindMatch);
  std::vector<std::string> names;
  collect_target_names(target, names);
  for (const auto& n : names) {
    if (n == "*") continue;
    const auto slot = core.find_varname(n);
    if (!slot || !(core.depth == 0 || core.scope_read_names.contains(n))) continue;
    core.emit(VMOpCode::LoadLocal, *slot);
    core.emit(VMOpCode::StoreScope, core.name_index(n));
  }
  if (statement) core.emit(VMOpCode::PopTop);
  return {};
}

// The names of targets that only the input adapter reads: a name, or a
// tuple of names. `flat` turns false for any other element (a nested
// sequence or a star element), which needs a compiled pattern.
template <ConstructCompiler C>
typename C::Status adapter_target_names(C& c, const typename C::Input& targets, std::vector<std::string>& out,
                                        bool& flat) {
  if (!c.is_sequence(targets)) {
    if (auto name = c.name_of(targets)) out.push_back(std::move(*name));
    return {};
  }
  typename C::Elements items;
  BRISEL_TRY_VOID(c.elements(targets, items));
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (c.is_sequence(items[i])) {
      flat = false;
      return {};
    }
    if (auto name = c.name_of(items[i])) out.push_back(std::move(*name));
  }
  return {};
}

}  // namespace pattern_detail

// `SetLocals` (targets, values..., tuple flag): plain names, several names
// with several values, flat unpacking through UnpackSequence, and every other
// target shape through MatchAssignPatternVM. In statement position (the core's
// statement flag) no value is left; otherwise the assignment's value is.
template <ConstructCompiler C, class Keywords>
typename C::Status compile_set_locals(C& c, const typename C::Elements& args, const Keywords& kwargs) {
  auto& core = c.core();
  std::size_t end = args.size();
  bool tuple_flag = false;
  if (end >= 3) {
    if (const std::optional<bool> last = c.bool_value(args[end - 1])) {
      tuple_flag = *last;
      --end;
    }
  }
  // The targets: an IR node, or an item only the input adapter reads (the
  // unified compiler's Python tuple of names).
  const typename C::Input* target_item = nullptr;
  std::size_t first = 0;
  if (const auto* named = kwargs.find("names")) {
    target_item = named;
  } else if (end >= 2 && c.is_tuple(args[0])) {
    target_item = &args[0];
    first = 1;
  }
  const ir::IR* targets = target_item ? c.as_ir(*target_item) : nullptr;
  const bool statement = std::exchange(core.statement_flag, false);
  // Nothing to assign: nil as the value (none in statement position).
  auto nothing = [&]() -> typename C::Status {
    if (!statement) core.load_nil();
    return {};
  };
  if (!target_item) return nothing();
  const std::size_t values = end > first ? end - first : 0;
  auto value = [&](std::size_t i) -> const typename C::Input& { return args[first + i]; };

  std::vector<std::string> names;
  if (targets) {
    if (values == 1 && needs_assign_pattern(*targets))
      return pattern_detail::compile_pattern_assignment(c, *targets, value(0), statement);
    collect_target_names(*targets, names);
  } else {
    bool flat = true;
    BRISEL_TRY_VOID(pattern_detail::adapter_target_names(c, *target_item, names, flat));
    // Patterns are compiled from IR nodes only.
    if (!flat) {
      return c.fail(ErrorKind::NotImplemented,
                    "cannot compile an assignment pattern given as Python objects; give the targets as IR nodes");
    }
  }
  if (names.empty()) return nothing();

  if (values == 1 && names.size() == 1 && !tuple_flag) {
    const auto& v = value(0);
    const bool is_lambda = c.is_op(v, ir::IROpCode::OpLambda);
    if (is_lambda) core.pending_lambda_name = names[0];
    if (c.is_pure_lambda_call(v)) core.pending_pure = true;
    auto compiled = c.compile_node(v);
    core.pending_lambda_name.reset();
    core.pending_pure = false;
    BRISEL_TRY_VOID(std::move(compiled));
    if (!statement) core.emit(VMOpCode::DupTop);
    core.store_name(names[0]);
    if (is_lambda) patch_pending_closures(core, names[0]);
    return {};
  }

  const std::size_t n = names.size();
  if (values == 1) {
    BRISEL_TRY_VOID(c.compile_node(value(0)));
    core.emit(VMOpCode::UnpackSequence, static_cast<std::uint32_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
      if (i + 1 == n && !statement) core.emit(VMOpCode::DupTop);
      core.store_name(names[i]);
    }
    return {};
  }

  // Pairwise: value i (the last value again once they run out, nil without
  // any) into name i, each after the previous store.
  for (std::size_t i = 0; i < n; ++i) {
    if (i < values)
      BRISEL_TRY_VOID(c.compile_node(value(i)));
    else if (values >= 1)
      BRISEL_TRY_VOID(c.compile_node(value(values - 1)));
    else
      core.load_nil();
    if (i + 1 == n && !statement) core.emit(VMOpCode::DupTop);
    core.store_name(names[i]);
  }
  return {};
}

}  // namespace brisel::vm
