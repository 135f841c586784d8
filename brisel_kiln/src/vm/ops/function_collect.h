// The collection of a VM's function table: the entries no word the
// program can still reach names are emptied, which frees their closure
// scopes (and what those captured) and their own code copies, and their
// indexes are taken by the next functions made (FunctionTable::take_index).
//
// Marking starts from the VM's roots: every frame's locals, operand stack,
// block saves and match bindings, the closure scope it runs with and the
// entries that lent it its code or scope; the VM's globals and the host's
// map; the fields of every live struct instance and the field defaults of
// every struct type; the entries that a live VMFunction object stands for,
// pinned entries and struct methods; and the entry just made. From a marked entry it goes on through its closure scope
// (the captured values and the parent scopes up to the globals) and its
// code's defaults and constants. A scope is walked once.
//
// It runs only where no word can be in flight outside those roots: from
// MakeFunction's own step (the loops have written their stack tops), in a
// run that is not nested on another's frames (a function-value broadcast
// holds words of its own meanwhile), with no ND call running, on the VM
// whose table the thread publishes, and not in a copied table (its entries
// share scopes with the original's). It is paced by growth: after as many
// new functions as were live after the last collection, at least 256 and
// at least a quarter of the roots it walked and of the table's entries, so
// that its cost per function made stays bounded whatever the program keeps.
// The VMFunction objects of entries that go count as functions made: a
// list of closures dropped leaves its entries to the next collection,
// which then comes before the next list of as many is made.
#pragma once

#include <cstdint>

namespace brisel::kiln::vm {

struct VM;
struct Host;

// Called after MakeFunction filled entry `newest`: collects when the pace
// says so and the run is at a point where it may.
void maybe_collect_functions(VM& vm, const Host& host, std::uint32_t newest);

// Collects at once (where it may) and answers how many entries it emptied.
std::uint64_t collect_functions(VM& vm, const Host& host, std::uint32_t newest);

}  // namespace brisel::kiln::vm
