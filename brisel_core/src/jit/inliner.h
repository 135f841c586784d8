// Inlining of pure callees: before a trace is compiled, calls of six
// integer builtins become single operations and calls of small functions
// are replaced by the callee's body, translated from its bytecode onto
// fresh trace slots. Where the trace tells the types of the call's
// arguments (their guards and the operations that made them, up to the
// trace's first jump), the body is typed by them: Int and float operands
// and constants combine as the interpreter combines them, an Int converted
// where it meets a float. Elsewhere the body is taken as integers only, and
// a float constant refuses it. Any refusal leaves the trace exactly as it
// was.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "brisel_core/src/common/result.h"
#include "brisel_core/src/common/text.h"
#include "brisel_core/src/jit/trace.h"
#include "brisel_core/src/vm/opcode.h"

namespace brisel::jit {

// One entry per constant of the callee, so that a LoadConst argument is
// its index here; constants that are no number are kept as Other and
// refuse the inlining of a body that loads them.
struct CalleeConstant {
  enum class Kind : std::uint8_t { Int, Float, Other };
  Kind kind = Kind::Other;
  std::int64_t value = 0;  // the integer, or the float's bits
  friend bool operator==(const CalleeConstant&, const CalleeConstant&) = default;
};

struct CalleeSummary {
  std::vector<brisel::vm::Instruction> bytecode;
  std::vector<CalleeConstant> constants;
  std::vector<std::string> names;
  std::uint64_t param_count = 0;
  std::uint64_t local_count = 0;
  bool inlinable = false;
};

using CalleeRegistry = std::unordered_map<std::string, std::shared_ptr<const CalleeSummary>, TextHash, std::equal_to<>>;

inline constexpr std::uint64_t kMaxCalleeLocals = 20;
inline constexpr std::uint64_t kMaxInlineDepth = 2;

// Rewrites `trace` in place; the error leaves it unchanged. `offsets` is
// rebuilt with `ops`: each op that replaces a call carries the call's
// offset, so that jump targets still find the ops recorded for them.
Result<void, std::string> inline_pure_calls(const CalleeRegistry& registry, Trace& trace,
                                            std::uint64_t max_callee_locals = kMaxCalleeLocals,
                                            std::uint64_t max_depth = kMaxInlineDepth);

}  // namespace brisel::jit
