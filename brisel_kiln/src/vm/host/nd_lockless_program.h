// The program a thread-mode `~>` broadcast runs its elements on without the
// interpreter lock (vm/core/lockless_run.h), built under the lock from the
// function and the snapshot of the globals the elements run over; and the
// objects of an element's result that is a struct instance.
//
// A struct type here is what a global names in the form the elements'
// calls meet it: a BriselStructType, called with one value per field. Its
// names are read as those calls' objects answer them (a class attribute of
// BriselStruct first, then a field, then a method of the type's shape), so
// a name the run resolves is the one the ordinary run would: anything
// else (a typed or defaulted field, an initialiser, abstract methods, a
// method that is no VM function or names `super`) makes the step leave.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brisel_kiln/src/vm/core/lockless_run.h"

namespace brisel::kiln::vm {

using GlobalsSnapshot = std::vector<std::pair<std::string, Value>>;

// The program of `func` (a VMFunction of one parameter) over `globals`;
// nothing when func's own code does not qualify. Under the interpreter lock.
// The type objects it names are borrowed from `globals`.
std::optional<LocklessProgram> nd_lockless_program(PyObject* func, const GlobalsSnapshot& globals);

// The object of `graph`'s root (a new reference): every node a call of its
// type with its fields' values, after the nodes its fields hold. Null with
// the Python error set. Under the interpreter lock.
PyObject* lockless_graph_object(const LocklessProgram& program, const LocklessGraph& graph);

// Whether every element of a broadcast of `func` over `elements` would
// hold the interpreter lock all through its run: the elements are plain
// data (numbers, texts, lists, tuples, dicts, sets, struct objects) and the
// code `func` reaches (the functions and struct methods its module names
// hold, the functions it makes) calls nothing that could give the lock up:
// its calls are of such functions, struct types and pure builtins, its
// method calls of the methods containers, texts and those structs have.
// Such a batch gains nothing from the pool's threads. Only the choice of
// threads rests on it, never a result. Under the interpreter lock.
bool nd_elements_keep_the_lock(PyObject* func, const GlobalsSnapshot& globals, const std::vector<PyObject*>& elements);

}  // namespace brisel::kiln::vm
