// The generic broadcast operations over Python objects, shared by the VM's
// broadcast host operation and the tree-walking evaluator; namespace
// brisel::kiln::core::broadcast.
//
//   xs.[f]          broadcast_map(xs, f)
//   xs.[if f]       broadcast_filter(xs, f)
//   xs.[if mask]    broadcast_mask_filter(xs, mask)   (is_boolean_mask(mask))
//   xs.[+ y]        the fast path of simd.h, else
//                   broadcast_binary(xs, operator.add, y, false)
//
// Every operation runs with the interpreter lock held, reads its arguments
// (borrowed) without changing them and returns a new reference, or null with
// the Python error set; an error leaves no partial result. Results are plain
// lists or tuples, never instances of the target's subclass.
//
// The recursion of broadcast_map and broadcast_binary into nested
// collections is bounded by the interpreter's recursion limit: a list that
// contains itself ends in RecursionError.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string_view>

#include "brisel_kiln/src/core/broadcast/class_hooks.h"

namespace brisel::kiln::core::broadcast {

// func applied at every nesting level of lists, tuples and other iterables;
// ints, strs, bools, floats and None (by type name) are atoms, and so is
// anything not iterable (passed through prepare_broadcast_arg). Exact tuples
// stay tuples; every other collection becomes a list.
PyObject* broadcast_map(PyObject* target, PyObject* func);

// The elements (one level) for which condition(element) is true, as a tuple
// for a tuple (or subclass) target, else a list; an atom or a non-iterable
// target gives [target] or [].
PyObject* broadcast_filter(PyObject* target, PyObject* condition);

// 1 when `obj` is a list or tuple (or subclass) of exact bools (an empty one
// included), 0 when not, -1 with the error set when reading it fails.
int is_boolean_mask(PyObject* obj);

// The elements of the target whose mask entry is true.
PyObject* broadcast_mask_filter(PyObject* target, PyObject* mask);

// op_func(element, operand element) in step with a sequence operand (rows of
// a nested target each against the whole operand), else op_func(element,
// operand) at every level through broadcast_map, or through broadcast_filter
// when is_filter.
PyObject* broadcast_binary(PyObject* target, PyObject* op_func, PyObject* operand, bool is_filter);

// The per-element call of ND map: func(element) one level deep, a tuple for a
// target whose type is named "tuple"; ints, strs, bools, bytes and floats are
// atoms.
PyObject* map_over_target(PyObject* target, PyObject* func);

// 1 when the name of the object's type is one of the atoms of broadcast_map
// and broadcast_filter ("int", "str", "bool", "float", "NoneType"), 0 when
// not, -1 with the error set when the name cannot be read.
int has_map_scalar_name(PyObject* obj);

// The name of the function of Python's `operator` module that a binary
// operator text stands for ("+" gives "add", "<<" "lshift"); empty for any
// other text.
std::string_view operator_function_name(std::string_view text);

}  // namespace brisel::kiln::core::broadcast
