// Classes built on the binding layer for its tests only (never registered in
// the module). Each getter returns the type object, creating it on first use.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace brisel::kiln::bind_probe {

// The native state of Probe (for borrows taken by the tests themselves).
struct ProbeState;

// Probe(value=0, payload=None): final, cycle-collected; methods get(),
// add(amount, times=1), level(n), flag(b), text(s), same_kind(other),
// gather(*items), read_during(fn), write_during(fn); read-only `value`,
// read-write `payload`, `label` (str only); class attribute ZERO (a Probe).
PyTypeObject* type_object_Probe();
// Bound(): bound to its creating thread; ping(), static drops() (native
// states dropped so far), class method make().
PyTypeObject* type_object_Bound();
// Open(*_args, **_kwargs): subclassable, with an instance dict; tag().
PyTypeObject* type_object_Open();
// Derived(tag=0): base Open; extra().
PyTypeObject* type_object_Derived();
// Sealed: no constructor, no doc.
PyTypeObject* type_object_Sealed();
// Fresh: nothing but a name; only the type-cell race test creates it.
PyTypeObject* type_object_Fresh();
// Flaky: its class attribute FIRST fails while flaky_failures() > 0 (each
// attempt uses one up).
PyTypeObject* type_object_Flaky();
void set_flaky_failures(int n);
// Orphan: base Flaky, so a failing Flaky makes its creation fail.
PyTypeObject* type_object_Orphan();

}  // namespace brisel::kiln::bind_probe
