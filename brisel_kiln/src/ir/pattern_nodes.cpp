// The pattern classes of `match` cases: PatternWildcard, PatternLiteral,
// PatternVar, PatternOr, PatternTuple, PatternStruct and PatternEnum. Plain
// value records: fields, a kind tag, value equality and hashing, pickling
// through a state dict. The matching itself lives with the matchers.
#include <optional>
#include <string>

#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/ir/node_fields.h"
#include "brisel_kiln/src/ir/py_nodes.h"

namespace brisel::kiln::ir {

namespace pattern_nodes_detail {

using bind::kCompared;
using bind::kHashed;

constexpr bind::Equality kByValue = bind::Equality::Fields;
constexpr bind::StateForm kInOrder = bind::StateForm::InOrder;

// Returns a number fixed at compile time, ignoring the instance. The numbers must agree with the
// positions in the `classes` array of pattern_tag_of, which gives native code the same answer.
template <long Tag>
PyObject* pattern_tag(PyObject*, PyObject*) {
  return PyLong_FromLong(Tag);
}

// Each tag gets its own static one-element array, so every record can point at its items for the
// life of the process.
template <long Tag>
const bind::ClassItem tag_items[] = {bind::method("pattern_tag", pattern_tag<Tag>)};

// ---- PatternWildcard ------------------------------------------------------

struct WildcardState {};

// Declared first because the class alias names the record; `extern` also gives the constant the
// linkage that this needs.
extern const bind::RecordSpec wildcard_record;
using WildcardClass = bind::Record<WildcardState, wildcard_record>;
const bind::Signature wildcard_new_sig("PatternWildcard.__new__", "()");

// With no fields, any two wildcards are equal, so the hash has to be the same constant for all of
// them.
const bind::RecordSpec wildcard_record = {
    .name = "PatternWildcard",
    .constructor = &wildcard_new_sig,
    .doc = "Pattern that matches anything without capturing.",
    .repr = "<PatternWildcard>",
    .state = kInOrder,
    .equality = kByValue,
    .hash = bind::HashForm::Constant,
    .hash_constant = 0x12345678,
    .items = tag_items<0>,
};

// ---- PatternLiteral, PatternOr, PatternTuple: one object field --------------

struct ObjectPatternState {
  // For PatternLiteral this is the literal; for PatternOr and PatternTuple it is the collection of
  // sub-patterns. The classes stay distinct types because bind::Record also takes the record as a
  // template argument.
  Field value;
};

extern const bind::RecordSpec literal_record;
extern const bind::RecordSpec or_record;
extern const bind::RecordSpec tuple_record;
using LiteralClass = bind::Record<ObjectPatternState, literal_record>;
using OrClass = bind::Record<ObjectPatternState, or_record>;
using TupleClass = bind::Record<ObjectPatternState, tuple_record>;

const bind::Signature literal_new_sig("PatternLiteral.__new__", "(value=None)");
const bind::Signature or_new_sig("PatternOr.__new__", "(patterns=None)");
const bind::Signature tuple_new_sig("PatternTuple.__new__", "(patterns=None)");

// Separate from the table below only because the same C++ member appears in Python as `value` here
// and as `patterns` there.
const bind::RecordField literal_fields[] = {
    bind::field<&ObjectPatternState::value>("value", "The literal to match.", kCompared | kHashed),
};
// Shared by PatternOr and PatternTuple, so a change of name or flags here alters both classes.
const bind::RecordField patterns_fields[] = {
    bind::field<&ObjectPatternState::value>("patterns", "The sub-patterns.", kCompared | kHashed),
};

const bind::RecordSpec literal_record = {
    .name = "PatternLiteral",
    .constructor = &literal_new_sig,
    .doc = "Pattern that matches a literal value.",
    .fields = literal_fields,
    .repr = "<PatternLiteral {value}>",
    .state = kInOrder,
    .equality = kByValue,
    .hash = bind::HashForm::Fields,
    .items = tag_items<1>,
};

// Tag 3, not 2: the numbering places PatternVar between the literal and this class, although it is
// defined further down.
const bind::RecordSpec or_record = {
    .name = "PatternOr",
    .constructor = &or_new_sig,
    .doc = "Pattern that matches any of multiple patterns.",
    .fields = patterns_fields,
    .repr = "<PatternOr {patterns}>",
    .state = kInOrder,
    .equality = kByValue,
    .hash = bind::HashForm::Fields,
    .items = tag_items<3>,
};

const bind::RecordSpec tuple_record = {
    .name = "PatternTuple",
    .constructor = &tuple_new_sig,
    .doc = "Pattern that matches and destructures tuples/lists: (a, b) or (a, *rest, b)",
    .fields = patterns_fields,
    .repr = "<PatternTuple {patterns}>",
    .state = kInOrder,
    .equality = kByValue,
    .hash = bind::HashForm::Fields,
    .items = tag_items<4>,
};

// ---- PatternVar -------------------------------------------------------------

struct VarState {
  std::string name;
};

extern const bind::RecordSpec var_record;
using VarClass = bind::Record<VarState, var_record>;
const bind::Signature var_new_sig("PatternVar.__new__", "(name=...)");

const bind::RecordField var_fields[] = {
    bind::field<&VarState::name>("name", "The variable that captures the value.", kCompared | kHashed),
};

// Holds only the variable's name, so two captures of `x` are equal wherever they appear.
const bind::RecordSpec var_record = {
    .name = "PatternVar",
    .constructor = &var_new_sig,
    .doc = "Pattern that captures the matched value into a variable.",
    .fields = var_fields,
    .repr = "<PatternVar {name}>",
    .state = kInOrder,
    .equality = kByValue,
    .hash = bind::HashForm::Fields,
    .items = tag_items<2>,
};

// ---- PatternStruct ----------------------------------------------------------

struct StructState {
  std::string name;
  // Kept as the object given. Leaving it out of the hash allows a list here, which Python cannot
  // hash.
  Field fields;
  // An empty optional stands for None and is a different value from an empty string.
  std::optional<std::string> variant;
};

extern const bind::RecordSpec struct_record;
using StructClass = bind::Record<StructState, struct_record>;
const bind::Signature struct_new_sig("PatternStruct.__new__", "(name=..., fields=None, variant=None)");

// The fields take part in equality but not in the hash, which covers only
// what equality compares first.
const bind::RecordField struct_fields[] = {
    bind::field<&StructState::name>("name", "The struct's name.", kCompared | kHashed),
    bind::field<&StructState::fields>("fields", "The field sub-patterns.", kCompared),
    bind::field<&StructState::variant>("variant", "The union variant, or None.", kCompared | kHashed),
};

// Since the hash skips the sub-patterns, `Point{x}` and `Point{y}` hash alike but compare unequal.
// That is allowed: equal patterns still share a hash, at the price of some collisions.
const bind::RecordSpec struct_record = {
    .name = "PatternStruct",
    .constructor = &struct_new_sig,
    .doc = "Pattern that matches a struct instance and destructures its fields.\n\n"
           "`variant` is Some when the pattern targets a union variant (e.g. `Option.Some{value}`)\n"
           "and None for plain struct patterns (e.g. `Point{x, y}`); when it is set the runtime\n"
           "matches against the qualified name \"{name}.{variant}\".",
    .fields = struct_fields,
    .repr = "<PatternStruct {name}{.variant}>",
    .state = kInOrder,
    .equality = kByValue,
    .hash = bind::HashForm::Fields,
    .items = tag_items<5>,
};

// ---- PatternEnum ------------------------------------------------------------

struct EnumState {
  std::string enum_name;
  std::string variant_name;
};

extern const bind::RecordSpec enum_record;
using EnumClass = bind::Record<EnumState, enum_record>;
const bind::Signature enum_new_sig("PatternEnum.__new__", "(enum_name=..., variant_name=...)");

// The two texts are separate fields, so enum `A.B` with variant `C` is not equal to enum `A` with
// variant `B.C`.
const bind::RecordField enum_fields[] = {
    bind::field<&EnumState::enum_name>("enum_name", "The enum's name.", kCompared | kHashed),
    bind::field<&EnumState::variant_name>("variant_name", "The variant's name.", kCompared | kHashed),
};

const bind::RecordSpec enum_record = {
    .name = "PatternEnum",
    .constructor = &enum_new_sig,
    .doc = "Pattern that matches an enum variant by name.",
    .fields = enum_fields,
    .repr = "<PatternEnum {enum_name}.{variant_name}>",
    .state = kInOrder,
    .equality = kByValue,
    .hash = bind::HashForm::Fields,
    .items = tag_items<6>,
};

}  // namespace pattern_nodes_detail

// This getter and the six below can return null with an error set when the class cannot be made;
// pattern_tag_of handles that case itself.
PyTypeObject* type_object_PatternWildcard() { return pattern_nodes_detail::WildcardClass::type_object(); }
PyTypeObject* type_object_PatternLiteral() { return pattern_nodes_detail::LiteralClass::type_object(); }
PyTypeObject* type_object_PatternVar() { return pattern_nodes_detail::VarClass::type_object(); }
PyTypeObject* type_object_PatternOr() { return pattern_nodes_detail::OrClass::type_object(); }
PyTypeObject* type_object_PatternTuple() { return pattern_nodes_detail::TupleClass::type_object(); }
PyTypeObject* type_object_PatternStruct() { return pattern_nodes_detail::StructClass::type_object(); }
PyTypeObject* type_object_PatternEnum() { return pattern_nodes_detail::EnumClass::type_object(); }

// Makes two passes over the classes. The first only compares type pointers, which settles direct
// instances cheaply; the second examines base classes and is reached by subclasses and by objects
// that are no pattern at all.
int pattern_tag_of(PyObject* obj) {
  // The index is the tag, so the order is part of the contract: `classes[3]` is PatternOr, whose
  // record uses `tag_items<3>`. A new class needs its place here, its tag and the bounds of 7
  // below changed together.
  static PyTypeObject* (*const classes[])() = {
      type_object_PatternWildcard, type_object_PatternLiteral, type_object_PatternVar, type_object_PatternOr,
      type_object_PatternTuple,    type_object_PatternStruct,  type_object_PatternEnum,
  };
  PyTypeObject* types[7];
  bool missing = false;
  for (int tag = 0; tag < 7; ++tag) {
    types[tag] = classes[tag]();
    // Failures are collected without leaving the loop, so the classes that do exist can still be
    // matched.
    missing |= types[tag] == nullptr;
  }
  if (missing) PyErr_Clear();  // a class not made yet matches nothing
  for (int tag = 0; tag < 7; ++tag) {
    // The null test matters because a getter may have failed for this tag.
    if (types[tag] && Py_IS_TYPE(obj, types[tag])) return tag;
  }
  for (int tag = 0; tag < 7; ++tag) {
    // Looks at the real inheritance of the type and runs no Python-level instance check. A class
    // deriving from two patterns gets the lower tag.
    if (types[tag] && PyType_IsSubtype(Py_TYPE(obj), types[tag])) return tag;
  }
  return -1;
}

// For example `("*", "rest")` is a rest element, while `("*",)` and `("x", "rest")` are not. The
// second item is not examined, so a caller that needs a str there must check it.
bool is_star_element(PyObject* obj) {
  // The size test must come before the item access below, which does no bounds check of its own.
  if (!PyTuple_Check(obj) || PyTuple_GET_SIZE(obj) != 2) return false;
  PyObject* first = PyTuple_GET_ITEM(obj, 0);
  // The type test comes first because the comparison function requires a str. The comparison
  // itself raises no exception.
  return PyUnicode_Check(first) && PyUnicode_CompareWithASCIIString(first, "*") == 0;
}

// Adds the classes in table order, which is independent of the pattern tags. The first failure
// stops the loop and returns -1; classes added before it are not removed from the module.
int register_pattern_nodes(PyObject* module) {
  struct Entry {
    const char* name;
    PyTypeObject* (*getter)();
  };
  // The name here becomes the module attribute, so it should stay in step with the `.name` of the
  // matching record.
  static constexpr Entry entries[] = {
      {"PatternLiteral", type_object_PatternLiteral}, {"PatternVar", type_object_PatternVar},
      {"PatternWildcard", type_object_PatternWildcard}, {"PatternOr", type_object_PatternOr},
      {"PatternTuple", type_object_PatternTuple}, {"PatternStruct", type_object_PatternStruct},
      {"PatternEnum", type_object_PatternEnum},
  };
  for (const Entry& e : entries) {
    if (bind::add_class(module, e.name, e.getter) < 0) return -1;
  }
  return 0;
}

}  // namespace brisel::kiln::ir
