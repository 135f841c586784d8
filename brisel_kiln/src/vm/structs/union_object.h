// BriselUnionType: the namespace object of a tagged union. Its attributes
// are the BriselStructType objects of its variants; variants() lists the
// variant names in declaration order for the exhaustiveness checks.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brisel_kiln/src/vm/value/symbols.h"

struct _typeobject;
typedef struct _typeobject PyTypeObject;
typedef int (*visitproc)(PyObject*, void*);

namespace brisel::kiln::vm {

PyTypeObject* type_object_BriselUnionType();

struct UnionObjectState {
  std::string name;
  std::vector<std::string> variants;
  std::vector<std::string> type_params;
  // Variant name -> its BriselStructType; other holders may share the map.
  std::shared_ptr<const MethodMap> variant_types;

  int traverse(visitproc visit, void* arg) const;
  void clear();
};

// A new BriselUnionType, or null with the error set.
PyObject* make_union_object(UnionObjectState state);

// A new reference to the BriselStructType of the variant `name` when `obj`
// is a BriselUnionType that has one; null (no error set) otherwise.
PyObject* union_variant_type(PyObject* obj, std::string_view name);

// The variant map of `obj` when it is a BriselUnionType; null (no error
// set) otherwise.
std::shared_ptr<const MethodMap> union_variant_types(PyObject* obj);

}  // namespace brisel::kiln::vm
