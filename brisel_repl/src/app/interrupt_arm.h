// Ctrl-C while an input runs: for the life of an InterruptArm the terminal
// raises SIGINT for it (the quit and suspend keys stay off), and the
// handler does nothing but set the VM's interrupt flag, which ends the run
// with "KeyboardInterrupt" at the VM's next poll. Between inputs the
// terminal is raw again and Ctrl-C is an ordinary key.
#pragma once

#include <atomic>
#include <csignal>
#include <memory>

namespace brisel::repl {

class InterruptArm {
 public:
  // When the terminal modes cannot be set, nothing is armed and the run
  // goes on without interrupt support.
  explicit InterruptArm(std::shared_ptr<std::atomic<bool>> flag);
  ~InterruptArm();
  InterruptArm(const InterruptArm&) = delete;
  InterruptArm& operator=(const InterruptArm&) = delete;

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
  bool installed_ = false;
  struct sigaction previous_ {};
};

}  // namespace brisel::repl
