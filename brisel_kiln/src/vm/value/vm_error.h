// The failures and control signals of a VM run.
//
// Every VM operation that can fail returns its result or one `VMError`;
// nothing unwinds. Besides real errors a `VMError` carries the signals that
// leave a frame (return, break, continue) or the whole run (exit,
// interruption), so that finally handlers run on the way out.
//
//   kind                 payload          display
//   0  StackUnderflow     -                "WeirdError: VM stack underflow"
//   1  FrameOverflow      -                "WeirdError: VM frame stack overflow"
//   2  NameError          text             "NameError: name '{}' is not defined" (see display)
//   3  AttributeError     text             "AttributeError: {}"
//   4  TypeError          text             "TypeError: {}"
//   5  RuntimeError       text             "{}"
//   6  ValueError         text             "ValueError: {}"
//   7  IndexError         text             "IndexError: {}"
//   8  KeyError           text             "KeyError: {}"
//   9  ZeroDivisionError  text             "ZeroDivisionError: {}"
//   10 MemoryLimitExceeded text            "MemoryLimitExceeded: {}"
//   11 UserException      ExceptionInfo    "{type_name}: {message}"
//   12 Interrupted        -                "KeyboardInterrupt"
//   13 Exit               exit code        "exit({})"
//   14 Return             value word       "return signal"
//   15 Break              -                "break signal"
//   16 Continue           -                "continue signal"
//
// The Return word's reference belongs to whoever receives the signal; the
// error itself never releases it. Conversion to and from Python exceptions
// lives with the host (this header knows no Python).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brisel_core/src/constants/exceptions.h"
#include "brisel_core/src/value/value.h"

namespace brisel::kiln::vm {

using constants::ExceptionInfo;
using value::Value;

enum class VMErrorKind : std::uint8_t {
  StackUnderflow = 0,
  FrameOverflow,
  NameError,
  AttributeError,
  TypeError,
  RuntimeError,
  ValueError,
  IndexError,
  KeyError,
  ZeroDivisionError,
  MemoryLimitExceeded,
  UserException,
  Interrupted,
  Exit,
  Return,
  Break,
  Continue,
};

inline constexpr unsigned kVMErrorKindCount = 17;

// The variant's name ("NameError", "Exit", ...).
std::string_view vm_error_kind_name(VMErrorKind kind);

struct LastErrorContext;

class VMError {
 public:
  // The text variants (NameError .. MemoryLimitExceeded). A kind without a
  // text payload keeps the text empty.
  static VMError with_text(VMErrorKind kind, std::string text);
  static VMError stack_underflow() { return VMError(VMErrorKind::StackUnderflow); }
  static VMError frame_overflow() { return VMError(VMErrorKind::FrameOverflow); }
  static VMError name_error(std::string t) { return with_text(VMErrorKind::NameError, std::move(t)); }
  static VMError attribute_error(std::string t) { return with_text(VMErrorKind::AttributeError, std::move(t)); }
  static VMError type_error(std::string t) { return with_text(VMErrorKind::TypeError, std::move(t)); }
  static VMError runtime_error(std::string t) { return with_text(VMErrorKind::RuntimeError, std::move(t)); }
  static VMError value_error(std::string t) { return with_text(VMErrorKind::ValueError, std::move(t)); }
  static VMError index_error(std::string t) { return with_text(VMErrorKind::IndexError, std::move(t)); }
  static VMError key_error(std::string t) { return with_text(VMErrorKind::KeyError, std::move(t)); }
  static VMError zero_division(std::string t) { return with_text(VMErrorKind::ZeroDivisionError, std::move(t)); }
  static VMError memory_limit(std::string t) { return with_text(VMErrorKind::MemoryLimitExceeded, std::move(t)); }
  // A failed allocation, in the one form every road gives it: the
  // RuntimeError a Python MemoryError becomes ("MemoryError: " and its
  // text), which the program's handlers and finally blocks see like any
  // other error. Without a detail it allocates nothing.
  static VMError out_of_memory(std::string_view detail = {});
  static VMError user_exception(ExceptionInfo info);
  static VMError interrupted() { return VMError(VMErrorKind::Interrupted); }
  static VMError exit(std::int32_t code);
  static VMError return_signal(Value v);
  static VMError break_signal() { return VMError(VMErrorKind::Break); }
  static VMError continue_signal() { return VMError(VMErrorKind::Continue); }

  // A RuntimeError with an empty text: the error slot of a result that
  // carries no value (brisel::Result<void, VMError>) starts as one.
  VMError() : kind_(VMErrorKind::RuntimeError) {}
  VMError(const VMError& o);
  VMError& operator=(const VMError& o);
  VMError(VMError&&) noexcept = default;
  VMError& operator=(VMError&&) noexcept = default;
  ~VMError() = default;

  VMErrorKind kind() const { return kind_; }
  bool is(VMErrorKind k) const { return kind_ == k; }
  // Return, Break and Continue.
  bool is_control_signal() const {
    return kind_ == VMErrorKind::Return || kind_ == VMErrorKind::Break || kind_ == VMErrorKind::Continue;
  }
  // The text payload (empty for kinds without one).
  const std::string& text() const { return text_; }
  // UserException only; null otherwise.
  const ExceptionInfo* exception() const { return exception_.get(); }
  // Exit only; 0 otherwise.
  std::int32_t exit_code() const { return exit_code_; }
  // Return only; nil otherwise. Not a new reference.
  Value returned() const { return returned_; }
  // Where the failure happened when it comes back through a call from
  // Python: a VM function that Python code called (a key function, a
  // callback) failed there, and this is that run's error context with the
  // called function's own entry first. Null for a failure of this run.
  const LastErrorContext* origin() const { return origin_.get(); }
  void set_origin(std::shared_ptr<const LastErrorContext> origin) { origin_ = std::move(origin); }

  // The display text of the table above.
  std::string display() const;
  // The variant's name, with the payload's debug form in parentheses for a
  // variant that has one: NameError("x"), Exit(2),
  // UserException(ExceptionInfo { type_name: "E", message: "m", mro: ["E", "Exception"] }),
  // Return(Int(1)).
  std::string debug() const;

 private:
  explicit VMError(VMErrorKind kind) : kind_(kind) {}

  VMErrorKind kind_;
  std::int32_t exit_code_ = 0;
  Value returned_ = Value::nil();
  std::string text_;
  std::unique_ptr<ExceptionInfo> exception_;
  std::shared_ptr<const LastErrorContext> origin_;
};

// The debug form of a value word inside Return(...): Int(5), Float(2.5),
// Bool(true), Nil, Symbol(3), PyObj(7), Struct(1), BigInt, VmFunc(2),
// Complex. Reads no table.
std::string value_debug_text(Value v);

// The variant of a Python exception name, by exact byte comparison:
// KeyError, TypeError, NameError, ValueError, IndexError, AttributeError and
// ZeroDivisionError their own variant, "MemoryError" MemoryLimitExceeded,
// any other name RuntimeError. The message is copied unchanged.
VMError vm_error_from_name(std::string_view name, std::string message);

// One entry of a VM's call stack: the entered code's name and the source
// position of the instruction that entered it. The name lives for the
// process (call_name_text), so that an entry costs no allocation and
// outlives the code it names in an error report.
struct CallInfo {
  std::string_view name;
  std::uint32_t start_byte = 0;
  friend bool operator==(const CallInfo& a, const CallInfo& b) {
    return a.name == b.name && a.start_byte == b.start_byte;
  }
};

// The process-wide copy of a function name for call-stack entries (kept
// for the process: names are few).
const std::string& call_name_text(std::string_view name);

// What a failed run leaves on its VM.
struct LastErrorContext {
  std::string error_type;  // the Python exception name of the failure
  std::string message;
  std::vector<CallInfo> call_stack;  // outermost first
  std::uint32_t start_byte = 0;
};

// The error type and message a failure records; nothing for Exit, Return,
// Break and Continue, which leave the last error as it is. NameError and
// the other text kinds record the payload (not the display sentence),
// MemoryLimitExceeded records "MemoryError", Interrupted "KeyboardInterrupt"
// with "execution interrupted", UserException its type name and message.
std::optional<LastErrorContext> last_error_for(const VMError& error, std::uint32_t start_byte,
                                               const std::vector<CallInfo>& call_stack);

}  // namespace brisel::kiln::vm
