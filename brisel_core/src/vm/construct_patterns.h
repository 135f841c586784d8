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
// `literal_value`. A compiler whose items may be of another form (the
// unified compiler's Python objects) gives the object side of the same
// steps through the operations of `ObjectPatternInput`; each routine here
// takes the IR side itself and hands any other item to them.
#pragma once

#include <algorithm>
#include <concepts>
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
#include "brisel_core/src/vm/closure_patches.h"
#include "brisel_core/src/vm/compiled_pattern.h"
#include "brisel_core/src/vm/construct_compiler.h"
#include "brisel_core/src/vm/opcode.h"

namespace brisel::vm {

inline constexpr std::string_view kNoMatchingPattern = "No matching pattern";
inline constexpr std::string_view kUnsupportedAssignPattern = "Unsupported complex assignment pattern";

template <ConstructCompiler C>
using PatternOf = typename C::Traits::Pattern;

// Whether every item of the compiler is an IR node (the standalone
// compiler); otherwise it must model ObjectPatternInput.
template <ConstructCompiler C>
inline constexpr bool kIrItemsOnly = std::same_as<typename C::Input, ir::IR>;

// The object side of case patterns and assignment targets, for items that
// are not IR nodes. `out` stays empty for what is no pattern or target the
// compiler accepts; a failure is the compiler's own (passed on unchanged).
template <class C>
concept ObjectPatternInput =
    ConstructCompiler<C> &&
    requires(C& c, const typename C::Input& in, std::optional<PatternOf<C>>& out, std::vector<std::string>& names) {
      // Gives every variable the case patterns of a cases object bind its
      // local slot (the item 0 of each case).
      { c.declare_object_case_vars(in) } -> std::same_as<typename C::Status>;
      // A case pattern object as a compiled pattern.
      { c.compile_object_pattern(in, out) } -> std::same_as<typename C::Status>;
      // Whether object targets need an assignment pattern.
      { c.object_targets_need_pattern(in) } -> std::convertible_to<bool>;
      // Object targets (a one-item tuple around a tuple stands for that
      // tuple) as an assignment pattern, and the names it binds in order.
      { c.compile_object_assign_pattern(in, out, names) } -> std::same_as<typename C::Status>;
      // The names of object targets in order, tuples and lists flattened.
      { c.object_target_names(in, names) };
    };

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
  // A nested failure or unsupported element gives the whole pattern up,
  // with the literal values built so far.
  auto give_up = [](P& built, typename C::Status status) {
    core_detail::ReleasePattern<typename C::Traits>{}(built);
    return status;
  };
  if (const auto* any = node.as<ir::PatternOr>()) {
    P built{typename P::Or{}};
    for (const auto& item : any->items) {
      std::optional<P> sub;
      auto status = compile_pattern(c, item, sub);
      if (!status || !sub) return give_up(built, std::move(status));
      std::get<typename P::Or>(built.node).alternatives.push_back(std::move(*sub));
    }
    out = std::move(built);
    return {};
  }
  if (const auto* tuple = node.as<ir::PatternTuple>()) {
    P built{typename P::Tuple{}};
    auto& items = std::get<typename P::Tuple>(built.node).items;
    for (const auto& item : tuple->items) {
      const auto* star = pattern_detail::ir_star(item);
      const auto* rest = star ? star->items[1].as<ir::String>() : nullptr;
      if (rest) {
        const bool unbound = rest->value.empty() || rest->value == "_";
        items.push_back(
            star_item<typename C::Traits::Value>(unbound ? kUnboundStar : core.varname_index(rest->value)));
        continue;
      }
      std::optional<P> sub;
      auto status = compile_pattern(c, item, sub);
      if (!status || !sub) return give_up(built, std::move(status));
      items.push_back(pattern_item(std::move(*sub)));
    }
    out = std::move(built);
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
  if (const ir::IR* node = c.as_ir(items[0])) {
    BRISEL_TRY_VOID(compile_pattern(c, *node, pattern));
  } else if constexpr (!kIrItemsOnly<C>) {
    BRISEL_TRY_VOID(c.compile_object_pattern(items[0], pattern));
  }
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
// pattern". The standalone compiler takes an IR List or Tuple of cases, each
// a List or Tuple; the unified compiler the elements of any item (an IR node
// that has none gives no cases, a Python object without a length fails).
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
  } else if constexpr (!kIrItemsOnly<C>) {
    BRISEL_TRY_VOID(c.declare_object_case_vars(args[1]));
  }

  BRISEL_TRY_VOID(c.compile_node(args[0]));
  constexpr bool standalone = C::kFlavor == CompilerFlavor::Standalone;
  if constexpr (standalone) {
    if (!c.is_sequence(args[1])) return c.fail(ErrorKind::TypeError, "match cases must be a sequence");
  }
  typename C::Elements cases{};
  BRISEL_TRY_VOID(c.elements(args[1], cases));
  std::vector<std::uint32_t> ends;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (standalone && !c.is_sequence(cases[i])) continue;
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
// Among the module's own statements the module's patch plan picks the
// earlier functions that need the name (closure_patches.h); `literal` is the
// function literal's native IR, when it is one.
template <class Core>
void patch_pending_closures(Core& core, std::string_view name, const ir::IR* literal = nullptr) {
  if (core.depth >= 1 && core.scope_read_names.contains(name)) return;
  const auto slot = core.find_varname(name);
  if (!slot) return;
  const std::uint32_t c = core.name_index(name);
  if (core.module_patches && core.depth == 0 && core.closure_lists.size() == 1) {
    std::vector<std::uint64_t> targets;
    core.module_patches->define(name, *slot, literal, targets);
    for (const std::uint64_t t : targets) {
      core.emit(VMOpCode::LoadLocal, static_cast<std::uint32_t>(t));
      core.emit(VMOpCode::LoadLocal, *slot);
      core.emit(VMOpCode::PatchClosure, c);
    }
    return;
  }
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

// Whether the targets need a compiled pattern (IR or object targets).
template <ConstructCompiler C>
bool targets_need_pattern(C& c, const typename C::Input& targets) {
  if (const ir::IR* node = c.as_ir(targets)) return needs_assign_pattern(*node);
  if constexpr (!kIrItemsOnly<C>) return c.object_targets_need_pattern(targets);
  return false;
}

// The names of the targets in order.
template <ConstructCompiler C>
void target_names(C& c, const typename C::Input& targets, std::vector<std::string>& out) {
  if (const ir::IR* node = c.as_ir(targets)) {
    collect_target_names(*node, out);
  } else if constexpr (!kIrItemsOnly<C>) {
    c.object_target_names(targets, out);
  }
}

// Value, DupTop, MatchAssignPatternVM k, BindMatch, then the scope copies of
// the bound names (at module level, or the names a function body reads from
// the scope).
template <ConstructCompiler C>
typename C::Status compile_pattern_assignment(C& c, const typename C::Input& targets,
                                              const typename C::Input& value, bool statement) {
  auto& core = c.core();
  std::optional<PatternOf<C>> pattern;
  std::vector<std::string> names;
  if (const ir::IR* node = c.as_ir(targets)) {
    const ir::IR& target = unwrap_single(*node);
    compile_assign_pattern(core, target, pattern);
    collect_target_names(target, names);
  } else if constexpr (!kIrItemsOnly<C>) {
    BRISEL_TRY_VOID(c.compile_object_assign_pattern(targets, pattern, names));
  }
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
    if (const auto flag = c.bool_value(args[end - 1])) {
      tuple_flag = *flag;
      --end;
    }
  }
  const typename C::Input* targets = nullptr;
  std::size_t first = 0;
  if (const auto* named = kwargs.find("names")) {
    targets = named;
  } else if (end >= 2 && c.is_tuple(args[0])) {
    targets = &args[0];
    first = 1;
  }
  const bool statement = std::exchange(core.statement_flag, false);
  // Nothing to assign: nil as the value (none in statement position).
  auto nothing = [&]() -> typename C::Status {
    if (!statement) core.load_nil();
    return {};
  };
  if (!targets) return nothing();
  const std::size_t values = end > first ? end - first : 0;
  auto value = [&](std::size_t i) -> const typename C::Input& { return args[first + i]; };

  if (values == 1 && pattern_detail::targets_need_pattern(c, *targets))
    return pattern_detail::compile_pattern_assignment(c, *targets, value(0), statement);

  std::vector<std::string> names;
  pattern_detail::target_names(c, *targets, names);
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
    if (is_lambda) patch_pending_closures(core, names[0], c.as_ir(v));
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
