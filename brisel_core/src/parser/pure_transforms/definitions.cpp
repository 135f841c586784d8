/*
 * Converts lambdas, structs, traits, enums and unions from parse nodes to IR definition ops. Each
 * statement function walks the named children once, collects names and member records into local
 * lists, and assembles the op's positional arguments at the end, when it is known which optional
 * parts exist. Structs and traits share add_member, which sends fields to read_field and methods
 * to add_method under a MemberRules flag; lambdas and methods share the parameter records of
 * transform_lambda_params and the OpLambda layout of make_lambda. Rules such as duplicate names or
 * a missing body are checked here and end the conversion with an error message.
 */
#include "brisel_core/src/parser/pure_transforms/definitions.h"

#include <unordered_set>

#include <fmt/format.h>

namespace brisel::parser {

namespace definitions_impl {

using ir::IROpCode;

// Gives error messages a name even if the identifier has not been read yet. The view points into
// the optional's own string, so it must not outlive `name`.
std::string_view name_or_unknown(const std::optional<std::string>& name) {
  return name ? std::string_view(*name) : std::string_view("?");
}

// The texts of a clause's `identifier` children, as Strings.
ir::Nodes identifier_texts(TSNode clause, std::string_view source) {
  ir::Nodes out;
  for (const TSNode& c : named_children(clause)) {
    if (node_kind(c) == NodeKind::k_identifier) out.push_back(make_string(node_text(c, source)));
  }
  return out;
}

// The return type is a third argument only when one was written; otherwise OpLambda has just the
// parameters and the body.
ir::IR make_lambda(ir::IR params, ir::IR body, std::optional<ir::IR> return_type, std::uint64_t start,
                   std::uint64_t end) {
  ir::Nodes args = ir::nodes(std::move(params), std::move(body));
  if (return_type) args.push_back(std::move(*return_type));
  return make_op(IROpCode::OpLambda, std::move(args), start, end);
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The field and method steps that structs and traits share.
struct MemberRules {
  // Selects the trait variant of the shared steps: other error texts, method parameters in a List
  // instead of a Tuple, and a lambda span of 0 to 0 instead of the method's own.
  bool trait;
};

struct DefinitionParts {
  ir::Nodes fields;
  ir::Nodes methods;
  // Carries the field order rule from one add_field call to the next, so one DefinitionParts must
  // serve exactly one struct or trait. Once true it stays true, since a later field without a
  // default is an error.
  bool previous_has_default = false;
};

// Appends [name, has_default, default or None, type]. The Bool lets a default whose IR is None be
// told from no default at all. The fields x, y=1 pass; with x=1, y the second call finds
// previous_has_default set and fails.
PResult<bool> add_field(TSNode field, std::string_view source, MemberRules rules, DefinitionParts& parts) {
  BRISEL_TRY(f, read_field(field, source));
  const std::string name = f.name.value_or(std::string());
  const bool has_default = f.default_value.has_value();
  if (!has_default && parts.previous_has_default) {
    if (rules.trait) return fail("trait: non-default field after default field");
    return fail(fmt::format("non-default field '{}' follows default field", name));
  }
  ir::IR default_ir = has_default ? std::move(*f.default_value) : ir::IR();
  parts.fields.push_back(make_tuple(
      ir::nodes(make_string(name), make_bool(has_default), std::move(default_ir), std::move(f.type))));
  parts.previous_has_default = has_default;
  return true;
}

// Gathers the parts of one method first and checks them only after the loop, so the checks do not
// depend on the order of the children. A false result means that the method had no name and
// nothing was appended; broken rules are errors.
PResult<bool> add_method(TSNode method, std::string_view source, MemberRules rules, DefinitionParts& parts) {
  std::optional<ir::IR> body;
  std::vector<std::string> decorators;
  std::optional<ir::IR> return_type;
  std::optional<std::string> name;
  ir::Nodes params;
  std::optional<std::string_view> symbol;
  for (const TSNode& c : named_children(method)) {
    switch (node_kind(c)) {
      case NodeKind::k_block: {
        BRISEL_TRY(b, transform_node(c, source));
        body = std::move(b);
        break;
      }
      case NodeKind::k_decorator:
        for (const TSNode& d : named_children(c)) {
          if (node_kind(d) == NodeKind::k_identifier) decorators.push_back(node_string(d, source));
        }
        break;
      case NodeKind::k_type_expr: return_type = make_string(node_text(c, source)); break;
      case NodeKind::k_identifier:
        if (!name) name = node_string(c, source);
        break;
      case NodeKind::k_lambda_params: {
        BRISEL_TRY(p, transform_lambda_params(c, source));
        params = std::move(p);
        break;
      }
      case NodeKind::k_operator_symbol: symbol = node_text(c, source); break;
      default: break;
    }
  }
  // Resolved after the loop because the name depends on the number of parameters: `-` becomes
  // op_neg with one and op_sub with two. The count takes in each parameter record, a `self`
  // included, and the resulting name replaces one read from an identifier.
  if (symbol) {
    auto op_name = operator_method_name(*symbol, params.size());
    if (!op_name) return fail(fmt::format("invalid operator '{}' with {} param(s)", *symbol, params.size()));
    name = std::string(*op_name);
  }
  bool is_abstract = false;
  bool is_static = false;
  for (const auto& d : decorators) {
    if (d == "abstract") is_abstract = true;
    if (d == "static") is_static = true;
  }
  if (!name) return false;
  if (is_abstract && *name == "init") return fail("init cannot be abstract");
  if (is_static && *name == "init") return fail("init cannot be static");
  // Only an abstract method may lack a body. The doubled braces in the messages are fmt escapes
  // and print as single ones.
  if (!is_abstract && !body) {
    if (rules.trait) return fail(fmt::format("trait method '{}' has no body (add @abstract or => {{...}})", *name));
    return fail(fmt::format("method '{}' has no body (add @abstract or => {{...}})", *name));
  }
  // Looks into the first parameter record, whose item 0 is the parameter's name. For a variadic
  // parameter that item is "*", so it does not match `self` here.
  if (is_static && !params.empty()) {
    const auto* first = params[0].as<ir::Tuple>();
    if (first != nullptr && !first->items.empty()) {
      const auto* pname = first->items[0].as<ir::String>();
      if (pname != nullptr && pname->value == "self") {
        return fail(fmt::format("@static method '{}' must not have 'self' parameter", *name));
      }
    }
  }
  // Whoever reads the methods has to expect this difference: a trait's parameters are a List, a
  // struct's a Tuple.
  ir::IR wrapped = rules.trait ? make_list(std::move(params)) : make_tuple(std::move(params));
  // An abstract method is a record of four items, [name, None, is_static, [params, return type or
  // None]]. A concrete one has three, [name, lambda, is_static], with the parameters and return
  // type inside the lambda.
  if (is_abstract) {
    ir::IR ret = return_type ? std::move(*return_type) : ir::IR();
    parts.methods.push_back(make_tuple(ir::nodes(make_string(*name), ir::IR(), make_bool(is_static),
                                                 make_tuple(ir::nodes(std::move(wrapped), std::move(ret))))));
    return true;
  }
  const std::uint64_t start = rules.trait ? 0 : node_start(method);
  const std::uint64_t end = rules.trait ? 0 : node_end(method);
  ir::IR lambda = make_lambda(std::move(wrapped), std::move(*body), std::move(return_type), start, end);
  parts.methods.push_back(make_tuple(ir::nodes(make_string(*name), std::move(lambda), make_bool(is_static))));
  return true;
}

// A field or a method of a struct or trait body, in source order; other
// children are not members and are passed over.
PResult<void> add_member(TSNode child, std::string_view source, MemberRules rules, DefinitionParts& parts) {
  // The Bool results of both calls are dropped, so a method without a name vanishes quietly, while
  // an error stops the whole definition.
  switch (node_kind(child)) {
    case NodeKind::k_struct_field: BRISEL_TRY_VOID(add_field(child, source, rules, parts)); break;
    case NodeKind::k_struct_method: BRISEL_TRY_VOID(add_method(child, source, rules, parts)); break;
    default: break;
  }
  return {};
}

struct OperatorName {
  std::string_view symbol;
  std::size_t params;
  std::string_view name;
};

// Looked up by symbol and parameter count together, which is why `+` and `-` have two rows each.
// Multi-word symbols must be written with one space between the words, the form
// operator_method_name reduces its input to. The views point at string literals, so a returned
// name stays valid after the lookup.
constexpr OperatorName kOperatorNames[] = {
    {"+", 1, "op_pos"},       {"+", 2, "op_add"},      {"-", 1, "op_neg"},
    {"-", 2, "op_sub"},       {"~", 1, "op_bnot"},     {"*", 2, "op_mul"},
    {"/", 2, "op_div"},       {"//", 2, "op_floordiv"}, {"%", 2, "op_mod"},
    {"**", 2, "op_pow"},      {"==", 2, "op_eq"},      {"!=", 2, "op_ne"},
    {"<", 2, "op_lt"},        {"<=", 2, "op_le"},      {">", 2, "op_gt"},
    {">=", 2, "op_ge"},       {"&", 2, "op_band"},     {"|", 2, "op_bor"},
    {"^", 2, "op_bxor"},      {"<<", 2, "op_lshift"},  {">>", 2, "op_rshift"},
    {"in", 2, "op_in"},       {"not in", 2, "op_not_in"},
};

}  // namespace definitions_impl

// ---- lambdas and parameters -----------------------------------------------------

IrResult transform_lambda_expr(TSNode node, std::string_view source) {
  ir::Nodes params;
  std::optional<ir::IR> body;
  std::optional<ir::IR> return_type;
  for (const TSNode& c : named_children(node)) {
    switch (node_kind(c)) {
      case NodeKind::k_lambda_params: {
        BRISEL_TRY(p, transform_lambda_params(c, source));
        params = std::move(p);
        break;
      }
      // This can only be the return type: the annotations of parameters sit deeper, under the
      // parameter nodes, and are read by transform_lambda_params.
      case NodeKind::k_type_expr: return_type = make_string(node_text(c, source)); break;
      case NodeKind::k_block: {
        BRISEL_TRY(b, transform_node(c, source));
        body = std::move(b);
        break;
      }
      default: break;
    }
  }
  if (!body) return fail("Lambda without body");
  return definitions_impl::make_lambda(make_tuple(std::move(params)), std::move(*body),
                                       std::move(return_type), node_start(node),
                                       node_end(node));
}

// Returns the records in source order. An ordinary parameter gives three items, [name, default,
// annotation], with None for a missing default or annotation; a variadic one gives two, ["*",
// name].
PResult<ir::Nodes> transform_lambda_params(TSNode node, std::string_view source) {
  ir::Nodes entries;
  for (const TSNode& c : named_children(node)) {
    const NodeKind k = node_kind(c);
    if (k == NodeKind::k_lambda_param) {
      std::optional<std::string> name;
      ir::IR default_ir;
      ir::IR annotation;
      for (const TSNode& p : named_children(c)) {
        const NodeKind pk = node_kind(p);
        if (pk == NodeKind::k_type_expr) {
          annotation = make_string(node_text(p, source));
        } else if (pk == NodeKind::k_identifier && !name) {
          name = node_string(p, source);
        } else {
          // Reached by whatever is neither a type nor the first identifier. For a parameter x with
          // the default y both children are identifiers: x is taken as the name, and y, coming
          // second, lands here as the default.
          BRISEL_TRY(d, transform_node(p, source));
          default_ir = std::move(d);
        }
      }
      entries.push_back(make_tuple(
          ir::nodes(make_string(name.value_or(std::string())), std::move(default_ir), std::move(annotation))));
    } else if (k == NodeKind::k_variadic_param) {
      for (const TSNode& p : named_children(c)) {
        if (node_kind(p) == NodeKind::k_identifier) {
          entries.push_back(make_tuple(ir::nodes(make_string("*"), make_string(node_text(p, source)))));
        }
      }
    }
  }
  return entries;
}

// Builds the same ["*", name] pair as transform_lambda_params, for a variadic parameter converted
// as a node by itself.
IrResult transform_variadic_param(TSNode node, std::string_view source) {
  const auto id = first_of_kind(named_children(node), NodeKind::k_identifier);
  if (!id) return fail("variadic_param: no identifier found");
  return make_tuple(ir::nodes(make_string("*"), make_string(node_text(*id, source))));
}

// Sorts the children by kind and order: a type expression is the type, the first identifier the
// name, and any other child after the name the default. A field x of type int with the default 5
// gives the name "x", the type "int" and the IR of 5. A missing name is no error here; the callers
// decide about that.
PResult<FieldParts> read_field(TSNode node, std::string_view source) {
  FieldParts parts;
  for (const TSNode& c : named_children(node)) {
    const NodeKind k = node_kind(c);
    if (k == NodeKind::k_type_expr) {
      parts.type = make_string(node_text(c, source));
    } else if (k == NodeKind::k_identifier && !parts.name) {
      parts.name = node_string(c, source);
    } else if (parts.name) {
      BRISEL_TRY(d, transform_node(c, source));
      parts.default_value = std::move(d);
    }
  }
  return parts;
}

// ---- structs and traits -----------------------------------------------------------

std::optional<std::string_view> operator_method_name(std::string_view symbol, std::size_t params) {
  // Declared outside the branch because `symbol` is pointed at its characters and is still read in
  // the table search below.
  std::string normalised;
  if (symbol.find(' ') != std::string_view::npos) {
    std::size_t i = 0;
    while (i < symbol.size()) {
      while (i < symbol.size() && definitions_impl::is_ascii_space(symbol[i])) ++i;
      const std::size_t start = i;
      while (i < symbol.size() && !definitions_impl::is_ascii_space(symbol[i])) ++i;
      // Trailing whitespace leaves an empty word with i equal to start, which must not add a
      // separator. The text "not", three spaces, "in" comes out as "not in".
      if (i > start) {
        if (!normalised.empty()) normalised.push_back(' ');
        normalised.append(symbol.substr(start, i - start));
      }
    }
    symbol = normalised;
  }
  // Both parts must match: `~` with two parameters finds no row, and add_method turns the nullopt
  // into its invalid operator error.
  for (const auto& e : definitions_impl::kOperatorNames) {
    if (e.symbol == symbol && e.params == params) return e.name;
  }
  return std::nullopt;
}

IrResult transform_struct_stmt(TSNode node, std::string_view source) {
  using namespace definitions_impl;
  std::optional<std::string> name;
  ir::Nodes implements;
  ir::Nodes extends;
  bool has_implements = false;
  bool has_extends = false;
  DefinitionParts parts;
  const MemberRules rules{false};
  for (const TSNode& c : named_children(node)) {
    switch (node_kind(c)) {
      case NodeKind::k_identifier:
        if (!name) name = node_string(c, source);
        break;
      case NodeKind::k_struct_implements:
        has_implements = true;
        for (auto& n : identifier_texts(c, source)) implements.push_back(std::move(n));
        break;
      case NodeKind::k_struct_extends:
        has_extends = true;
        for (auto& n : identifier_texts(c, source)) extends.push_back(std::move(n));
        break;
      default:
        BRISEL_TRY_VOID(add_member(c, source, rules, parts));
        break;
    }
  }
  if (!name) return fail("struct_stmt: missing name");
  const bool has_methods = !parts.methods.empty();
  ir::Nodes args = ir::nodes(make_string(*name), make_tuple(std::move(parts.fields)));
  // The arguments are positional, so a later one forces the earlier ones to be present. A struct
  // with methods only gets an empty implements List, None for extends and then the methods, five
  // arguments in all; one with only extends gets four, and one with fields alone stops at two.
  if (has_implements || has_extends || has_methods) args.push_back(make_list(std::move(implements)));
  if (has_extends || has_methods) {
    args.push_back(has_extends ? make_list(std::move(extends)) : ir::IR());
  }
  if (has_methods) args.push_back(make_list(std::move(parts.methods)));
  return make_op_at(IROpCode::OpStruct, std::move(args), node);
}

IrResult transform_trait_stmt(TSNode node, std::string_view source) {
  using namespace definitions_impl;
  std::optional<std::string> name;
  ir::Nodes extends;
  DefinitionParts parts;
  const MemberRules rules{true};
  for (const TSNode& c : named_children(node)) {
    switch (node_kind(c)) {
      case NodeKind::k_identifier:
        if (!name) name = node_string(c, source);
        break;
      case NodeKind::k_trait_extends:
        for (auto& n : identifier_texts(c, source)) extends.push_back(std::move(n));
        break;
      default:
        BRISEL_TRY_VOID(add_member(c, source, rules, parts));
        break;
    }
  }
  if (!name) return fail("trait_stmt: missing name");
  // Unlike a struct, a trait has its extends List in any case, empty if nothing is extended, and
  // ahead of the fields. Only the methods are optional, so no placeholders are needed.
  ir::Nodes args =
      ir::nodes(make_string(*name), make_list(std::move(extends)), make_tuple(std::move(parts.fields)));
  if (!parts.methods.empty()) args.push_back(make_list(std::move(parts.methods)));
  return make_op_at(IROpCode::TraitDef, std::move(args), node);
}

// ---- enums and unions -------------------------------------------------------------

IrResult transform_enum_stmt(TSNode node, std::string_view source) {
  using definitions_impl::name_or_unknown;
  std::optional<std::string> name;
  ir::Nodes variants;
  std::unordered_set<std::string> seen;
  for (const TSNode& c : named_children(node)) {
    const NodeKind k = node_kind(c);
    if (k == NodeKind::k_enum_variant) {
      const auto vn = field_child(c, "name");
      if (!vn) return fail("enum_variant: missing name");
      std::string variant = node_string(*vn, source);
      // insert both tests and records the name; a second `Red` in the same enum yields false here
      // and fails.
      if (!seen.insert(variant).second) {
        return fail(fmt::format("enum '{}': duplicate variant '{}'", name_or_unknown(name), variant));
      }
      variants.push_back(make_string(variant));
    } else if (k == NodeKind::k_identifier && !name) {
      name = node_string(c, source);
    }
  }
  if (!name) return fail("enum_stmt: missing name");
  if (variants.empty()) return fail(fmt::format("enum '{}' must have at least one variant", *name));
  return make_op_at(ir::IROpCode::EnumDef, ir::nodes(make_string(*name), make_tuple(std::move(variants))),
                    node);
}

IrResult transform_union_stmt(TSNode node, std::string_view source) {
  using definitions_impl::name_or_unknown;
  std::optional<std::string> name;
  ir::Nodes type_params;
  ir::Nodes variants;
  ir::Nodes methods;
  std::unordered_set<std::string> variant_names;
  std::unordered_set<std::string> method_names;
  for (const TSNode& c : named_children(node)) {
    switch (node_kind(c)) {
      case NodeKind::k_identifier:
        if (!name) name = node_string(c, source);
        break;
      case NodeKind::k_type_params:
        for (auto& p : definitions_impl::identifier_texts(c, source)) type_params.push_back(std::move(p));
        break;
      case NodeKind::k_union_variant: {
        std::optional<std::string> vname;
        ir::Nodes fields;
        // Starts empty for each variant, so two variants may use the same field name while one
        // variant may not use it twice.
        std::unordered_set<std::string> field_names;
        for (const TSNode& v : named_children(c)) {
          const NodeKind vk = node_kind(v);
          if (vk == NodeKind::k_identifier && !vname) {
            vname = node_string(v, source);
          } else if (vk == NodeKind::k_union_field) {
            BRISEL_TRY(f, read_field(v, source));
            if (!f.name) return fail("union_field: missing name");
            if (!field_names.insert(*f.name).second) {
              return fail(fmt::format("union '{}' variant '{}': duplicate field '{}'", name_or_unknown(name),
                                      name_or_unknown(vname), *f.name));
            }
            fields.push_back(make_tuple(ir::nodes(make_string(*f.name), std::move(f.type))));
          }
        }
        if (!vname) return fail("union_variant: missing name");
        if (!variant_names.insert(*vname).second) {
          return fail(fmt::format("union '{}': duplicate variant '{}'", name_or_unknown(name), *vname));
        }
        // The record is [name, List of fields]; a variant without fields keeps an empty List in
        // the second place.
        variants.push_back(make_tuple(ir::nodes(make_string(*vname), make_list(std::move(fields)))));
        break;
      }
      case NodeKind::k_union_method: {
        std::optional<ir::IR> body;
        std::optional<ir::IR> return_type;
        std::optional<std::string> mname;
        ir::Nodes params;
        for (const TSNode& m : named_children(c)) {
          switch (node_kind(m)) {
            case NodeKind::k_block: {
              BRISEL_TRY(b, transform_node(m, source));
              body = std::move(b);
              break;
            }
            case NodeKind::k_type_expr: return_type = make_string(node_text(m, source)); break;
            case NodeKind::k_identifier:
              if (!mname) mname = node_string(m, source);
              break;
            case NodeKind::k_lambda_params: {
              BRISEL_TRY(p, transform_lambda_params(m, source));
              params = std::move(p);
              break;
            }
            default: break;
          }
        }
        const std::string_view uname = name_or_unknown(name);
        if (!mname) return fail("union_method: missing name");
        // The name `init` is refused because values of a union are made through its variants.
        if (*mname == "init") {
          return fail(fmt::format("union '{}': no init method -- the variants are the constructors", uname));
        }
        if (variant_names.contains(*mname)) {
          return fail(
              fmt::format("union '{}': method '{}' collides with a variant of the same name", uname, *mname));
        }
        if (method_names.contains(*mname)) {
          return fail(fmt::format("union '{}': duplicate method '{}'", uname, *mname));
        }
        if (!body) return fail(fmt::format("union '{}': method '{}' has no body", uname, *mname));
        // Recorded only after the checks above have passed, so that the duplicate test sees
        // earlier methods and not this one.
        method_names.insert(*mname);
        ir::IR lambda = definitions_impl::make_lambda(make_tuple(std::move(params)), std::move(*body),
                                                      std::move(return_type), node_start(c),
                                                      node_end(c));
        // A union method is a pair, [name, lambda], without the static flag that struct and trait
        // methods carry. Its lambda has the Tuple parameters and the real span, as for a struct.
        methods.push_back(make_tuple(ir::nodes(make_string(*mname), std::move(lambda))));
        break;
      }
      default: break;
    }
  }
  if (!name) return fail("union_stmt: missing name");
  if (variants.empty()) return fail(fmt::format("union '{}' must have at least one variant", *name));
  ir::Nodes args =
      ir::nodes(make_string(*name), make_list(std::move(type_params)), make_list(std::move(variants)));
  // The methods are a fourth argument only if there are some, while the type parameters are
  // present as a List even when empty.
  if (!methods.empty()) args.push_back(make_list(std::move(methods)));
  return make_op_at(ir::IROpCode::UnionDef, std::move(args), node);
}

}  // namespace brisel::parser
