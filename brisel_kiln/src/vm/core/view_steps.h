// The turn of a loop over a dict's view run between the loops
// (AsideOp::ViewNext in frame/hot_code.h): `for k, v in d.items()`, `for k
// in d.keys()`, `for v in d.values()`. The dict's next entry is read where
// it lies in its table and its key and value go into the loop's slots, with
// no tuple made and unpacked and no step of the iterator's own; the tests of
// a stored str against str constants right behind (`if k == "price" ...
// elif k == "tags"`) are run on it where it lies.
#pragma once

#include <cstddef>

#include "brisel_kiln/src/vm/frame/code_object.h"
#include "brisel_kiln/src/vm/frame/frame.h"
#include "brisel_kiln/src/vm/host/host.h"
#include "brisel_kiln/src/vm/structs/struct_registry.h"

namespace brisel::kiln::vm {

enum class ViewTurn {
  Done,     // the turn's head ran (and the loop's end): the frame is past it
  Refused,  // nothing done: the instructions run one by one this time
  Foreign,  // nothing done, and the loop is over something else: the site gives its mark back
};

// The ViewIter at the frame's `ip` (the receiver on top of the frame's
// stack): Done with the view's iterator there and the frame past the
// GetIter.
__attribute__((noinline)) ViewTurn view_iter_step(Frame& frame, const CodeObject& code, const Host& host,
                                                  StructRegistry* registry);

// The ViewNext at the frame's `ip` (its iterator on top of the frame's stack).
__attribute__((noinline)) ViewTurn view_loop_turn(Frame& frame, const CodeObject& code, StructRegistry* registry);

}  // namespace brisel::kiln::vm
