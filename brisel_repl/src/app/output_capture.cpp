#include "brisel_repl/src/app/output_capture.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "brisel_core/src/common/text.h"
#include "brisel_repl/src/executor/python_lock.h"

namespace brisel::repl {

OutputCapture::OutputCapture() {
  std::fflush(stdout);
  saved_ = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (saved_ < 0) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) {
    ::close(saved_);
    saved_ = -1;
    return;
  }
  ::dup2(fds[1], 1);
  ::close(fds[1]);
  read_end_ = fds[0];
  // Reads until every write end is closed: descriptor 1 given back.
  drain_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(read_end_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text_.append(buf, static_cast<std::size_t>(n));
    }
  });
}

std::string OutputCapture::finish() {
  if (saved_ < 0) return {};
  {
    PythonLock lock;
    if (PyRun_SimpleString("import sys; sys.stdout.flush()") != 0) PyErr_Clear();
  }
  std::fflush(stdout);
  ::dup2(saved_, 1);
  ::close(saved_);
  saved_ = -1;
  drain_.join();
  ::close(read_end_);
  read_end_ = -1;
  // Bytes that are not UTF-8 are shown as replacement characters rather
  // than losing the rest of the output with them.
  return is_valid_utf8(text_) ? std::move(text_) : to_valid_utf8(text_);
}

OutputCapture::~OutputCapture() { (void)finish(); }

}  // namespace brisel::repl
