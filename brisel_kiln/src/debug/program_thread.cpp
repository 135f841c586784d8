#include "brisel_kiln/src/debug/program_thread.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <csignal>
#include <system_error>
#include <utility>

#include "brisel_kiln/src/debug/py_support.h"

namespace brisel::kiln::debug {
namespace {

// How long the exit handler lets running programs finish.
constexpr auto kExitBound = std::chrono::seconds(5);

// The programs of this process: how many run, how many are parked for
// good, and whether the interpreter is leaving. Guarded by `mutex`.
struct Programs {
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  int parked = 0;
  int paused = 0;
  bool leaving = false;
  bool exit_hook = false;  // registered with atexit (interpreter lock held)
};

Programs& programs() {
  static Programs* p = new Programs();  // never destroyed: threads may outlive exit
  return *p;
}

bool leaving() {
  Programs& p = programs();
  std::lock_guard lock(p.mutex);
  return p.leaving || Py_IsFinalizing();
}

PyObject* at_exit(PyObject*, PyObject*) {
  Programs& p = programs();
  {
    std::lock_guard lock(p.mutex);
    p.leaving = true;
  }
  Py_BEGIN_ALLOW_THREADS
  std::unique_lock lock(p.mutex);
  p.changed.wait_for(lock, kExitBound, [&] { return p.running <= p.parked + p.paused; });
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

PyMethodDef at_exit_def = {"_debug_programs_at_exit", at_exit, METH_NOARGS, nullptr};

// Registers at_exit once per process; a failure only loses the grace time.
void ensure_exit_hook() {
  Programs& p = programs();
  if (p.exit_hook) return;
  PyObject* fn = PyCFunction_New(&at_exit_def, nullptr);
  PyObject* atexit = fn ? PyImport_ImportModule("atexit") : nullptr;
  PyObject* r = atexit ? PyObject_CallMethod(atexit, "register", "O", fn) : nullptr;
  if (r) p.exit_hook = true;
  else PyErr_Clear();
  Py_XDECREF(r);
  Py_XDECREF(atexit);
  Py_XDECREF(fn);
}

void program_ended() {
  Programs& p = programs();
  std::lock_guard lock(p.mutex);
  --p.running;
  p.changed.notify_all();
}

void run_program(EventSender& events, OwnedRef& executor, OwnedRef& code) {
  // Attaching while the interpreter shuts down would never return.
  if (leaving()) return;
  const PyGILState_STATE gil = PyGILState_Ensure();
  PyObject* result = PyObject_CallMethod(executor.get(), "execute", "O", code.get());
  if (result) {
    events.send(DebugEvent{FinishedEvent{OwnedRef(result)}});
  } else {
    events.send(DebugEvent{ErrorEvent{take_error_text(true)}});
  }
  // The references go while the lock is held.
  events.reset();
  Py_DECREF(executor.take());
  Py_DECREF(code.take());
  PyGILState_Release(gil);
}

}  // namespace

void park_if_leaving() {
  if (!leaving()) return;
  Programs& p = programs();
  {
    std::lock_guard lock(p.mutex);
    ++p.parked;
    p.changed.notify_all();
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void enter_pause_wait() {
  Programs& p = programs();
  std::lock_guard lock(p.mutex);
  ++p.paused;
  p.changed.notify_all();
}

void leave_pause_wait() {
  Programs& p = programs();
  std::lock_guard lock(p.mutex);
  --p.paused;
}

std::unique_ptr<ProgramThread> ProgramThread::spawn(EventSender events, OwnedRef executor, OwnedRef code) {
  std::unique_ptr<ProgramThread> t(new ProgramThread());
  std::shared_ptr<Done> done = t->done_;
  ensure_exit_hook();
  // The thread starts with the asynchronous signals blocked, so that Ctrl-C
  // reaches the main thread, where Python runs its handlers (and where an
  // interrupted read or wait can notice it).
  sigset_t blocked;
  sigset_t previous;
  sigemptyset(&blocked);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGCHLD, SIGWINCH, SIGUSR1, SIGUSR2}) {
    sigaddset(&blocked, sig);
  }
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  struct RestoreMask {
    sigset_t* mask;
    ~RestoreMask() { pthread_sigmask(SIG_SETMASK, mask, nullptr); }
  } restore{&previous};
  {
    std::lock_guard lock(programs().mutex);
    ++programs().running;
  }
  try {
    t->thread_ = std::thread([done, events = std::move(events), executor = std::move(executor),
                              code = std::move(code)]() mutable {
      run_program(events, executor, code);
      program_ended();
      std::lock_guard lock(done->mutex);
      done->done = true;
      done->ended.notify_all();
    });
  } catch (const std::system_error&) {
    program_ended();
    return nullptr;
  }
  return t;
}

ProgramThread::~ProgramThread() { detach(); }

void ProgramThread::finish(std::chrono::milliseconds bound) {
  if (!thread_.joinable()) return;
  bool ended = false;
  {
    std::unique_lock lock(done_->mutex);
    ended = done_->ended.wait_for(lock, bound, [&] { return done_->done; });
  }
  if (ended) thread_.join();
  else thread_.detach();
}

void ProgramThread::detach() {
  if (thread_.joinable()) thread_.detach();
}

}  // namespace brisel::kiln::debug
