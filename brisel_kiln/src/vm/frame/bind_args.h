// Binding a call's arguments to the parameter slots of a new frame.
//
// Binding never reports an error about the number or names of arguments:
// surplus positional arguments are released, missing parameters stay nil
// or take their defaults, keywords that name no parameter are ignored. A
// parameter slot that holds nil (or the canary word) after positional and
// keyword binding counts as not given, so a default also replaces an
// explicit nil passed by keyword.
//
// Slots from `nargs`, `vararg_idx` and `slotmap` come from outside input as
// well; a slot at or past the frame's locals is never written (the value
// meant for it is released).
#pragma once

#include <span>

#include "brisel_kiln/src/vm/frame/frame.h"

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::vm {

// The general binder. `frame` was just made for its code (nlocals nils);
// the references of `args` move into the frame or are released. `keywords`
// is an optional dict (null for none) of str keys; values go through
// value_from_py. Needs the interpreter lock when keywords are given or the
// code has a variadic parameter.
void bind_arguments(Frame& frame, StructRegistry* registry, std::span<const Value> args, PyObject* keywords);

}  // namespace brisel::kiln::vm
