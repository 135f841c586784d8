/*
 * Turns Python trait records into the VM's own structures and lets the VM's resolver do the
 * composing. compose_traits walks depth first from the listed names through each record's
 * "extends", using the small readers above it to copy texts, method maps and abstract names into a
 * TraitDef. The definitions gather in a local registry, and a single resolve call at the end
 * yields the result. A failure at any step leaves a Python error set and returns at once.
 */
#include "brisel_kiln/src/core/registry/trait_composition.h"

#include <utility>

#include "brisel_kiln/src/bind/convert.h"
#include "brisel_kiln/src/core/registry/owned.h"

namespace brisel::kiln::core::registry {
namespace trait_composition_detail {

std::optional<std::string> text_of(PyObject* obj) {
  if (!PyUnicode_Check(obj)) {
    bind::raise_type_mismatch(obj, "str", nullptr);
    return std::nullopt;
  }
  auto view = bind::to_str(obj, nullptr);
  if (!view) return std::nullopt;
  // The copy lets the text outlive `obj`, which texts_of releases on its next step.
  return std::string(*view);
}

// Every element of an iterable, as text.
bool texts_of(PyObject* iterable, std::vector<std::string>& out) {
  Owned it(PyObject_GetIter(iterable));
  if (!it) return false;
  while (Owned item{PyIter_Next(it.get())}) {
    auto text = text_of(item.get());
    if (!text) return false;
    out.push_back(std::move(*text));
  }
  // PyIter_Next gives null both at the end and on an error, so only the error indicator tells them
  // apart.
  return !PyErr_Occurred();
}

// The None default makes an absent key look the same as a stored None; null means the lookup
// itself raised.
Owned record_get(PyObject* record, const char* key) {
  return Owned(PyObject_CallMethod(record, "get", "sO", key, Py_None));
}

// The concrete methods of `record[key]` (None: none) through its items().
bool read_methods(PyObject* record, const char* key, vm::MethodMap& out) {
  Owned methods = record_get(record, key);
  if (!methods) return false;
  if (methods.get() == Py_None) return true;
  Owned items(PyObject_CallMethod(methods.get(), "items", nullptr));
  if (!items) return false;
  Owned it(PyObject_GetIter(items.get()));
  if (!it) return false;
  while (Owned item{PyIter_Next(it.get())}) {
    Owned name_obj(PySequence_GetItem(item.get(), 0));
    if (!name_obj) return false;
    auto name = text_of(name_obj.get());
    if (!name) return false;
    Owned value(PySequence_GetItem(item.get(), 1));
    if (!value) return false;
    // release() gives up this function's reference, so the value is not dropped when `value` goes
    // out of scope.
    out.insert(std::move(*name), value.release());
  }
  return !PyErr_Occurred();
}

bool read_abstract(PyObject* record, const char* key, bool is_static, std::set<vm::AbstractMethod>& out) {
  Owned names = record_get(record, key);
  if (!names) return false;
  if (names.get() == Py_None) return true;
  std::vector<std::string> list;
  if (!texts_of(names.get(), list)) return false;
  for (std::string& n : list) out.insert({std::move(n), is_static});
  return true;
}

// The table's answer to `name in table`; -1 with the error set.
int table_contains(PyObject* table, PyObject* key) {
  Owned answer(PyObject_CallMethod(table, "__contains__", "O", key));
  if (!answer) return -1;
  // Also -1 with the error set when the answer's truth test raises.
  return PyObject_IsTrue(answer.get());
}

}  // namespace trait_composition_detail

using namespace trait_composition_detail;

bool compose_traits(PyObject* table, const std::vector<std::string>& names, const vm::NameSet& own_methods,
                    vm::TraitResolution& out) {
  // The records the listed traits reach, read once each; a name the table
  // lacks stays out, and the resolution reports it where it is needed.
  vm::TraitRegistry reached;
  vm::NameSet seen;
  // Reversed so that pop_back takes names in listed order. For [A, B] with A extending [C, D], the
  // visits run A, C, D, B.
  std::vector<std::string> work(names.rbegin(), names.rend());
  while (!work.empty()) {
    std::string name = std::move(work.back());
    work.pop_back();
    // Marking a name before its record is read ends the walk on a cycle: if A extends B and B
    // extends A, the second A is skipped.
    if (!seen.insert(name).second) continue;
    Owned key(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    if (!key) return false;
    int has = table_contains(table, key.get());
    if (has < 0) return false;
    if (!has) continue;
    Owned record(PyObject_GetItem(table, key.get()));
    if (!record) return false;
    vm::TraitDef def;
    def.name = name;
    {
      Owned extends_key(PyUnicode_FromString("extends"));
      if (!extends_key) return false;
      // Unlike the method keys, "extends" is required: an absent key raises, and None fails as not
      // iterable.
      Owned parents(PyObject_GetItem(record.get(), extends_key.get()));
      if (!parents || !texts_of(parents.get(), def.extends)) return false;
    }
    if (!read_methods(record.get(), "methods", def.methods)) return false;
    if (!read_methods(record.get(), "static_methods", def.static_methods)) return false;
    if (!read_abstract(record.get(), "abstract_methods", false, def.abstract_methods)) return false;
    if (!read_abstract(record.get(), "abstract_static_methods", true, def.abstract_methods)) return false;
    // Must come before the insert below, which moves `def` away.
    for (auto p = def.extends.rbegin(); p != def.extends.rend(); ++p) work.push_back(*p);
    reached.insert(std::move(def));
  }
  auto resolved = reached.resolve(names, own_methods);
  if (!resolved) {
    PyErr_SetString(PyExc_RuntimeError, resolved.error().c_str());
    return false;
  }
  out = std::move(*resolved);
  return true;
}

}  // namespace brisel::kiln::core::registry
