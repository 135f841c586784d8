// What a running input writes to standard output, caught in a pipe so that
// it can be printed above the viewport afterwards instead of landing on the
// input area. A thread drains the pipe while the input runs, so a program
// that writes more than the pipe holds does not stall.
#pragma once

#include <string>
#include <thread>

namespace brisel::repl {

class OutputCapture {
 public:
  // Standard output goes into the pipe from now on; when descriptor 1
  // cannot be duplicated or no pipe can be made, nothing is caught.
  OutputCapture();
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // Flushes Python's sys.stdout (taking the interpreter lock) and C's
  // stdout, gives standard output back and returns what was caught, with
  // U+FFFD for bytes that are not UTF-8. Only the first call catches
  // anything.
  std::string finish();

 private:
  int saved_ = -1;
  int read_end_ = -1;
  std::string text_;
  std::thread drain_;
};

}  // namespace brisel::repl
