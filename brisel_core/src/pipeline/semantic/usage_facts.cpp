/*
 * Gathers, in one recursive walk, how often names are assigned and read as values and where they
 * are bound, then turns the totals into call signatures and name sets. collect_usage_facts and the
 * helpers for operations and targets call one another and add to one shared UsageFacts.
 * register_signatures must run after the walk has covered the whole program, since one more
 * assignment or read found later would disqualify a name. The facts hold pointers into the tree,
 * so the tree must stay alive and in place until the signatures are built.
 */
#include "brisel_core/src/pipeline/semantic/usage_facts.h"

#include "brisel_core/src/pipeline/semantic/static_types.h"

namespace brisel::semantic {

namespace usage_impl {

using ir::IR;
using ir::IROpCode;

// Null means the node is neither a List nor a Tuple; an empty one gives a pointer to an empty
// vector instead. The pointer leads into the node itself.
const ir::Nodes* list_or_tuple_items(const IR& node) {
  if (const auto* l = node.as<ir::List>()) return &l->items;
  if (const auto* t = node.as<ir::Tuple>()) return &t->items;
  return nullptr;
}

void walk_args(const ir::Op& op, UsageFacts& facts, std::size_t from, bool with_kwargs) {
  for (std::size_t i = from; i < op.args.size(); ++i) collect_usage_facts(op.args[i], facts);
  if (with_kwargs) {
    for (const auto& e : op.kwargs) collect_usage_facts(e.value, facts);
  }
}

void collect_op(const ir::Op& op, UsageFacts& facts) {
  switch (op.opcode) {
    case IROpCode::OpTry:
      if (op.args.size() >= 2) {
        if (const ir::Nodes* handlers = list_or_tuple_items(op.args[1])) {
          // Handler entries are Tuples whose second item, when a String, names the exception
          // variable. Other entries bind nothing here but are still walked below.
          for (const IR& h : *handlers) {
            const auto* parts = h.as<ir::Tuple>();
            if (!parts || parts->items.size() < 2) continue;
            if (const auto* var = parts->items[1].as<ir::String>()) facts.bound_names.insert(var->value);
          }
        }
      }
      walk_args(op, facts, 0, false);
      return;
    case IROpCode::OpLambda:
    case IROpCode::FnDef:
      if (!op.args.empty()) {
        if (const ir::Nodes* params = list_or_tuple_items(op.args[0])) {
          for (const IR& p : *params) {
            const auto* parts = p.as<ir::Tuple>();
            if (!parts) continue;
            const auto* first = parts->items.empty() ? nullptr : parts->items[0].as<ir::String>();
            // A variadic entry is ("*", name), so its name sits one place later and its second
            // item is no default: ("*", "rest") binds rest, while ("n", 1) binds n and has its
            // default 1 walked.
            const bool variadic = first != nullptr && first->value == "*";
            const std::size_t name_at = variadic ? 1 : 0;
            if (name_at < parts->items.size()) {
              if (const auto* name = parts->items[name_at].as<ir::String>()) facts.bound_names.insert(name->value);
            }
            if (!variadic && parts->items.size() >= 2) collect_usage_facts(parts->items[1], facts);
          }
        }
      }
      // Starts at 1 because the parameter list was handled above, where names bind and only
      // defaults are walked.
      walk_args(op, facts, 1, true);
      return;
    case IROpCode::SetLocals:
      if (op.args.empty()) return;
      count_assignments(op.args[0], facts);
      if (op.args.size() >= 2) {
        if (auto name = sole_item_target_name(op.args[0])) facts.values.insert_or_assign(*name, &op.args[1]);
      }
      // The target is left out of this walk, or its names would count as reads and no assigned
      // function could get a signature.
      walk_args(op, facts, 1, true);
      return;
    case IROpCode::OpStruct:
      if (!op.args.empty()) {
        if (const auto* name = op.args[0].as<ir::String>()) facts.struct_names.insert(name->value);
      }
      walk_args(op, facts, 0, false);
      return;
    default:
      walk_args(op, facts, 0, true);
      return;
  }
}

void count_read(const std::string& name, UsageFacts& facts) { ++facts.read_counts[name]; }

}  // namespace usage_impl

void collect_usage_facts(const ir::IR& node, UsageFacts& facts) {
  using namespace usage_impl;
  switch (node.kind()) {
    case ir::Kind::Op: collect_op(node.get<ir::Op>(), facts); return;
    case ir::Kind::Identifier: count_read(node.get<ir::Identifier>().name, facts); return;
    case ir::Kind::Ref: count_read(node.get<ir::Ref>().name, facts); return;
    case ir::Kind::Call: {
      const auto& call = node.get<ir::Call>();
      // A plain callee name is not counted: calling f must not cost f its signature. Another kind
      // of callee, such as a nested call, is walked like a value.
      if (!call.func.is<ir::Identifier>() && !call.func.is<ir::Ref>()) collect_usage_facts(call.func, facts);
      for (const IR& arg : call.args) collect_usage_facts(arg, facts);
      for (const auto& e : call.kwargs) collect_usage_facts(e.value, facts);
      return;
    }
    case ir::Kind::PatternVar: facts.bound_names.insert(node.get<ir::PatternVar>().name); return;
    case ir::Kind::PatternStruct:
      for (const std::string& field : node.get<ir::PatternStruct>().fields) facts.bound_names.insert(field);
      return;
    default:
      ir::for_each_child(node, [&](const IR& child) { collect_usage_facts(child, facts); });
      return;
  }
}

// Recurses through nested targets, so (a, (b, c)) adds one to each of a, b and c. A target of
// another kind goes through the ordinary walk, and names read inside it count as reads.
void count_assignments(const ir::IR& target, UsageFacts& facts) {
  if (const auto* id = target.as<ir::Identifier>()) ++facts.assign_counts[id->name];
  else if (const auto* ref = target.as<ir::Ref>()) ++facts.assign_counts[ref->name];
  else if (const ir::Nodes* items = usage_impl::list_or_tuple_items(target)) {
    for (const ir::IR& item : *items) count_assignments(item, facts);
  } else {
    collect_usage_facts(target, facts);
  }
}

std::optional<std::string> sole_item_target_name(const ir::IR& target) {
  const ir::Nodes* items = usage_impl::list_or_tuple_items(target);
  if (!items || items->size() != 1) return std::nullopt;
  if (const auto* id = (*items)[0].as<ir::Identifier>()) return id->name;
  if (const auto* ref = (*items)[0].as<ir::Ref>()) return ref->name;
  return std::nullopt;
}

void register_signatures(SemanticAnalyzer& analyzer, const UsageFacts& facts) {
  for (const auto& [name, count] : facts.assign_counts) {
    if (count != 1) continue;
    if (const auto reads = facts.read_counts.find(name); reads != facts.read_counts.end() && reads->second != 0) {
      continue;
    }
    if (facts.bound_names.contains(name) || facts.struct_names.contains(name)) continue;
    const auto value = facts.values.find(name);
    // Assigned once but without a recorded value means that the target was not a single-name list,
    // as in unpacking to (f, g).
    if (value == facts.values.end()) continue;
    const auto* lambda = value->second->as<ir::Op>();
    if (!lambda || lambda->opcode != ir::IROpCode::OpLambda || lambda->args.empty()) continue;
    const ir::Nodes* params = usage_impl::list_or_tuple_items(lambda->args[0]);
    if (!params) continue;
    FunctionSignature signature;
    for (const ir::IR& p : *params) {
      const auto* parts = p.as<ir::Tuple>();
      if (!parts || parts->items.empty()) continue;
      const auto* param_name = parts->items[0].as<ir::String>();
      if (!param_name) continue;
      // Parameters after the star are left out of the signature: for (a, b, *rest, c) it holds a
      // and b, with vararg_index 2.
      if (param_name->value == "*") {
        signature.vararg_index = static_cast<unsigned>(signature.params.size());
        break;
      }
      InferredType type;
      if (parts->items.size() >= 3) {
        if (const auto* annotation = parts->items[2].as<ir::String>()) {
          type = parse_annotation_type(analyzer, annotation->value);
        }
      }
      signature.params.push_back(TypedName{param_name->value, std::move(type)});
    }
    analyzer.signatures.insert_or_assign(name, std::move(signature));
  }
  // Names enter the sets whether or not they got a signature. A read makes a name visible, not
  // local.
  for (const auto& entry : facts.assign_counts) {
    analyzer.assigned_names.insert(entry.first);
    analyzer.local_names.insert(entry.first);
    analyzer.visible_names.insert(entry.first);
  }
  for (const std::string& name : facts.bound_names) {
    analyzer.local_names.insert(name);
    analyzer.visible_names.insert(name);
  }
  for (const auto& entry : facts.read_counts) analyzer.visible_names.insert(entry.first);
}

}  // namespace brisel::semantic
