/*
 * Holds the table of operation properties and prints operations as text. The table is expanded
 * from BRISEL_TRACE_OPS, the same list that yields the TraceOpKind enumerators, so an enumerator's
 * value is its row. The public text functions share one formatter and differ only in whether an
 * opcode prints as a number or a name.
 */
#include "brisel_core/src/jit/trace_op.h"

#include <iterator>

#include "brisel_core/src/ir/display.h"
#include "brisel_core/src/vm/opcode.h"

namespace brisel::jit {

namespace {

// These names must match the bare N and R in the operation list, which become values only where
// the table below expands it.
constexpr std::int8_t N = kPopsNumArgs;
constexpr std::int8_t R = kReadsTop;

constexpr TraceOpInfo kInfo[] = {
#define BRISEL_TRACE_OP_INFO(name, payload, pops, pushes, ends) {#name, TracePayload::payload, pops, pushes, ends},
    BRISEL_TRACE_OPS(BRISEL_TRACE_OP_INFO)
#undef BRISEL_TRACE_OP_INFO
};
static_assert(std::size(kInfo) == kTraceOpCount);

void append_opcode(std::string& out, std::uint8_t code, bool by_name) {
  if (by_name) {
    out += brisel::vm::opcode_name(static_cast<brisel::vm::VMOpCode>(code));
  } else {
    // to_string promotes the byte to an integer, so code 59 gives "59" and not the character with
    // that value.
    out += std::to_string(code);
  }
}

// Appends to `out` without clearing it. The payload shape alone selects the format, so a new
// operation with an existing shape needs no change here, while a new shape needs its own case.
void append_text(std::string& out, const TraceOp& op, bool opcode_names) {
  const TraceOpInfo& info = trace_op_info(op.kind);
  out += info.name;
  switch (info.payload) {
    case TracePayload::None:
      return;
    case TracePayload::Int:
      out += '(' + std::to_string(op.value) + ')';
      return;
    case TracePayload::Float:
      out += '(';
      brisel::ir::append_debug_float(out, op.float_value);
      out += ')';
      return;
    case TracePayload::Slot:
    case TracePayload::Target:
      out += '(' + std::to_string(op.operand) + ')';
      return;
    case TracePayload::NameValue:
      out += '(';
      brisel::ir::append_debug_text(out, op.name);
      out += ", " + std::to_string(op.value) + ')';
      return;
    case TracePayload::Opcode:
      out += '(';
      append_opcode(out, op.code, opcode_names);
      out += ')';
      return;
    case TracePayload::NumArgs:
      out += " { num_args: " + std::to_string(op.operand) + " }";
      return;
    case TracePayload::FuncNumArgs:
      out += " { func_id: ";
      brisel::ir::append_debug_text(out, op.name);
      out += ", num_args: " + std::to_string(op.operand) + " }";
      return;
    case TracePayload::BuiltinArgs:
      out += " { builtin_id: " + std::to_string(op.code) + ", num_args: " + std::to_string(op.operand) + " }";
      return;
  }
}

}  // namespace

// Does no range check: the kind must be a real enumerator, which is why decode_op bounds the index
// before casting it.
const TraceOpInfo& trace_op_info(TraceOpKind kind) { return kInfo[static_cast<std::uint8_t>(kind)]; }

void append_trace_op_text(std::string& out, const TraceOp& op) { append_text(out, op, false); }

std::string trace_op_text(const TraceOp& op) {
  std::string out;
  append_text(out, op, false);
  return out;
}

void debug_trace_op(std::string& out, const TraceOp& op) { append_text(out, op, true); }

}  // namespace brisel::jit
