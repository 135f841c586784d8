/*
 * Builds the display text from the kind: some kinds have fixed text, others place `message` after
 * a prefix, and Exit prints `code`.
 */
#include "brisel_vm/src/value/pure_error.h"

namespace brisel::standalone {

std::string PureVmError::fmt() const {
  switch (kind) {
    case Kind::StackUnderflow: return "WeirdError: VM stack underflow";
    case Kind::FrameOverflow: return "WeirdError: VM frame stack overflow";
    // Has no kind prefix, unlike the cases below it: message "x" gives "name 'x' is not defined".
    case Kind::NameError: return "name '" + message + "' is not defined";
    case Kind::AttributeError: return "AttributeError: " + message;
    case Kind::TypeError: return "TypeError: " + message;
    case Kind::RuntimeError: return message;
    case Kind::ValueError: return "ValueError: " + message;
    case Kind::IndexError: return "IndexError: " + message;
    case Kind::KeyError: return "KeyError: " + message;
    case Kind::Exception: return exception_name + ": " + message;
    case Kind::KeyboardInterrupt: return "KeyboardInterrupt";
    case Kind::Exit: return "exit(" + std::to_string(code) + ")";
    case Kind::Return: return "return signal";
    case Kind::Break: return "break signal";
    case Kind::Continue: return "continue signal";
    case Kind::HofBuiltin: return "HOF builtin signal";
  }
  // Each enumerator returns above, so only a kind value outside the enumeration gets here.
  return message;
}

}  // namespace brisel::standalone
