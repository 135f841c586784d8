// Struct, trait, enum and union definitions for both compilers
// (construct_compiler.h). A definition becomes its field defaults compiled
// inline, one descriptor constant and one instruction (MakeStruct, MakeTrait,
// MakeEnum, MakeUnion) that binds the name itself and leaves nothing on the
// stack (statement lists know it: `leaves_no_value`, construct_control.h).
//
// The descriptor is described as a `Descriptor` tree and turned into the
// compiler's constant by its `descriptor_constant` hook (a standalone tuple
// value, or a Python tuple turned into a value word).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brisel_core/src/common/result.h"
#include "brisel_core/src/vm/construct_compiler.h"
#include "brisel_core/src/vm/construct_functions.h"
#include "brisel_core/src/vm/opcode.h"

namespace brisel::vm {

// A descriptor value: texts, booleans, integers, nil, tuples, lists, and
// function values (a `Word` leaf holds the function constant the compiler's
// `compile_function` made; `descriptor_constant` takes it over).
template <class Value>
struct Descriptor {
  enum class Kind : std::uint8_t { Text, Bool, Int, Nil, Tuple, List, Word };
  Kind kind = Kind::Nil;
  std::string text;
  bool flag = false;
  std::int64_t number = 0;
  std::vector<Descriptor> items;
  std::optional<Value> word;

  static Descriptor of_text(std::string t) {
    Descriptor d;
    d.kind = Kind::Text;
    d.text = std::move(t);
    return d;
  }
  static Descriptor of_bool(bool b) {
    Descriptor d;
    d.kind = Kind::Bool;
    d.flag = b;
    return d;
  }
  static Descriptor of_int(std::int64_t n) {
    Descriptor d;
    d.kind = Kind::Int;
    d.number = n;
    return d;
  }
  static Descriptor nil() { return Descriptor{}; }
  static Descriptor tuple(std::vector<Descriptor> items) {
    Descriptor d;
    d.kind = Kind::Tuple;
    d.items = std::move(items);
    return d;
  }
  static Descriptor list(std::vector<Descriptor> items) {
    Descriptor d;
    d.kind = Kind::List;
    d.items = std::move(items);
    return d;
  }
  static Descriptor of_word(Value v) {
    Descriptor d;
    d.kind = Kind::Word;
    d.word = std::move(v);
    return d;
  }
  static Descriptor texts(const std::vector<std::string>& names) {
    std::vector<Descriptor> items;
    items.reserve(names.size());
    for (const auto& n : names) items.push_back(of_text(n));
    return tuple(std::move(items));
  }
};

template <ConstructCompiler C>
using DescriptorOf = Descriptor<typename C::Traits::Value>;

namespace definition_detail {

// The names of a sequence of name items. Other items are skipped by the
// standalone compiler and kept as the empty name by the unified compiler
// when `keep_others` asks for it.
template <ConstructCompiler C>
typename C::Status names_of(C& c, const typename C::Input& item, std::vector<std::string>& out, bool keep_others) {
  if (!c.is_sequence(item)) return {};
  typename C::Elements el{};
  BRISEL_TRY_VOID(c.elements(item, el));
  for (std::size_t i = 0; i < el.size(); ++i) {
    if (auto n = c.name_of(el[i]))
      out.push_back(std::move(*n));
    else if (keep_others)
      out.emplace_back();
  }
  return {};
}

constexpr bool unified(CompilerFlavor f) { return f == CompilerFlavor::Unified; }

// Field entries (name, has-default flag, default, annotation) of a struct or a
// trait: each default is compiled inline and counted; each field becomes
// (name, has_default) or (name, has_default, annotation).
template <ConstructCompiler C>
typename C::Status compile_fields(C& c, const typename C::Input& list, std::vector<DescriptorOf<C>>& fields,
                                  std::int64_t& n_defaults) {
  using D = DescriptorOf<C>;
  if (!c.is_sequence(list)) return {};
  typename C::Elements entries{};
  BRISEL_TRY_VOID(c.elements(list, entries));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!c.is_sequence(entries[i])) continue;
    typename C::Elements el{};
    BRISEL_TRY_VOID(c.elements(entries[i], el));
    if (el.size() < 2) continue;
    std::vector<D> field;
    field.push_back(D::of_text(c.name_of(el[0]).value_or(std::string())));
    const bool has_default = c.bool_value(el[1]).value_or(false);
    field.push_back(D::of_bool(has_default));
    if (has_default && el.size() >= 3) {
      BRISEL_TRY_VOID(c.compile_node(el[2]));
      ++n_defaults;
    }
    if (el.size() >= 4) {
      auto annotation = unified(C::kFlavor) ? c.name_of(el[3]) : c.string_value(el[3]);
      if (annotation) field.push_back(D::of_text(std::move(*annotation)));
    }
    fields.push_back(D::tuple(std::move(field)));
  }
  return {};
}

// A method's function item: an operation, or a sequence, of two or more items.
template <ConstructCompiler C>
typename C::Status function_items(C& c, const typename C::Input& fn, typename C::Elements& out, bool& ok) {
  ok = false;
  if (c.is_operation(fn))
    BRISEL_TRY_VOID(c.operands(fn, out));
  else if (c.is_sequence(fn))
    BRISEL_TRY_VOID(c.elements(fn, out));
  else
    return {};
  ok = out.size() >= 2;
  return {};
}

}  // namespace definition_detail

// A method list: (name, function or nil, is_static) per entry, in a list.
template <ConstructCompiler C>
typename C::Status compile_methods(C& c, const typename C::Input& list, std::vector<DescriptorOf<C>>& out) {
  using D = DescriptorOf<C>;
  if (!c.is_sequence(list)) return {};
  typename C::Elements entries{};
  BRISEL_TRY_VOID(c.elements(list, entries));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!c.is_sequence(entries[i])) continue;
    typename C::Elements el{};
    BRISEL_TRY_VOID(c.elements(entries[i], el));
    if (el.size() < 2) return fail_arg_count(c, "method", 2, el.size());
    std::string name = c.name_of(el[0]).value_or(std::string());
    const bool is_static = el.size() >= 3 && c.bool_value(el[2]).value_or(false);
    if (c.is_none(el[1])) {
      out.push_back(D::tuple({D::of_text(std::move(name)), D::nil(), D::of_bool(is_static)}));
      continue;
    }
    typename C::Elements fn{};
    bool ok = false;
    BRISEL_TRY_VOID(definition_detail::function_items(c, el[1], fn, ok));
    if (!ok) continue;
    typename C::Traits::Value function = C::Traits::nil();
    BRISEL_TRY_VOID(compile_method_function(c, fn, name, function));
    out.push_back(D::tuple({D::of_text(std::move(name)), D::of_word(std::move(function)), D::of_bool(is_static)}));
  }
  return {};
}

namespace definition_detail {

template <ConstructCompiler C>
typename C::Status emit_definition(C& c, VMOpCode op, DescriptorOf<C> descriptor) {
  std::uint32_t index = 0;
  BRISEL_TRY_VOID(c.descriptor_constant(std::move(descriptor), index));
  c.core().emit(op, index);
  return {};
}

// An extends item: one name, a sequence of names, or none.
template <ConstructCompiler C>
typename C::Status extends_of(C& c, const typename C::Input& item, std::vector<std::string>& out) {
  if (auto n = c.name_of(item)) {
    out.push_back(std::move(*n));
    return {};
  }
  if (c.is_none(item)) return {};
  return names_of(c, item, out, false);
}

// Whether an item is a sequence of name items only (empty included).
template <ConstructCompiler C>
typename C::Status all_names(C& c, const typename C::Input& item, bool& out) {
  out = false;
  if (!c.is_sequence(item)) return {};
  typename C::Elements el{};
  BRISEL_TRY_VOID(c.elements(item, el));
  for (std::size_t i = 0; i < el.size(); ++i)
    if (!c.name_of(el[i])) return {};
  out = !unified(C::kFlavor) || el.size() > 0;
  return {};
}

}  // namespace definition_detail

// `OpStruct` (name, fields[, implements[, extends[, methods]]]).
template <ConstructCompiler C>
typename C::Status compile_struct(C& c, const typename C::Elements& args) {
  using D = DescriptorOf<C>;
  using namespace definition_detail;
  if (args.size() < 2) return fail_arg_count(c, "struct", 2, args.size());
  std::string name = c.name_of(args[0]).value_or("<struct>");
  std::vector<std::string> implements, extends;
  const typename C::Input* methods = nullptr;
  if (args.size() >= 4) {
    BRISEL_TRY_VOID(names_of(c, args[2], implements, false));
    BRISEL_TRY_VOID(extends_of(c, args[3], extends));
    if (args.size() >= 5) methods = &args[4];
  } else if (args.size() == 3) {
    bool names_only = false;
    BRISEL_TRY_VOID(all_names(c, args[2], names_only));
    if (auto single = c.name_of(args[2]))
      extends.push_back(std::move(*single));
    else if (names_only)
      BRISEL_TRY_VOID(names_of(c, args[2], implements, false));
    else
      methods = &args[2];
  }

  std::vector<D> fields;
  std::int64_t n_defaults = 0;
  BRISEL_TRY_VOID(compile_fields(c, args[1], fields, n_defaults));
  std::vector<D> method_list;
  if (methods) BRISEL_TRY_VOID(compile_methods(c, *methods, method_list));

  std::vector<D> items;
  items.push_back(D::of_text(std::move(name)));
  items.push_back(D::tuple(std::move(fields)));
  items.push_back(D::of_int(n_defaults));
  if (!implements.empty() || !extends.empty()) {
    items.push_back(D::texts(implements));
    items.push_back(extends.empty() ? D::nil() : D::texts(extends));
  }
  if (methods) items.push_back(D::list(std::move(method_list)));
  return emit_definition(c, VMOpCode::MakeStruct, D::tuple(std::move(items)));
}

// `TraitDef` (name, extends, fields[, methods]): fields read as struct fields.
template <ConstructCompiler C>
typename C::Status compile_trait(C& c, const typename C::Elements& args) {
  using D = DescriptorOf<C>;
  using namespace definition_detail;
  if (args.size() < 3) return fail_arg_count(c, "trait", 3, args.size());
  std::string name = c.name_of(args[0]).value_or(std::string());
  std::vector<std::string> extends;
  BRISEL_TRY_VOID(names_of(c, args[1], extends, false));
  std::vector<D> fields;
  std::int64_t n_defaults = 0;
  BRISEL_TRY_VOID(compile_fields(c, args[2], fields, n_defaults));
  std::vector<D> items;
  items.push_back(D::of_text(std::move(name)));
  items.push_back(D::texts(extends));
  items.push_back(D::tuple(std::move(fields)));
  items.push_back(D::of_int(n_defaults));
  if (args.size() >= 4) {
    std::vector<D> method_list;
    BRISEL_TRY_VOID(compile_methods(c, args[3], method_list));
    items.push_back(D::list(std::move(method_list)));
  }
  return emit_definition(c, VMOpCode::MakeTrait, D::tuple(std::move(items)));
}

// `EnumDef` (name, variants): the pair (name, variant names).
template <ConstructCompiler C>
typename C::Status compile_enum(C& c, const typename C::Elements& args) {
  using D = DescriptorOf<C>;
  using namespace definition_detail;
  if (args.size() < 2) return fail_arg_count(c, "enum", 2, args.size());
  std::vector<std::string> variants;
  BRISEL_TRY_VOID(names_of(c, args[1], variants, unified(C::kFlavor)));
  return emit_definition(c, VMOpCode::MakeEnum,
                         D::tuple({D::of_text(c.name_of(args[0]).value_or(std::string())), D::texts(variants)}));
}

// `UnionDef` (name, type parameters, variants[, methods]): (name, type
// parameters, ((variant, field names, field types), ...)[, [(method, function),
// ...]]). A field without type has the empty type.
template <ConstructCompiler C>
typename C::Status compile_union(C& c, const typename C::Elements& args) {
  using D = DescriptorOf<C>;
  using namespace definition_detail;
  constexpr bool kUnified = unified(C::kFlavor);
  if (args.size() == 0) return fail_arg_count(c, "union", 1, 0);
  if (kUnified && args.size() < 3)
    return c.fail(ErrorKind::ValueError, "UnionDef: expected (name, type_params, variants)");
  std::string name = c.name_of(args[0]).value_or(std::string());
  std::vector<std::string> type_params;
  if (args.size() >= 2) BRISEL_TRY_VOID(names_of(c, args[1], type_params, kUnified));

  std::vector<D> variants;
  if (args.size() >= 3 && c.is_sequence(args[2])) {
    typename C::Elements entries{};
    BRISEL_TRY_VOID(c.elements(args[2], entries));
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (!kUnified && !c.is_sequence(entries[i])) continue;
      typename C::Elements el{};
      BRISEL_TRY_VOID(c.elements(entries[i], el));
      if (el.size() < 2) {
        if constexpr (kUnified) return c.fail(ErrorKind::ValueError, "UnionDef: variant must be (name, fields)");
        continue;
      }
      std::vector<std::string> field_names, field_types;
      if (c.is_sequence(el[1])) {
        typename C::Elements fields{};
        BRISEL_TRY_VOID(c.elements(el[1], fields));
        for (std::size_t f = 0; f < fields.size(); ++f) {
          if (auto bare = c.name_of(fields[f])) {
            field_names.push_back(std::move(*bare));
            field_types.emplace_back();
            continue;
          }
          std::optional<std::string> field_name;
          std::optional<std::string> field_type;
          if (c.is_sequence(fields[f])) {
            typename C::Elements pair{};
            BRISEL_TRY_VOID(c.elements(fields[f], pair));
            if (pair.size() >= 1) field_name = c.name_of(pair[0]);
            if (pair.size() >= 2) field_type = kUnified ? c.name_of(pair[1]) : c.string_value(pair[1]);
          }
          if (!field_name && !kUnified) continue;
          field_names.push_back(field_name.value_or(std::string()));
          field_types.push_back(field_type.value_or(std::string()));
        }
      }
      variants.push_back(D::tuple(
          {D::of_text(c.name_of(el[0]).value_or(std::string())), D::texts(field_names), D::texts(field_types)}));
    }
  }

  std::vector<D> methods;
  if (args.size() >= 4 && c.is_sequence(args[3])) {
    typename C::Elements entries{};
    BRISEL_TRY_VOID(c.elements(args[3], entries));
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (!c.is_sequence(entries[i])) continue;
      typename C::Elements el{};
      BRISEL_TRY_VOID(c.elements(entries[i], el));
      if (el.size() < 2) return fail_arg_count(c, "method", 2, el.size());
      typename C::Elements fn{};
      bool ok = false;
      BRISEL_TRY_VOID(function_items(c, el[1], fn, ok));
      if (!ok) continue;
      std::string method = c.name_of(el[0]).value_or(std::string());
      typename C::Traits::Value function = C::Traits::nil();
      BRISEL_TRY_VOID(compile_method_function(c, fn, method, function));
      methods.push_back(D::tuple({D::of_text(std::move(method)), D::of_word(std::move(function))}));
    }
  }

  std::vector<D> items;
  items.push_back(D::of_text(std::move(name)));
  items.push_back(D::texts(type_params));
  items.push_back(D::tuple(std::move(variants)));
  if (args.size() >= 4 && (kUnified || !methods.empty())) items.push_back(D::list(std::move(methods)));
  return emit_definition(c, VMOpCode::MakeUnion, D::tuple(std::move(items)));
}

}  // namespace brisel::vm
