/*
 * Runs the settings program on the whole terminal and writes accepted changes to the configuration
 * through Python. run_config_editor loads the report and fills the editor, then loops: draw, wait
 * for an event, and pass a key to config_program_key. That function drives the editor, and any
 * SettingChange it yields goes through save to store. ConfigProgram carries the editor, the
 * optional file path and the done flag that ends the loop. The interpreter lock is held while
 * loading and again during each store, not while waiting for keys.
 */
#include "brisel_repl/src/config_tui/config_tui.h"

#include <algorithm>

#include <fmt/format.h>

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "brisel_repl/src/config_editor/config_value.h"
#include "brisel_repl/src/executor/python_lock.h"
#include "brisel_repl/src/term/terminal.h"
#include "brisel_repl/src/term/tty.h"
#include "brisel_repl/src/term/width.h"

namespace brisel::repl {
namespace config_tui_detail {

using term::Key;
using term::KeyCode;

// A null object gives an empty string, as does text that cannot be encoded. The reference stays
// with the caller.
std::string utf8_of(PyObject* s) {
  Py_ssize_t n = 0;
  const char* p = s ? PyUnicode_AsUTF8AndSize(s, &n) : nullptr;
  return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

PyObject* py_text(std::string_view s) { return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }

// The report triples of the configuration (the given file, else the
// default one, then the environment); needs the lock.
Result<std::vector<ReportTriple>, std::string> load_report(const std::optional<std::string>& config_path) {
  // Each step runs only if the one before produced an object, so the first failure leaves its
  // Python error pending and the later calls are skipped. References are dropped along the way,
  // and one check on seq covers the whole chain.
  PyObject* config = PyImport_ImportModule("brisel.config");
  PyObject* manager = config ? PyObject_CallMethod(config, "ConfigManager", nullptr) : nullptr;
  Py_XDECREF(config);
  PyObject* path = nullptr;
  if (manager && config_path) {
    PyObject* pathlib = PyImport_ImportModule("pathlib");
    PyObject* text = pathlib ? py_text(*config_path) : nullptr;
    path = text ? PyObject_CallMethod(pathlib, "Path", "O", text) : nullptr;
    Py_XDECREF(text);
    Py_XDECREF(pathlib);
    // A null path is passed to load_file as None further down, so a path that could not be built
    // must also stop the chain; otherwise the default file would be loaded in place of the
    // requested one.
    if (!path) Py_CLEAR(manager);
  }
  PyObject* loaded = manager ? PyObject_CallMethod(manager, "load_file", "O", path ? path : Py_None) : nullptr;
  Py_XDECREF(path);
  PyObject* env = loaded ? PyObject_CallMethod(manager, "load_env", nullptr) : nullptr;
  Py_XDECREF(loaded);
  PyObject* report = env ? PyObject_CallMethod(manager, "debug_report", nullptr) : nullptr;
  Py_XDECREF(env);
  Py_XDECREF(manager);
  PyObject* seq = report ? PySequence_Fast(report, "debug_report() must return a list") : nullptr;
  Py_XDECREF(report);
  if (!seq) return unexpected(take_python_error());
  std::vector<ReportTriple> triples;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); ++i) {
    // The item is borrowed from seq, which therefore has to live until the loop ends; the string
    // made from it is a new reference, released in each round.
    PyObject* s = PyObject_Str(PySequence_Fast_GET_ITEM(seq, i));
    if (!s) {
      Py_DECREF(seq);
      return unexpected(take_python_error());
    }
    // Headers and other lines that hold no setting give nothing and are skipped.
    if (auto t = parse_report_line(utf8_of(s))) triples.push_back(std::move(*t));
    Py_DECREF(s);
  }
  Py_DECREF(seq);
  return triples;
}

// Needs the interpreter lock when no path is given. Failing to find the path is not an error here:
// the title falls back to a plain file name.
std::string title_path(const std::optional<std::string>& config_path) {
  if (config_path) return *config_path;
  PyObject* config = PyImport_ImportModule("brisel.config");
  PyObject* path = config ? PyObject_CallMethod(config, "get_config_path", nullptr) : nullptr;
  Py_XDECREF(config);
  PyObject* s = path ? PyObject_Str(path) : nullptr;
  Py_XDECREF(path);
  std::string title = s ? utf8_of(s) : "brisel.toml";
  Py_XDECREF(s);
  // Drops whatever error the lookups above left pending, so it cannot surface in a later Python
  // call.
  PyErr_Clear();
  return title;
}

// set_config_value(key, value[, path]) of `brisel._kiln`, the value
// converted from `text`; the Python error's text on failure.
Result<void, std::string> store(const std::string& key, const std::string& text,
                                const std::optional<std::string>& config_path) {
  // Taken here because the key loop runs without it, and declared first so that it is still held
  // while the references below are released.
  PythonLock lock;
  PyObject* kiln = PyImport_ImportModule("brisel._kiln");
  PyObject* setter = kiln ? PyObject_GetAttrString(kiln, "set_config_value") : nullptr;
  Py_XDECREF(kiln);
  PyObject* py_key = setter ? py_text(key) : nullptr;
  PyObject* value = py_key ? parse_config_value(text) : nullptr;
  PyObject* path = value && config_path ? py_text(*config_path) : nullptr;
  PyObject* result = nullptr;
  // The argument list ends at the first null, so without a config path the null in path ends it
  // after two arguments. The condition tells that case from a path that was given but could not be
  // converted, which must not turn into a write to the default file.
  if (value && (path || !config_path)) result = PyObject_CallFunctionObjArgs(setter, py_key, value, path, nullptr);
  Py_XDECREF(path);
  Py_XDECREF(value);
  Py_XDECREF(py_key);
  Py_XDECREF(setter);
  if (!result) return unexpected(take_python_error());
  Py_DECREF(result);
  return {};
}

void save(ConfigProgram& program, const std::optional<SettingChange>& change) {
  // No change can mean that commit_edit refused the number, so the message it set is left
  // standing.
  if (!change) return;
  SettingsEditor& e = program.editor;
  // A REPL switch belongs to a session, and the program has none: it is
  // shown changed but not stored anywhere.
  if (change->target == SettingChange::Target::Repl) {
    e.message = fmt::format("{} = {}", change->key, change->value);
    e.message_is_error = false;
    return;
  }
  // Puts back the prefix that the editor's keys lack: "indent_size" is stored as
  // "format.indent_size".
  const std::string key = change->is_format ? "format." + change->key : change->key;
  if (auto stored = store(key, change->value, program.config_path); !stored) {
    e.message = "Error: " + stored.error();
    e.message_is_error = true;
    return;
  }
  e.message = fmt::format("{} = {} (saved)", change->key, change->value);
  e.message_is_error = false;
}

// Shift alone still types a character; Control and other modifiers do not count as text.
bool is_typing(const Key& k) { return k.mods == 0 || k.mods == term::kShift; }

// Differs from source_label only for "session", which is dimmed here.
std::string label(std::string_view source) {
  if (source == "session") return "\x1b[90msession\x1b[0m";
  return source_label(source);
}

// The star marks a value whose text differs from the default. Keys are padded to 18 columns, one
// more than the longest key in the table.
std::string setting_row(const SettingsEditor& p, std::size_t index) {
  const SettingEntry& e = p.settings[index];
  const char* marker = e.value != e.default_value ? "*" : " ";
  if (index != p.selected_index) {
    return fmt::format("{}  {:<18} {}  {}", marker, e.key, render_value(e), label(e.value_source));
  }
  // During an edit the row shows the buffer, because the entry keeps its old value until the
  // commit.
  const std::string value = p.edit_buffer ? fmt::format("\x1b[1m{}\x1b[0m\x1b[90m\xe2\x94\x82\x1b[0m", *p.edit_buffer)
                                          : render_value(e);
  const std::string range = e.value_kind.tag == SettingKind::Tag::Integer
                                ? fmt::format("  \x1b[90m{}..{}\x1b[0m", e.value_kind.min, e.value_kind.max)
                                : std::string();
  return fmt::format("{}{}{} {:<18} {}{}  {}{}", "\x1b[48;2;60;60;80m", marker, ">", e.key, value, range,
                     label(e.value_source), "\x1b[0m");
}

}  // namespace config_tui_detail

// An open edit takes every key first, so that letters such as "q" or "r" go into the line instead
// of running a command. Results of the editor's actions pass straight to save, which ignores an
// empty one.
void config_program_key(ConfigProgram& program, const term::Key& k) {
  using namespace config_tui_detail;
  SettingsEditor& e = program.editor;
  const bool ctrl_c = k.code == KeyCode::Char && k.ch == U'c' && k.mods == term::kControl;
  if (e.edit_buffer) {
    switch (k.code) {
      case KeyCode::Enter: return save(program, e.commit_edit());
      case KeyCode::Esc: return e.cancel_edit();
      case KeyCode::Backspace: return e.edit_backspace();
      case KeyCode::Left: return e.edit_left();
      case KeyCode::Right: return e.edit_right();
      case KeyCode::Char:
        // Control-C leaves the edit here but ends the program when no edit is open.
        if (ctrl_c) return e.cancel_edit();
        if (is_typing(k)) e.edit_insert(k.ch);
        return;
      default: return;
    }
  }
  switch (k.code) {
    case KeyCode::Up: return e.select_previous();
    case KeyCode::Down: return e.select_next();
    case KeyCode::Home: return e.select_first();
    case KeyCode::End: return e.select_last();
    case KeyCode::PageUp: return e.page_up();
    case KeyCode::PageDown: return e.page_down();
    case KeyCode::Tab: return e.next_group();
    case KeyCode::BackTab:
      if (k.mods == term::kShift) e.prev_group();
      return;
    case KeyCode::Enter: return save(program, e.activate());
    case KeyCode::Esc: program.done = true; return;
    case KeyCode::Char: break;
    default: return;
  }
  if (ctrl_c) {
    program.done = true;
    return;
  }
  // Handled before the general modifier test because it asks for Shift itself, where the other
  // letters also work without it.
  if (k.ch == U'G') {
    if (k.mods == term::kShift) e.select_last();
    return;
  }
  if (!is_typing(k)) return;
  switch (k.ch) {
    case U' ': return save(program, e.activate());
    case U'k': return e.select_previous();
    case U'j': return e.select_next();
    case U'g': return e.select_first();
    case U'r': return save(program, e.reset_to_default());
    case U'?': e.help_visible = !e.help_visible; return;
    case U'q': program.done = true; return;
    default: return;
  }
}

// Gives the screen as lines, title first, and also moves the editor's scroll offset so that the
// selection is visible in the height available.
std::vector<std::string> config_program_rows(SettingsEditor& e, std::size_t rows) {
  using namespace config_tui_detail;
  std::vector<std::string> out;
  out.push_back(fmt::format("\x1b[1m {}\x1b[0m\x1b[90m  (? help  q quit)\x1b[0m", e.title_path));
  const std::vector<DisplayRow> display = e.display_rows();
  const std::size_t d = display.size();
  // Three rows are set aside, and the test against 3 keeps the unsigned subtraction from wrapping.
  // With 24 terminal rows and 24 display rows the list gets 21; on a very small terminal it still
  // gets 3.
  const std::size_t height = std::min(std::max<std::size_t>(rows > 3 ? rows - 3 : 0, 3), d);
  // The extra 2 makes up for the two rows scroll_to_selected holds back. With height 21 and the
  // last row, 23, selected, the offset becomes 23 + 3 - 23 = 3, so rows 3 to 23 are shown. This
  // must come before end is computed from the offset.
  e.scroll_to_selected(height + 2);
  const std::size_t end = std::min(d, e.scroll_offset + height);
  for (std::size_t r = e.scroll_offset; r < end; ++r) {
    const DisplayRow& row = display[r];
    if (!row.is_header) {
      out.push_back(setting_row(e, row.index));
      continue;
    }
    std::string indicator;
    // An arrow is drawn only when a header sits at the edge of the window and more rows lie beyond
    // it.
    if (r == e.scroll_offset && e.scroll_offset > 0) indicator = " \x1b[90m\xe2\x96\xb2\x1b[0m";
    else if (r + 1 == end && end < d) indicator = " \x1b[90m\xe2\x96\xbc\x1b[0m";
    out.push_back(fmt::format("  \x1b[1m{}\x1b[0m{}", group_name(row.index), indicator));
  }
  // A message takes the place of the key hints, even during an edit, so a refused number is
  // explained while its text is still open.
  if (e.message) {
    out.push_back(fmt::format("  \x1b[{}m{}{}", e.message_is_error ? 33 : 32, *e.message, "\x1b[0m"));
  } else if (e.edit_buffer) {
    out.push_back("  \x1b[90mEnter save  Esc cancel\x1b[0m");
  } else {
    out.push_back("  \x1b[90mEnter toggle  \xe2\x86\x91\xe2\x86\x93 nav  Tab group  r reset  ? help  q quit\x1b[0m");
  }
  if (e.help_visible) {
    for (std::string_view line : {"\xe2\x86\x91\xe2\x86\x93/jk  navigate       Enter/Space  toggle/edit",
                                  "Tab   next group     Shift+Tab    prev group",
                                  "g     first          G            last",
                                  "r     reset default  ?            toggle help", "q/Esc quit"}) {
      out.push_back(fmt::format("  \x1b[90m{}\x1b[0m", line));
    }
  }
  return out;
}

void draw_config_program(term::Terminal& t, SettingsEditor& editor, std::size_t rows, std::size_t cols) {
  using namespace config_tui_detail;
  const std::vector<std::string> lines = config_program_rows(editor, rows);
  // Every terminal row is cleared, also those past the last line, so nothing of a longer earlier
  // screen remains. Clipping keeps a long line from wrapping onto the next row.
  for (std::size_t r = 0; r < rows; ++r) {
    t.move_to(0, static_cast<std::uint16_t>(r));
    t.clear_line();
    if (r < lines.size()) t.write(term::clip_to_width(lines[r], cols));
  }
}

Result<void, std::string> run_config_editor(const std::optional<std::string>& config_path) {
  using namespace config_tui_detail;
  ConfigProgram program;
  program.config_path = config_path;
  {
    // The block ends the lock before the key loop starts. Loading comes before the terminal is
    // opened, so a configuration error returns with the screen untouched.
    PythonLock lock;
    BRISEL_TRY(triples, load_report(config_path));
    program.editor.build_entries(triples, {});
    program.editor.title_path = title_path(config_path);
  }
  BRISEL_TRY(tty, term::Tty::open());
  term::Terminal t(tty->ops());
  // Switches to the alternate screen and hides the cursor; the write after the loop undoes both.
  t.write("\x1b[?1049h\x1b[?25l");
  // The early returns of the macros inside leave only this lambda, so the terminal is restored
  // after an error as well as after a normal quit.
  auto loop = [&]() -> Result<void, std::string> {
    BRISEL_TRY_VOID(t.flush());
    bool redraw = true;
    while (!program.done) {
      if (redraw) {
        BRISEL_TRY(size, t.size());
        draw_config_program(t, program.editor, size.rows, size.cols);
        BRISEL_TRY_VOID(t.flush());
      }
      BRISEL_TRY(event, t.read_event());
      const auto* key = std::get_if<term::Key>(&event);
      // Only a key can change the editor, so other events do not cause a redraw.
      redraw = key != nullptr;
      if (key) config_program_key(program, *key);
    }
    return {};
  };
  auto result = loop();
  t.write("\x1b[?25h\x1b[?1049l");
  (void)t.flush();
  (void)tty->close();
  // Returns the loop's outcome; results of the final flush and close are dropped so they cannot
  // hide it.
  return result;
}

}  // namespace brisel::repl
