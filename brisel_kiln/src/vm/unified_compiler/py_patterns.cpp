// The Python-object side of case patterns and assignment targets
// (ObjectPatternInput of construct_patterns.h): the pattern classes of
// brisel_kiln/src/ir/pattern_nodes.cpp in `match` cases, and targets made of
// strs, Ref, Identifier and Lvalue objects, tuples and lists.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brisel_core/src/vm/construct_patterns.h"
#include "brisel_kiln/src/bind/convert.h"
#include "brisel_kiln/src/ir/py_nodes.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/unified_compiler/unified_compiler.h"

namespace brisel::kiln::vm {

namespace py_patterns_detail {

using Pattern = UnifiedCoreTraits::Pattern;
using Status = UnifiedCompiler::Status;

// The failure value is only a marker, so a Python exception must already be set when this is
// called; callers up the chain report whatever the interpreter holds.
Status raised() { return brisel::unexpected(PythonRaised{}); }

// The kind of a pattern object by its class (subclasses included), in the
// order of the compiled pattern's kinds; none for any other object.
std::optional<int> pattern_tag_of(PyObject* obj) {
  int tag = ir::pattern_tag_of(obj);
  if (tag < 0) return std::nullopt;
  return tag;
}

bool is_star(PyObject* item) { return ir::is_star_element(item); }

// Attribute `name` of `obj` as an owned item, or the failure.
Status attribute(PyObject* obj, const char* name, CompileInput& out) {
  // PyObject_GetAttrString gives a new reference, which take hands to the item; the attribute then
  // lives as long as `out` does and needs no release at the call sites.
  PyObject* value = PyObject_GetAttrString(obj, name);
  if (!value) return raised();
  out = CompileInput::take(value);
  return {};
}

Status text(PyObject* obj, std::string& out) {
  auto t = bind::to_str(obj, nullptr);
  if (!t) return raised();
  out = std::string(*t);
  return {};
}

// The items of an iterable, in its iteration order.
Status iterate(PyObject* iterable, CompileInputs& out) {
  out.clear();
  PyObject* it = PyObject_GetIter(iterable);
  if (!it) return raised();
  while (PyObject* item = PyIter_Next(it)) out.push_back(CompileInput::take(item));
  Py_DECREF(it);
  // PyIter_Next returns null both at the end and on an error, so the error flag is what tells a
  // complete list from a broken iteration.
  if (PyErr_Occurred()) return raised();
  return {};
}

// Literal values a pattern built so far holds, when it is given up.
void drop(Pattern& p) { UnifiedCoreTraits::release_pattern(p); }

void declare(UnifiedCore& core, std::string_view name) {
  // The index is dropped here because compile_pattern asks for it again by name. "_" is the
  // wildcard and gets no variable.
  if (name != "_") core.varname_index(name);
}

// Walks a pattern and registers the names it binds, choosing the branch by exact type name. Kinds
// without a branch, such as literals, bind nothing and succeed.
Status declare_pattern_vars(UnifiedCore& core, PyObject* obj) {
  auto type = python_type_name(obj);
  if (!type) return raised();
  if (*type == "PatternVar") {
    CompileInput name;
    BRISEL_TRY_VOID(attribute(obj, "name", name));
    std::string n;
    BRISEL_TRY_VOID(text(name.py(), n));
    declare(core, n);
  } else if (*type == "PatternStruct") {
    CompileInput fields;
    BRISEL_TRY_VOID(attribute(obj, "fields", fields));
    CompileInputs items;
    BRISEL_TRY_VOID(iterate(fields.py(), items));
    for (const auto& f : items) {
      std::string n;
      BRISEL_TRY_VOID(text(f.py(), n));
      declare(core, n);
    }
  } else if (*type == "PatternOr" || *type == "PatternTuple") {
    CompileInput patterns;
    BRISEL_TRY_VOID(attribute(obj, "patterns", patterns));
    CompileInputs items;
    BRISEL_TRY_VOID(sequence_items(patterns.py(), items));
    for (const auto& item : items) {
      PyObject* p = item.py();
      if (is_star(p)) {
        // A star element is a tuple with its name in the second place. PyTuple_GET_ITEM checks
        // nothing, so this relies on is_star_element accepting only tuples of at least two
        // entries.
        PyObject* rest = PyTuple_GET_ITEM(p, 1);
        if (!PyUnicode_Check(rest)) continue;
        std::string n;
        BRISEL_TRY_VOID(text(rest, n));
        if (!n.empty()) declare(core, n);
        continue;
      }
      BRISEL_TRY_VOID(declare_pattern_vars(core, p));
    }
  }
  return {};
}

// There are three results. A failure means a Python exception is set; success with `out` empty
// means the object has no compiled form, with no exception left behind; success with a value is
// the pattern. Callers have to test both the status and `out`.
Status compile_pattern(UnifiedCore& core, PyObject* obj, std::optional<Pattern>& out) {
  out.reset();
  const auto tag = pattern_tag_of(obj);
  if (!tag) return {};
  switch (*tag) {
    case 0:
      out = Pattern{Pattern::Wildcard{}};
      return {};
    case 1: {
      CompileInput value;
      BRISEL_TRY_VOID(attribute(obj, "value", value));
      // An operation is no literal (a negated number included).
      if (PyTypeObject* op = ir::type_object_Op(); !op || PyObject_TypeCheck(value.py(), op)) {
        // This path reports success, so an exception left by the type lookup must not stay set, or
        // it would surface at some unrelated later call.
        PyErr_Clear();
        return {};
      }
      auto v = value_from_py(value.py());
      // A value that does not convert makes the pattern uncompiled rather than an error, so the
      // conversion's exception is cleared.
      if (!v) {
        PyErr_Clear();
        return {};
      }
      out = Pattern{Pattern::Literal{*v}};
      return {};
    }
    case 2: {
      CompileInput name;
      BRISEL_TRY_VOID(attribute(obj, "name", name));
      std::string n;
      BRISEL_TRY_VOID(text(name.py(), n));
      if (n == "_")
        out = Pattern{Pattern::Wildcard{}};
      else
        out = Pattern{Pattern::Var{core.varname_index(n)}};
      return {};
    }
    case 3:
    case 4: {
      CompileInput patterns;
      BRISEL_TRY_VOID(attribute(obj, "patterns", patterns));
      CompileInputs items;
      BRISEL_TRY_VOID(iterate(patterns.py(), items));
      // Or and tuple patterns share this loop; tag 3 collects alternatives and tag 4 collects
      // items.
      Pattern built = *tag == 3 ? Pattern{Pattern::Or{}} : Pattern{Pattern::Tuple{}};
      for (const auto& item : items) {
        PyObject* p = item.py();
        // Star items have a meaning only in tuple patterns. Under tag 3 such an item goes to
        // compile_pattern like any other alternative.
        if (*tag == 4 && is_star(p)) {
          PyObject* rest = PyTuple_GET_ITEM(p, 1);
          std::string n;
          if (PyUnicode_Check(rest) && !text(rest, n)) {
            drop(built);
            return raised();
          }
          // `n` is still empty when the name is not a str. A star named "rest" therefore gets the
          // slot of `rest`, while "_", an empty name or a non-str gets kUnboundStar and its items
          // are bound to no variable.
          const std::uint64_t slot = n.empty() || n == "_" ? brisel::vm::kUnboundStar : core.varname_index(n);
          std::get<Pattern::Tuple>(built.node).items.push_back(brisel::vm::star_item<value::Value>(slot));
          continue;
        }
        std::optional<Pattern> sub;
        Status s = compile_pattern(core, p, sub);
        // One part without a compiled form gives up the whole pattern. Returning `s` passes on
        // either case: the failure itself, or success with `out` still empty. Literals gathered in
        // `built` have to be released first.
        if (!s || !sub) {
          drop(built);
          return s;
        }
        if (*tag == 3)
          std::get<Pattern::Or>(built.node).alternatives.push_back(std::move(*sub));
        else
          std::get<Pattern::Tuple>(built.node).items.push_back(brisel::vm::pattern_item(std::move(*sub)));
      }
      out = std::move(built);
      return {};
    }
    case 5: {
      CompileInput name, fields, variant;
      BRISEL_TRY_VOID(attribute(obj, "name", name));
      BRISEL_TRY_VOID(attribute(obj, "fields", fields));
      BRISEL_TRY_VOID(attribute(obj, "variant", variant));
      Pattern::Struct s;
      BRISEL_TRY_VOID(text(name.py(), s.name));
      // None leaves the variant unset, which is distinct from a variant whose text is empty.
      if (variant.py() != Py_None) {
        s.variant.emplace();
        BRISEL_TRY_VOID(text(variant.py(), *s.variant));
      }
      CompileInputs items;
      BRISEL_TRY_VOID(iterate(fields.py(), items));
      for (const auto& f : items) {
        std::string n;
        BRISEL_TRY_VOID(text(f.py(), n));
        // The slot must be looked up before the next line moves the text out of `n`.
        const std::uint64_t slot = core.varname_index(n);
        s.fields.push_back({std::move(n), slot});
      }
      out = Pattern{std::move(s)};
      return {};
    }
    default:  // PatternEnum objects are not compiled
      return {};
  }
}

// A one-item tuple around a tuple stands for that tuple (a borrowed
// reference either way).
PyObject* unwrap_single(PyObject* targets) {
  // For example ((a, b),) becomes (a, b), while (a,) stays as it is because `a` is no tuple. One
  // level is removed, not more.
  if (PyTuple_Check(targets) && PyTuple_GET_SIZE(targets) == 1 && PyTuple_Check(PyTuple_GET_ITEM(targets, 0)))
    return PyTuple_GET_ITEM(targets, 0);
  return targets;
}

bool named_tuple_or_ref(PyObject* obj) {
  auto type = python_type_name(obj);
  if (!type) {
    PyErr_Clear();
    return false;
  }
  return *type == "tuple" || *type == "Ref";
}

// Tells whether targets go beyond a flat list of names. With Ref objects, (a, b) gives false, as
// does ((a, b),) after unwrapping, while ((a, b), c) gives true because its first element is a
// tuple made of Refs. A star or a list among the elements also gives true.
bool needs_assign_pattern(PyObject* targets) {
  if (!PyTuple_Check(targets)) return false;
  if (PyTuple_GET_SIZE(targets) == 1 && !PyTuple_Check(PyTuple_GET_ITEM(targets, 0))) return false;
  PyObject* t = unwrap_single(targets);
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(t); ++i) {
    PyObject* e = PyTuple_GET_ITEM(t, i);
    if (is_star(e) || PyList_Check(e)) return true;
    // An empty tuple has to be skipped, since the loop below would leave `all` true without
    // looking at anything.
    if (!PyTuple_Check(e) || PyTuple_GET_SIZE(e) == 0) continue;
    bool all = true;
    for (Py_ssize_t j = 0; all && j < PyTuple_GET_SIZE(e); ++j) all = named_tuple_or_ref(PyTuple_GET_ITEM(e, j));
    if (all) return true;
  }
  return false;
}

// A name becomes a Var and a tuple or list becomes a Tuple, recursively: (a, (b, c)) gives a Tuple
// of a Var and a two-item Tuple. The result follows the same three-way contract as
// compile_pattern.
Status compile_assign_pattern(UnifiedCore& core, PyObject* target, std::optional<Pattern>& out) {
  out.reset();
  if (!PyTuple_Check(target) && !PyList_Check(target)) {
    std::string name;
    if (!lvalue_name(target, name)) {
      PyErr_Clear();
      return {};
    }
    // Unlike in case patterns, "_" is an ordinary name here and gets a slot.
    out = Pattern{Pattern::Var{core.varname_index(name)}};
    return {};
  }
  Pattern::Tuple items;
  // release_pattern works on a Pattern, so the items are moved into one first. `items` is spent
  // afterwards, and each caller returns at once.
  auto give_up = [&] {
    Pattern p{std::move(items)};
    drop(p);
  };
  // A list's length is read again each round: a name read may run Python code.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(target); ++i) {
    // The item takes its own reference, which keeps the element alive even if Python code run by a
    // name read removes it from the list.
    CompileInput item = CompileInput::python(PySequence_Fast_GET_ITEM(target, i));
    if (is_star(item.py())) {
      std::string name;
      // A bad name under a star is an error with its exception kept, whereas a bad plain target
      // above just leaves the pattern uncompiled.
      if (!lvalue_name(PyTuple_GET_ITEM(item.py(), 1), name)) {
        give_up();
        return raised();
      }
      items.items.push_back(brisel::vm::star_item<value::Value>(core.varname_index(name)));
      continue;
    }
    std::optional<Pattern> sub;
    Status s = compile_assign_pattern(core, item.py(), sub);
    if (!s || !sub) {
      give_up();
      return s;
    }
    items.items.push_back(brisel::vm::pattern_item(std::move(*sub)));
  }
  out = Pattern{std::move(items)};
  return {};
}

}  // namespace py_patterns_detail

static_assert(brisel::vm::ObjectPatternInput<UnifiedCompiler>);

UnifiedCompiler::Status UnifiedCompiler::declare_object_case_vars(const CompileInput& cases) {
  Elements list;
  BRISEL_TRY_VOID(vm::elements(cases, list));
  for (const auto& c : list) {
    CompileInput pattern;
    BRISEL_TRY_VOID(vm::element(c, 0, pattern));
    // Element 0 of a case is its pattern. For an IR pattern py() is null and the case is passed
    // over.
    if (PyObject* obj = pattern.py()) BRISEL_TRY_VOID(py_patterns_detail::declare_pattern_vars(core_, obj));
  }
  return {};
}

UnifiedCompiler::Status UnifiedCompiler::compile_object_pattern(const CompileInput& in,
                                                                std::optional<Traits::Pattern>& out) {
  return py_patterns_detail::compile_pattern(core_, in.py(), out);
}

bool UnifiedCompiler::object_targets_need_pattern(const CompileInput& in) {
  // The item must hold a Python object, because the tuple check reads through the pointer.
  return py_patterns_detail::needs_assign_pattern(in.py());
}

UnifiedCompiler::Status UnifiedCompiler::compile_object_assign_pattern(const CompileInput& in,
                                                                       std::optional<Traits::Pattern>& out,
                                                                       std::vector<std::string>& names) {
  CompileInput target = CompileInput::python(py_patterns_detail::unwrap_single(in.py()));
  BRISEL_TRY_VOID(py_patterns_detail::compile_assign_pattern(core_, target.py(), out));
  // The names are appended even when `out` was left empty, so a caller still learns the targets
  // when there is no pattern to use.
  object_target_names(target, names);
  return {};
}

void UnifiedCompiler::object_target_names(const CompileInput& in, std::vector<std::string>& out) {
  auto names = collect_names(in);
  out.insert(out.end(), std::make_move_iterator(names.begin()), std::make_move_iterator(names.end()));
}

}  // namespace brisel::kiln::vm
