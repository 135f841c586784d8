/*
 * Carries a session from the environment to the exit status. run_session reads theme, state
 * directory and history first, while the terminal is still untouched, then opens the terminal and
 * hands a ReplApp to event_loop. The loop draws, reads and dispatches until a handler sets
 * exit_kind. A std::terminate on the way goes through on_fatal_error, which restores the terminal
 * before passing on to the handler it replaced.
 */
#include "brisel_repl/src/app/session.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "brisel_core/src/common/text.h"
#include "brisel_repl/src/app/exit_quip.h"
#include "brisel_repl/src/app/frame.h"
#include "brisel_repl/src/app/key_handler.h"
#include "brisel_repl/src/app/output.h"
#include "brisel_repl/src/app/repl_app.h"
#include "brisel_repl/src/executor/python_lock.h"
#include "brisel_repl/src/term/tty.h"

namespace brisel::repl {
namespace session_detail {

// COLORFGBG's background: the decimal after its last ";" (one leading "+"
// allowed) as an unsigned 32-bit number.
std::optional<std::uint32_t> background_number(std::string_view s) {
  // "0;default;15" leaves "15"; a text without ";" is read whole.
  if (auto semi = s.rfind(';'); semi != std::string_view::npos) s.remove_prefix(semi + 1);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after every digit, so n is at most 0xffffffff before the next multiplication and the
    // 64-bit value cannot overflow.
    if (n > 0xffffffffu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

const char* utf8_env(const char* name) {
  const char* v = std::getenv(name);
  return v && is_valid_utf8(v) ? v : nullptr;
}

// The state directory, through the `_kiln` module; "" when it cannot be had.
std::string state_dir() {
  PythonLock lock;
  // Each step runs only if the one before gave an object; the single PyErr_Clear at the end drops
  // the error of whichever step failed.
  PyObject* kiln = PyImport_ImportModule("brisel._kiln");
  PyObject* dir = kiln ? PyObject_CallMethod(kiln, "get_state_dir", nullptr) : nullptr;
  Py_XDECREF(kiln);
  PyObject* text = dir ? PyObject_Str(dir) : nullptr;
  Py_XDECREF(dir);
  const char* s = text ? PyUnicode_AsUTF8(text) : nullptr;
  // s points into the buffer of text, so it has to be copied before text is released.
  std::string out = s ? s : "";
  Py_XDECREF(text);
  PyErr_Clear();
  return out;
}

std::terminate_handler g_previous_terminate = nullptr;

void on_fatal_error() {
  // Comes first, so that the quip is written to a terminal already given back.
  term::emergency_restore();
  const std::string_view quip = exit_quip(true);
  std::fwrite(quip.data(), 1, quip.size(), stderr);
  std::fputc('\n', stderr);
  if (g_previous_terminate) g_previous_terminate();
  // Reached when there is no earlier handler or when it returns; a terminate handler must not
  // return itself.
  std::abort();
}

Result<void, std::string> event_loop(ReplApp& app) {
  while (!app.exit_kind) {
    // Drawing before reading shows the effect of the previous event. The loop condition is tested
    // first, so an event that sets exit_kind causes no further frame.
    BRISEL_TRY_VOID(draw_frame(app));
    BRISEL_TRY(event, app.screen.term.read_event());
    if (auto* key = std::get_if<term::Key>(&event)) BRISEL_TRY_VOID(handle_key(app, *key));
    else if (auto* paste = std::get_if<term::Paste>(&event)) handle_paste(app, paste->text);
  }
  return {};
}

}  // namespace session_detail

// Any other BRISEL_THEME value falls through to COLORFGBG. "0;15" gives Light, "15;0" gives Dark,
// and so does a background that is not a number.
Theme choose_theme(const char* brisel_theme, const char* colorfgbg) {
  using namespace session_detail;
  if (brisel_theme) {
    const std::string lower = unicode_lower(brisel_theme);
    if (lower == "dark") return Theme::Dark;
    if (lower == "light") return Theme::Light;
  }
  if (colorfgbg) {
    auto n = background_number(colorfgbg);
    return n && *n >= 9 ? Theme::Light : Theme::Dark;
  }
  return Theme::Dark;
}

void install_fatal_error_handler() {
  using namespace session_detail;
  // One handler serves every session of the process: the first install
  // keeps the handler it replaces, and later ones find it in place.
  std::terminate_handler current = std::get_terminate();
  // Without this test g_previous_terminate would become on_fatal_error, which would then call
  // itself without end.
  if (current == on_fatal_error) return;
  g_previous_terminate = current;
  std::set_terminate(on_fatal_error);
}

Result<int, std::string> run_session() {
  using namespace session_detail;
  const Theme theme = choose_theme(utf8_env("BRISEL_THEME"), utf8_env("COLORFGBG"));
  const std::string dir = state_dir();
  History history = dir.empty() ? History{} : History::load(dir);
  std::optional<Highlighter> highlighter = Highlighter::create(theme);

  auto tty = term::Tty::open();
  if (!tty) return unexpected("Failed to enable raw mode: " + tty.error());
  term::Terminal terminal((*tty)->ops());
  auto view = term::Viewport::create(terminal);
  if (!view) {
    (void)(*tty)->close();
    return unexpected("Failed to create terminal: " + view.error());
  }
  install_fatal_error_handler();

  // Both outlive the block below, at whose end app is destroyed, before the terminal is closed.
  std::optional<ExitKind> exit_kind;
  int exit_status = 0;
  {
    ReplApp app(Screen{terminal, *view}, std::move(history), std::move(highlighter), theme == Theme::Dark);
    print_colored(app, kDimColor, app.banner);
    if (!app.history.refused.empty()) print_colored(app, kDimColor, app.history.refused);
    terminal.write("\x1b[?2004h");
    if (auto looped = event_loop(app); !looped) {
      (void)(*tty)->close();
      return unexpected("REPL error: " + looped.error());
    }
    exit_kind = app.exit_kind;
    exit_status = app.exit_status;
    print_colored(app, kDimColor, exit_quip(exit_kind == ExitKind::Interrupted));
    terminal.write("\x1b[?25h\x1b[?2004l");
    (void)terminal.flush();
    // A failed save is ignored and does not change the exit status.
    if (!app.history.path.empty()) (void)app.history.save();
  }
  if (auto closed = (*tty)->close(); !closed) return unexpected("Failed to disable raw mode: " + closed.error());
  // 130 is 128 plus 2, the number of SIGINT, as shells report an interrupted program.
  return exit_kind == ExitKind::Interrupted ? 130 : exit_status;
}

}  // namespace brisel::repl
