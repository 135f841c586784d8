// The instructions that the hot loop hands over for one step and that run
// here instead, between the loops, without the general loop: their work is
// all in one call, so a handler of their own in the hot loop would only
// weigh on its registers (tools/check-hot-registers), while the general
// loop's entry for one step costs more than the work. Each decides from its
// operands (and MakeFunction from its frame's locals, which it only reads);
// where it cannot tell, it does nothing and the general loop runs the
// instruction as it stands, as it does when memory runs out.
#pragma once

#include <optional>

#include "brisel_core/src/vm/opcode.h"
#include "brisel_kiln/src/vm/core/dict_bumps.h"
#include "brisel_kiln/src/vm/frame/frame.h"
#include "brisel_kiln/src/vm/frame/hot_code.h"
#include "brisel_kiln/src/vm/frame/vm.h"
#include "brisel_kiln/src/vm/host/host.h"
#include "brisel_kiln/src/vm/ops/arith.h"
#include "brisel_kiln/src/vm/ops/calls.h"
#include "brisel_kiln/src/vm/ops/collections.h"
#include "brisel_kiln/src/vm/ops/function_collect.h"
#include "brisel_kiln/src/vm/value/value.h"

namespace brisel::kiln::vm {

// The top frame's next instruction (its record up to date, as the hot loop
// leaves it for a step) run here: true when done, the frame then past it.
// MakeFunction runs here where its frame's code has made a function of the
// same code value before (a closure made per turn of a loop): the function
// table's collection may run then, as the general loop's step would run it.
__attribute__((noinline)) inline bool step_aside(VM& vm, const Host& host) {
  using brisel::vm::Instruction;
  using brisel::vm::VMOpCode;
  Frame& frame = vm.frames.top();
  const CodeObject& code = *frame.code;
  if (frame.ip >= code.bytecode.size()) return false;
  Value* const sp = frame.stack.top_ptr();
  switch (code.bytecode[frame.ip].opcode) {
    case VMOpCode::TypeOf:
      if (sp == frame.stack.data() || !fixed_type_name_in_place(sp - 1, vm.struct_registry.get())) return false;
      break;
    case VMOpCode::BuildDict: {
      const std::size_t n = code.bytecode[frame.ip].arg;
      Value* top = sp;
      if (static_cast<std::size_t>(sp - frame.stack.data()) < 2 * n ||
          !build_dict_on_stack(&top, n, vm.struct_registry.get())) {
        return false;
      }
      frame.stack.set_top(top);
      break;
    }
    case VMOpCode::MakeFunction: {
      if (sp == frame.stack.data()) return false;
      std::optional<Value> made = make_function_at_site(vm, host, frame, sp[-1], code.bytecode[frame.ip].arg);
      if (!made) return false;
      sp[-1] = *made;
      ++frame.ip;
      maybe_collect_functions(vm, host, made->index());
      return true;
    }
    case VMOpCode::LoadLocal: {
      Instruction& hot = const_cast<Instruction&>(code.hot_bytecode[frame.ip]);
      if (hot.opcode != static_cast<VMOpCode>(AsideOp::DictBump)) return false;
      const int taken = bump_dict_group(code, frame.ip, hot.arg, frame.locals.data());
      if (taken == 0) {
        // The site without its mark, for good: a statement that could not
        // run here once is left to the hot loop from then on.
        hot = bump_site_without_mark(code.bytecode, frame.ip, hot.arg);
        return false;
      }
      frame.ip += static_cast<std::uint64_t>(taken);
      return true;
    }
    default: return false;
  }
  ++frame.ip;
  return true;
}

}  // namespace brisel::kiln::vm
