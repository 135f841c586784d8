// The REPL runs without the Python interpreter lock; each piece of Python
// work takes it for its own duration through a PythonLock.
#pragma once

#include <string>

namespace brisel::repl {

class PythonLock {
 public:
  PythonLock();
  ~PythonLock();
  PythonLock(const PythonLock&) = delete;
  PythonLock& operator=(const PythonLock&) = delete;

 private:
  int state_;
};

// The text (`str()`) of the pending Python error, which is cleared; needs
// the lock.
std::string take_python_error();

}  // namespace brisel::repl
