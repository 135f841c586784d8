/*
 * Turns annotation text and IR nodes into InferredType values and compares or merges such values.
 * The two annotation parsers call each other for nested text; infer_type dispatches on the node
 * and its helpers call it again for the parts. Of the relations, types_compatible is equality with
 * Unknown as a wildcard, type_assignable has a direction and widens numbers, and type_accepts
 * chooses between the two for container elements. join_types folds several types into one,
 * starting from Never and ending at Unknown when they disagree. Names are resolved through the
 * analyzer's tables, so results depend on what is registered before the call.
 */
#include "brisel_core/src/pipeline/semantic/static_types.h"

#include <algorithm>
#include <string>
#include <utility>

#include "brisel_core/src/common/text.h"
#include "brisel_core/src/pipeline/semantic/annotation_text.h"

namespace brisel::semantic {

namespace static_types_impl {

using T = InferredType;

// Each text gives one entry, Unknown included, so that positions still match the written
// parameters.
std::vector<InferredType> parse_each(const SemanticAnalyzer& a, const std::vector<std::string_view>& texts) {
  std::vector<InferredType> out;
  out.reserve(texts.size());
  for (std::string_view t : texts) out.push_back(parse_annotation_type(a, t));
  return out;
}

// A parameter that was not written counts as Unknown: plain list has no parameters and becomes a
// list of Unknown.
InferredType param_or_unknown(const SemanticAnalyzer& a, const std::vector<std::string_view>& params, std::size_t i) {
  return i < params.size() ? parse_annotation_type(a, params[i]) : InferredType();
}

// Element types of two lists, walked together.
template <class F>
bool all_pairs(const std::vector<InferredType>& a, const std::vector<InferredType>& b, F&& f) {
  // Lists of different length never match; two empty ones do.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!f(a[i], b[i])) return false;
  }
  return true;
}

// Element rule shared by list, set and dict values of type_assignable.
bool elements_assignable(const InferredType& declared, const InferredType& value) {
  // An Unknown element on either side must pass here, because type_assignable itself refuses
  // Unknown against a known type.
  if (!is_known(declared) || !is_known(value)) return true;
  if (declared == value) return true;
  return type_assignable(declared, value);
}

// Element rule of type_accepts.
bool elements_accepted(const InferredType& declared, const InferredType& value, bool literal) {
  if (!is_known(declared) || !is_known(value)) return true;
  // This is where a literal is treated more freely. For a declared list of float, a literal with
  // int elements passes through type_accepts, which ends in the int to float widening; a list of
  // int that is no literal fails, since types_compatible does not widen.
  return literal ? type_accepts(declared, value, true) : types_compatible(declared, value);
}

// The result points into the node and is valid only as long as the node is.
const ir::Nodes* list_or_tuple_items(const ir::IR& node) {
  if (const auto* l = node.as<ir::List>()) return &l->items;
  if (const auto* t = node.as<ir::Tuple>()) return &t->items;
  return nullptr;
}

// Never serves as the start value of a join. If it is still there at the end nothing was joined,
// as for an empty literal, and the type is Unknown.
InferredType never_to_unknown(InferredType t) {
  if (t.is<types::Never>()) return InferredType();
  return t;
}

// The first argument holds the parameters, the third the return annotation. Without arguments the
// result is a callable with no parameters and an Unknown result.
std::optional<InferredType> infer_lambda(const SemanticAnalyzer& a, const ir::Op& op) {
  std::vector<InferredType> params;
  if (!op.args.empty()) {
    if (const ir::Nodes* items = list_or_tuple_items(op.args[0])) {
      for (const ir::IR& p : *items) {
        const auto* tuple = p.as<ir::Tuple>();
        // A parameter must be a Tuple of at least three entries with None in the second; a single
        // one of another shape leaves the whole lambda without a type.
        if (!tuple || tuple->items.size() < 3 || !tuple->items[1].is<ir::None>()) return std::nullopt;
        const auto* annotation = tuple->items[2].as<ir::String>();
        // A parameter without annotation stays in the list as Unknown, so the parameter count
        // remains right.
        params.push_back(annotation ? parse_annotation_type(a, annotation->value) : InferredType());
      }
    }
  }
  InferredType result = op.args.size() >= 3 ? parse_return_annotation(a, &op.args[2]) : InferredType();
  return T::callable(std::move(params), std::move(result));
}

// Keys and values are joined separately: entries 1: "a" and "b": "c" give Unknown keys, as int and
// str disagree, but str values.
std::optional<InferredType> infer_dict(const SemanticAnalyzer& a, const ir::Op& op) {
  InferredType keys = types::Never{};
  InferredType values = types::Never{};
  for (const ir::IR& entry : op.args) {
    const auto* e = entry.as<ir::Op>();
    if (!e) {
      // An entry that is not an operation says nothing about its keys or values. Unknown absorbs
      // later joins, so both sides stay Unknown from here on.
      keys = InferredType();
      values = InferredType();
      continue;
    }
    auto side = [&](std::size_t i) {
      if (i >= e->args.size()) return InferredType();
      return infer_type(a, e->args[i]).value_or(InferredType());
    };
    keys = join_types(keys, side(0));
    values = join_types(values, side(1));
  }
  return T::dict(never_to_unknown(std::move(keys)), never_to_unknown(std::move(values)));
}

// Resolves an attribute of a plain name. Enum and union names are tried before variables, and for
// them the attribute itself is not looked at.
std::optional<InferredType> infer_get_attr(const SemanticAnalyzer& a, const ir::Op& op) {
  if (op.args.empty()) return std::nullopt;
  const auto* ref = op.args[0].as<ir::Ref>();
  if (!ref) return std::nullopt;
  if (a.enums.contains(ref->name)) return T::enum_named(ref->name);
  if (a.unions.contains(ref->name)) return T::union_named(ref->name);
  const auto var = a.variable_types.find(ref->name);
  if (var == a.variable_types.end() || op.args.size() < 2) return std::nullopt;
  const auto* st = var->second.get_if<types::Struct>();
  const auto* field = op.args[1].as<ir::String>();
  if (!st || !field) return std::nullopt;
  const auto fields = a.structs.find(st->name);
  if (fields == a.structs.end()) return std::nullopt;
  for (const TypedName& f : fields->second) {
    if (f.name == field->value) {
      // The first field of that name decides. An Unknown field type is returned as no type at all.
      if (is_known(f.type)) return f.type;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Handles two forms of callee: an attribute of a union name, which builds a value of that union,
// and a plain name, which is a struct or a variable of callable type.
std::optional<InferredType> infer_call(const SemanticAnalyzer& a, const ir::Call& call) {
  if (const auto* get = call.func.as<ir::Op>()) {
    if (get->opcode != ir::IROpCode::GetAttr || get->args.empty()) return std::nullopt;
    const auto* ref = get->args[0].as<ir::Ref>();
    if (!ref || !a.unions.contains(ref->name)) return std::nullopt;
    std::optional<std::string_view> variant;
    if (get->args.size() >= 2) {
      if (const auto* v = get->args[1].as<ir::String>()) variant = v->value;
    }
    // Without a String as variant name the union is still known, but its type arguments come out
    // Unknown.
    return T::union_named(ref->name, infer_union_type_args(a, ref->name, variant, call.args));
  }
  const auto* ref = call.func.as<ir::Ref>();
  if (!ref) return std::nullopt;
  if (a.structs.contains(ref->name)) return T::struct_named(ref->name);
  const auto var = a.variable_types.find(ref->name);
  // A name in assigned_names gives no result, even if a callable type is recorded for it.
  if (var == a.variable_types.end() || a.assigned_names.contains(ref->name)) return std::nullopt;
  const auto* callable = var->second.get_if<types::Callable>();
  // An Unknown result type is reported as no type, as for fields in infer_get_attr.
  if (!callable || !is_known(*callable->result)) return std::nullopt;
  return *callable->result;
}

}  // namespace static_types_impl

InferredType parse_annotation_type(const SemanticAnalyzer& a, std::string_view text) {
  const std::vector<std::string_view> parts = split_union_annotation(text);
  if (parts.size() == 1) return parse_annotation_part(a, parts[0]);
  std::vector<InferredType> kept;
  for (std::string_view part : parts) {
    InferredType t = parse_annotation_part(a, part);
    // One alternative that cannot be resolved makes the whole annotation Unknown, since nothing
    // could be ruled out for it.
    if (!is_known(t)) return InferredType();
    // Repeated alternatives are dropped: parts int, str, int leave int and str, while int, int
    // leaves one entry, which is returned below as plain int and not as a OneOf.
    if (std::find(kept.begin(), kept.end(), t) == kept.end()) kept.push_back(std::move(t));
  }
  if (kept.empty()) return InferredType();
  if (kept.size() == 1) return std::move(kept[0]);
  return InferredType::one_of(std::move(kept));
}

InferredType parse_annotation_part(const SemanticAnalyzer& a, std::string_view text) {
  using namespace static_types_impl;
  // The names below are compared exactly, so surrounding whitespace has to go first.
  const std::string_view t = trim_unicode_whitespace(text);
  // The forms with inner types are tried before plain names, and their inner texts go back through
  // parse_annotation_type, so a parameter may itself be a union annotation.
  if (auto callable = parse_callable_spec(t)) {
    return T::callable(parse_each(a, callable->params), parse_annotation_type(a, callable->result));
  }
  if (auto container = container_type_name(t)) {
    const std::vector<std::string_view> params = split_type_params(t);
    if (*container == "list") return T::list(param_or_unknown(a, params, 0));
    if (*container == "set") return T::set(param_or_unknown(a, params, 0));
    if (*container == "dict") return T::dict(param_or_unknown(a, params, 0), param_or_unknown(a, params, 1));
    // Plain tuple gets no element list, which the relations below read as "any tuple"; with
    // parameters it has one type per position.
    if (params.empty()) return T::tuple();
    return T::tuple(parse_each(a, params));
  }
  if (!t.empty() && t.back() == ']') {
    // The head is the text before the first bracket. If it names no declared union, the full text
    // with its brackets goes on to the name tests below.
    const std::string_view head = trim_unicode_whitespace(t.substr(0, t.find('[')));
    if (a.unions.contains(head)) return T::union_named(std::string(head), parse_each(a, split_type_params(t)));
  }
  // Built-in names come before declared ones, so a declared type called int is not found through
  // an annotation. Among declared types the order is enum, union, struct.
  if (t == "int") return types::Int{};
  if (t == "float") return types::Float{};
  if (t == "str") return types::Str{};
  if (t == "bool") return types::Bool{};
  if (t == "None") return types::None{};
  if (a.enums.contains(t)) return T::enum_named(std::string(t));
  if (a.unions.contains(t)) return T::union_named(std::string(t));
  if (a.structs.contains(t)) return T::struct_named(std::string(t));
  // Text that matches nothing is not an error here; it becomes Unknown.
  return InferredType();
}

std::vector<InferredType> parse_annotation_types(const SemanticAnalyzer& a, const std::vector<std::string>& texts) {
  std::vector<InferredType> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.push_back(parse_annotation_type(a, t));
  return out;
}

// Unknown matches anything at each depth of this recursion, otherwise the types must be equal.
// Nothing is widened: int and float are not compatible.
bool types_compatible(const InferredType& a, const InferredType& b) {
  using static_types_impl::all_pairs;
  if (!is_known(a) || !is_known(b)) return true;
  if (const auto* x = a.get_if<types::List>()) {
    if (const auto* y = b.get_if<types::List>()) return types_compatible(*x->element, *y->element);
  }
  if (const auto* x = a.get_if<types::Set>()) {
    if (const auto* y = b.get_if<types::Set>()) return types_compatible(*x->element, *y->element);
  }
  if (const auto* x = a.get_if<types::Dict>()) {
    if (const auto* y = b.get_if<types::Dict>()) {
      return types_compatible(*x->key, *y->key) && types_compatible(*x->value, *y->value);
    }
  }
  if (const auto* x = a.get_if<types::Tuple>()) {
    if (const auto* y = b.get_if<types::Tuple>()) {
      // A tuple without element list matches a tuple of whatever length.
      if (!x->elements || !y->elements) return true;
      return all_pairs(*x->elements, *y->elements, types_compatible);
    }
  }
  if (const auto* x = a.get_if<types::Union>()) {
    if (const auto* y = b.get_if<types::Union>()) {
      if (x->name != y->name) return false;
      // A union without type arguments matches the same union with any; otherwise the arguments
      // are compared pair by pair.
      if (x->args.empty() || y->args.empty()) return true;
      return all_pairs(x->args, y->args, types_compatible);
    }
  }
  if (const auto* x = a.get_if<types::Callable>()) {
    if (const auto* y = b.get_if<types::Callable>()) {
      return all_pairs(x->params, y->params, types_compatible) && types_compatible(*x->result, *y->result);
    }
  }
  // Reached by simple types, by OneOf, which is compared as a whole, and by two types of different
  // form, which are unequal.
  return a == b;
}

// Containers of the same form go by the element rule that literal selects; what no branch decides
// is left to type_assignable, tuples, unions and callables among it.
bool type_accepts(const InferredType& declared, const InferredType& value, bool literal) {
  using static_types_impl::elements_accepted;
  if (declared == value) return true;
  if (const auto* d = declared.get_if<types::List>()) {
    if (const auto* v = value.get_if<types::List>()) return elements_accepted(*d->element, *v->element, literal);
  }
  if (const auto* d = declared.get_if<types::Set>()) {
    if (const auto* v = value.get_if<types::Set>()) return elements_accepted(*d->element, *v->element, literal);
  }
  if (const auto* d = declared.get_if<types::Dict>()) {
    if (const auto* v = value.get_if<types::Dict>()) {
      // Keys are compared only if both are known, and a mismatch there decides before the values
      // are looked at.
      if (is_known(*d->key) && is_known(*v->key)) {
        const bool keys_ok = literal ? type_accepts(*d->key, *v->key, true) : types_compatible(*d->key, *v->key);
        if (!keys_ok) return false;
      }
      return elements_accepted(*d->value, *v->value, literal);
    }
  }
  // The value's alternatives must be split before the declared ones. With int | str | None
  // declared and int | str given, each of int and str finds its own match; the other way round,
  // one declared alternative would have to accept both.
  if (const auto* v = value.get_if<types::OneOf>()) {
    return std::all_of(v->alternatives.begin(), v->alternatives.end(),
                       [&](const InferredType& m) { return type_accepts(declared, m, literal); });
  }
  if (const auto* d = declared.get_if<types::OneOf>()) {
    return std::any_of(d->alternatives.begin(), d->alternatives.end(),
                       [&](const InferredType& m) { return type_accepts(m, value, literal); });
  }
  return type_assignable(declared, value);
}

// Tells whether a value of one type may go where the other is declared. Unknown gets no special
// treatment at the top level, so Unknown against int is false; a caller that wants it to pass must
// test is_known first, as any_pair_unassignable does.
bool type_assignable(const InferredType& declared, const InferredType& value) {
  using static_types_impl::all_pairs;
  using static_types_impl::elements_assignable;
  if (declared == value) return true;
  // Widening goes one way, from bool to int and from int or bool to float. A declared int does not
  // take a float.
  if (declared.is<types::Int>() && value.is<types::Bool>()) return true;
  if (declared.is<types::Float>() && (value.is<types::Int>() || value.is<types::Bool>())) return true;
  if (const auto* d = declared.get_if<types::List>()) {
    if (const auto* v = value.get_if<types::List>()) return elements_assignable(*d->element, *v->element);
  }
  if (const auto* d = declared.get_if<types::Set>()) {
    if (const auto* v = value.get_if<types::Set>()) return elements_assignable(*d->element, *v->element);
  }
  if (const auto* d = declared.get_if<types::Dict>()) {
    if (const auto* v = value.get_if<types::Dict>()) {
      // Keys follow the same direction as values, and an Unknown key on either side passes.
      if (is_known(*d->key) && is_known(*v->key) && !type_assignable(*d->key, *v->key)) return false;
      return elements_assignable(*d->value, *v->value);
    }
  }
  if (const auto* d = declared.get_if<types::Tuple>()) {
    if (const auto* v = value.get_if<types::Tuple>()) {
      if (!d->elements || !v->elements) return true;
      return all_pairs(*d->elements, *v->elements, type_assignable);
    }
  }
  if (const auto* d = declared.get_if<types::Callable>()) {
    if (const auto* v = value.get_if<types::Callable>()) {
      if (d->params.size() != v->params.size()) return false;
      for (std::size_t i = 0; i < d->params.size(); ++i) {
        // Parameters are tested with the sides swapped, because the callable will be called with
        // the declared types. A declared callable taking int accepts one taking float, since int
        // fits float; a declared one taking float refuses one taking int.
        if (is_known(d->params[i]) && is_known(v->params[i]) && !type_assignable(v->params[i], d->params[i])) {
          return false;
        }
      }
      // Results keep the normal direction, as the caller receives what the value returns.
      return elements_assignable(*d->result, *v->result);
    }
  }
  if (const auto* d = declared.get_if<types::Union>()) {
    if (const auto* v = value.get_if<types::Union>()) {
      if (d->name != v->name) return false;
      if (d->args.empty() || v->args.empty()) return true;
      return all_pairs(d->args, v->args, type_assignable);
    }
  }
  // Split before the declared alternatives for the same reason as in type_accepts.
  if (const auto* v = value.get_if<types::OneOf>()) {
    return std::all_of(v->alternatives.begin(), v->alternatives.end(),
                       [&](const InferredType& m) { return type_assignable(declared, m); });
  }
  if (const auto* d = declared.get_if<types::OneOf>()) {
    return std::any_of(d->alternatives.begin(), d->alternatives.end(),
                       [&](const InferredType& m) { return type_assignable(m, value); });
  }
  return false;
}

// Gives one type for two. Never is neutral and Unknown absorbs, so a fold may start with Never and
// stop at the first Unknown. Numbers are not widened and no OneOf is formed: int with float is
// Unknown.
InferredType join_types(const InferredType& a, const InferredType& b) {
  using T = InferredType;
  if (a.is<types::Never>()) return b;
  if (b.is<types::Never>()) return a;
  if (a.is<types::Unknown>() || b.is<types::Unknown>()) return T();
  if (a == b) return a;
  // The second list is indexed by the length of the first, so callers must have checked that the
  // sizes are equal.
  auto join_all = [](const std::vector<T>& x, const std::vector<T>& y) {
    std::vector<T> out;
    out.reserve(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) out.push_back(join_types(x[i], y[i]));
    return out;
  };
  if (const auto* x = a.get_if<types::List>()) {
    // A disagreement stays inside the container: list of int with list of str is a list of
    // Unknown, not Unknown itself.
    if (const auto* y = b.get_if<types::List>()) return T::list(join_types(*x->element, *y->element));
  }
  if (const auto* x = a.get_if<types::Set>()) {
    if (const auto* y = b.get_if<types::Set>()) return T::set(join_types(*x->element, *y->element));
  }
  if (const auto* x = a.get_if<types::Dict>()) {
    if (const auto* y = b.get_if<types::Dict>()) {
      return T::dict(join_types(*x->key, *y->key), join_types(*x->value, *y->value));
    }
  }
  if (const auto* x = a.get_if<types::Tuple>()) {
    if (const auto* y = b.get_if<types::Tuple>()) {
      if (x->elements && y->elements && x->elements->size() == y->elements->size()) {
        return T::tuple(join_all(*x->elements, *y->elements));
      }
      // Tuples of different length, or one without element list, keep only the fact that both are
      // tuples.
      return T::tuple();
    }
  }
  if (const auto* x = a.get_if<types::Union>()) {
    if (const auto* y = b.get_if<types::Union>(); y && x->name == y->name) {
      if (x->args.size() == y->args.size()) return T::union_named(x->name, join_all(x->args, y->args));
      // With different argument counts the union name survives and the arguments are dropped,
      // which the relations read as matching any arguments.
      return T::union_named(x->name);
    }
  }
  if (const auto* x = a.get_if<types::Callable>()) {
    if (const auto* y = b.get_if<types::Callable>(); y && x->params.size() == y->params.size()) {
      return T::callable(join_all(x->params, y->params), join_types(*x->result, *y->result));
    }
  }
  // Also reached by unions of different names and by callables with different parameter counts.
  return T();
}

InferredType join_expression_types(const SemanticAnalyzer& a, std::span<const ir::IR> nodes) {
  InferredType acc = types::Never{};
  for (const ir::IR& n : nodes) {
    acc = join_types(acc, infer_type(a, n).value_or(InferredType()));
    // No later node can change Unknown, so the rest need not be inferred.
    if (acc.is<types::Unknown>()) break;
  }
  return static_types_impl::never_to_unknown(std::move(acc));
}

TypeEnv merge_type_envs(const std::vector<TypeEnv>& envs) {
  // The views refer to the keys inside envs, which spares copies while names are gathered; only
  // names that are kept are copied into out.
  std::vector<std::string_view> names;
  for (const TypeEnv& env : envs) {
    for (const auto& entry : env) names.push_back(entry.first);
  }
  std::sort(names.begin(), names.end());
  // unique removes neighbours only, so the sort before it is required.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  TypeEnv out;
  for (std::string_view name : names) {
    InferredType acc = types::Never{};
    for (const TypeEnv& env : envs) {
      const auto it = env.find(name);
      // A name that one environment lacks counts as Unknown there and is thereby dropped. Merging
      // {x: int, y: str} with {x: int} leaves {x: int}.
      acc = join_types(acc, it == env.end() ? InferredType() : it->second);
      if (acc.is<types::Unknown>()) break;
    }
    if (is_known(acc)) out.emplace(std::string(name), std::move(acc));
  }
  return out;
}

bool any_pair_incompatible(const std::vector<InferredType>& a, const std::vector<InferredType>& b) {
  // Only the common length is compared; a difference in count is not reported here.
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (!types_compatible(a[i], b[i])) return true;
  }
  return false;
}

bool any_pair_unassignable(const std::vector<InferredType>& targets, const std::vector<InferredType>& values) {
  const std::size_t n = std::min(targets.size(), values.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Needed because type_assignable refuses Unknown, whereas types_compatible above lets it pass
    // by itself.
    if (!is_known(targets[i]) || !is_known(values[i])) continue;
    if (!type_assignable(targets[i], values[i])) return true;
  }
  return false;
}

// No value means that the node gives no type; callers that need a type turn it into Unknown with
// value_or.
std::optional<InferredType> infer_type(const SemanticAnalyzer& a, const ir::IR& node) {
  using namespace static_types_impl;
  switch (node.kind()) {
    case ir::Kind::Int: return types::Int{};
    case ir::Kind::Float: return types::Float{};
    case ir::Kind::String: return types::Str{};
    case ir::Kind::Bool: return types::Bool{};
    case ir::Kind::None: return types::None{};
    case ir::Kind::Ref: {
      const auto it = a.variable_types.find(node.get<ir::Ref>().name);
      if (it == a.variable_types.end()) return std::nullopt;
      return it->second;
    }
    case ir::Kind::Call: return infer_call(a, node.get<ir::Call>());
    // Operations are told apart by opcode in the second switch.
    case ir::Kind::Op: break;
    default: return std::nullopt;
  }
  const auto& op = node.get<ir::Op>();
  switch (op.opcode) {
    case ir::IROpCode::GetAttr: return infer_get_attr(a, op);
    // Lists and sets have a single joined element type, so [1, "a"] is a list of Unknown, while a
    // tuple keeps a type per position and (1, "a") is a tuple of int and str.
    case ir::IROpCode::ListLiteral: return T::list(join_expression_types(a, op.args));
    case ir::IROpCode::SetLiteral: return T::set(join_expression_types(a, op.args));
    case ir::IROpCode::TupleLiteral: {
      std::vector<InferredType> elements;
      elements.reserve(op.args.size());
      for (const ir::IR& arg : op.args) elements.push_back(infer_type(a, arg).value_or(InferredType()));
      return T::tuple(std::move(elements));
    }
    case ir::IROpCode::DictLiteral: return infer_dict(a, op);
    case ir::IROpCode::OpLambda: return infer_lambda(a, op);
    default: return std::nullopt;
  }
}

std::vector<InferredType> infer_union_type_args(const SemanticAnalyzer& a, std::string_view union_name,
                                                std::optional<std::string_view> variant,
                                                std::span<const ir::IR> args) {
  const auto scheme = a.union_schemes.find(union_name);
  // An empty result means no type arguments, which types_compatible and type_assignable accept
  // against any.
  if (scheme == a.union_schemes.end()) return {};
  // One entry per type parameter, each starting as Never so that the first argument seen simply
  // replaces it.
  std::vector<InferredType> out(scheme->second.type_params.size(), InferredType(types::Never{}));
  if (variant) {
    const auto slots = scheme->second.field_slots.find(*variant);
    if (slots != scheme->second.field_slots.end()) {
      // Bounded by both lists, so surplus fields or surplus arguments are ignored.
      for (std::size_t i = 0; i < slots->second.size() && i < args.size(); ++i) {
        const auto [is_param, k] = slots->second[i];
        // A slot that is no type parameter, or whose index lies outside the parameter list,
        // contributes nothing.
        if (!is_param || k >= out.size()) continue;
        // Several fields may share a parameter: with slot 0 twice and arguments 1 and "a", it goes
        // from Never to int to Unknown. An argument without an inferred type is left out and does
        // not spoil the join.
        if (auto t = infer_type(a, args[i])) out[k] = join_types(out[k], *t);
      }
    }
  }
  // A parameter that no argument determined ends as Unknown, so Never does not leave this
  // function.
  for (InferredType& t : out) t = static_types_impl::never_to_unknown(std::move(t));
  return out;
}

// A null node is allowed and, like a node that is not a String, means Unknown.
InferredType parse_return_annotation(const SemanticAnalyzer& a, const ir::IR* node) {
  if (node == nullptr) return InferredType();
  if (const auto* s = node->as<ir::String>()) return parse_annotation_type(a, s->value);
  return InferredType();
}

// Only the four literal operations count. The List and Tuple nodes that list_or_tuple_items
// accepts are not operations and give false.
bool is_collection_literal(const ir::IR& node) {
  const auto* op = node.as<ir::Op>();
  if (!op) return false;
  switch (op->opcode) {
    case ir::IROpCode::ListLiteral:
    case ir::IROpCode::TupleLiteral:
    case ir::IROpCode::SetLiteral:
    case ir::IROpCode::DictLiteral:
      return true;
    default:
      return false;
  }
}

}  // namespace brisel::semantic
