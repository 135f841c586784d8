/*
 * Walks an IR tree and adds the names it binds to a set the caller owns; nothing is ever removed,
 * so results of several calls can pile up in one set. The general walk recognises the operations
 * that bind, hands their target or pattern part to one of two narrower collectors, and then
 * descends into the operation's arguments, which is how nested bindings are found. Nodes of an
 * unexpected shape add nothing.
 */
#include "brisel_core/src/pipeline/semantic/bound_names.h"

namespace brisel::semantic {

namespace bound_names_impl {

// The name of a ("*", name) Tuple, or nullptr.
const std::string* starred_name(const ir::IR& node) {
  // The returned pointer refers to the string inside the node, so it is valid only while the node
  // lives unchanged.
  const auto* t = node.as<ir::Tuple>();
  if (!t || t->items.size() != 2) return nullptr;
  const auto* star = t->items[0].as<ir::String>();
  const auto* name = t->items[1].as<ir::String>();
  if (!star || !name || star->value != "*") return nullptr;
  return &name->value;
}

}  // namespace bound_names_impl

void collect_target_names(const ir::IR& node, NameSet& names) {
  // Must come before the Tuple branch: a starred pair is itself a Tuple, and its items are
  // Strings, which the recursion ignores, so the name would be lost.
  if (const std::string* starred = bound_names_impl::starred_name(node)) {
    names.insert(*starred);
    return;
  }
  if (const auto* id = node.as<ir::Identifier>()) names.insert(id->name);
  else if (const auto* ref = node.as<ir::Ref>()) names.insert(ref->name);
  else if (const auto* t = node.as<ir::Tuple>()) {
    for (const ir::IR& item : t->items) collect_target_names(item, names);
  } else if (const auto* l = node.as<ir::List>()) {
    for (const ir::IR& item : l->items) collect_target_names(item, names);
  }
}

void collect_pattern_names(const ir::IR& node, NameSet& names) {
  // The switch has no Tuple case, so a starred pair has to be caught here.
  if (const std::string* starred = bound_names_impl::starred_name(node)) {
    names.insert(*starred);
    return;
  }
  switch (node.kind()) {
    case ir::Kind::PatternVar: names.insert(node.get<ir::PatternVar>().name); break;
    case ir::Kind::PatternOr:
      for (const ir::IR& item : node.get<ir::PatternOr>().items) collect_pattern_names(item, names);
      break;
    case ir::Kind::PatternTuple:
      for (const ir::IR& item : node.get<ir::PatternTuple>().items) collect_pattern_names(item, names);
      break;
    case ir::Kind::PatternStruct:
      // A struct pattern binds its fields under their own names.
      for (const std::string& field : node.get<ir::PatternStruct>().fields) names.insert(field);
      break;
    default:
      break;
  }
}

void collect_bound_names(const ir::IR& node, NameSet& names) {
  auto each = [&](const ir::Nodes& items) {
    for (const ir::IR& item : items) collect_bound_names(item, names);
  };
  switch (node.kind()) {
    case ir::Kind::Op: {
      const auto& op = node.get<ir::Op>();
      switch (op.opcode) {
        case ir::IROpCode::OpFor:
        case ir::IROpCode::SetLocals:
          if (!op.args.empty()) collect_target_names(op.args[0], names);
          break;
        case ir::IROpCode::OpMatch:
          if (op.args.size() >= 2) {
            if (const auto* cases = op.args[1].as<ir::Tuple>()) {
              for (const ir::IR& c : cases->items) {
                const auto* parts = c.as<ir::Tuple>();
                // The first item of a case is its pattern; bindings in the remaining items are
                // found by the general descent below.
                if (parts && !parts->items.empty()) collect_pattern_names(parts->items[0], names);
              }
            }
          }
          break;
        case ir::IROpCode::OpTry:
          if (op.args.size() >= 2) {
            if (const auto* handlers = op.args[1].as<ir::List>()) {
              for (const ir::IR& h : handlers->items) {
                const auto* parts = h.as<ir::Tuple>();
                if (!parts || parts->items.size() < 2) continue;
                // A plain String is inserted directly because collect_target_names ignores String
                // nodes.
                if (const auto* var = parts->items[1].as<ir::String>()) names.insert(var->value);
                else collect_target_names(parts->items[1], names);
              }
            }
          }
          break;
        case ir::IROpCode::OpStruct:
        case ir::IROpCode::TraitDef:
        case ir::IROpCode::EnumDef:
        case ir::IROpCode::UnionDef:
          if (!op.args.empty()) {
            if (const auto* name = op.args[0].as<ir::String>()) names.insert(name->value);
          }
          break;
        default:
          break;
      }
      // Runs for binding operations too, since their values and bodies can hold further bindings.
      // Seeing a name twice does no harm in a set.
      each(op.args);
      for (const auto& e : op.kwargs) collect_bound_names(e.value, names);
      break;
    }
    case ir::Kind::List: each(node.get<ir::List>().items); break;
    case ir::Kind::Program: each(node.get<ir::Program>().items); break;
    case ir::Kind::Tuple: each(node.get<ir::Tuple>().items); break;
    case ir::Kind::Call: {
      const auto& call = node.get<ir::Call>();
      collect_bound_names(call.func, names);
      each(call.args);
      for (const auto& e : call.kwargs) collect_bound_names(e.value, names);
      break;
    }
    default:
      break;
  }
}

}  // namespace brisel::semantic
