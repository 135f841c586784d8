/*
 * Runs an interactive debugger on the calling thread while the debugged program runs on a second
 * thread. `run_debugger` checks the arguments and parses the source, `prepare` places breakpoints,
 * installs the pause callback and starts the program, and `Console` then loops over the events
 * that come back. At a pause it prompts on standard error, reads commands from standard input and
 * sends a step action over the command channel, which is what lets the program go on. The two
 * threads share the interpreter lock, so the console gives it up while it waits for events or at
 * the main prompt and takes it back around Python calls. The first failure is kept in `failure_`
 * and ends the loop.
 */
#include "brisel_kiln/src/debug/console.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "brisel_core/src/common/result.h"
#include "brisel_core/src/common/text.h"
#include "brisel_tools/src/continuation.h"
#include "brisel_tools/src/debug_console.h"
#include "brisel_tools/src/sourcemap.h"
#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/debug/program_thread.h"
#include "brisel_kiln/src/debug/py_commands.h"
#include "brisel_kiln/src/debug/py_support.h"

namespace brisel::kiln::debug {
namespace console_detail {

using tools::DebugAction;
using tools::DebugCommand;

// Each wait for an event is this long; Ctrl-C is looked at between slices.
constexpr auto kEventSlice = std::chrono::milliseconds(100);
// The same slice for standard input, as a plain int because poll() takes its timeout in
// milliseconds.
constexpr int kInputSliceMs = 100;

// What `prepare` hands to the console, which owns it from then on. `vm`, `sourcemap` and `globals`
// are Python references, so `run` drops them after it has taken the interpreter lock again.
struct ConsoleState {
  EventReceiver events;
  CommandSender commands;
  std::string source;
  std::string filename;
  OwnedRef vm;
  OwnedRef sourcemap;
  OwnedRef globals;
  // Console breakpoints also take the first instruction of their line.
  std::vector<std::uint32_t> line_table;
};

// Why the console stopped early: a write to standard error failed, or a
// Python error (Ctrl-C's KeyboardInterrupt) is to be raised.
struct ConsoleFailure {
  // Used when `exception` is empty. `run_debugger` looks at `exception` first and raises this text
  // as a RuntimeError otherwise.
  std::string print_error;
  OwnedRef exception;
};

// Resumed: a step action has been sent and the loop waits for the next event. Quit: the loop ends,
// either on the quit command or because `failure_` is set. Stay: read-eval-print mode is over and
// the debugger prompt for the same pause comes back; `prompt_at` itself never returns it.
enum class PauseOutcome : std::uint8_t { Resumed, Quit, Stay };

class Console {
 public:
  // `map_` and `line_map_` are built from `st_.source`, not from the moved-from `state`. That
  // works because members are initialised in declaration order, so `st_` has to stay declared
  // before both maps.
  explicit Console(ConsoleState state)
      : st_(std::move(state)), map_(st_.source, st_.filename), line_map_(st_.source) {}

  // Called with the interpreter lock; returns with it.
  Result<int, ConsoleFailure> run() {
    // The program thread needs the interpreter lock to execute. If the loop waited with it held,
    // the program could not move and no event would arrive.
    unlock();
    Result<int, ConsoleFailure> r = loop();
    lock();
    // Dropping the receiver makes later event sends fail, and dropping the command sender
    // disconnects a program that is waiting at a pause, so it does not wait for a console that has
    // gone. The lock is already held here because queued records and the three references below
    // own Python objects.
    st_.events.reset();
    st_.commands.reset();
    st_.vm = OwnedRef();
    st_.sourcemap = OwnedRef();
    st_.globals = OwnedRef();
    return r;
  }

 private:
  // Does nothing when the lock is already held, as `unlock` does nothing when it is already
  // released. The pair does not count nesting: one `unlock` undoes several `lock` calls, so code
  // that can be entered in either state saves `locked()` first and restores it.
  void lock() {
    if (saved_) PyEval_RestoreThread(std::exchange(saved_, nullptr));
  }
  void unlock() {
    if (!saved_) saved_ = PyEval_SaveThread();
  }
  bool locked() const { return saved_ == nullptr; }

  // After a failure nothing more is written, so the first error is the one reported. The flush
  // matters for prompts, which end without a line feed. Most callers ignore the result and rely on
  // a later check of `failure_`.
  bool print(std::string_view text) {
    if (failure_) return false;
    if (std::fwrite(text.data(), 1, text.size(), stderr) != text.size() || std::fflush(stderr) != 0) {
      failure_ = ConsoleFailure{std::string("failed printing to stderr: ") + std::strerror(errno), {}};
      return false;
    }
    return true;
  }

  // A pending Python error (the lock is held) ends the console with it.
  void fail_with_python_error() {
    // PyErr_GetRaisedException clears Python's error indicator and returns an owned reference, so
    // the exception can wait here while the console winds down. When a failure is already
    // recorded, the newer error is discarded.
    if (!failure_) failure_ = ConsoleFailure{{}, OwnedRef(PyErr_GetRaisedException())};
    else PyErr_Clear();
  }

  // Runs the signal handlers Python has pending; false when one raised.
  bool signals_ok() {
    // Called without the lock from the event loop and the prompt, and with it from read-eval-print
    // mode, so the state found on entry is put back.
    const bool was_locked = locked();
    lock();
    const bool ok = PyErr_CheckSignals() == 0;
    if (!ok) fail_with_python_error();
    if (!was_locked) unlock();
    return ok;
  }

  // One line with its line feed; nothing at the end of input, on a read
  // error or on invalid UTF-8. Standard input is read here alone, in
  // slices, so that Ctrl-C is noticed however it falls against the read:
  // Python's handler runs between slices and may end the console.
  std::optional<std::string> read_line() {
    std::optional<std::string> out;
    for (;;) {
      // First, even with a line or the end of input at hand: a Ctrl-C that
      // another thread took (so no read was interrupted) still wins.
      if (!signals_ok()) break;
      // One read can bring several lines. With "c\nn\n" in `input_`, this call returns "c\n" and
      // leaves "n\n" for the next call, which returns it without polling.
      if (const std::size_t nl = input_.find('\n'); nl != std::string::npos) {
        out.emplace(input_.substr(0, nl + 1));
        input_.erase(0, nl + 1);
        break;
      }
      // A last line without a line feed is still handed out once. After that `input_` is empty,
      // and as `input_done_` is never cleared, each later call reports the end of input again.
      if (input_done_) {
        if (!input_.empty()) out.emplace(std::exchange(input_, std::string()));
        break;
      }
      // Poll and read work on the descriptor itself, not through stdio: bytes sitting in a stdio
      // buffer would be invisible to poll, and the wait would go on with a line already at hand.
      pollfd fd{STDIN_FILENO, POLLIN, 0};
      const int ready = poll(&fd, 1, kInputSliceMs);
      // An interrupted poll or an expired slice goes back to the top, where pending signals are
      // looked at before anything else.
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) continue;
      char buf[4096];
      const ssize_t n = ready < 0 ? -1 : ::read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // Zero bytes is the end of input, and a lasting error is treated the same way. The buffered
      // text is dealt with on the next pass.
      if (n <= 0) input_done_ = true;
      else input_.append(buf, static_cast<std::size_t>(n));
    }
    // The check is made on a whole line, since a 4096-byte read may split a multi-byte character.
    // The rejected line has already left `input_`, and the caller sees the same empty result as at
    // the end of input.
    if (out && !is_valid_utf8(*out)) out.reset();
    return out;
  }

  // Remembers the action so that the Repeat command can send it again.
  bool send(DebugAction action) {
    st_.commands.send(static_cast<std::uint8_t>(action));
    last_ = action;
    return true;
  }

  // `code` counts only when no failure is recorded, which is why callers that stop because of a
  // failure can simply pass 0.
  Result<int, ConsoleFailure> finish(int code) {
    if (failure_) return unexpected(std::move(*failure_));
    return code;
  }

  // Handles one event per turn until the program finishes, fails or disconnects, the user quits,
  // or a failure is recorded. It is entered and left without the interpreter lock. The exit code
  // is 1 after an ErrorEvent and 0 for the other normal endings.
  Result<int, ConsoleFailure> loop() {
    print(tools::format_debug_header() + "\n");
    for (;;) {
      if (failure_) return finish(0);
      std::optional<DebugEvent> event;
      ReceiveStatus status = ReceiveStatus::TimedOut;
      while (status == ReceiveStatus::TimedOut) {
        status = st_.events.receive_for(kEventSlice, event);
        if (status == ReceiveStatus::TimedOut && !signals_ok()) return finish(0);
      }
      // Looked at again after the wait, so that a Ctrl-C that came in together with an event wins
      // over handling it.
      if (!signals_ok()) return finish(0);
      if (status == ReceiveStatus::Disconnected) return finish(0);
      // `event` holds a value here: the inner loop goes on while the status is TimedOut, and
      // Disconnected has just returned, which leaves Got.
      if (auto* f = std::get_if<FinishedEvent>(&*event)) {
        lock();
        // Stays as the result text when repr() raises or its text cannot be encoded as UTF-8. The
        // error is cleared below, so the run still counts as finished.
        std::string text = "???";
        if (PyObject* r = PyObject_Repr(f->result.get() ? f->result.get() : Py_None)) {
          if (const char* p = PyUnicode_AsUTF8(r)) text = p;
          Py_DECREF(r);
        }
        PyErr_Clear();
        f->result = OwnedRef();
        unlock();
        print("\nExecution finished. Result: " + text + "\n");
        return finish(0);
      }
      if (auto* e = std::get_if<ErrorEvent>(&*event)) {
        print("\nExecution error: " + e->message + "\n");
        return finish(1);
      }
      PausedEvent& pause = std::get<PausedEvent>(*event);
      print(tools::format_debug_pause(pause.line, pause.col, pause.snippet) + "\n");
      const PauseOutcome outcome = prompt_at(pause);
      // The record owns the dict of locals. Dropping it under the lock leaves the record's
      // destructor, which runs without the lock, nothing to release.
      lock();
      pause.locals_py = OwnedRef();
      unlock();
      if (outcome == PauseOutcome::Quit) return finish(0);
    }
  }

  std::string line_text(const PausedEvent& p) const { return std::to_string(p.line); }

  // Repeats the prompt until a command resumes the program or ends the console. Runs without the
  // interpreter lock and takes it just for the commands that call into Python.
  PauseOutcome prompt_at(const PausedEvent& p) {
    for (;;) {
      if (!print("(brisel-dbg:" + line_text(p) + ") > ")) return PauseOutcome::Quit;
      std::optional<std::string> line = read_line();
      // `read_line` also returns nothing when a signal handler raised, so the failure has to be
      // ruled out before an empty result is taken as the end of input.
      if (failure_) return PauseOutcome::Quit;
      if (!line) {
        print("\n");
        // With no more input the program is let run on. This bypasses `send`, so `last_` keeps its
        // value.
        st_.commands.send(static_cast<std::uint8_t>(DebugAction::Continue));
        return PauseOutcome::Resumed;
      }
      const tools::DebugCommandLine cmd = tools::parse_debug_command(*line);
      switch (cmd.kind) {
        case DebugCommand::Continue: send(DebugAction::Continue); return PauseOutcome::Resumed;
        case DebugCommand::StepInto: send(DebugAction::StepInto); return PauseOutcome::Resumed;
        case DebugCommand::StepOver: send(DebugAction::StepOver); return PauseOutcome::Resumed;
        case DebugCommand::StepOut: send(DebugAction::StepOut); return PauseOutcome::Resumed;
        // Before a first step or continue command `last_` is StepInto, so that is what Repeat
        // sends then.
        case DebugCommand::Repeat: send(last_); return PauseOutcome::Resumed;
        case DebugCommand::Print: {
          // The text is built under the lock but printed after its release, so a slow standard
          // error does not hold up other Python threads.
          lock();
          std::string text = print_expression(p, cmd.text);
          unlock();
          print(text);
          break;
        }
        case DebugCommand::Repl: {
          const PauseOutcome o = repl_mode(p);
          if (o != PauseOutcome::Stay) return o;
          break;
        }
        case DebugCommand::Quit: print("Aborting.\n"); return PauseOutcome::Quit;
        default: common_command(p, cmd); break;
      }
    }
  }

  // The commands that behave alike at the prompt and in read-eval-print
  // mode; they print and stay at the pause.
  void common_command(const PausedEvent& p, const tools::DebugCommandLine& cmd) {
    switch (cmd.kind) {
      case DebugCommand::Break:
      case DebugCommand::RemoveBreak: {
        const bool add = cmd.kind == DebugCommand::Break;
        // The prompt calls this without the lock, read-eval-print mode with it. Releasing it
        // unconditionally would leave the latter calling Python without the lock.
        const bool was_locked = locked();
        lock();
        const bool changed = change_breakpoint(add, cmd.line);
        if (!was_locked) unlock();
        const std::string n = std::to_string(cmd.line);
        if (!add) print("Breakpoint removed at line " + n + "\n");
        else if (changed) print("Breakpoint set at line " + n + "\n");
        else print("No breakpoint set: line " + n + " has no code\n");
        break;
      }
      case DebugCommand::Vars: print(tools::format_debug_vars(p.locals_repr) + "\n"); break;
      case DebugCommand::List: print_source_context(p); break;
      case DebugCommand::Backtrace: print_backtrace(p); break;
      case DebugCommand::Help: print(tools::format_debug_help() + "\n"); break;
      default: print(tools::format_debug_unknown_command(cmd.text) + "\n"); break;
    }
  }

  // Lock held. The line's first byte and the start of its first
  // instruction; true when a breakpoint was set (or removed). Failures on
  // the way are dropped.
  bool change_breakpoint(bool add, std::uint32_t line) {
    // A set, because the line's first byte and its first instruction may share an offset, which
    // should reach the VM once.
    std::set<std::uint32_t> offsets;
    if (PyObject* r = PyObject_CallMethod(st_.sourcemap.get(), "line_to_offset", "I", static_cast<unsigned>(line))) {
      if (r != Py_None) {
        const unsigned long v = PyLong_AsUnsignedLong(r);
        if (!PyErr_Occurred() && v <= 0xFFFFFFFFul) offsets.insert(static_cast<std::uint32_t>(v));
      }
      Py_DECREF(r);
    }
    PyErr_Clear();
    // None or an error from `line_to_offset` leaves the set empty, and the VM is then not touched.
    // This is how the caller comes to say that the line has no code.
    if (offsets.empty()) return false;
    offsets.merge(place_breakpoints({line}, line_map_, st_.line_table));
    bool changed = false;
    for (std::uint32_t o : offsets) {
      if (call_vm_breakpoint(st_.vm.get(), add, o)) changed = true;
      else PyErr_Clear();
    }
    return changed;
  }

  void print_source_context(const PausedEvent& p) {
    // A one-byte range at the pause position. The start is widened to 64 bits before 1 is added,
    // so a start of 0xFFFFFFFF does not wrap to 0.
    const std::string snippet = map_.get_snippet(p.start_byte, std::uint64_t{p.start_byte} + 1, 5);
    if (snippet.empty()) {
      print("  (no source available)\n");
      return;
    }
    std::string out;
    std::string_view rest = snippet;
    while (true) {
      const std::size_t nl = rest.find('\n');
      out += "  ";
      // On the last line `nl` is npos and substr takes the whole rest. "a\nb" comes out as "  a\n
      // b\n", each line indented and ended.
      out += rest.substr(0, nl);
      out += "\n";
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    print(out);
  }

  void print_backtrace(const PausedEvent& p) {
    std::vector<std::pair<std::string, std::uint32_t>> frames;
    // Walks the stack from its last entry to its first. The number in an entry is a byte offset,
    // which becomes a line number here, capped at the 32-bit maximum the formatter's type can
    // hold.
    for (auto it = p.call_stack.rbegin(); it != p.call_stack.rend(); ++it) {
      const std::uint64_t line = map_.byte_to_line_col(it->second).first;
      frames.emplace_back(it->first, static_cast<std::uint32_t>(std::min<std::uint64_t>(line, 0xFFFFFFFFu)));
    }
    print(tools::format_debug_backtrace(frames) + "\n");
  }

  // ---- evaluation (lock held) ----------------------------------------------

  // A fresh interpreter object whose globals are the program's, then the
  // pause's locals over them.
  Result<OwnedRef, std::string> make_interpreter(const PausedEvent& p) {
    // Each step runs only if the one before gave an object, so the first failure skips the rest
    // and its Python error is still pending when `take_error_text` reads it.
    OwnedRef made;
    OwnedRef interp_class(import_attr("brisel", "Brisel"));
    if (interp_class.get()) made = OwnedRef(PyObject_CallNoArgs(interp_class.get()));
    OwnedRef context(made.get() ? PyObject_GetAttrString(made.get(), "context") : nullptr);
    OwnedRef globals(context.get() ? PyObject_GetAttrString(context.get(), "globals") : nullptr);
    bool ok = globals.get() != nullptr;
    // The order decides which value wins: with x = 1 in the globals and x = 2 in the pause's
    // locals, an expression sees 2. A null layer is skipped.
    for (PyObject* layer : {st_.globals.get(), p.locals_py.get()}) {
      if (!ok || !layer) continue;
      OwnedRef r(PyObject_CallMethod(globals.get(), "update", "O", layer));
      ok = r.get() != nullptr;
    }
    if (!ok) return unexpected(take_error_text(false));
    return made;
  }

  // Parses, executes and takes the repr of the result; a failure at one of these steps comes back
  // as error text. `p` points into the repr object's own buffer, so the text is copied out before
  // `repr` is released.
  Result<std::string, std::string> evaluate(PyObject* interp, const std::string& text) {
    OwnedRef parsed(PyObject_CallMethod(interp, "parse", "s#", text.data(), static_cast<Py_ssize_t>(text.size())));
    OwnedRef result(parsed.get() ? PyObject_CallMethod(interp, "execute", nullptr) : nullptr);
    OwnedRef repr(result.get() ? PyObject_Repr(result.get()) : nullptr);
    Py_ssize_t n = 0;
    const char* p = repr.get() ? PyUnicode_AsUTF8AndSize(repr.get(), &n) : nullptr;
    if (!p) return unexpected(take_error_text(false));
    return std::string(p, static_cast<std::size_t>(n));
  }

  // Makes an interpreter object for this one expression, unlike read-eval-print mode, which keeps
  // a single one for all its inputs.
  std::string print_expression(const PausedEvent& p, const std::string& expr) {
    Result<OwnedRef, std::string> interp = make_interpreter(p);
    if (!interp) return "  Error: " + interp.error() + "\n";
    return evaluated_text(interp->get(), expr);
  }

  std::string evaluated_text(PyObject* interp, const std::string& expr) {
    Result<std::string, std::string> r = evaluate(interp, expr);
    return r ? "  = " + *r + "\n" : "  Error: " + r.error() + "\n";
  }

  // ---- read-eval-print mode ------------------------------------------------

  PauseOutcome repl_mode(const PausedEvent& p) {
    print("Entering REPL (type /exit or empty line to return to debugger)\n");
    lock();
    Result<OwnedRef, std::string> made = make_interpreter(p);
    if (!made) {
      unlock();
      print("  Error initializing REPL: " + made.error() + "\n");
      print("Leaving REPL, back to debugger.\n");
      return PauseOutcome::Stay;
    }
    OwnedRef interp = std::move(*made);
    const PauseOutcome outcome = repl_inputs(p, interp.get());
    // Dropped before the unlock, because releasing the interpreter object needs the lock.
    interp = OwnedRef();
    unlock();
    if (outcome == PauseOutcome::Stay) print("Leaving REPL, back to debugger.\n");
    return outcome;
  }

  // Input is first tried as a debugger command, and what the command parser does not know is
  // evaluated as code. Text that reads as a command is thus never evaluated as an expression.
  PauseOutcome repl_inputs(const PausedEvent& p, PyObject* interp) {
    for (;;) {
      if (!print("(repl:" + line_text(p) + ") => ")) return PauseOutcome::Quit;
      std::optional<std::string> line = read_line();
      if (failure_) return PauseOutcome::Quit;
      if (!line) {
        print("\n");
        // At the end of input this only leaves the mode. The prompt then reads the end of input
        // once more and lets the program continue.
        return PauseOutcome::Stay;
      }
      const std::string_view trimmed = trim_unicode_whitespace(*line);
      if (trimmed.empty() || trimmed == "/exit") return PauseOutcome::Stay;
      std::string buffer = *line;
      // Lines are collected while the text so far is incomplete. If the input ends in the middle,
      // what has been gathered is used as it stands.
      while (tools::needs_continuation(buffer)) {
        print("... ");
        std::optional<std::string> more = read_line();
        if (failure_) return PauseOutcome::Quit;
        if (!more) break;
        buffer += *more;
      }
      const std::string code = tools::join_continuation_lines(trim_unicode_whitespace(buffer));
      const tools::DebugCommandLine cmd = tools::parse_debug_command(code);
      switch (cmd.kind) {
        case DebugCommand::Continue: send(DebugAction::Continue); return PauseOutcome::Resumed;
        case DebugCommand::StepInto: send(DebugAction::StepInto); return PauseOutcome::Resumed;
        case DebugCommand::StepOver: send(DebugAction::StepOver); return PauseOutcome::Resumed;
        case DebugCommand::StepOut: send(DebugAction::StepOut); return PauseOutcome::Resumed;
        case DebugCommand::Print: print(evaluated_text(interp, cmd.text)); break;
        case DebugCommand::Repl: print("Already in REPL mode.\n"); break;
        case DebugCommand::Quit: print("Aborting.\n"); return PauseOutcome::Quit;
        case DebugCommand::Repeat: break;
        case DebugCommand::Unknown: {
          Result<std::string, std::string> r = evaluate(interp, code);
          // A result whose repr is None prints nothing, as in Python's own prompt. The string
          // "None" still shows, because its repr carries quotes.
          if (!r) print("  Error: " + r.error() + "\n");
          else if (*r != "None") print("  " + *r + "\n");
          break;
        }
        default: common_command(p, cmd); break;
      }
    }
  }

  ConsoleState st_;
  tools::SourceMap map_;       // the program's file name: listings, backtraces
  tools::SourceMap line_map_;  // breakpoint placement
  // Null exactly while this thread holds the interpreter lock; otherwise the thread state needed
  // to take it back.
  PyThreadState* saved_ = nullptr;
  DebugAction last_ = DebugAction::StepInto;
  std::optional<ConsoleFailure> failure_;
  std::string input_;  // read from standard input, not yet taken as lines
  bool input_done_ = false;
};

// ---- run_debugger -----------------------------------------------------------

std::optional<bool> strict_bool(PyObject* obj, const char* name) {
  // An argument that was not passed counts as false. An empty optional means that a Python error
  // is set, so callers test the optional for presence and not the bool inside it.
  if (!obj) return false;
  if (!PyBool_Check(obj)) {
    bind::raise_type_mismatch(obj, "PyBool", name);
    return std::nullopt;
  }
  return obj == Py_True;
}

// The interpreter object's vm_mode as it was, "on" when unreadable.
OwnedRef kept_vm_mode(PyObject* interp) {
  // A value that is not a str is also replaced by "on". The result can be null if that string
  // cannot be made, which the caller checks before restoring.
  PyObject* mode = PyObject_GetAttrString(interp, "vm_mode");
  if (mode && PyUnicode_Check(mode)) return OwnedRef(mode);
  Py_XDECREF(mode);
  PyErr_Clear();
  return OwnedRef(PyUnicode_FromString("on"));
}

// META.file of the program's globals; any failure skips it.
void set_meta_file(PyObject* interp, const std::string& filename) {
  OwnedRef context(PyObject_GetAttrString(interp, "context"));
  OwnedRef globals(context.get() ? PyObject_GetAttrString(context.get(), "globals") : nullptr);
  OwnedRef meta(globals.get() ? PyObject_CallMethod(globals.get(), "get", "s", "META") : nullptr);
  if (meta.get() && meta.get() != Py_None) {
    OwnedRef name(text_to_py(filename));
    if (name.get()) PyObject_SetAttrString(meta.get(), "file", name.get());
  }
  PyErr_Clear();
}

// Bytes and not str, because positions in this debugger are byte offsets: "é" is one character but
// two bytes in UTF-8, and later offsets would shift.
PyObject* source_bytes(const std::string& source) {
  return PyBytes_FromStringAndSize(source.data(), static_cast<Py_ssize_t>(source.size()));
}

// Preparation steps 8 to 14; the console state, or null with the error.
std::optional<ConsoleState> prepare(PyObject* interp, const std::string& source, const std::string& filename,
                                    const std::set<std::uint32_t>& lines) {
  // Each failing call leaves its Python error set, and the early return passes it on. The thread
  // starts last, so up to then a failure only has local references to release.
  OwnedRef registry(PyObject_GetAttrString(interp, "registry"));
  if (!registry.get()) return std::nullopt;
  OwnedRef context(PyObject_GetAttrString(interp, "context"));
  if (!context.get()) return std::nullopt;
  OwnedRef globals(PyObject_GetAttrString(context.get(), "globals"));
  if (!globals.get()) return std::nullopt;
  OwnedRef executor_class(import_attr("brisel.vm.executor", "VMExecutor"));
  if (!executor_class.get()) return std::nullopt;
  OwnedRef executor(PyObject_CallFunctionObjArgs(executor_class.get(), registry.get(), context.get(), nullptr));
  if (!executor.get()) return std::nullopt;
  OwnedRef vm_wrapper(PyObject_GetAttrString(executor.get(), "vm"));
  if (!vm_wrapper.get()) return std::nullopt;
  OwnedRef bytes(source_bytes(source));
  if (!bytes.get()) return std::nullopt;
  OwnedRef set(PyObject_CallMethod(vm_wrapper.get(), "set_source", "Os#", bytes.get(), filename.data(),
                                   static_cast<Py_ssize_t>(filename.size())));
  if (!set.get()) return std::nullopt;
  OwnedRef native(PyObject_GetAttrString(vm_wrapper.get(), "_vm"));
  if (!native.get()) return std::nullopt;

  OwnedRef code(PyObject_GetAttrString(interp, "code"));
  if (!code.get()) return std::nullopt;
  std::optional<std::vector<std::uint32_t>> line_table = compiled_line_table(code.get());
  if (!line_table) return std::nullopt;
  tools::SourceMap map(source);
  const std::set<std::uint32_t> offsets = place_breakpoints(lines, map, *line_table);

  // Breakpoints and callback are in place before the program thread exists, so a breakpoint on the
  // first line is not missed. `event_tx` is still needed after the install call: it moves into the
  // thread, which sends the final result or error through it.
  auto [command_tx, command_rx] = make_channel<std::uint8_t>();
  auto [event_tx, event_rx] = make_channel<DebugEvent>();
  if (!install_debug_callback(native.get(), std::move(command_rx), event_tx, source, filename, offsets)) {
    return std::nullopt;
  }
  OwnedRef map_class(import_attr("brisel._kiln", "SourceMap"));
  if (!map_class.get()) return std::nullopt;
  OwnedRef map_obj(PyObject_CallOneArg(map_class.get(), bytes.get()));
  if (!map_obj.get()) return std::nullopt;

  std::unique_ptr<ProgramThread> thread =
      ProgramThread::spawn(std::move(event_tx), std::move(executor), std::move(code));
  if (!thread) {
    PyErr_SetString(PyExc_RuntimeError, "failed to spawn thread");
    return std::nullopt;
  }
  // Nobody joins the thread. The console learns of its end from the final event or from the
  // channel disconnecting.
  thread->detach();
  // The values follow the field order of ConsoleState. `vm`, `sourcemap` and `globals` have the
  // same type, so swapping them would still compile.
  return ConsoleState{std::move(event_rx), std::move(command_tx), source,
                      filename,            std::move(native),     std::move(map_obj),
                      std::move(globals),  std::move(*line_table)};
}

// `run_debugger` fetches arguments by position in this list, from 0 for `source` to 5 for
// `filename`; a reordering here has to be matched there.
const bind::Signature run_debugger_sig(
    "run_debugger", "(source, breakpoints, verbose=False, no_color=False, brisel_instance=None, filename=None)");

// Checks the arguments before it creates or changes an interpreter object, so a wrong type has no
// side effects on one. Returns the console's exit code as a Python int, or null with the error
// set.
PyObject* run_debugger(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(run_debugger_sig, args, nargs, kwnames, a)) return nullptr;
  auto source_view = bind::to_str(a[0], "source");
  if (!source_view) return nullptr;
  auto lines = u32_sequence(a[1], "breakpoints");
  if (!lines) return nullptr;
  // Tests whether the optionals hold a value, so passing False is fine and only a wrong type
  // returns.
  if (!strict_bool(a[2], "verbose") || !strict_bool(a[3], "no_color")) return nullptr;
  std::optional<std::string> filename;
  if (PyObject* f = a.get(5, Py_None); f != Py_None) {
    auto name = bind::to_str(f, "filename");
    if (!name) return nullptr;
    filename.emplace(*name);
  }
  const std::string source(*source_view);
  const std::string file = filename.value_or("<input>");

  OwnedRef interp;
  if (PyObject* given = a.get(4, Py_None); given != Py_None) {
    interp = OwnedRef(Py_NewRef(given));
  } else {
    OwnedRef interp_class(import_attr("brisel", "Brisel"));
    if (!interp_class.get()) return nullptr;
    interp = OwnedRef(PyObject_CallNoArgs(interp_class.get()));
    if (!interp.get()) return nullptr;
  }
  OwnedRef kept_mode = kept_vm_mode(interp.get());
  OwnedRef parsed(PyObject_CallMethod(interp.get(), "parse", "s#", source.data(), static_cast<Py_ssize_t>(source.size())));
  if (!parsed.get()) return nullptr;
  if (PyObject_SetAttrString(interp.get(), "vm_mode", OwnedRef(PyUnicode_FromString("on")).get()) < 0) return nullptr;
  // Depends on a file name having been given. The "<input>" fallback serves the VM and the
  // listings but is not written to META.
  if (filename) set_meta_file(interp.get(), file);
  // Sorts the lines and removes duplicates: [7, 3, 7] becomes {3, 7}.
  const std::set<std::uint32_t> wanted(lines->begin(), lines->end());
  std::optional<ConsoleState> state = prepare(interp.get(), source, file, wanted);
  if (!state) return nullptr;
  Console console(std::move(*state));
  Result<int, ConsoleFailure> r = console.run();
  // Done before an exception is raised again: the console's exception is still held in `r`, so
  // clearing an error from this assignment cannot lose it.
  if (kept_mode.get() && PyObject_SetAttrString(interp.get(), "vm_mode", kept_mode.get()) < 0) PyErr_Clear();
  if (!r) {
    ConsoleFailure& f = r.error();
    // PyErr_SetRaisedException steals a reference, hence `take`, which keeps the OwnedRef from
    // releasing it a second time.
    if (f.exception.get()) PyErr_SetRaisedException(f.exception.take());
    else PyErr_SetString(PyExc_RuntimeError, f.print_error.c_str());
    return nullptr;
  }
  return PyLong_FromLong(*r);
}

}  // namespace console_detail

// The flags must match the function's four parameters, since the cast hides its real type from the
// compiler. The signature line followed by "--" and a blank line in the text is what Python's
// inspect reads as the signature.
PyMethodDef run_debugger_def = {
    "run_debugger",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(console_detail::run_debugger)),
    METH_FASTCALL | METH_KEYWORDS,
    "run_debugger(source, breakpoints, verbose=False, no_color=False, brisel_instance=None, filename=None)\n--\n\n"
    "Debug a program interactively on the console; returns the exit code."};

}  // namespace brisel::kiln::debug
