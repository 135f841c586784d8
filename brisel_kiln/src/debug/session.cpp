/*
 * Implements the Python class DebugSession, which runs a program on its own thread and steers it
 * through two channels. start prepares the VM, the callback and the breakpoints and then spawns
 * the thread; send_command puts action codes on one channel, and wait_for_event takes events off
 * the other. The session's state and last-pause fields follow the events only as wait_for_event
 * delivers them, so a caller has to keep waiting to see progress. Line breakpoints set beforehand
 * take effect at start, while the runtime methods act on the current VM directly.
 */
#include "brisel_kiln/src/debug/session.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "brisel_tools/src/debug_console.h"
#include "brisel_tools/src/sourcemap.h"
#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/debug/program_thread.h"
#include "brisel_kiln/src/debug/py_support.h"

namespace brisel::kiln::debug {
namespace session_detail {

// start sets Running, and deliver sets the last three. Sending a command does not change the
// state, so it stays Paused until the next event is delivered.
enum class RunState : std::uint8_t { Idle, Running, Paused, Finished, Error };
// Indexed by RunState, so both lists must keep the same order: Paused is 2 and gives "paused".
constexpr const char* kStateNames[] = {"idle", "running", "paused", "finished", "error"};

// How long teardown waits for a program that is still running; past it
// the thread is left to end on its own.
constexpr auto kTeardownBound = std::chrono::seconds(10);
// wait_for_event waits in slices so that Ctrl-C reaches the caller.
constexpr auto kWaitSlice = std::chrono::milliseconds(50);

// Lives inside the Python object. The last_ fields describe the latest pause that was delivered;
// they are empty before the first one and keep their values until another pause replaces them.
struct SessionState {
  std::optional<std::uint64_t> last_line;
  std::optional<std::uint64_t> last_col;
  // Both channel ends are unset until start; the methods that use them test for this and return
  // None.
  CommandSender commands;
  EventReceiver events;
  // Breakpoint offsets are byte positions in this text, which does not change after construction.
  std::string source;
  std::optional<std::string> last_snippet;
  std::optional<std::vector<std::pair<std::string, std::string>>> last_locals_repr;
  std::optional<std::vector<std::pair<std::string, std::uint32_t>>> last_call_stack;
  std::optional<std::uint32_t> last_start_byte;
  // Line numbers, not offsets. start translates them for its run; the runtime breakpoint methods
  // neither read nor change this set.
  std::set<std::uint32_t> breakpoints;
  std::unique_ptr<ProgramThread> thread;
  OwnedRef last_locals;
  OwnedRef vm;
  OwnedRef source_map;
  OwnedRef globals;
  // The compiled line table of the current run: runtime breakpoints also
  // take the first instruction of their line.
  std::vector<std::uint32_t> line_table;
  RunState state = RunState::Idle;

  explicit SessionState(std::string text) : source(std::move(text)) {}
  // Needed because session_new builds the state first and then moves it into the Python object.
  // The moved-from state has a null thread, so its destructor returns early and does not wait.
  SessionState(SessionState&&) = default;
  SessionState& operator=(SessionState&&) = delete;

  // Teardown runs on the owning thread with the interpreter lock held:
  // the program is released from its pause first, then waited for (with a
  // bound and without the lock). During finalisation nothing is waited for.
  ~SessionState() {
    // A program paused for a command could not end otherwise, and finish would use up its whole
    // bound.
    commands.reset();
    if (!thread) return;
    if (Py_IsFinalizing()) {
      thread->detach();
      return;
    }
    // The program's thread needs the interpreter lock to run to its end. Waiting with the lock
    // held would block it until the bound ran out.
    Py_BEGIN_ALLOW_THREADS
    thread->finish(kTeardownBound);
    Py_END_ALLOW_THREADS
  }
};

extern const bind::ClassSpec session_spec;
bind::TypeCell session_cell;

// Returns a new reference in both cases, as a getter must.
PyObject* optional_u64(const std::optional<std::uint64_t>& v) {
  return v ? PyLong_FromUnsignedLongLong(*v) : Py_NewRef(Py_None);
}

// Builds a new list of (name, text) tuples in the same order. The explicit lengths let a text
// contain zero bytes. If an entry fails, the partial list is dropped and null returned.
PyObject* pairs_list(const std::vector<std::pair<std::string, std::string>>& pairs) {
  PyObject* list = PyList_New(0);
  if (!list) return nullptr;
  for (const auto& [name, text] : pairs) {
    if (!bind::append_new(list, Py_BuildValue("(s#s#)", name.data(), static_cast<Py_ssize_t>(name.size()),
                                              text.data(), static_cast<Py_ssize_t>(text.size())))) {
      Py_DECREF(list);
      return nullptr;
    }
  }
  return list;
}

PyObject* stack_list(const std::vector<std::pair<std::string, std::uint32_t>>& stack) {
  PyObject* list = PyList_New(0);
  if (!list) return nullptr;
  for (const auto& [name, position] : stack) {
    if (!bind::append_new(list, Py_BuildValue("(s#I)", name.data(), static_cast<Py_ssize_t>(name.size()),
                                              static_cast<unsigned>(position)))) {
      Py_DECREF(list);
      return nullptr;
    }
  }
  return list;
}

// Gives a new reference to the object, or to None while the field is still unset.
PyObject* object_or_none(const OwnedRef& ref) { return Py_NewRef(ref.get() ? ref.get() : Py_None); }

// ---- construction and getters ---------------------------------------------

const bind::Signature new_sig("DebugSession.__new__", "(source_text)");
// Only stores the text. It is not parsed here, so a syntax error first shows up in start.
PyObject* session_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs a;
  if (!bind::bind_tuple(new_sig, args, kwargs, a)) return nullptr;
  auto text = bind::to_str(a[0], "source_text");
  if (!text) return nullptr;
  return bind::new_instance(type, session_spec, SessionState(std::string(*text)));
}

// expr can use s, the borrowed state, and must yield a new reference, because the getter hands its
// value straight to Python.
#define BRISEL_SESSION_GETTER(name, expr)      \
  PyObject* get_##name(PyObject* self) {       \
    auto s = bind::borrow<SessionState>(self); \
    return s ? (expr) : nullptr;               \
  }
BRISEL_SESSION_GETTER(state, PyUnicode_FromString(kStateNames[static_cast<int>(s->state)]))
BRISEL_SESSION_GETTER(last_pause_line, optional_u64(s->last_line))
BRISEL_SESSION_GETTER(last_pause_col, optional_u64(s->last_col))
BRISEL_SESSION_GETTER(last_pause_start_byte,
                      s->last_start_byte ? PyLong_FromUnsignedLong(*s->last_start_byte) : Py_NewRef(Py_None))
BRISEL_SESSION_GETTER(last_pause_snippet, s->last_snippet ? text_to_py(*s->last_snippet) : Py_NewRef(Py_None))
BRISEL_SESSION_GETTER(last_pause_locals_repr,
                      s->last_locals_repr ? pairs_list(*s->last_locals_repr) : Py_NewRef(Py_None))
BRISEL_SESSION_GETTER(last_pause_call_stack,
                      s->last_call_stack ? stack_list(*s->last_call_stack) : Py_NewRef(Py_None))
#undef BRISEL_SESSION_GETTER

#define BRISEL_SESSION_OBJECT(name, field)               \
  PyObject* name(PyObject* self, PyObject*) {            \
    auto s = bind::borrow<SessionState>(self);           \
    return s ? object_or_none(s->field) : nullptr;       \
  }
BRISEL_SESSION_OBJECT(get_last_pause_locals_py, last_locals)
BRISEL_SESSION_OBJECT(get_sourcemap, source_map)
BRISEL_SESSION_OBJECT(get_vm, vm)
BRISEL_SESSION_OBJECT(get_brisel_globals, globals)
#undef BRISEL_SESSION_OBJECT

// ---- breakpoint lines -----------------------------------------------------

const bind::Signature add_breakpoint_sig("DebugSession.add_breakpoint", "(line)");
const bind::Signature remove_breakpoint_sig("DebugSession.remove_breakpoint", "(line)");

// Only records the line. Adding a line twice or removing one that is absent changes nothing, and a
// VM already running is not told. A line the source does not have is accepted here and yields no
// offset at start.
PyObject* change_breakpoint(const bind::Signature& sig, bool add, PyObject* self, PyObject* const* args,
                            Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(sig, args, nargs, kwnames, a)) return nullptr;
  auto line = bind::to_u32(a[0], "line");
  if (!line) return nullptr;
  auto s = bind::borrow_mut<SessionState>(self);
  if (!s) return nullptr;
  if (add) s->breakpoints.insert(*line);
  else s->breakpoints.erase(*line);
  Py_RETURN_NONE;
}

PyObject* add_breakpoint(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return change_breakpoint(add_breakpoint_sig, true, self, args, nargs, kwnames);
}
PyObject* remove_breakpoint(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return change_breakpoint(remove_breakpoint_sig, false, self, args, nargs, kwnames);
}

// ---- start ----------------------------------------------------------------

PyObject* source_bytes(const std::string& source) {
  return PyBytes_FromStringAndSize(source.data(), static_cast<Py_ssize_t>(source.size()));
}

const bind::Signature start_sig("DebugSession.start", "(brisel)");
// Everything that can fail in Python is done before the thread is spawned, and each failure
// returns with its error set. Fields of the session are filled in along the way, so a failed start
// can leave some of them already replaced.
PyObject* start(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(start_sig, args, nargs, kwnames, a)) return nullptr;
  auto s = bind::borrow_mut<SessionState>(self);
  if (!s) return nullptr;
  PyObject* brisel = a[0];

  // The result matters only as success or failure. The temporary OwnedRef keeps the text alive
  // until the call has returned.
  OwnedRef parsed(PyObject_CallMethod(brisel, "parse", "O", OwnedRef(text_to_py(s->source)).get()));
  if (!parsed.get()) return nullptr;
  // Used here to place the breakpoints; the SourceMap object kept for Python callers is a separate
  // one made further down.
  tools::SourceMap map(s->source, "<input>");
  if (PyObject_SetAttrString(brisel, "vm_mode", OwnedRef(PyUnicode_FromString("on")).get()) < 0) return nullptr;
  OwnedRef registry(PyObject_GetAttrString(brisel, "registry"));
  if (!registry.get()) return nullptr;
  OwnedRef context(PyObject_GetAttrString(brisel, "context"));
  if (!context.get()) return nullptr;
  OwnedRef globals(PyObject_GetAttrString(context.get(), "globals"));
  if (!globals.get()) return nullptr;
  s->globals = std::move(globals);

  OwnedRef executor_class(import_attr("brisel.vm.executor", "VMExecutor"));
  if (!executor_class.get()) return nullptr;
  OwnedRef executor(PyObject_CallFunctionObjArgs(executor_class.get(), registry.get(), context.get(), nullptr));
  if (!executor.get()) return nullptr;
  OwnedRef vm_wrapper(PyObject_GetAttrString(executor.get(), "vm"));
  if (!vm_wrapper.get()) return nullptr;
  // Bytes rather than a str, because positions count UTF-8 bytes: a letter such as é takes two
  // bytes but is one character of a str.
  OwnedRef bytes(source_bytes(s->source));
  if (!bytes.get()) return nullptr;
  OwnedRef set(PyObject_CallMethod(vm_wrapper.get(), "set_source", "Os", bytes.get(), "<input>"));
  if (!set.get()) return nullptr;
  // The executor's vm is a wrapper. The callback and the breakpoints go on the native object
  // inside it, which is also the one kept in s->vm.
  OwnedRef native(PyObject_GetAttrString(vm_wrapper.get(), "_vm"));
  if (!native.get()) return nullptr;

  OwnedRef code(PyObject_GetAttrString(brisel, "code"));
  if (!code.get()) return nullptr;
  // This compilation supplies only the table of instruction starts; the thread is given code
  // itself to execute.
  std::optional<std::vector<std::uint32_t>> line_table = compiled_line_table(code.get());
  if (!line_table) return nullptr;
  const std::set<std::uint32_t> offsets = place_breakpoints(s->breakpoints, map, *line_table);

  // Commands travel to the callback as single bytes, events travel back to the session. The event
  // sender is copied for the callback and later moved into the thread, so pauses and the final
  // outcome arrive at the same receiver in one stream.
  auto [command_tx, command_rx] = make_channel<std::uint8_t>();
  auto [event_tx, event_rx] = make_channel<DebugEvent>();
  const bool installed =
      install_debug_callback(native.get(), std::move(command_rx), event_tx, s->source, "<input>", offsets);
  // Storing the new ends also drops those of an earlier run, so later commands and waits concern
  // the new run only.
  s->commands = std::move(command_tx);
  s->events = std::move(event_rx);
  s->vm = std::move(native);
  if (!installed) return nullptr;
  // Kept for change_runtime_breakpoint, which must pick offsets from the same table as this run
  // did.
  s->line_table = std::move(*line_table);

  OwnedRef map_class(import_attr("brisel._kiln", "SourceMap"));
  if (!map_class.get()) return nullptr;
  OwnedRef map_obj(PyObject_CallOneArg(map_class.get(), bytes.get()));
  if (!map_obj.get()) return nullptr;
  s->source_map = std::move(map_obj);
  s->state = RunState::Running;

  // Spawned last, because the callback and breakpoints have to be in place before the first
  // instruction runs. The executor and the code now belong to the thread.
  std::unique_ptr<ProgramThread> thread = ProgramThread::spawn(std::move(event_tx), std::move(executor), std::move(code));
  if (!thread) {
    PyErr_SetString(PyExc_RuntimeError, "failed to spawn thread");
    return nullptr;
  }
  // A previous run's thread goes on unjoined.
  if (s->thread) s->thread->detach();
  s->thread = std::move(thread);
  Py_RETURN_NONE;
}

// ---- commands and events --------------------------------------------------

const bind::Signature send_command_sig("DebugSession.send_command", "(action)");
PyObject* send_command(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(send_command_sig, args, nargs, kwnames, a)) return nullptr;
  auto word = bind::to_str(a[0], "action");
  if (!word) return nullptr;
  auto s = bind::borrow<SessionState>(self);
  if (!s) return nullptr;
  // Before the first start there is nobody to receive a command, and the call does nothing.
  if (!s->commands) Py_RETURN_NONE;
  const auto action = static_cast<std::uint8_t>(tools::debug_action_for_word(*word));
  // Sending fails when the receiving end is gone, which the caller sees as a RuntimeError.
  if (!s->commands.send(action)) {
    PyErr_SetString(PyExc_RuntimeError, "Debug session channel closed");
    return nullptr;
  }
  Py_RETURN_NONE;
}

// The event as the tuple wait_for_event returns, recording a pause.
PyObject* deliver(SessionState& s, DebugEvent& event) {
  if (auto* p = std::get_if<PausedEvent>(&event)) {
    // The tuple is ("paused", (line, col, locals_repr, snippet, call_stack, start_byte, locals)).
    // The N codes hand the two new lists over to it, while O adds a reference to the locals, so
    // the event still owns its own.
    PyObject* locals_repr = pairs_list(p->locals_repr);
    PyObject* stack = locals_repr ? stack_list(p->call_stack) : nullptr;
    PyObject* out = stack ? Py_BuildValue("(s(KKNs#NIO))", "paused", static_cast<unsigned long long>(p->line),
                                          static_cast<unsigned long long>(p->col), locals_repr,
                                          p->snippet.data(), static_cast<Py_ssize_t>(p->snippet.size()), stack,
                                          static_cast<unsigned>(p->start_byte), p->locals_py.get())
                          : nullptr;
    if (!out) {
      // If the stack list failed, Py_BuildValue was not called and the locals list, possibly null,
      // is still ours. Otherwise Py_BuildValue has taken both lists, even when it failed, and
      // releasing one here would be a double release.
      if (!stack) Py_XDECREF(locals_repr);
      return nullptr;
    }
    // Recorded only once the tuple exists: it was built from these same strings and vectors, which
    // are now moved out of the event. A failure above leaves the previous pause untouched.
    s.last_line = p->line;
    s.last_col = p->col;
    s.last_snippet = std::move(p->snippet);
    s.last_locals_repr = std::move(p->locals_repr);
    s.last_call_stack = std::move(p->call_stack);
    s.last_start_byte = p->start_byte;
    s.last_locals = std::move(p->locals_py);
    s.state = RunState::Paused;
    return out;
  }
  if (auto* f = std::get_if<FinishedEvent>(&event)) {
    // A result that is null is delivered as None. The state changes only if the tuple could be
    // built.
    PyObject* out = Py_BuildValue("(sO)", "finished", f->result.get() ? f->result.get() : Py_None);
    if (out) s.state = RunState::Finished;
    return out;
  }
  // std::get throws for any other alternative, so a new kind of event needs its own branch above
  // this line.
  const std::string& message = std::get<ErrorEvent>(event).message;
  PyObject* out = Py_BuildValue("(ss#)", "error", message.data(), static_cast<Py_ssize_t>(message.size()));
  if (out) s.state = RunState::Error;
  return out;
}

const bind::Signature wait_for_event_sig("DebugSession.wait_for_event", "(timeout=None)");
PyObject* wait_for_event(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(wait_for_event_sig, args, nargs, kwnames, a)) return nullptr;
  // Applies when timeout is left out or None: five minutes, not an endless wait.
  double seconds = 300.0;
  PyObject* timeout = a.get(0, Py_None);
  if (timeout != Py_None) {
    auto v = bind::to_f64(timeout, "timeout");
    if (!v) return nullptr;
    seconds = *v;
  }
  auto s = bind::borrow_mut<SessionState>(self);
  if (!s) return nullptr;
  if (!s->events) Py_RETURN_NONE;
  // The longest wait a steady clock can measure from now, with room.
  constexpr double kLongest = 1e9;
  // NaN needs its own test, since it compares false with both limits and would slip through.
  if (std::isnan(seconds) || seconds < 0 || seconds > 1.8446744073709552e19) {
    PyErr_Format(PyExc_ValueError, "timeout must be a non-negative number of seconds that fits a duration, got %R",
                 timeout);
    return nullptr;
  }
  // The deadline is fixed once, so the slices cannot stretch the total. The cap keeps the
  // conversion in range: 1e9 seconds are 1e18 nanoseconds, below the roughly 9.2e18 that 64 signed
  // bits hold. A timeout of 1e12 is accepted but waits 1e9 seconds at most.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::duration<double>(std::min(seconds, kLongest)));
  std::optional<DebugEvent> event;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    // A timeout of 0.12 seconds gives slices of about 50, 50 and 20 ms. With 0 the slice is empty,
    // yet the channel is still asked once, so the call works as a poll.
    const auto slice = std::min<std::chrono::nanoseconds>(kWaitSlice, std::max(deadline - now, std::chrono::nanoseconds(0)));
    ReceiveStatus status;
    // The debugged program needs the lock to reach its next event; holding it here would stall the
    // very thread being waited for.
    Py_BEGIN_ALLOW_THREADS
    status = s->events.receive_for(slice, event);
    Py_END_ALLOW_THREADS
    if (status != ReceiveStatus::TimedOut) break;
    // Runs pending signal handlers with the lock held again. An exception from one, such as
    // KeyboardInterrupt, ends the wait and goes to the caller.
    if (PyErr_CheckSignals() < 0) return nullptr;
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  // Empty after a timeout and also when the wait ended without an event for another reason; the
  // caller gets None either way.
  if (!event) Py_RETURN_NONE;
  return deliver(*s, *event);
}

// ---- runtime breakpoints --------------------------------------------------

const bind::Signature add_runtime_breakpoint_sig("DebugSession.add_runtime_breakpoint", "(line)");
const bind::Signature remove_runtime_breakpoint_sig("DebugSession.remove_runtime_breakpoint", "(line)");

// The line's start byte from the session's SourceMap object, and the start
// byte of the line's first instruction from the run's line table.
PyObject* change_runtime_breakpoint(const bind::Signature& sig, bool add, PyObject* self, PyObject* const* args,
                                    Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(sig, args, nargs, kwnames, a)) return nullptr;
  auto line = bind::to_u32(a[0], "line");
  if (!line) return nullptr;
  auto s = bind::borrow<SessionState>(self);
  if (!s) return nullptr;
  // Both objects are set by start; without them there is no VM to change and the call does
  // nothing.
  if (!s->vm.get() || !s->source_map.get()) Py_RETURN_NONE;
  // An extra reference keeps the VM alive through the calls into Python below.
  OwnedRef vm(Py_NewRef(s->vm.get()));
  OwnedRef offset_obj(PyObject_CallMethod(s->source_map.get(), "line_to_offset", "I", static_cast<unsigned>(*line)));
  if (!offset_obj.get()) return nullptr;
  // The map has no such line, so there is nothing to place, and that is not treated as an error.
  if (offset_obj.get() == Py_None) Py_RETURN_NONE;
  auto offset = bind::to_u32(offset_obj.get(), "line");
  if (!offset) return nullptr;
  std::set<std::uint32_t> offsets{*offset};
  tools::SourceMap map(s->source);
  // Adds the first instruction of the line. For an indented line starting at byte 20 with code
  // from byte 24, the set becomes 20 and 24; offsets found both ways appear once.
  offsets.merge(place_breakpoints({*line}, map, s->line_table));
  // A failing call stops the loop, and the offsets already handled stay changed.
  for (std::uint32_t o : offsets) {
    if (!call_vm_breakpoint(vm.get(), add, o)) return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* add_runtime_breakpoint(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return change_runtime_breakpoint(add_runtime_breakpoint_sig, true, self, args, nargs, kwnames);
}
// Works out the same offsets as adding did, since the source and the line table are those of the
// run. It thereby also removes a breakpoint that start placed for this line.
PyObject* remove_runtime_breakpoint(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return change_runtime_breakpoint(remove_runtime_breakpoint_sig, false, self, args, nargs, kwnames);
}

// Entries with a signature use the fast-call form with keywords; those without take no arguments
// and receive an unused second parameter.
const bind::ClassItem session_items[] = {
    bind::method("add_breakpoint", add_breakpoint, add_breakpoint_sig),
    bind::method("remove_breakpoint", remove_breakpoint, remove_breakpoint_sig),
    bind::method("start", start, start_sig,
                 "Start the debug session. Spawns a background thread for VM execution."),
    bind::method("send_command", send_command, send_command_sig, "Send a debug action to the paused VM."),
    bind::method("wait_for_event", wait_for_event, wait_for_event_sig,
                 "Wait for the next debug event.\n\nReturns None on timeout or when no session was started."),
    bind::method("get_last_pause_locals_py", get_last_pause_locals_py,
                 "Return the Python dict of locals from the last pause."),
    bind::method("get_sourcemap", get_sourcemap, "Return the sourcemap PyObject for dynamic breakpoints."),
    bind::method("get_vm", get_vm, "Return the inner VM PyObject for dynamic breakpoints."),
    bind::method("get_brisel_globals", get_brisel_globals, "Return the brisel globals PyObject for eval."),
    bind::method("add_runtime_breakpoint", add_runtime_breakpoint, add_runtime_breakpoint_sig,
                 "Add a breakpoint at runtime (while paused)."),
    bind::method("remove_runtime_breakpoint", remove_runtime_breakpoint, remove_runtime_breakpoint_sig,
                 "Remove a breakpoint at runtime (while paused)."),
    bind::getter("state", get_state),
    bind::getter("last_pause_line", get_last_pause_line),
    bind::getter("last_pause_col", get_last_pause_col),
    bind::getter("last_pause_snippet", get_last_pause_snippet),
    bind::getter("last_pause_start_byte", get_last_pause_start_byte),
    bind::getter("last_pause_locals_repr", get_last_pause_locals_repr),
    bind::getter("last_pause_call_stack", get_last_pause_call_stack),
    bind::slot(Py_tp_new, session_new),
};

// The constructor signature is the one session_new binds against, so the two always describe the
// same parameters.
const bind::ClassSpec session_spec = {
    .name = "DebugSession",
    .constructor = &new_sig,
    .thread_bound = "_kiln::debug::session::DebugSession",
    .layout = bind::layout_of<SessionState>(),
    .declared_items = session_items,
};

}  // namespace session_detail

PyTypeObject* type_object_DebugSession() {
  return bind::get_type_object(session_detail::session_cell, session_detail::session_spec);
}

}  // namespace brisel::kiln::debug
