// A task run on a thread of its own while the caller goes on with other
// work, for the parts of a lint run that only read what they share (the
// text, its lines and its tree) and write their own results.
//
//   Findings style;
//   SideThread side([&] { style = ...; });
//   ... other work ...
//   side.join();          // also done by the destructor
//
// The thread has a large stack (the tree walks recurse as the text nests,
// and their guards read the running thread's stack bounds). When no thread
// can be made, or `own_thread` is false (work too small to pay for a
// thread), the task runs in join() on the caller's thread: the result is
// the same, only later.
#pragma once

#include <functional>

#include <pthread.h>

namespace brisel::tools {

class SideThread {
 public:
  SideThread(std::function<void()> task, bool own_thread);
  ~SideThread();
  SideThread(const SideThread&) = delete;
  SideThread& operator=(const SideThread&) = delete;

  // Waits for the task (or runs it, when it had no thread); once.
  void join();

 private:
  static void* entry(void* self);

  std::function<void()> task_;
  pthread_t thread_{};
  bool started_ = false;
  bool done_ = false;
};

}  // namespace brisel::tools
