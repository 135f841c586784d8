// The matcher of compiled match patterns and the destructuring of assignment
// patterns, with the opcode steps around them (MatchPatternVM,
// MatchAssignPatternVM, MatchFail).
//
// A match collects bindings: (local slot, value) pairs whose values are owned
// references. Every value the matcher makes for its own use (the items of an
// iterated subject) and the values of bindings it gives up go to the release
// list, which the caller releases after the match whatever its outcome.
// Struct, tuple, enum and literal patterns ask the hosting Python interpreter
// about values the VM does not represent natively; its errors come back as
// VMErrors of their kind. Runs on the loop's thread with the interpreter lock
// held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brisel_core/src/common/result.h"
#include "brisel_core/src/value/value.h"
#include "brisel_kiln/src/vm/frame/vm_pattern.h"
#include "brisel_kiln/src/vm/value/value_context.h"
#include "brisel_kiln/src/vm/value/vm_error.h"

namespace brisel::kiln::vm {

struct VM;
struct Frame;
struct Host;
class CodeObject;

using Bindings = std::vector<std::pair<std::uint64_t, Value>>;

// What the matcher consults besides the value.
struct MatchEnv {
  VM& vm;  // struct registry, symbol table and own globals
  const Host& host;
  std::vector<Value>& release;
};

// The bindings of a match, nothing for no match, or the failure.
brisel::Result<std::optional<Bindings>, VMError> match_vm_pattern(const VmPattern& pattern, Value value,
                                                                  MatchEnv& env);
// The bindings of a destructuring assignment, or its error.
brisel::Result<Bindings, VMError> match_assign_pattern(const VmPattern& pattern, Value value,
                                                       std::vector<Value>& release);

// Drops the frame's recorded bindings, releasing their values.
void clear_match_bindings(Frame& frame, StructRegistry* registry);

// MatchPatternVM on a popped subject (taken over): true on a match, with the
// bindings recorded in the frame.
brisel::Result<bool, VMError> run_match_pattern(VM& vm, Frame& frame, const Host& host, const CodeObject& code,
                                                std::uint32_t index, Value subject);
// MatchAssignPatternVM on a popped value (taken over).
brisel::Result<void, VMError> run_match_assign_pattern(VM& vm, Frame& frame, const CodeObject& code,
                                                       std::uint32_t index, Value value);
// The message of MatchFail: the constant's text, empty when it is not a str.
std::string match_fail_text(const CodeObject& code, std::uint32_t index);

}  // namespace brisel::kiln::vm
