// The thread that runs the debugged program: it attaches to the
// interpreter, calls `executor.execute(code)` and sends the outcome
// (Finished with the result, or Error with "{qualified type}: {text}") on
// the event channel.
//
//   auto t = ProgramThread::spawn(events, std::move(executor), std::move(code));
//   t->finish(std::chrono::seconds(10));   // join if it ends in time, else detach
//
// A thread that finds the interpreter finalising ends without attaching
// and without an event.
//
// At exit (the interpreter's exit handlers) the running programs get a
// bounded time to end while the lock is free; from then on a debug thread
// that would take the lock back parks instead (park_if_leaving): the
// interpreter would end it with a forced unwind that native frames cannot
// pass.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "brisel_kiln/src/debug/channel.h"

namespace brisel::kiln::debug {

// Call without the interpreter lock, before taking it back: once the
// interpreter is leaving, the thread waits here until the process ends.
void park_if_leaving();

// Around a pause callback's wait for a command: a program paused there
// does not hold up the exit, it parks when it wakes.
void enter_pause_wait();
void leave_pause_wait();

class ProgramThread {
 public:
  // Null when the system refuses a thread (no error set).
  static std::unique_ptr<ProgramThread> spawn(EventSender events, OwnedRef executor, OwnedRef code);

  ProgramThread(const ProgramThread&) = delete;
  ProgramThread& operator=(const ProgramThread&) = delete;
  ~ProgramThread();

  // Waits up to `bound` for the thread's end, then joins it, or leaves it
  // running on its own. Call without the interpreter lock.
  void finish(std::chrono::milliseconds bound);
  // Leaves the thread running on its own.
  void detach();

 private:
  struct Done {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
  };
  ProgramThread() = default;

  std::shared_ptr<Done> done_ = std::make_shared<Done>();
  std::thread thread_;
};

}  // namespace brisel::kiln::debug
