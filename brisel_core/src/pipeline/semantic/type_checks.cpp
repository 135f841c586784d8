/*
 * Walks the IR tree, infers variable types as it goes and reports E300 errors where a value,
 * argument or result does not fit its declared type, or where a call or a union type has the wrong
 * number of arguments. check_types installs the journal and starts check_node, which dispatches to
 * one checker per construct; these recurse through check_node. The checkers share the analyzer's
 * tables, so the order of steps matters: a scope takes a mark, binds names, walks its children,
 * tests its result while the bindings still stand, then restores. Alternative paths are each
 * walked from the same start and joined by merge_paths.
 */
#include "brisel_core/src/pipeline/semantic/type_checks.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "brisel_core/src/common/text.h"
#include "brisel_core/src/pipeline/semantic/bound_names.h"
#include "brisel_core/src/pipeline/semantic/match_exhaustiveness.h"
#include "brisel_core/src/pipeline/semantic/static_types.h"
#include "brisel_core/src/pipeline/semantic/usage_facts.h"

namespace brisel::semantic {

namespace type_checks_impl {

using ir::IR;
using ir::IROpCode;

struct Span {
  std::uint64_t start;
  std::uint64_t end;
};

void report(SemanticAnalyzer& a, std::string message, Span at) {
  a.diagnostics.push_back(SemanticDiagnostic{"E300", std::move(message), at.start, at.end, SemanticSeverity::Error});
}

// The variable types and the definitions that a nested walk may change are
// written through an undo journal: entering a function or a branch records
// the journal's length, leaving it undoes the writes made since. Copying the
// tables instead would cost every function and branch the size of the whole
// module's tables (quadratic in a module of many definitions); the journal
// costs each write once. A branch's outcome is the set of names it wrote
// with their values, merged with the names' earlier values.
// An enum's or union's earlier entry: rare next to variable writes, so it
// lives out of line and a variable's record moves no empty tables.
struct UndoDefinition {
  NameSet enumerants;
  NameMap<bool> variants;
};

// One record holds what a single table entry was before a write. When had is false, undoing means
// erasing the name; otherwise the old value is in var for a variable, or in definition for an enum
// or union.
struct Undo {
  enum class Table : std::uint8_t { Var, Enum, Union };
  Table table;
  std::string name;
  bool had = false;  // the name was present before the write
  InferredType var;
  std::unique_ptr<UndoDefinition> definition;  // Enum and Union entries that had one
};

// The log grows in note and shrinks in restore, so a length taken earlier marks a point in time.
// unknown_vars has to follow each variable write, undo included, which is why the raw helpers
// below maintain it.
struct Journal {
  std::vector<Undo> log;
  NameSet unknown_vars;  // names whose recorded type is not known (a merge drops them)
};

// Null while no check_types runs on the thread. The write helpers accept null and then write
// without a record, but save, restore, var_delta, restore_vars and merge_paths dereference it and
// need an installed journal.
thread_local Journal* journal = nullptr;

// Installs a journal for the outermost check_types of a thread.
struct JournalScope {
  Journal own;
  bool installed = false;
  JournalScope() {
    // A nested check_types keeps the outer journal, so marks held by the outer walk stay valid.
    // installed stays false, and the nested destructor leaves the pointer alone.
    if (journal) return;
    journal = &own;
    installed = true;
  }
  ~JournalScope() {
    if (installed) journal = nullptr;
  }
  // The thread's pointer refers to the own member of this very object, so a copy would hold a
  // different journal and its destructor would clear the pointer early.
  JournalScope(const JournalScope&) = delete;
  JournalScope& operator=(const JournalScope&) = delete;
};

// Must run before the write it records, because it reads the old value from the table. It copies
// that value and changes no table, so an iterator the caller holds into one remains valid.
void note(SemanticAnalyzer& a, Undo::Table table, std::string_view name) {
  if (!journal) return;
  Undo& u = journal->log.emplace_back(Undo{table, std::string(name), false, {}, nullptr});
  switch (table) {
    case Undo::Table::Var:
      if (auto it = a.variable_types.find(name); it != a.variable_types.end()) {
        u.had = true;
        u.var = it->second;
      }
      break;
    case Undo::Table::Enum:
      if (auto it = a.enums.find(name); it != a.enums.end()) {
        u.had = true;
        u.definition = std::make_unique<UndoDefinition>();
        u.definition->enumerants = it->second;
      }
      break;
    case Undo::Table::Union:
      if (auto it = a.unions.find(name); it != a.unions.end()) {
        u.had = true;
        u.definition = std::make_unique<UndoDefinition>();
        u.definition->variants = it->second;
      }
      break;
  }
}

// Writes without a journal record, which lets restore use it while unwinding. The known test comes
// before the move, since t is empty of meaning afterwards. A name stored with an unknown type
// enters unknown_vars; a known type takes it out.
void put_var_raw(SemanticAnalyzer& a, std::string_view name, InferredType t) {
  if (journal && is_known(t)) journal->unknown_vars.erase(std::string(name));
  else if (journal) journal->unknown_vars.emplace(name);
  a.variable_types.insert_or_assign(std::string(name), std::move(t));
}

// An absent name is not a name with an unknown type, so it also leaves unknown_vars. Erasing a
// name that is not there does nothing.
void erase_var_raw(SemanticAnalyzer& a, std::string_view name) {
  if (journal) journal->unknown_vars.erase(std::string(name));
  if (auto it = a.variable_types.find(name); it != a.variable_types.end()) a.variable_types.erase(it);
}

void set_var(SemanticAnalyzer& a, std::string_view name, InferredType t) {
  note(a, Undo::Table::Var, name);
  put_var_raw(a, name, std::move(t));
}

// Records even when the name is absent, so var_delta still lists it as touched by this path. The
// match and loop checkers rely on this for names bound by patterns and loop targets.
void erase_var(SemanticAnalyzer& a, std::string_view name) {
  note(a, Undo::Table::Var, name);
  erase_var_raw(a, name);
}

void set_enum(SemanticAnalyzer& a, std::string_view name, NameSet names) {
  note(a, Undo::Table::Enum, name);
  a.enums.insert_or_assign(std::string(name), std::move(names));
}

void set_union(SemanticAnalyzer& a, std::string_view name, NameMap<bool> variants) {
  note(a, Undo::Table::Union, name);
  a.unions.insert_or_assign(std::string(name), std::move(variants));
}

// Forgets a name as an enum and as a union.
void erase_definitions(SemanticAnalyzer& a, std::string_view name) {
  // Looks first, so a name that is neither enum nor union adds no record to the journal.
  if (auto it = a.enums.find(name); it != a.enums.end()) {
    note(a, Undo::Table::Enum, name);
    a.enums.erase(it);
  }
  if (auto it = a.unions.find(name); it != a.unions.end()) {
    note(a, Undo::Table::Union, name);
    a.unions.erase(it);
  }
}

using Saved = std::size_t;  // a length of the journal

// Pair each mark with a restore or restore_vars in reverse order of taking. Once the log is cut
// back below a mark, that mark no longer names a meaningful point.
Saved save(const SemanticAnalyzer&) { return journal->log.size(); }

// Undoes every write made since `mark`.
void restore(SemanticAnalyzer& a, Saved mark) {
  auto& log = journal->log;
  // Undoes newest first, so the oldest record of a name decides. If x was Int and was then written
  // as Str and Float, the records hold Int and Str; undoing sets Str, then Int. The writes here
  // bypass note, otherwise the log would grow while it is being emptied.
  while (log.size() > mark) {
    Undo u = std::move(log.back());
    log.pop_back();
    switch (u.table) {
      case Undo::Table::Var:
        if (u.had) put_var_raw(a, u.name, std::move(u.var));
        else erase_var_raw(a, u.name);
        break;
      case Undo::Table::Enum:
        if (u.had) a.enums.insert_or_assign(std::move(u.name), std::move(u.definition->enumerants));
        else a.enums.erase(u.name);
        break;
      case Undo::Table::Union:
        if (u.had) a.unions.insert_or_assign(std::move(u.name), std::move(u.definition->variants));
        else a.unions.erase(u.name);
        break;
    }
  }
}

// A set of names, each told once whether it is new: in a list while there
// are few (a branch writes a few variables, where hashing each name costs
// more than the scan), in a hash set past kListed, so that the cost stays
// linear in the names. The names must outlive the set.
class SeenNames {
 public:
  // Whether `name` was not seen before; it is seen from here on.
  bool insert(std::string_view name) {
    // A non-empty set_ is the sign that the list has been given up; from then on listed_ is no
    // longer consulted.
    if (!set_.empty()) return set_.emplace(name).second;
    if (contains_listed(name)) return false;
    if (count_ < kListed) {
      listed_[count_++] = name;
      return true;
    }
    // Reached by the 17th distinct name: the 16 listed names move into the set, then the new one
    // is added. Leaving them out would make them look new again.
    for (std::size_t i = 0; i < count_; ++i) set_.emplace(listed_[i]);
    return set_.emplace(name).second;
  }
  bool contains(std::string_view name) const {
    return set_.empty() ? contains_listed(name) : set_.find(name) != set_.end();
  }

 private:
  static constexpr std::size_t kListed = 16;
  bool contains_listed(std::string_view name) const {
    for (std::size_t i = 0; i < count_; ++i) {
      if (listed_[i] == name) return true;
    }
    return false;
  }
  std::string_view listed_[kListed];
  std::size_t count_ = 0;
  NameSet set_;
};

// The variable names written since `mark`, each with its value now (absent:
// erased), in first-write order.
using VarDelta = std::vector<std::pair<std::string, std::optional<InferredType>>>;

// The log supplies the names and the table supplies the values. With writes to x, y and x again
// since the mark, the result lists x then y, and x carries its latest type, not the one in either
// record.
VarDelta var_delta(const SemanticAnalyzer& a, Saved mark) {
  VarDelta out;
  SeenNames seen;
  const auto& log = journal->log;
  for (std::size_t i = mark; i < log.size(); ++i) {
    // The table test comes first, so an enum or union record does not mark a variable of the same
    // name as seen. The views kept in seen point into the log, which does not change during this
    // loop.
    if (log[i].table != Undo::Table::Var || !seen.insert(log[i].name)) continue;
    const auto it = a.variable_types.find(log[i].name);
    out.emplace_back(log[i].name, it == a.variable_types.end() ? std::nullopt : std::optional<InferredType>(it->second));
  }
  return out;
}

// Undoes the variable writes made since `mark`, keeping the enums and unions
// as they are now.
void restore_vars(SemanticAnalyzer& a, Saved mark) {
  // Takes copies of the present enum and union entries before undoing, because restore rolls back
  // the three tables together. An entry erased since the mark is kept as nullopt so that the
  // erasure can be repeated.
  std::vector<std::pair<std::string, std::optional<NameSet>>> enums;
  std::vector<std::pair<std::string, std::optional<NameMap<bool>>>> unions;
  NameSet seen_enum, seen_union;
  const auto& log = journal->log;
  for (std::size_t i = mark; i < log.size(); ++i) {
    const std::string& n = log[i].name;
    if (log[i].table == Undo::Table::Enum && seen_enum.insert(n).second) {
      const auto it = a.enums.find(n);
      enums.emplace_back(n, it == a.enums.end() ? std::nullopt : std::optional<NameSet>(it->second));
    } else if (log[i].table == Undo::Table::Union && seen_union.insert(n).second) {
      const auto it = a.unions.find(n);
      unions.emplace_back(n, it == a.unions.end() ? std::nullopt : std::optional<NameMap<bool>>(it->second));
    }
  }
  restore(a, mark);
  // The definitions are written back with new records, so an enclosing scope can still undo them.
  // The log may therefore be longer than mark afterwards, and a caller that wants to measure later
  // writes needs a fresh mark.
  for (auto& [n, v] : enums) {
    note(a, Undo::Table::Enum, n);
    if (v) a.enums.insert_or_assign(n, std::move(*v));
    else a.enums.erase(n);
  }
  for (auto& [n, v] : unions) {
    note(a, Undo::Table::Union, n);
    if (v) a.unions.insert_or_assign(n, std::move(*v));
    else a.unions.erase(n);
  }
}

// The variable types after alternative paths from the state at `mark` (the
// current state): each path's delta, and the state itself as one more path
// when `with_start`. As merge_type_envs over the whole tables: a name keeps a
// type only when its join over the paths is known.
void merge_paths(SemanticAnalyzer& a, const std::vector<VarDelta>& paths, bool with_start) {
  // The views stored here point at names inside paths, which outlives this set. order keeps
  // first-touch order, so the merge does not depend on hash order.
  SeenNames touched;  // of names in `paths`
  std::vector<std::string> order;
  for (const VarDelta& d : paths) {
    for (const auto& [n, v] : d) {
      if (touched.insert(n)) order.push_back(n);
    }
  }
  std::vector<std::pair<std::string, std::optional<InferredType>>> merged;
  for (const std::string& n : order) {
    const auto start = a.variable_types.find(n);
    // The type a path contributes when it did not write the name. With x as Int before, one path
    // writing Str and another leaving x alone, the join is taken over Str and Int.
    const InferredType before = start == a.variable_types.end() ? InferredType() : start->second;
    InferredType acc = types::Never{};
    for (const VarDelta& d : paths) {
      const InferredType* value = &before;
      InferredType absent;
      for (const auto& [dn, dv] : d) {
        if (dn != n) continue;
        // A path that erased the name contributes a default InferredType instead of before;
        // falling back to before would bring back a type that the path had discarded.
        value = dv ? &*dv : &absent;
        break;
      }
      acc = join_types(acc, *value);
      // An unknown join ends the scan, as the name will be dropped whatever the remaining paths
      // hold.
      if (acc.is<types::Unknown>()) break;
    }
    if (with_start && !acc.is<types::Unknown>()) acc = join_types(acc, before);
    merged.emplace_back(n, is_known(acc) ? std::optional<InferredType>(std::move(acc)) : std::nullopt);
  }
  // A name no path wrote joins its own type with itself: kept when known.
  std::vector<std::string> dropped;
  // Collected into a separate list first because erase_var removes names from unknown_vars, which
  // would disturb this iteration.
  for (const std::string& n : journal->unknown_vars) {
    if (!touched.contains(n)) dropped.push_back(n);
  }
  for (const std::string& n : dropped) erase_var(a, n);
  // The results go through the journaled writers, so a surrounding branch sees them in its own
  // delta and a surrounding scope can undo them.
  for (auto& [n, v] : merged) {
    if (v) set_var(a, n, std::move(*v));
    else erase_var(a, n);
  }
}

// Sequences may arrive as a List or a Tuple, and callers treat both alike. Null means the node is
// neither; the pointer refers into node and lives as long as it does.
const ir::Nodes* list_or_tuple_items(const IR& node) {
  if (const auto* l = node.as<ir::List>()) return &l->items;
  if (const auto* t = node.as<ir::Tuple>()) return &t->items;
  return nullptr;
}

const std::string* name_of(const IR& node) {
  if (const auto* id = node.as<ir::Identifier>()) return &id->name;
  if (const auto* ref = node.as<ir::Ref>()) return &ref->name;
  return nullptr;
}

// The walk below the outermost call (which installs the journal).
void check_node(SemanticAnalyzer& a, const IR& node);

void check_all(SemanticAnalyzer& a, std::span<const IR> nodes) {
  for (const IR& n : nodes) check_node(a, n);
}

void check_kwargs(SemanticAnalyzer& a, const ir::KwMap& kwargs) {
  for (const auto& e : kwargs) check_node(a, e.value);
}

// The mismatch test shared by arguments, declarations and results: the
// value's inferred type, when known and not accepted by the declared type.
std::optional<InferredType> rejected_type(const SemanticAnalyzer& a, const IR& value, const InferredType& declared) {
  // An unknown type on either side yields no result, so a mismatch is reported only when both the
  // declared and the inferred type are known.
  if (!is_known(declared)) return std::nullopt;
  std::optional<InferredType> t = infer_type(a, value);
  if (!t || !is_known(*t)) return std::nullopt;
  if (type_accepts(declared, *t, is_collection_literal(value))) return std::nullopt;
  return t;
}

// Maps each variant name to whether it has fields. Entries that are not tuples of at least two
// items led by a string are skipped, and a repeated variant name keeps its last entry.
NameMap<bool> collect_union_variants(const ir::Nodes& variants) {
  NameMap<bool> out;
  for (const IR& v : variants) {
    const auto* parts = v.as<ir::Tuple>();
    if (!parts || parts->items.size() < 2) continue;
    const auto* name = parts->items[0].as<ir::String>();
    if (!name) continue;
    const auto* fields = parts->items[1].as<ir::List>();
    out.insert_or_assign(name->value, fields != nullptr && !fields->items.empty());
  }
  return out;
}

// Needs at least three arguments with a List as the third, which check_union_def tests beforehand.
// For each variant it builds two parallel sequences, one slot and one typed name per field, so
// index i means the same field in both.
UnionScheme build_union_scheme(const SemanticAnalyzer& a, const ir::Op& def) {
  UnionScheme scheme;
  if (const auto* params = def.args[1].as<ir::List>()) {
    for (const IR& p : params->items) {
      if (const auto* s = p.as<ir::String>()) scheme.type_params.push_back(s->value);
    }
  }
  for (const IR& v : def.args[2].get<ir::List>().items) {
    const auto* parts = v.as<ir::Tuple>();
    if (!parts || parts->items.empty()) continue;
    const auto* variant = parts->items[0].as<ir::String>();
    if (!variant) continue;
    std::vector<std::pair<bool, unsigned>> slots;
    TypedNames fields;
    const auto* field_list = parts->items.size() >= 2 ? parts->items[1].as<ir::List>() : nullptr;
    if (field_list) {
      for (const IR& f : field_list->items) {
        const auto* field = f.as<ir::Tuple>();
        // A field that cannot be read still takes a place with an unknown type. Skipping it would
        // shift the later fields and compare positional arguments with the wrong types.
        if (!field) {
          slots.emplace_back(false, 0);
          fields.push_back(TypedName{"", InferredType()});
          continue;
        }
        const auto* fname = field->items.empty() ? nullptr : field->items[0].as<ir::String>();
        std::string name = fname ? fname->value : std::string();
        const auto* annotation = field->items.size() >= 2 ? field->items[1].as<ir::String>() : nullptr;
        if (!annotation) {
          slots.emplace_back(false, 0);
          fields.push_back(TypedName{std::move(name), InferredType()});
          continue;
        }
        const std::string_view trimmed = trim_unicode_whitespace(annotation->value);
        std::optional<unsigned> param;
        // Compares the whole trimmed annotation with the type parameters. With parameters T and E,
        // the annotation " E " gives slot {true, 1}; an annotation that merely contains E goes to
        // parse_annotation_type instead.
        for (unsigned k = 0; k < scheme.type_params.size(); ++k) {
          if (scheme.type_params[k] == trimmed) {
            param = k;
            break;
          }
        }
        if (param) {
          slots.emplace_back(true, *param);
          // The field's type depends on how the union is instantiated, so it is left unknown here,
          // and a constructor argument in this place is not tested.
          fields.push_back(TypedName{std::move(name), InferredType()});
        } else {
          slots.emplace_back(false, 0);
          fields.push_back(TypedName{std::move(name), parse_annotation_type(a, annotation->value)});
        }
      }
    }
    scheme.field_slots.insert_or_assign(variant->value, std::move(slots));
    scheme.field_types.insert_or_assign(variant->value, std::move(fields));
  }
  return scheme;
}

void check_union_def(SemanticAnalyzer& a, const ir::Op& op) {
  if (op.args.size() < 3) return;
  const auto* name = op.args[0].as<ir::String>();
  const auto* variants = op.args[2].as<ir::List>();
  if (!name || !variants) return;
  // The union and its scheme are registered before the methods are visited, so method bodies and
  // annotations can refer to the union being defined.
  set_union(a, name->value, collect_union_variants(variants->items));
  a.union_schemes.insert_or_assign(name->value, build_union_scheme(a, op));
  if (op.args.size() == 3) return;
  const ir::Nodes* methods = list_or_tuple_items(op.args[3]);
  if (!methods) return;
  for (const IR& m : *methods) {
    const ir::Nodes* entry = list_or_tuple_items(m);
    if (!entry || entry->size() < 2) continue;
    const auto* lambda = (*entry)[1].as<ir::Op>();
    if (!lambda || lambda->opcode != IROpCode::OpLambda) continue;
    // Each method gets its own mark, so parameters and local types of one method do not reach the
    // next or the code after the union.
    const Saved saved = save(a);
    if (!lambda->args.empty()) {
      if (const ir::Nodes* params = list_or_tuple_items(lambda->args[0])) {
        bind_parameters(a, *params, lambda->start_byte, lambda->end_byte);
      }
    }
    // Set after the parameters are bound, because bind_parameters would otherwise erase or replace
    // the type of a parameter named self.
    set_var(a, "self", InferredType::union_named(name->value));
    check_all(a, lambda->args);
    // Runs after the body has been walked and before the restore, so the result expression is
    // inferred with the types the body assigned.
    check_method_return(a, lambda->args, lambda->start_byte, lambda->end_byte);
    restore(a, saved);
  }
}

// Reads each field as a tuple of name, default flag, default value and annotation. A field without
// an annotation item is passed as null to parse_return_annotation, and fields without a string
// name are left out of the recorded list.
void check_struct(SemanticAnalyzer& a, const ir::Op& op) {
  if (op.args.empty()) return;
  if (const auto* name = op.args[0].as<ir::String>()) {
    TypedNames fields;
    const auto* field_list = op.args.size() >= 2 ? op.args[1].as<ir::Tuple>() : nullptr;
    if (field_list) {
      for (const IR& f : field_list->items) {
        const auto* field = f.as<ir::Tuple>();
        if (!field || field->items.empty()) continue;
        const auto* fname = field->items[0].as<ir::String>();
        if (!fname) continue;
        InferredType declared = parse_return_annotation(a, field->items.size() >= 4 ? &field->items[3] : nullptr);
        const std::string label = fmt::format("struct field '{}'", fname->value);
        check_union_arity(a, declared, op.start_byte, op.end_byte, label);
        if (field->items.size() >= 3) {
          const auto* has_default = field->items[1].as<ir::Bool>();
          // The default item is compared with the declared type only when the flag before it is
          // true; otherwise the slot does not hold a default to judge.
          if (has_default && has_default->value) {
            check_declared(a, field->items[2], declared, op.start_byte, op.end_byte, label);
          }
        }
        fields.push_back(TypedName{fname->value, std::move(declared)});
      }
    }
    a.structs.insert_or_assign(name->value, std::move(fields));
  }
  // The earlier loop compares the defaults' types; this walk goes into the same nodes to check
  // calls and definitions nested inside them.
  check_all(a, op.args);
}

void check_assignment(SemanticAnalyzer& a, const ir::Op& op) {
  if (op.args.size() >= 2) {
    if (auto name = sole_item_target_name(op.args[0])) {
      // After assignment the name denotes a variable, so an enum or union of that name no longer
      // applies.
      erase_definitions(a, *name);
      // The value is inferred before the name is written, so in `x = x + 1` the right side uses
      // the earlier variable type of x. When nothing can be inferred the old type is erased, since
      // keeping it would describe a value that is gone.
      if (auto t = infer_type(a, op.args[1])) set_var(a, *name, std::move(*t));
      else erase_var(a, *name);
    }
  }
  check_all(a, op.args);
  check_kwargs(a, op.kwargs);
}

// Arguments are the parameters, the body and an optional return annotation. The mark is taken
// before binding, and the result is tested before the restore because its inference needs the
// parameters and the body's variables.
void check_function(SemanticAnalyzer& a, const ir::Op& op) {
  const Saved saved = save(a);
  if (!op.args.empty()) {
    if (const ir::Nodes* params = list_or_tuple_items(op.args[0])) bind_parameters(a, *params, op.start_byte, op.end_byte);
  }
  check_all(a, op.args);
  check_kwargs(a, op.kwargs);
  if (op.args.size() >= 3) {
    if (const auto* annotation = op.args[2].as<ir::String>()) {
      const InferredType declared = parse_annotation_type(a, annotation->value);
      check_union_arity(a, declared, op.start_byte, op.end_byte, "return type");
      if (is_known(declared)) check_return(a, op.args[1], declared, op.start_byte, op.end_byte);
    }
  }
  restore(a, saved);
}

void check_match(SemanticAnalyzer& a, const ir::Op& op) {
  check_match_exhaustive(a, op.args, op.start_byte, op.end_byte);
  if (op.args.empty()) return;
  check_node(a, op.args[0]);
  if (op.args.size() < 2) return;
  const ir::Nodes* cases = list_or_tuple_items(op.args[1]);
  if (!cases) return;
  // Taken after the subject is walked, so variable writes made there remain in force for the cases
  // and after the match.
  const Saved before = save(a);
  std::vector<VarDelta> paths;
  for (const IR& c : *cases) {
    restore_vars(a, before);
    // restore_vars may add records for definitions kept from earlier cases, so each case measures
    // its writes from this later mark and not from before.
    const Saved start = save(a);
    if (const auto* parts = c.as<ir::Tuple>(); parts && !parts->items.empty()) {
      NameSet names;
      collect_pattern_names(parts->items[0], names);
      // Names bound by the pattern hide outer variables, so their old types must not be used in
      // the case. The erasure belongs to the case's delta and thus also affects the types after
      // the match.
      for (const std::string& n : names) erase_var(a, n);
    }
    check_node(a, c);
    paths.push_back(var_delta(a, start));
  }
  restore_vars(a, before);
  // One of the cases is taken to apply, so the state before the match is not a path of its own.
  // With no cases there is nothing to join and the variable types stay as they were.
  if (!cases->empty()) merge_paths(a, paths, false);
}

void check_try(SemanticAnalyzer& a, const ir::Op& op) {
  if (op.args.empty()) return;
  check_node(a, op.args[0]);
  if (op.args.size() >= 2) {
    if (const ir::Nodes* handlers = list_or_tuple_items(op.args[1])) {
      // Each handler starts from the types left by the body. Its variable writes are undone
      // afterwards and do not take part in any merge, while enums and unions it defined are kept.
      for (const IR& h : *handlers) {
        const Saved before = save(a);
        if (const auto* parts = h.as<ir::Tuple>(); parts && parts->items.size() >= 2) {
          // The caught value takes over this name inside the handler, so an outer variable's type
          // must not apply there.
          if (const auto* var = parts->items[1].as<ir::String>()) erase_var(a, var->value);
        }
        check_node(a, h);
        restore_vars(a, before);
      }
    }
  }
  // The remaining arguments are walked one after another in the state left by the body, and their
  // writes persist.
  for (std::size_t i = 2; i < op.args.size(); ++i) check_node(a, op.args[i]);
  check_kwargs(a, op.kwargs);
}

void check_branches(SemanticAnalyzer& a, const ir::Op& op) {
  const Saved saved = save(a);
  std::vector<const IR*> branches;
  if (op.opcode == IROpCode::OpIf) {
    if (!op.args.empty()) {
      if (const ir::Nodes* items = list_or_tuple_items(op.args[0])) {
        for (const IR& b : *items) branches.push_back(&b);
      } else {
        branches.push_back(&op.args[0]);
      }
    }
    // The second argument of an if is the else branch; when it is present, the branches together
    // cover the possible paths.
    if (op.args.size() >= 2) branches.push_back(&op.args[1]);
  } else {
    // For loops of both kinds, each argument is walked separately from the starting state, so a
    // type assigned in one is not seen while walking another.
    for (const IR& b : op.args) branches.push_back(&b);
  }
  NameSet loop_targets;
  if (op.opcode == IROpCode::OpFor && !op.args.empty()) collect_target_names(op.args[0], loop_targets);

  std::vector<VarDelta> paths;
  auto run = [&](const IR& branch) {
    restore(a, saved);
    // Comes after the restore, so the erasure is recorded past the mark and enters the path's
    // delta. The outer type of a loop variable is thus neither used in the loop nor taken as
    // unchanged after it.
    for (const std::string& n : loop_targets) erase_var(a, n);
    check_node(a, branch);
  };
  for (const IR* b : branches) {
    run(*b);
    paths.push_back(var_delta(a, saved));
  }
  // Keyword parts are checked from the same starting state, but no delta is taken, so their writes
  // are undone and do not influence the merge.
  for (const auto& e : op.kwargs) run(e.value);
  restore(a, saved);
  // A loop may run zero times and an if without else may take no branch, so the starting state
  // counts as a path. If x is Int and such an if assigns Str, the type after it joins Str with
  // Int.
  const bool with_start = op.opcode != IROpCode::OpIf || op.args.size() < 2;
  if (!paths.empty() || with_start) merge_paths(a, paths, with_start);
}

// Constructs that bind names or split the flow have their own checker; other operations just have
// their arguments and keywords walked in order. An enum definition with an unexpected shape is
// passed over without a diagnostic.
void check_op(SemanticAnalyzer& a, const ir::Op& op) {
  switch (op.opcode) {
    case IROpCode::EnumDef: {
      if (op.args.size() < 2) return;
      const auto* name = op.args[0].as<ir::String>();
      const auto* variants = op.args[1].as<ir::Tuple>();
      if (!name || !variants) return;
      NameSet names;
      for (const IR& v : variants->items) {
        if (const auto* s = v.as<ir::String>()) names.insert(s->value);
      }
      set_enum(a, name->value, std::move(names));
      return;
    }
    case IROpCode::UnionDef: check_union_def(a, op); return;
    case IROpCode::OpStruct: check_struct(a, op); return;
    case IROpCode::SetLocals: check_assignment(a, op); return;
    case IROpCode::OpLambda:
    case IROpCode::FnDef: check_function(a, op); return;
    case IROpCode::OpMatch: check_match(a, op); return;
    case IROpCode::OpTry: check_try(a, op); return;
    case IROpCode::OpIf:
    case IROpCode::OpWhile:
    case IROpCode::OpFor: check_branches(a, op); return;
    default:
      check_all(a, op.args);
      check_kwargs(a, op.kwargs);
      return;
  }
}

void check_callable_call(SemanticAnalyzer& a, const std::string& name, const types::Callable& type,
                         const ir::Call& call) {
  const Span at{call.start_byte, call.end_byte};
  // A callable type lists parameters by position and has no names, so any keyword counts as a
  // mismatch, as does a differing argument count. One report is made and the single arguments are
  // not compared, as their positions would not line up.
  if (call.args.size() != type.params.size() || !call.kwargs.empty()) {
    report(a,
           fmt::format("call to '{}' of type '{}' expects {} argument(s) but got {}{}", name,
                       inferred_type_to_string(InferredType(type)), type.params.size(), call.args.size(),
                       call.kwargs.empty() ? "" : " plus keyword(s)"),
           at);
    return;
  }
  TypedNames params;
  params.reserve(type.params.size());
  for (std::size_t i = 0; i < type.params.size(); ++i) {
    // Parameters get their one-based position as a name, so a message about the first argument
    // calls it '#1'.
    params.push_back(TypedName{fmt::format("#{}", i + 1), type.params[i]});
  }
  check_call_arguments(a, params, std::nullopt, call.args, call.kwargs, name, at.start, at.end);
}

void check_call(SemanticAnalyzer& a, const ir::Call& call) {
  if (const std::string* n = name_of(call.func)) {
    // The first table that holds the name decides: signatures, then structs, then variables. A
    // struct whose name is in visible_names is not compared, and the search does not go on to the
    // variables.
    if (const auto sig = a.signatures.find(*n); sig != a.signatures.end()) {
      // Works on a copy, so the parameters stay valid whatever happens to the table entry during
      // the check. The struct, callable and variant cases below do the same.
      const FunctionSignature signature = sig->second;
      check_call_arguments(a, signature.params, signature.vararg_index, call.args, call.kwargs, *n, call.start_byte,
                           call.end_byte);
    } else if (const auto st = a.structs.find(*n); st != a.structs.end()) {
      if (!a.visible_names.contains(*n)) {
        const TypedNames fields = st->second;
        check_call_arguments(a, fields, std::nullopt, call.args, call.kwargs, *n, call.start_byte, call.end_byte);
      }
    } else if (const auto var = a.variable_types.find(*n); var != a.variable_types.end()) {
      if (!a.assigned_names.contains(*n)) {
        if (const auto* callable = var->second.get_if<types::Callable>()) {
          const types::Callable type = *callable;
          check_callable_call(a, *n, type, call);
        }
      }
    }
  } else if (const auto* get = call.func.as<ir::Op>();
             get && get->opcode == IROpCode::GetAttr && get->args.size() >= 2) {
    // Handles a variant constructor such as `Shape.Circle(1)`: the first operand names the union
    // and the second the variant. A name in local_names is not taken as a union here.
    const auto* variant = get->args[1].as<ir::String>();
    const std::string* u = name_of(get->args[0]);
    if (variant && u && !a.local_names.contains(*u)) {
      if (const auto scheme = a.union_schemes.find(*u); scheme != a.union_schemes.end()) {
        if (const auto fields = scheme->second.field_types.find(variant->value);
            fields != scheme->second.field_types.end()) {
          const TypedNames params = fields->second;
          check_call_arguments(a, params, std::nullopt, call.args, call.kwargs, *u + "." + variant->value,
                               call.start_byte, call.end_byte);
        }
      }
    }
  }
  // These walks happen whichever case applied above, so calls nested in the callee, the arguments
  // or the keywords are checked even when the callee is not recognised.
  check_node(a, call.func);
  check_all(a, call.args);
  check_kwargs(a, call.kwargs);
}

}  // namespace type_checks_impl

namespace type_checks_impl {

// The recursive centre of the walk. Kinds not listed have no children to visit here and return at
// once.
void check_node(SemanticAnalyzer& analyzer, const IR& node) {
  switch (node.kind()) {
    case ir::Kind::Program: check_all(analyzer, node.get<ir::Program>().items); return;
    case ir::Kind::List: check_all(analyzer, node.get<ir::List>().items); return;
    case ir::Kind::Tuple: check_all(analyzer, node.get<ir::Tuple>().items); return;
    case ir::Kind::Set: check_all(analyzer, node.get<ir::Set>().items); return;
    case ir::Kind::Dict:
      for (const auto& e : node.get<ir::Dict>().entries) {
        check_node(analyzer, e.key);
        check_node(analyzer, e.value);
      }
      return;
    case ir::Kind::Call: check_call(analyzer, node.get<ir::Call>()); return;
    case ir::Kind::Op: check_op(analyzer, node.get<ir::Op>()); return;
    default: return;
  }
}

}  // namespace type_checks_impl

void check_types(SemanticAnalyzer& analyzer, const ir::IR& node) {
  // Must live for the whole walk. Its end drops the journal without undoing anything, so types and
  // definitions written outside a restored scope remain in the analyzer.
  const type_checks_impl::JournalScope scope;
  type_checks_impl::check_node(analyzer, node);
}

void bind_parameters(SemanticAnalyzer& analyzer, std::span<const ir::IR> params, std::uint64_t start_byte,
                     std::uint64_t end_byte) {
  // Each parameter is a tuple of name, optional default and optional annotation. The bindings are
  // left in place on return, so a caller that wants them limited to a scope takes a mark before
  // and restores after.
  for (const ir::IR& p : params) {
    const auto* parts = p.as<ir::Tuple>();
    if (!parts || parts->items.empty()) continue;
    const auto* name = parts->items[0].as<ir::String>();
    if (!name) continue;
    type_checks_impl::erase_definitions(analyzer, name->value);
    InferredType declared;
    if (parts->items.size() >= 3) {
      if (const auto* annotation = parts->items[2].as<ir::String>()) {
        declared = parse_annotation_type(analyzer, annotation->value);
      }
    }
    const std::string label = fmt::format("parameter '{}'", name->value);
    check_union_arity(analyzer, declared, start_byte, end_byte, label);
    // The default is tested before this parameter's own type is written, so it sees the parameters
    // bound earlier but not this one's declared type.
    if (parts->items.size() >= 2 && !parts->items[1].is<ir::None>()) {
      check_declared(analyzer, parts->items[1], declared, start_byte, end_byte, label);
    }
    // Without a known annotation the name is erased, otherwise an outer variable of the same name
    // would lend its type to the parameter.
    if (is_known(declared)) type_checks_impl::set_var(analyzer, name->value, std::move(declared));
    else type_checks_impl::erase_var(analyzer, name->value);
  }
}

void check_declared(SemanticAnalyzer& analyzer, const ir::IR& value, const InferredType& declared,
                    std::uint64_t start_byte, std::uint64_t end_byte, std::string_view label) {
  if (auto t = type_checks_impl::rejected_type(analyzer, value, declared)) {
    type_checks_impl::report(analyzer,
                             fmt::format("Type mismatch: {} declared '{}' but value has type '{}'", label,
                                         inferred_type_to_string(declared), inferred_type_to_string(*t)),
                             {start_byte, end_byte});
  }
}

void check_argument(SemanticAnalyzer& analyzer, const ir::IR& argument, const InferredType& declared,
                    std::string_view function, std::string_view param, std::uint64_t start_byte,
                    std::uint64_t end_byte) {
  if (auto t = type_checks_impl::rejected_type(analyzer, argument, declared)) {
    type_checks_impl::report(analyzer,
                             fmt::format("argument '{}' of '{}' expects '{}' but got '{}'", param, function,
                                         inferred_type_to_string(declared), inferred_type_to_string(*t)),
                             {start_byte, end_byte});
  }
}

void check_call_arguments(SemanticAnalyzer& analyzer, const TypedNames& params, std::optional<unsigned> vararg_index,
                          std::span<const ir::IR> args, const ir::KwMap& kwargs, std::string_view function,
                          std::uint64_t start_byte, std::uint64_t end_byte) {
  // Positional arguments from the vararg index on are not compared. With three parameters, vararg
  // index 1 and four arguments, just the first is checked. Without a vararg, arguments beyond the
  // parameters are ignored here; this function does not report counts.
  const std::size_t limit = vararg_index ? *vararg_index : params.size();
  for (std::size_t i = 0; i < args.size() && i < limit && i < params.size(); ++i) {
    check_argument(analyzer, args[i], params[i].type, function, params[i].name, start_byte, end_byte);
  }
  // Keywords are matched by parameter name, and one that matches no parameter is passed over
  // without a report.
  for (const auto& e : kwargs) {
    for (const TypedName& p : params) {
      if (p.name == e.key) {
        check_argument(analyzer, e.value, p.type, function, p.name, start_byte, end_byte);
        break;
      }
    }
  }
}

// Descends through the nested parts of a type, so a wrong union inside a list or a callable's
// result is found too. The label and span stay those of the outermost declaration.
void check_union_arity(SemanticAnalyzer& analyzer, const InferredType& declared, std::uint64_t start_byte,
                       std::uint64_t end_byte, std::string_view label) {
  auto each = [&](const std::vector<InferredType>& types) {
    for (const InferredType& t : types) check_union_arity(analyzer, t, start_byte, end_byte, label);
  };
  if (const auto* l = declared.get_if<types::List>()) {
    check_union_arity(analyzer, *l->element, start_byte, end_byte, label);
  } else if (const auto* s = declared.get_if<types::Set>()) {
    check_union_arity(analyzer, *s->element, start_byte, end_byte, label);
  } else if (const auto* d = declared.get_if<types::Dict>()) {
    check_union_arity(analyzer, *d->key, start_byte, end_byte, label);
    check_union_arity(analyzer, *d->value, start_byte, end_byte, label);
  } else if (const auto* t = declared.get_if<types::Tuple>()) {
    if (t->elements) each(*t->elements);
  } else if (const auto* c = declared.get_if<types::Callable>()) {
    each(c->params);
    check_union_arity(analyzer, *c->result, start_byte, end_byte, label);
  } else if (const auto* o = declared.get_if<types::OneOf>()) {
    // A union written without type arguments is accepted whatever its scheme expects. With a
    // scheme of two parameters and one argument given, the report says it expects 2 and got 1. The
    // arguments themselves are visited even when no scheme is found.
    each(o->alternatives);
  } else if (const auto* u = declared.get_if<types::Union>(); u && !u->args.empty()) {
    const auto scheme = analyzer.union_schemes.find(u->name);
    if (scheme != analyzer.union_schemes.end() && scheme->second.type_params.size() != u->args.size()) {
      type_checks_impl::report(analyzer,
                               fmt::format("{}: union '{}' expects {} type argument(s), got {}", label, u->name,
                                           scheme->second.type_params.size(), u->args.size()),
                               {start_byte, end_byte});
    }
    each(u->args);
  }
}

void check_return(SemanticAnalyzer& analyzer, const ir::IR& body, const InferredType& declared,
                  std::uint64_t start_byte, std::uint64_t end_byte) {
  using type_checks_impl::list_or_tuple_items;
  // Follows the expressions that can give the body's result. Where several exist it recurses into
  // all but the last, and continues the loop with that one. For a block ending in `if c then 1
  // else "s"` with a declared integer result, the 1 is tested by recursion and the "s" by the next
  // round.
  const ir::IR* node = &body;
  while (node != nullptr) {
    const auto* op = node->as<ir::Op>();
    if (op && op->opcode == ir::IROpCode::OpIf) {
      if (!op->args.empty()) {
        if (const ir::Nodes* branches = list_or_tuple_items(op->args[0])) {
          for (const ir::IR& b : *branches) {
            const auto* pair = b.as<ir::Tuple>();
            if (pair && pair->items.size() >= 2) check_return(analyzer, pair->items[1], declared, start_byte, end_byte);
          }
        }
      }
      // Without an else branch node becomes null and the loop ends, so a result missing on that
      // path is not reported.
      node = op->args.size() >= 2 ? &op->args[1] : nullptr;
      continue;
    }
    if (op && op->opcode == ir::IROpCode::OpMatch && op->args.size() >= 2) {
      if (const ir::Nodes* cases = list_or_tuple_items(op->args[1])) {
        for (const ir::IR& c : *cases) {
          const auto* parts = c.as<ir::Tuple>();
          if (parts && parts->items.size() >= 3) check_return(analyzer, parts->items[2], declared, start_byte, end_byte);
        }
      }
      return;
    }
    if (op && (op->opcode == ir::IROpCode::OpBlock || op->opcode == ir::IROpCode::OpReturn)) {
      if (op->args.empty()) return;
      // A block yields its last item and a return its operand. Earlier items of a block are not
      // looked at, and an empty block or return ends the check without a report.
      node = op->opcode == ir::IROpCode::OpBlock ? &op->args.back() : &op->args.front();
      continue;
    }
    if (auto t = type_checks_impl::rejected_type(analyzer, *node, declared)) {
      type_checks_impl::report(analyzer,
                               fmt::format("Type mismatch: function declared return type '{}' but body produces '{}'",
                                           inferred_type_to_string(declared), inferred_type_to_string(*t)),
                               {start_byte, end_byte});
    }
    return;
  }
}

// Gives a union method's lambda the same result test that check_function makes. The caller must
// still hold the method's parameter and variable types when calling it; fewer than three arguments
// or a non-string annotation means there is nothing to test.
void check_method_return(SemanticAnalyzer& analyzer, std::span<const ir::IR> lambda_args, std::uint64_t start_byte,
                         std::uint64_t end_byte) {
  if (lambda_args.size() < 3) return;
  const auto* annotation = lambda_args[2].as<ir::String>();
  if (!annotation) return;
  const InferredType declared = parse_annotation_type(analyzer, annotation->value);
  check_union_arity(analyzer, declared, start_byte, end_byte, "return type");
  if (is_known(declared)) check_return(analyzer, lambda_args[1], declared, start_byte, end_byte);
}

}  // namespace brisel::semantic
