// `PureVmError`: the error (and control signal) of the standalone value
// operations and of native plugin calls. Where it reaches Python, its display
// text is the message of the Python exception raised there.
#pragma once

#include <cstdint>
#include <string>

#include "brisel_core/src/common/result.h"

namespace brisel::standalone {

struct PureVmError {
  enum class Kind : std::uint8_t {
    StackUnderflow,
    FrameOverflow,
    NameError,       // message: the name
    AttributeError,
    TypeError,
    RuntimeError,
    ValueError,
    IndexError,
    KeyError,
    Exception,       // name and message
    KeyboardInterrupt,
    Exit,            // code
    Return,
    Break,
    Continue,
    HofBuiltin,
  };

  Kind kind = Kind::RuntimeError;
  std::string message;
  std::string exception_name;  // Kind::Exception
  std::int32_t code = 0;       // Kind::Exit

  static PureVmError make(Kind kind, std::string message = {}) {
    PureVmError e;
    e.kind = kind;
    e.message = std::move(message);
    return e;
  }
  static PureVmError type_error(std::string message) { return make(Kind::TypeError, std::move(message)); }
  static PureVmError key_error(std::string message) { return make(Kind::KeyError, std::move(message)); }
  static PureVmError runtime(std::string message) { return make(Kind::RuntimeError, std::move(message)); }
  static PureVmError exception(std::string name, std::string message) {
    PureVmError e = make(Kind::Exception, std::move(message));
    e.exception_name = std::move(name);
    return e;
  }
  static PureVmError exit(std::int32_t code) {
    PureVmError e = make(Kind::Exit);
    e.code = code;
    return e;
  }

  // The display text.
  std::string fmt() const;
};

template <class T>
using PureResult = brisel::Result<T, PureVmError>;

}  // namespace brisel::standalone
