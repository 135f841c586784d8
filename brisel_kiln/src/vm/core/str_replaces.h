// A chain of `replace` calls with str constants on a slot's str, run
// between the loops (AsideOp::StrReplaces in frame/hot_code.h):
// `s.replace("\\", "\\\\").replace("\"", "\\\"")`, an escape's usual form.
// The slot's str is read where it lies, the constants are never copied, and
// a one-character text the str lacks is found by one scan, so that most
// links of the chain make nothing at all.
#pragma once

#include "brisel_kiln/src/vm/frame/code_object.h"
#include "brisel_kiln/src/vm/frame/frame.h"
#include "brisel_kiln/src/vm/structs/struct_registry.h"

namespace brisel::kiln::vm {

enum class ReplaceStep {
  Done,     // the chain's result is on the stack, the frame past its last link
  Refused,  // nothing done: the instructions run one by one this time
  Foreign,  // nothing done, and the slot holds no str: the site gives its mark back
};

// The StrReplaces at the frame's `ip` (the load of the slot), its `links`
// calls behind it.
__attribute__((noinline)) ReplaceStep str_replaces_step(Frame& frame, const CodeObject& code, std::uint32_t links,
                                                        StructRegistry* registry);

}  // namespace brisel::kiln::vm
