#include "brisel_kiln/src/vm/py_interop/code_from_pure.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <type_traits>
#include <utility>
#include <vector>

#include "brisel_kiln/src/vm/py_interop/py_code_object.h"
#include "brisel_kiln/src/vm/py_interop/plugin_values.h"
#include "brisel_vm/src/collections/list.h"
#include "brisel_vm/src/value/blocks.h"

namespace brisel::kiln::vm {
namespace code_from_pure_detail {

using CompiledPure = brisel::vm::CompiledPattern<standalone::PureValue>;

// The function table as pure_value_to_py reads it: entry i becomes a new
// CodeObject instance holding its converted code.
PureFunctionTable table_of(PureFunctions functions) {
  PureFunctionTable t;
  t.count = functions.size();
  t.code_object = [functions](std::uint32_t i) -> PyObject* {
    std::optional<CodeObject> code = code_object_from_pure(functions[i], functions);
    if (!code) return nullptr;
    // Most functions a module defines are not called in a run: their hot
    // form waits for their first run.
    return code_object_to_py(share_deferring_hot_form(std::move(*code)));
  };
  return t;
}

std::optional<VmPattern> convert(const CompiledPure& p, const PureFunctionTable& table) {
  using namespace vm_pattern;
  if (const auto* lit = std::get_if<CompiledPure::Literal>(&p.node)) {
    std::optional<Value> v = pure_value_to_py(lit->value, &table);
    if (!v) return std::nullopt;
    return VmPattern{Literal{*v}};
  }
  if (const auto* any = std::get_if<CompiledPure::Or>(&p.node)) {
    VmPattern out{Or{}};
    auto& alternatives = std::get<Or>(out.v).alternatives;
    for (const auto& a : any->alternatives) {
      std::optional<VmPattern> sub = convert(a, table);
      if (!sub) {
        release_pattern_values(out);
        return std::nullopt;
      }
      alternatives.push_back(std::move(*sub));
    }
    return out;
  }
  if (const auto* tuple = std::get_if<CompiledPure::Tuple>(&p.node)) {
    VmPattern out{Tuple{}};
    auto& elements = std::get<Tuple>(out.v).elements;
    for (const auto& item : tuple->items) {
      if (item.is_star()) {
        elements.push_back(star_element(item.slot));
        continue;
      }
      std::optional<VmPattern> sub = convert(*item.pattern, table);
      if (!sub) {
        release_pattern_values(out);
        return std::nullopt;
      }
      elements.push_back(element_of(std::move(*sub)));
    }
    return out;
  }
  if (std::holds_alternative<CompiledPure::Wildcard>(p.node)) return VmPattern{Wildcard{}};
  if (const auto* var = std::get_if<CompiledPure::Var>(&p.node)) return VmPattern{Var{var->slot}};
  if (const auto* s = std::get_if<CompiledPure::Struct>(&p.node)) {
    Struct out{s->name, {}, s->variant};
    for (const auto& f : s->fields) out.fields.push_back(StructField{f.name, f.slot});
    return VmPattern{std::move(out)};
  }
  const auto& e = std::get<CompiledPure::Enum>(p.node);
  return VmPattern{Enum{e.enum_name, e.variant_name}};
}

// The record's patterns, for a record type whose patterns are compiled
// patterns; a pattern record of any other shape has nothing to convert.
template <class Patterns>
bool append_patterns(const Patterns& patterns, const PureFunctionTable& table, CodeObject& out) {
  using Item = typename Patterns::value_type;
  if constexpr (std::is_same_v<Item, CompiledPure>) {
    for (const auto& p : patterns) {
      std::optional<VmPattern> v = convert(p, table);
      if (!v) return false;
      out.patterns.push_back(std::move(*v));
    }
    return true;
  } else {
    if (patterns.empty()) return true;
    PyErr_SetString(PyExc_TypeError, "cannot convert brisel_vm value: unsupported type");
    return false;
  }
}

}  // namespace code_from_pure_detail

std::optional<VmPattern> pattern_from_pure(const brisel::vm::CompiledPattern<standalone::PureValue>& pattern,
                                           PureFunctions functions) {
  const PureFunctionTable table = code_from_pure_detail::table_of(functions);
  return code_from_pure_detail::convert(pattern, table);
}

namespace code_from_pure_detail {

// One record's code object: its values converted through `table`, the rest
// copied, or with kTake moved out of the record (left empty).
template <bool kTake, class Code>
std::optional<CodeObject> convert_record(Code& code, const PureFunctionTable& table) {
  const auto grab = [](auto& to, auto& from) {
    if constexpr (kTake) {
      to = std::move(from);
    } else {
      to = from;
    }
  };
  const brisel::vm::CodeTables record_tables = code.tables();
  CodeObject out;
  out.constants.reserve(code.constants.size());
  for (const auto& c : code.constants.items()) {
    std::optional<Value> v = pure_value_to_py(c, &table);
    if (!v) return std::nullopt;
    out.constants.push_back(*v);
  }
  if (!append_patterns(code.patterns.items(), table, out)) return std::nullopt;
  out.defaults.reserve(code.defaults.size());
  for (const auto& d : code.defaults.items()) {
    std::optional<Value> v = pure_value_to_py(d, &table);
    if (!v) return std::nullopt;
    out.defaults.push_back(*v);
  }
  grab(out.bytecode, code.bytecode);
  grab(out.names, code.names);
  grab(out.varnames, code.varnames);
  grab(out.freevars, code.freevars);
  grab(out.name, code.name);
  grab(out.line_table, code.line_table);
  out.slotmap.reserve(code.slotmap.size());
  for (const auto& [name, slot] : code.slotmap) out.slotmap.emplace(name, slot);
  out.nlocals = code.nlocals;
  out.nargs = code.nargs;
  out.complexity = code.complexity;
  out.vararg_idx = code.vararg_idx;
  out.is_pure = code.is_pure;
  grab(out.union_specs, code.union_specs);
  grab(out.composite_specs, code.composite_specs);
  grab(out.generic_specs, code.generic_specs);
  out.encoded_body = code.encoded_body;
  out.definition = code.definition;
  // The bounds only: every caller shares the record next, and share() makes
  // the hot form from them (making it here too did the work twice). The
  // compiler analysed this bytecode when it finished the unit; with tables
  // of the same sizes (each constant and pattern converted one for one, the
  // descriptors' default counts where both readers look) that verdict is
  // this object's too.
  if (out.tables() == record_tables) {
    out.bounds = code.bounds;
  } else {
    out.analyse_bounds();
  }
  return out;
}

// The function table of a unit whose records the conversion takes.
PureFunctionTable taking_table_of(std::span<standalone::PureCode> functions) {
  PureFunctionTable t;
  t.count = functions.size();
  t.code_object = [functions](std::uint32_t i) -> PyObject* {
    std::optional<CodeObject> code = convert_record<true>(functions[i], taking_table_of(functions));
    if (!code) return nullptr;
    return code_object_to_py(share_deferring_hot_form(std::move(*code)));
  };
  return t;
}

// Marks each function a value names (through tuples and lists too); `twice`
// when one was marked already.
void mark_named(standalone::PureValue v, std::vector<char>& named, bool& twice) {
  using standalone::PureTag;
  if (v.is_float()) return;
  switch (v.tag()) {
    case PureTag::FuncIndex:
      if (v.index() < named.size()) {
        twice = twice || named[v.index()];
        named[v.index()] = 1;
      }
      return;
    case PureTag::Tuple: {
      const standalone::TupleBlock* t = standalone::tuple_block(v);
      for (std::uint64_t i = 0; i < t->count; ++i) mark_named(t->items[i], named, twice);
      return;
    }
    case PureTag::List: {
      const standalone::PureList* l = standalone::list_block(v);
      for (std::uint64_t i = 0; i < l->length; ++i) mark_named(l->items[i], named, twice);
      return;
    }
    default: return;
  }
}

// Whether no function of the unit is named by two values: a conversion
// that takes a function's record can meet it only once.
bool functions_named_once(standalone::PureUnit& unit) {
  std::vector<char> named(unit.functions.size(), 0);
  bool twice = false;
  const auto mark_record = [&](standalone::PureCode& code) {
    for (const auto& c : code.constants.items()) mark_named(c, named, twice);
    for (const auto& d : code.defaults.items()) mark_named(d, named, twice);
    for (auto& p : code.patterns.items()) p.for_each_literal([&](standalone::PureValue& v) { mark_named(v, named, twice); });
  };
  mark_record(unit.code);
  for (auto& f : unit.functions) mark_record(f);
  return !twice;
}

}  // namespace code_from_pure_detail

std::optional<CodeObject> code_object_from_pure(const standalone::PureCode& code, PureFunctions functions) {
  const PureFunctionTable table = code_from_pure_detail::table_of(functions);
  return code_from_pure_detail::convert_record<false>(code, table);
}

std::optional<CodeObject> code_object_from_unit(standalone::PureUnit& unit) {
  namespace d = code_from_pure_detail;
  if (!d::functions_named_once(unit)) return code_object_from_pure(unit.code, unit.functions);
  const PureFunctionTable table = d::taking_table_of(unit.functions);
  return d::convert_record<true>(unit.code, table);
}

}  // namespace brisel::kiln::vm
