/*
 * Builds the errors and signals of a VM run and turns them into text or into the record a failed
 * run leaves behind. Each factory fills just the payload that belongs to its kind, and the readers
 * branch on the kind to know which payload to use. The numeric order of the kinds matters here,
 * because names are looked up by number and the text kinds are tested as a range.
 */
#include "brisel_kiln/src/vm/value/vm_error.h"

#include <mutex>
#include <unordered_set>
#include <array>
#include <utility>

#include "brisel_core/src/common/text.h"
#include "brisel_core/src/ir/display.h"
#include "brisel_kiln/src/vm/value/memory_reserve.h"

namespace brisel::kiln::vm {
namespace vm_error_detail {

// Indexed by the number of the kind, so the order must match VMErrorKind: entry 10 is
// MemoryLimitExceeded. A list that is too short still compiles and leaves empty names at the end.
constexpr std::array<std::string_view, kVMErrorKindCount> kKindNames = {
    "StackUnderflow", "FrameOverflow",     "NameError",           "AttributeError", "TypeError",
    "RuntimeError",   "ValueError",        "IndexError",          "KeyError",       "ZeroDivisionError",
    "MemoryLimitExceeded", "UserException", "Interrupted",        "Exit",           "Return",
    "Break",          "Continue",
};

constexpr std::string_view kNamePrefix = "name '";

// Relies on the text kinds standing together, numbers 2 to 10. A new kind placed between them
// counts as having a text, and one placed outside loses it in with_text.
bool has_text_payload(VMErrorKind k) { return k >= VMErrorKind::NameError && k <= VMErrorKind::MemoryLimitExceeded; }

// The Python exception name a text kind records.
std::string_view recorded_type(VMErrorKind k) {
  // This is the one text kind whose own name differs from the Python name; vm_error_from_name maps
  // "MemoryError" back to it.
  return k == VMErrorKind::MemoryLimitExceeded ? std::string_view("MemoryError") : kKindNames[static_cast<unsigned>(k)];
}

}  // namespace vm_error_detail

std::string_view vm_error_kind_name(VMErrorKind kind) {
  const auto i = static_cast<unsigned>(kind);
  // A number outside the enum gives "?" instead of a read past the table.
  return i < kVMErrorKindCount ? vm_error_detail::kKindNames[i] : std::string_view("?");
}

VMError VMError::out_of_memory(std::string_view detail) {
  // The handlers this error is about to reach need room of their own.
  give_up_memory_reserve();
  // The kind is RuntimeError, which display prints without a prefix, so the payload has to carry
  // "MemoryError: " itself.
  std::string text = "MemoryError: ";
  text.append(detail);
  return runtime_error(std::move(text));
}

VMError VMError::with_text(VMErrorKind kind, std::string text) {
  VMError e(kind);
  // For a kind without a text payload the argument is dropped, so text() stays empty.
  if (vm_error_detail::has_text_payload(kind)) e.text_ = std::move(text);
  return e;
}

VMError VMError::user_exception(ExceptionInfo info) {
  VMError e(VMErrorKind::UserException);
  // display, debug and last_error_for read this record for a UserException without a null test, so
  // an error of this kind must be made here.
  e.exception_ = std::make_unique<ExceptionInfo>(std::move(info));
  return e;
}

VMError VMError::exit(std::int32_t code) {
  VMError e(VMErrorKind::Exit);
  e.exit_code_ = code;
  return e;
}

VMError VMError::return_signal(Value v) {
  VMError e(VMErrorKind::Return);
  e.returned_ = v;
  return e;
}

// The exception record has a single owner and is therefore copied in full, while the origin is
// shared. The returned word is copied without a new reference, so only one of the copies may hand
// it on as owned.
VMError::VMError(const VMError& o)
    : kind_(o.kind_),
      exit_code_(o.exit_code_),
      returned_(o.returned_),
      text_(o.text_),
      exception_(o.exception_ ? std::make_unique<ExceptionInfo>(*o.exception_) : nullptr),
      origin_(o.origin_) {}

VMError& VMError::operator=(const VMError& o) {
  // The copy is finished before the noexcept move touches this object, so a failed allocation
  // leaves the old error intact.
  if (this != &o) *this = VMError(o);
  return *this;
}

std::string VMError::display() const {
  switch (kind_) {
    case VMErrorKind::StackUnderflow: return "WeirdError: VM stack underflow";
    case VMErrorKind::FrameOverflow: return "WeirdError: VM frame stack overflow";
    case VMErrorKind::NameError:
      // A payload that already is the sentence stays as it is; anything else
      // is the bare name.
      if (text_.size() >= vm_error_detail::kNamePrefix.size() && text_.starts_with(vm_error_detail::kNamePrefix))
        return "NameError: " + text_;
      // The text "x" gives "NameError: name 'x' is not defined", the same result as a payload that
      // already held the sentence.
      return "NameError: name '" + text_ + "' is not defined";
    case VMErrorKind::RuntimeError: return text_;
    case VMErrorKind::AttributeError:
    case VMErrorKind::TypeError:
    case VMErrorKind::ValueError:
    case VMErrorKind::IndexError:
    case VMErrorKind::KeyError:
    case VMErrorKind::ZeroDivisionError:
    case VMErrorKind::MemoryLimitExceeded:
      return std::string(vm_error_kind_name(kind_)) + ": " + text_;
    case VMErrorKind::UserException: return exception_->type_name + ": " + exception_->message;
    case VMErrorKind::Interrupted: return "KeyboardInterrupt";
    case VMErrorKind::Exit: return "exit(" + std::to_string(exit_code_) + ")";
    case VMErrorKind::Return: return "return signal";
    case VMErrorKind::Break: return "break signal";
    case VMErrorKind::Continue: return "continue signal";
  }
  // Reached only by a number outside the enum; with no default case, a compiler can warn when a
  // new kind is not handled.
  return std::string();
}

std::string VMError::debug() const {
  std::string out(vm_error_kind_name(kind_));
  // Kinds that match none of these branches have no payload and print the bare name, such as
  // "Break".
  if (vm_error_detail::has_text_payload(kind_)) {
    out += '(';
    brisel::ir::append_debug_text(out, text_);
    out += ')';
  } else if (kind_ == VMErrorKind::UserException) {
    out += "(ExceptionInfo { type_name: ";
    brisel::ir::append_debug_text(out, exception_->type_name);
    out += ", message: ";
    brisel::ir::append_debug_text(out, exception_->message);
    out += ", mro: ";
    brisel::ir::append_debug_text_list(out, exception_->mro);
    out += " })";
  } else if (kind_ == VMErrorKind::Exit) {
    out += "(" + std::to_string(exit_code_) + ")";
  } else if (kind_ == VMErrorKind::Return) {
    out += "(" + value_debug_text(returned_) + ")";
  }
  return out;
}

// Big integers and complex numbers print only their kind, so nothing behind the word is read,
// whereas display_value writes out a big integer's digits.
std::string value_debug_text(Value v) {
  using value::Tag;
  if (v.is_float()) {
    std::string out = "Float(";
    brisel::ir::append_debug_float(out, v.as_double());
    return out + ")";
  }
  switch (static_cast<Tag>(value::word_tag(v.bits))) {
    case Tag::Int: return "Int(" + std::to_string(v.as_int()) + ")";
    case Tag::Bool: return v.as_bool() ? "Bool(true)" : "Bool(false)";
    case Tag::Nil: return "Nil";
    case Tag::Symbol: return "Symbol(" + std::to_string(v.index()) + ")";
    case Tag::PyObj: return "PyObj(" + std::to_string(v.index()) + ")";
    case Tag::Struct: return "Struct(" + std::to_string(v.index()) + ")";
    case Tag::BigInt: return "BigInt";
    case Tag::VmFunc: return "VmFunc(" + std::to_string(v.index()) + ")";
    case Tag::Complex: return "Complex";
  }
  // A tag that matches no case falls out of the switch and shows the whole word in decimal.
  return "Value(" + std::to_string(v.bits) + ")";
}

VMError vm_error_from_name(std::string_view name, std::string message) {
  static constexpr std::pair<std::string_view, VMErrorKind> kByName[] = {
      {"KeyError", VMErrorKind::KeyError},
      {"TypeError", VMErrorKind::TypeError},
      {"NameError", VMErrorKind::NameError},
      {"ValueError", VMErrorKind::ValueError},
      {"IndexError", VMErrorKind::IndexError},
      {"MemoryError", VMErrorKind::MemoryLimitExceeded},
      {"AttributeError", VMErrorKind::AttributeError},
      {"ZeroDivisionError", VMErrorKind::ZeroDivisionError},
  };
  // The message is moved only on a match, which returns at once, so it is still whole for the
  // fallback below. "RuntimeError" is not listed and gets its kind through that fallback.
  for (const auto& [n, kind] : kByName)
    if (n == name) return VMError::with_text(kind, std::move(message));
  return VMError::runtime_error(std::move(message));
}

std::optional<LastErrorContext> last_error_for(const VMError& error, std::uint32_t start_byte,
                                               const std::vector<CallInfo>& call_stack) {
  LastErrorContext ctx;
  const VMErrorKind k = error.kind();
  switch (k) {
    case VMErrorKind::Exit:
    case VMErrorKind::Return:
    case VMErrorKind::Break:
    case VMErrorKind::Continue:
      return std::nullopt;
    case VMErrorKind::StackUnderflow:
    case VMErrorKind::FrameOverflow:
      ctx.error_type = "RuntimeError";
      // These two kinds carry no text, so the display sentence serves as the message.
      ctx.message = error.display();
      break;
    case VMErrorKind::UserException:
      ctx.error_type = error.exception()->type_name;
      ctx.message = error.exception()->message;
      break;
    case VMErrorKind::Interrupted:
      ctx.error_type = "KeyboardInterrupt";
      ctx.message = "execution interrupted";
      break;
    // Takes the text kinds. A new kind without a text would also land here and record an empty
    // message, so it needs a case of its own.
    default:
      ctx.error_type = std::string(vm_error_detail::recorded_type(k));
      ctx.message = error.text();
      break;
  }
  // Position and stack come from the arguments; an origin set on the error is not read here.
  ctx.start_byte = start_byte;
  ctx.call_stack = call_stack;
  return ctx;
}

const std::string& call_name_text(std::string_view name) {
  static std::mutex lock;
  // The set is never destroyed and nothing is erased from it, so views into its strings stay valid
  // even during process exit. Its elements also stay in place when it rehashes, which lets the
  // returned reference outlive the lock.
  static auto* names = new std::unordered_set<std::string, TextHash, std::equal_to<>>();
  std::lock_guard<std::mutex> hold(lock);
  // Looking up by view builds a string only for a name seen for the first time. Search and
  // insertion share one lock, so threads asking for the same name get the same string.
  auto it = names->find(name);
  if (it == names->end()) it = names->emplace(name).first;
  return *it;
}

}  // namespace brisel::kiln::vm
