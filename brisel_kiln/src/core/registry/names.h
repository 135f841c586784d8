// Interned attribute and method names the executor reads on every node, made
// once per process.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace brisel::kiln::core::registry {

#define BRISEL_REGISTRY_NAMES(X)                                                                          \
  X(ident) X(args) X(kwargs) X(start_byte) X(func) X(pass_context) X(result) X(locals) X(globals)          \
  X(contains) X(get) X(items) X(enum_name) X(__neg__) X(__pos__) X(__invert__) X(__add__) X(__sub__)       \
  X(__mul__) X(__truediv__) X(__lt__) X(__gt__) X(__le__) X(__ge__) X(__eq__) X(__ne__) X(value)           \
  X(push_scope) X(pop_scope) X(_set) X(depth) X(current_frame_token) X(current_frame_names) X(_struct_mro) \
  X(closure_scope) X(frame_token) X(ctx) X(body) X(registry) X(params) X(tail) X(tco_enabled)     \
  X(exec_stmt) X(_pending_super) X(_set_param) X(push_scope_with_capture) X(pop_scope_with_sync) X(capture_scope) X(super)

struct Names {
#define BRISEL_X(name) PyObject* name = nullptr;
  BRISEL_REGISTRY_NAMES(BRISEL_X)
#undef BRISEL_X
};

// The names (borrowed, kept for the process); null with the error set only
// when the first call fails to make them.
const Names* names();

}  // namespace brisel::kiln::core::registry
