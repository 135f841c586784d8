// Taking a value apart against an assignment or loop target: the pattern
// walk shared by SET_LOCALS (assignment.cpp) and the for loop
// (control_flow.cpp).
//
// Targets: a Ref (its `ident`) or Lvalue (its `value`) binds the whole
// value; a one-element tuple is transparent; any other tuple takes the value
// apart item by item, with at most one star entry (name, "*") that takes the
// middle as a list; a str binds the whole value.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "brisel_kiln/src/core/registry/owned.h"

namespace brisel::kiln::core::registry {

struct Binding {
  Owned name;   // str
  Owned value;
};
// Depth first, left to right through the target.
using BindingList = std::vector<Binding>;

// Appends the pairs of `target` against `value`; false with the error set
// (the pairs appended so far are the caller's to drop).
bool collect_bindings(PyObject* target, PyObject* value, BindingList& out);

// The name of a loop target that is a Ref or Lvalue (a new str), or null
// with the error set.
PyObject* loop_target_name(PyObject* target);

// How the let-rec binding of SET_LOCALS reaches a Lambda: whether an
// object is one, its frame token (0 until a let-rec binding sets it) and
// its closure dict (a new reference). Errors leave the Python error set.
// Today a Lambda is an object of a type named "Lambda" whose attributes
// `frame_token` and `closure_scope` hold the two fields; the native Lambda
// class brings its own table.
struct LambdaAccess {
  bool (*is_lambda)(PyObject* obj);
  std::optional<std::uint64_t> (*frame_token)(PyObject* lambda);
  bool (*set_frame_token)(PyObject* lambda, std::uint64_t token);
  PyObject* (*closure_scope)(PyObject* lambda);
};

const LambdaAccess& lambda_access();

}  // namespace brisel::kiln::core::registry
