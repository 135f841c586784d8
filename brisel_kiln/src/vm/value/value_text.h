// Fixed text forms of runtime records that reach users through messages
// and diagnostics: the VM's value word and the exception record.
#pragma once

#include <string>

#include "brisel_core/src/constants/exceptions.h"
#include "brisel_core/src/value/value.h"

namespace brisel::kiln::vm {

// Appends the text form of a value word: a float in its shortest round-trip
// form without exponent ("2", "0.5", "NaN", "inf"), Int in decimal, "true"/
// "false", "nil", "sym#N", "pyobj#N", "struct#N", a big integer's digits
// followed by "n", "vmfunc#N" or "INVALID(canary)", and "???(0x...)" for
// every other word (complex numbers included).
void display_value(std::string& out, value::Value v);
std::string display_value(value::Value v);

// ExceptionInfo { type_name: "E", message: "m", mro: ["E", "Exception"] }
void debug_exception_info(std::string& out, const constants::ExceptionInfo& info);

}  // namespace brisel::kiln::vm
