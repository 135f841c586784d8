// Cycles of struct instances reclaimed while the program runs.
//
// A struct instance is counted by the registry, not by Python, so CPython's
// collector cannot see the edges that run through instances (an instance's
// field naming another instance or, through an object-table slot, a Python
// list or dict; an instance's face holding the instance's count). The
// registry runs its own trial deletion instead, over its instances and the
// Python objects between them:
//
//   1. Each live instance starts from its count and loses one for every
//      field of a live instance naming it and for its face, if the face is
//      among the Python objects met.
//   2. An object-table slot named only by instance fields (its handle count
//      equals the fields naming it) holds an inner reference to its object;
//      a slot held anywhere else (a frame, the globals) makes its object an
//      outer one. The Python objects reached from those slots are walked
//      through their tp_traverse, each starting from its reference count
//      and losing one for every reference from an object walked; type
//      objects are no way between instances and are left out.
//   3. Whatever keeps a count or a reference from outside (an instance, or
//      an object with a finalizer, which must run before anything it
//      reaches is cleared) is a root; everything reachable from a root
//      lives. What is left is garbage: nothing outside it reaches it.
//   4. The garbage instances are kept alive for a moment while their fields
//      are emptied (nil) and the old words released; the Python objects
//      between them go by their counts (or by CPython's collector when they
//      hold a cycle of their own), their faces give up their counts, and the
//      instances go last.
//
// Nothing is cleared that anything outside the garbage could read: no
// observable value changes, and objects with finalizers are never torn
// open. The walk gives up (and collects nothing) past a budget of Python
// objects, so that an instance reaching a large part of the Python heap
// costs a bounded walk.
//
// Collections run at the loops' interrupt poll once the live count passes
// the registry's mark (twice what survived the last collection, and at
// least StructRegistry::kFirstCollection), and at the end of every full
// collection of CPython's collector (gc.collect() among them: the Python
// garbage that held faces is gone by then) for the registries no other run
// holds. A registry that is a fork, or one whose
// fork is alive (its instances may be held by the fork alone), is left
// alone.
//
// Other kinds of counted records (closures, function values) join by
// adding their nodes and edges to the walk; until then a count they hold on
// an instance keeps it, as any count from outside does.
#pragma once

#include <cstddef>

namespace brisel::kiln::vm {

struct StructRegistry;

// One collection over the registry; the number of instances reclaimed.
std::size_t collect_struct_cycles(StructRegistry& registry);

// The poll's test: whether the live count passed the collection mark.
bool struct_collection_due(const StructRegistry& registry);

// Installs the end-of-collection callback in CPython's gc.callbacks (once,
// at module start); false with a Python error set.
bool install_struct_cycle_callback();

}  // namespace brisel::kiln::vm
