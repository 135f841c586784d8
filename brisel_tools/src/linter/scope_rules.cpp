/*
 * Walks the syntax tree with a stack of lexical scopes and reports names that are unused,
 * undefined, shadowing or keywords, plus useless wild-import assignments. A dispatcher picks a
 * handler by node kind; a handler that opens a scope pushes it, binds names, walks the parts that
 * can use them and pops the scope, which is when its unused names are reported. Lookups run from
 * the innermost scope out to the module scope at index 0, which also holds the known names. Order
 * matters: what a name resolves to depends on the definitions made before it is walked.
 */
#include "brisel_tools/src/linter/scope_rules.h"

#include <optional>
#include <string_view>
#include <utility>

#include <tree_sitter/api.h>

#include "brisel_tools/src/keywords.h"
#include "brisel_tools/src/linter/nodes.h"

namespace brisel::tools {
namespace scope_rules_detail {

// Known without a definition, besides the keywords. The control-flow lints
// keep a list of their own.
const std::string_view kKnownNames[] = {
    "ArithmeticError", "AttributeError", "Exception", "False", "IndexError", "KeyError", "LookupError", "META",
    "MemoryError", "ND", "NameError", "None", "RUNTIME", "RuntimeError", "True", "TypeError", "ValueError",
    "ZeroDivisionError", "_", "__import__", "_cache", "abs", "abstract", "all", "any", "ascii", "bin", "bool",
    "breakpoint", "bytearray", "bytes", "cached", "callable", "chr", "classmethod", "compile", "complex", "debug",
    "delattr", "dict", "dir", "divmod", "enumerate", "eval", "exec", "filter", "float", "fold", "format", "freeze",
    "frozenset", "getattr", "globals", "hasattr", "hash", "hex", "id", "import", "input", "int", "isinstance",
    "issubclass", "iter", "jit", "len", "list", "locals", "map", "max", "memoryview", "min", "next", "object", "oct",
    "open", "ord", "pow", "pragma", "print", "property", "pure", "range", "reduce", "repr", "reversed", "round", "set",
    "setattr", "slice", "sorted", "static", "staticmethod", "str", "sum", "super", "thaw", "tuple", "typeof", "vars",
    "zip",
};

const CodeSet& known_names() {
  static const CodeSet names = [] {
    CodeSet s;
    for (std::string_view n : kKnownNames) s.emplace(n);
    for (const std::string& k : grammar_keywords().keywords) s.insert(k);
    return s;
  }();
  return names;
}

bool starts_with_underscore(std::string_view name) { return !name.empty() && name[0] == '_'; }

// A quoted import argument: the name it brings in, or nothing.
std::optional<std::string_view> imported_name(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  while (!text.empty() && text.front() == '\'') text.remove_prefix(1);
  while (!text.empty() && text.back() == '\'') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  // Only the first colon splits: "a:b" gives "b" and "a:b:c" gives "b:c". A trailing colon has
  // nothing behind it, so "a:" is kept whole.
  if (const std::size_t colon = text.find(':'); colon != std::string_view::npos && colon + 1 < text.size()) {
    return text.substr(colon + 1);
  }
  return text;
}

// An assignment target waiting to be defined. The name is a view, so a Target must not outlive the
// text it points into; define_name makes the owned copy.
struct Target {
  std::string_view name;
  std::size_t line;
  std::size_t column;
};

std::pair<std::size_t, std::size_t> position_of(TSNode node) {
  const TSPoint p = ts_node_start_point(node);
  return {static_cast<std::size_t>(p.row) + 1, static_cast<std::size_t>(p.column) + 1};
}

// Holds the state of one walk: the scope stack and the child pool live as long as the object,
// while findings go straight into the caller's context. Use one object per run, since module-level
// names stay on the stack after walk returns and would be known to a second tree.
class ScopeWalk {
 public:
  explicit ScopeWalk(LintContext& cx) : cx_(cx), pool_(*cx.root) { push_scope(true); }

  void walk(TSNode node) {
    switch (kind_of(node)) {
      case Kind::Call:
        register_imports(node);
        walk_children(node);
        return;
      case Kind::Kwarg:
      case Kind::DictKwarg:
        // Only the value is walked: in f(x=y), y is looked up and x, being the argument's name, is
        // not.
        if (auto value = field_child(node, "value")) walk(*value);
        return;
      case Kind::PragmaQualified:
        if (auto ns = field_child(node, "namespace")) walk(*ns);
        return;
      case Kind::Chained: walk_chained(node); return;
      case Kind::ForStmt: walk_for(node); return;
      case Kind::StructStmt:
      case Kind::EnumStmt:
      case Kind::TraitStmt:
      case Kind::UnionStmt: walk_type_declaration(node); return;
      case Kind::WithStmt: walk_with(node); return;
      case Kind::Decorator: mark_identifiers_used(node); return;
      case Kind::Assignment: walk_assignment(node); return;
      case Kind::MatchExpr: walk_match(node); return;
      case Kind::Identifier: check_name_defined(node); return;
      case Kind::LambdaExpr: walk_lambda(node); return;
      case Kind::ExceptClause: walk_except(node); return;
      case Kind::PatternOr:
      case Kind::PatternVar:
      case Kind::PatternStar:
      case Kind::PatternTuple:
      case Kind::PatternStruct:
      case Kind::PatternLiteral:
      // Names in patterns are bindings, not uses. walk_match binds them through bind_pattern, so a
      // pattern met here must not be walked down to the Identifier case, which would look its
      // names up.
      case Kind::PatternWildcard: return;
      default: walk_children(node); return;
    }
  }

 private:
  // --- the scope stack ---

  void push_scope(bool is_function) {
    LintScope scope;
    scope.is_function = is_function;
    scopes_.push_back(std::move(scope));
  }

  // Known names count as held by index 0 only. A lambda that assigns such a name is therefore
  // treated like one that assigns a name of the module.
  bool holds(std::size_t index, std::string_view name) const {
    return scopes_[index].defined.contains(name) || (index == 0 && known_names().contains(name));
  }

  void pop_scope_and_report() {
    if (scopes_.size() < 2) return;
    LintScope scope = std::move(scopes_.back());
    scopes_.pop_back();
    for (const ScopeDefinition& def : scope.definitions) {
      // Use is recorded per name, not per definition, so one use clears every definition of that
      // name in the scope.
      if (def.scope_index == 0 || starts_with_underscore(def.name) || scope.used.contains(def.name)) continue;
      const bool parameter = def.kind == DefinitionKind::Parameter || def.kind == DefinitionKind::VariadicParameter;
      if (parameter && def.name == "self") continue;
      Diagnostic d = parameter ? make_diagnostic("W201", "Parameter '" + def.name + "' is never used", def.line,
                                                 def.column)
                               : make_diagnostic("W200", "Variable '" + def.name + "' is defined but never used",
                                                 def.line, def.column);
      d.source_line = cx_.source_line(def.line == 0 ? 1 : def.line);
      cx_.diagnostics.push_back(std::move(d));
    }
  }

  void define_name(std::string_view name, std::size_t line, std::size_t column, DefinitionKind kind) {
    if (scopes_.empty()) return;
    LintScope& scope = scopes_.back();
    // defined answers lookups and holds a name once; definitions keeps each binding with its
    // position, so a name bound twice in one scope, as by two alternatives of a pattern, has two
    // entries to report.
    scope.defined.emplace(name);
    scope.definitions.push_back({std::string(name), line, column, scopes_.size() - 1, kind});
  }

  void define_at(TSNode node, DefinitionKind kind) {
    const auto [line, column] = position_of(node);
    define_name(utf8_text(node, cx_.source), line, column, kind);
  }

  // Marks the innermost definition of `name` used; false when no scope
  // defines it.
  bool mark_name_used(std::string_view name) {
    // Counts from size() down to 1 and uses i - 1 as the index, because an unsigned index could
    // not drop below 0 to end the loop. Stopping at the first holder means that an inner
    // definition takes the use and an outer one of the same name is not marked.
    for (std::size_t i = scopes_.size(); i > 0; --i) {
      if (!holds(i - 1, name)) continue;
      // The module scope is never popped: its uses are not needed.
      if (i > 1) scopes_[i - 1].used.emplace(name);
      return true;
    }
    return false;
  }

  void check_name_defined(TSNode identifier) {
    const std::string_view name = utf8_text(identifier, cx_.source);
    // mark_name_used has to run first and whatever the setting: W200 and W201 rest on the marks it
    // leaves, while check_names only decides about E200.
    if (mark_name_used(name) || !cx_.settings.check_names) return;
    cx_.diagnostics.push_back(finding_at(cx_, "E200", "Name '" + std::string(name) + "' is not defined", identifier));
  }

  void check_keyword_name(std::string_view name, std::size_t line, std::size_t column) {
    if (!grammar_keywords().keywords.contains(name)) return;
    Diagnostic d = make_diagnostic("W203", "'" + std::string(name) + "' is a language keyword, avoid using it as a name",
                                   line, column);
    d.source_line = cx_.source_line(line == 0 ? 1 : line);
    cx_.diagnostics.push_back(std::move(d));
  }

  void check_keyword_at(TSNode node) {
    const auto [line, column] = position_of(node);
    check_keyword_name(utf8_text(node, cx_.source), line, column);
  }

  // --- the walk ---

  void walk_children(TSNode node) {
    Children kids(pool_, node);
    for (std::size_t i = 0; i < kids.size(); ++i) walk(kids[i]);
  }

  void mark_identifiers_used(TSNode node) {
    Children kids(pool_, node);
    for (std::size_t i = 0; i < kids.size(); ++i) {
      if (kind_of(kids[i]) == Kind::Identifier) mark_name_used(utf8_text(kids[i], cx_.source));
    }
  }

  static bool is_import_call(ChildPool& pool, TSNode call, std::string_view source) {
    Children kids(pool, call);
    return kids.size() > 0 && kind_of(kids[0]) == Kind::Identifier && utf8_text(kids[0], source) == "import";
  }

  // import("module", "name", "other:alias") makes the names (or aliases)
  // known in the module scope; they are never reported unused.
  void register_imports(TSNode call) {
    if (!is_import_call(pool_, call, cx_.source)) return;
    Children kids(pool_, call);
    for (std::size_t i = 0; i < kids.size(); ++i) {
      if (kind_of(kids[i]) != Kind::Arguments) continue;
      Children groups(pool_, kids[i]);
      for (std::size_t g = 0; g < groups.size(); ++g) {
        if (kind_of(groups[g]) != Kind::Args) continue;
        Children args(pool_, groups[g]);
        // Counts positional arguments only; keyword arguments and punctuation are skipped before
        // the count. For import("m", "a", "b:c", wild=True), "m" is counted and passed over, then
        // a and c are defined.
        std::size_t counted = 0;
        for (std::size_t a = 0; a < args.size(); ++a) {
          const TSNode arg = args[a];
          const Kind k = kind_of(arg);
          if (k == Kind::Kwarg || k == Kind::DictKwarg || !ts_node_is_named(arg)) continue;
          if (counted++ == 0) continue;  // the module itself
          if (auto name = imported_name(utf8_text(arg, cx_.source)); name && !scopes_.empty()) {
            // Added to defined without a ScopeDefinition, which is what keeps the name out of the
            // unused report, and at index 0 even when the import stands inside a lambda.
            scopes_[0].defined.emplace(*name);
          }
        }
      }
    }
  }

  // In a.b(c)[d] the names a, c and d are looked up and b is not: the head goes through walk, an
  // index through its children, and an attribute step only through its argument lists.
  void walk_chained(TSNode node) {
    Children kids(pool_, node);
    for (std::size_t i = 0; i < kids.size(); ++i) {
      const TSNode k = kids[i];
      switch (kind_of(k)) {
        case Kind::Index: walk_children(k); break;
        case Kind::Getattr:
        case Kind::Setattr:
        case Kind::Callattr: {
          // The attribute or method name is no use of a variable.
          Children parts(pool_, k);
          for (std::size_t j = 0; j < parts.size(); ++j) {
            if (kind_of(parts[j]) == Kind::Arguments) walk_children(parts[j]);
          }
          break;
        }
        default: walk(k); break;
      }
    }
  }

  // bound tells the target from the iterable, since both may be plain identifiers: in "for i in
  // items" the first one, i, is bound, and items, met after the "in" token, is walked. Blocks are
  // tested ahead of that, so the body is walked while the loop's scope is still on the stack and
  // its uses count before the unused names are reported.
  void walk_for(TSNode node) {
    push_scope(false);
    bool in_iterable = false;
    bool bound = false;
    Children kids(pool_, node);
    for (std::size_t i = 0; i < kids.size(); ++i) {
      const TSNode k = kids[i];
      const Kind kind = kind_of(k);
      if (kind == Kind::InToken) {
        in_iterable = true;
      } else if (kind == Kind::Block) {
        walk(k);
      } else if (!bound && (kind == Kind::Identifier || kind == Kind::UnpackTarget)) {
        bound = true;
        bind_loop_target(k);
      } else if (in_iterable) {
        walk(k);
      }
    }
    pop_scope_and_report();
  }

  void bind_loop_target(TSNode node) {
    switch (kind_of(node)) {
      case Kind::Identifier:
        check_keyword_at(node);
        define_at(node, DefinitionKind::LoopVariable);
        return;
      case Kind::VariadicParam: bind_variadic(node); return;
      case Kind::Lvalue:
      case Kind::UnpackTuple:
      case Kind::UnpackItems:
      case Kind::UnpackTarget:
      case Kind::UnpackSequence: {
        Children kids(pool_, node);
        for (std::size_t i = 0; i < kids.size(); ++i) bind_loop_target(kids[i]);
        return;
      }
      default: return;
    }
  }

  void bind_variadic(TSNode node) {
    Children kids(pool_, node);
    for (std::size_t i = 0; i < kids.size(); ++i) {
      if (kind_of(kids[i]) != Kind::Identifier) continue;
      check_keyword_at(kids[i]);
      define_at(kids[i], DefinitionKind::VariadicParameter);
    }
  }

  // Only the declared name and the types it extends or implements: fields,
  // variants and methods are outside the scope walk.
  void walk_type_declaration(TSNode node) {
    if (auto name = field_child(node, "name")) define_at(*name, DefinitionKind::Variable);
    Children kids(pool_, node);
    for (std::size_t i = 0; i < kids.size(); ++i) {
      const Kind k = kind_of(kids[i]);
      if (k == Kind::TraitExtends || k == Kind::StructExtends || k == Kind::StructImplements) walk_children(kids[i]);
    }
  }

  // No scope is pushed: a with name belongs to the surrounding scope and stays defined after the
  // block. Each value is walked before its own name is defined, so a value mentioning that name
  // means an earlier definition, while a later binding can use the names of the ones before it.
  void walk_with(TSNode node) {
    Children kids(pool_, node);
    for (std::size_t i = 0; i < kids.size(); ++i) {
      const TSNode k = kids[i];
      if (kind_of(k) == Kind::WithBinding) {
        if (auto value = field_child(k, "value")) walk(*value);
        if (auto name = field_child(k, "name")) define_at(*name, DefinitionKind::WithVariable);
      } else if (kind_of(k) == Kind::Block) {
        walk(k);
      }
    }
  }

  // pending holds the latest part until the next one shows what it was. For a = b = c, a is
  // pending and the "=" moves it to targets, b goes the same way, and c is still pending at the
  // end, which makes it the value.
  void walk_assignment(TSNode node) {
    std::vector<TSNode> decorators;
    std::vector<TSNode> targets;
    std::optional<TSNode> pending;
    {
      Children kids(pool_, node);
      for (std::size_t i = 0; i < kids.size(); ++i) {
        const TSNode k = kids[i];
        const Kind kind = kind_of(k);
        if (kind == Kind::Decorator) {
          decorators.push_back(k);
        } else if (kind == Kind::EqualsToken) {
          if (pending) targets.push_back(*pending);
          pending.reset();
        } else {
          if (pending) targets.push_back(*pending);
          pending = k;
        }
      }
    }
    const std::optional<TSNode> value = pending;

    std::vector<Target> names;
    for (const TSNode t : targets) collect_assignment_targets(t, names);

    if (!targets.empty() && value && kind_of(*value) == Kind::Call && is_import_call(pool_, *value, cx_.source)) {
      Children kids(pool_, *value);
      for (std::size_t i = 0; i < kids.size(); ++i) {
        if (kind_of(kids[i]) != Kind::Arguments || !has_wild_true(kids[i])) continue;
        Diagnostic d = finding_at(cx_, "W202", "Wild import returns None; assignment is useless", node);
        d.suggestion = "Use import(\"...\", wild=True) without assignment";
        cx_.diagnostics.push_back(std::move(d));
        break;
      }
    }
    for (const TSNode d : decorators) mark_identifiers_used(d);

    // A lambda's body already sees the name it is assigned to, so that it
    // may call itself.
    if (value && kind_of(*value) == Kind::LambdaExpr) {
      define_assignment_targets(names, value);
      walk(*value);
    } else if (value) {
      // The value is walked first so that its names mean what they meant before the assignment: x
      // = x + 1 with no earlier x gives E200 for the x on the right.
      walk(*value);
      define_assignment_targets(names, value);
    } else {
      define_assignment_targets(names, std::nullopt);
    }
  }

  void collect_assignment_targets(TSNode node, std::vector<Target>& out) {
    switch (kind_of(node)) {
      case Kind::Identifier: {
        const auto [line, column] = position_of(node);
        out.push_back({utf8_text(node, cx_.source), line, column});
        return;
      }
      case Kind::VariadicParam: {
        Children kids(pool_, node);
        for (std::size_t i = 0; i < kids.size(); ++i) {
          if (kind_of(kids[i]) == Kind::Identifier) collect_assignment_targets(kids[i], out);
        }
        return;
      }
      case Kind::Lvalue:
      case Kind::UnpackTuple:
      case Kind::UnpackItems:
      case Kind::UnpackTarget:
      case Kind::UnpackSequence: {
        Children kids(pool_, node);
        for (std::size_t i = 0; i < kids.size(); ++i) collect_assignment_targets(kids[i], out);
        return;
      }
      default: return;  // attribute and index targets bind no name
    }
  }

  // True when the value mentions `name` outside nested lambdas: the
  // assignment then updates the outer variable.
  bool mentions(TSNode node, std::string_view name, bool is_value) {
    const Kind kind = kind_of(node);
    if (kind == Kind::Identifier && utf8_text(node, cx_.source) == name) return true;
    // is_value is true only for the outermost call, which lets the search enter a value that is
    // itself a lambda. A lambda that calls the name it is assigned to thus mentions it, while a
    // lambda passed as an argument inside the value is skipped.
    if (kind == Kind::LambdaExpr && !is_value) return false;
    Children kids(pool_, node);
    for (std::size_t i = 0; i < kids.size(); ++i) {
      if (mentions(kids[i], name, false)) return true;
    }
    return false;
  }

  // Decides for each target between a new definition and an update of an existing one, by where
  // the name is already held and whether a function scope lies between. With the scopes module,
  // lambda, for loop, an assignment in the loop to a variable of the lambda updates it. One to a
  // module variable crosses the lambda, so it gets W204 and a new local definition, unless the
  // value mentions the name.
  void define_assignment_targets(const std::vector<Target>& names, std::optional<TSNode> value) {
    for (const Target& t : names) {
      check_keyword_name(t.name, t.line, t.column);
      if (scopes_.empty()) continue;
      const std::size_t innermost = scopes_.size() - 1;
      // Only the first assignment in a scope is recorded, so a variable that stays unused is
      // reported once, at that first position.
      if (holds(innermost, t.name)) continue;  // a rebinding in the same scope
      std::optional<std::size_t> holder;
      bool passed_function = false;
      for (std::size_t i = innermost + 1; i > 0; --i) {
        if (holds(i - 1, t.name)) {
          holder = i - 1;
          break;
        }
        passed_function = passed_function || scopes_[i - 1].is_function;
      }
      if (!holder) {
        define_name(t.name, t.line, t.column, DefinitionKind::Variable);
        continue;
      }
      if (!passed_function) continue;  // a variable of an enclosing block
      if (value && mentions(*value, t.name, true)) continue;
      if (!starts_with_underscore(t.name)) {
        Diagnostic d =
            make_diagnostic("W204", "'" + std::string(t.name) + "' shadows variable from outer scope", t.line, t.column);
        d.source_line = cx_.source_line(t.line == 0 ? 1 : t.line);
        cx_.diagnostics.push_back(std::move(d));
      }
      define_name(t.name, t.line, t.column, DefinitionKind::Variable);
    }
  }

  // Searches every level below the arguments and compares source text, so wild=True counts but
  // wild=1 or wild=flag does not.
  bool has_wild_true(TSNode node) {
    if (kind_of(node) == Kind::Kwarg) {
      const std::optional<TSNode> key = field_child(node, "key");
      const std::optional<TSNode> value = field_child(node, "value");
      if (key && value && utf8_text(*key, cx_.source) == "wild" && utf8_text(*value, cx_.source) == "True") {
        return true;
      }
    }
    Children kids(pool_, node);
    for (std::size_t i = 0; i < kids.size(); ++i) {
      if (has_wild_true(kids[i])) return true;
    }
    return false;
  }

  // Each case gets a scope of its own, so a name bound by one pattern is not visible in the next
  // case and is reported if its own guard and body do not use it.
  void walk_match(TSNode node) {
    Children kids(pool_, node);
    for (std::size_t i = 0; i < kids.size(); ++i) {
      const TSNode k = kids[i];
      if (kind_of(k) != Kind::MatchCase) {
        walk(k);  // the matched value (the tokens walk to nothing)
        continue;
      }
      // Pattern names are bound before the guard and the body see them.
      push_scope(false);
      Children parts(pool_, k);
      for (std::size_t j = 0; j < parts.size(); ++j) {
        const Kind part = kind_of(parts[j]);
        if (part == Kind::Pattern || part == Kind::PatternOr) {
          bind_pattern(parts[j]);
        } else {
          walk(parts[j]);
        }
      }
      pop_scope_and_report();
    }
  }

  void bind_pattern(TSNode node) {
    const Kind kind = kind_of(node);
    switch (kind) {
      case Kind::PatternVar:
      case Kind::PatternStar: {
        Children kids(pool_, node);
        for (std::size_t i = 0; i < kids.size(); ++i) {
          if (kind_of(kids[i]) != Kind::Identifier) continue;
          // A plain "_" is a placeholder and binds nothing. After a star it is bound, but its
          // leading underscore keeps it out of the unused report.
          if (kind == Kind::PatternVar && utf8_text(kids[i], cx_.source) == "_") continue;
          define_at(kids[i], DefinitionKind::PatternVariable);
        }
        return;
      }
      case Kind::PatternStruct: {
        const std::uint32_t n = ts_node_child_count(node);
        for (std::uint32_t i = 0; i < n; ++i) {
          const char* field = ts_node_field_name_for_child(node, i);
          const TSNode child = ts_node_child(node, i);
          // field is null for a child that has no field name, so it must be tested before a
          // string_view is built from it.
          if (field && std::string_view(field) == "fields" && kind_of(child) == Kind::Identifier) {
            define_at(child, DefinitionKind::PatternVariable);
          }
        }
        return;
      }
      case Kind::PatternLiteral:
      case Kind::PatternWildcard: return;
      default: {
        Children kids(pool_, node);
        for (std::size_t i = 0; i < kids.size(); ++i) bind_pattern(kids[i]);
        return;
      }
    }
  }

  // Children are taken in order, so parameters that stand before the body are defined when it is
  // walked. The scope is marked as a function, which is what turns assignments in the body to
  // outer names into new locals instead of updates.
  void walk_lambda(TSNode node) {
    push_scope(true);
    Children kids(pool_, node);
    for (std::size_t i = 0; i < kids.size(); ++i) {
      const TSNode k = kids[i];
      if (kind_of(k) == Kind::Block) {
        walk(k);
      } else if (kind_of(k) == Kind::LambdaParams) {
        Children params(pool_, k);
        for (std::size_t j = 0; j < params.size(); ++j) {
          if (kind_of(params[j]) == Kind::VariadicParam) {
            bind_variadic(params[j]);
          } else if (kind_of(params[j]) == Kind::LambdaParam) {
            bind_parameter(params[j]);
          }
        }
      }
    }
    pop_scope_and_report();
  }

  // The name, then its type annotation and default inside the lambda.
  void bind_parameter(TSNode param) {
    Children parts(pool_, param);
    // For x: T = y the first identifier, x, is bound; T and y are walked after it in the lambda's
    // scope, where they can refer to parameters defined so far.
    bool named = false;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const TSNode p = parts[i];
      if (!named) {
        if (kind_of(p) != Kind::Identifier) continue;
        named = true;
        check_keyword_at(p);
        define_at(p, DefinitionKind::Parameter);
      } else if (kind_of(p) != Kind::EqualsToken) {
        walk(p);
      }
    }
  }

  void walk_except(TSNode node) {
    push_scope(false);
    // The binding is fetched by field, ahead of the loop, so it is defined before the block is
    // walked wherever it stands among the children. It belongs to the clause's scope and ends with
    // it.
    if (auto binding = field_child(node, "binding")) define_at(*binding, DefinitionKind::ExceptVariable);
    Children kids(pool_, node);
    for (std::size_t i = 0; i < kids.size(); ++i) {
      const TSNode k = kids[i];
      switch (kind_of(k)) {
        case Kind::Block: walk(k); break;
        case Kind::ExceptTypes: walk_identifiers(k); break;
        case Kind::ExceptPattern: {
          Children parts(pool_, k);
          for (std::size_t j = 0; j < parts.size(); ++j) {
            if (kind_of(parts[j]) == Kind::ExceptTypes) walk_identifiers(parts[j]);
          }
          break;
        }
        default: break;
      }
    }
    pop_scope_and_report();
  }

  // Looks up exception types through walk, so an undefined one gives E200, unlike a decorator's
  // name. Only direct identifier children count; separators are skipped.
  void walk_identifiers(TSNode node) {
    Children kids(pool_, node);
    for (std::size_t i = 0; i < kids.size(); ++i) {
      if (kind_of(kids[i]) == Kind::Identifier) walk(kids[i]);
    }
  }

  LintContext& cx_;
  ChildPool pool_;
  // Index 0 is the module and back() the innermost scope. It is not empty once the constructor has
  // run, and a handler that pushes a scope pops it again before it returns.
  std::vector<LintScope> scopes_;
};

}  // namespace scope_rules_detail

bool is_known_name(std::string_view name) { return scope_rules_detail::known_names().contains(name); }

void run_scope_rules(LintContext& cx) {
  scope_rules_detail::ScopeWalk walk(cx);
  walk.walk(*cx.root);
}

}  // namespace brisel::tools
