#include "brisel_repl/src/app/interrupt_arm.h"

#include "brisel_repl/src/term/tty.h"

namespace brisel::repl {
namespace interrupt_arm_detail {

// What the handler reads; published before it is installed and cleared
// after it is removed.
std::atomic<bool> g_armed{false};
std::atomic<std::atomic<bool>*> g_flag{nullptr};

void on_interrupt(int) {
  if (!g_armed.load()) return;
  if (std::atomic<bool>* flag = g_flag.load()) flag->store(true);
}

}  // namespace interrupt_arm_detail

InterruptArm::InterruptArm(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {
  using namespace interrupt_arm_detail;
  // A request left over from an earlier run must not stop this one.
  flag_->store(false);
  g_flag.store(flag_.get());
  g_armed.store(true);
  if (!term::set_tty_mode(term::TtyMode::Signals)) {
    g_armed.store(false);
    g_flag.store(nullptr);
    flag_.reset();
    return;
  }
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = on_interrupt;
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, &previous_);
  installed_ = true;
}

InterruptArm::~InterruptArm() {
  using namespace interrupt_arm_detail;
  if (!installed_) return;
  sigaction(SIGINT, &previous_, nullptr);
  (void)term::set_tty_mode(term::TtyMode::Raw);
  g_armed.store(false);
  g_flag.store(nullptr);
  // A Ctrl-C that came after the VM's last poll is dropped with the run.
  flag_->store(false);
  flag_.reset();
}

}  // namespace brisel::repl
