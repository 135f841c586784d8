/*
 * Answers /config by asking Python for the configuration and printing the result, or by filling
 * the inline settings panel when no words follow. config_command picks the branch by the first
 * word; the text helpers return either text or an error's text, and one lambda prints both. Each
 * report or lookup builds a new ConfigManager, so the file and the environment are loaded again.
 * The lower helpers take no lock, so show_text, get_text, open_panel and the path branch hold a
 * PythonLock around them.
 */
#include "brisel_repl/src/app/config_command.h"

#include <fmt/format.h>

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "brisel_repl/src/app/output.h"
#include "brisel_repl/src/config_editor/apply_change.h"
#include "brisel_repl/src/executor/python_lock.h"

namespace brisel::repl {
namespace config_command_detail {

using Text = Result<std::string, std::string>;

// Gives an empty string for a null object or one without a UTF-8 form. In the second case the
// Python error stays set, which lets a caller tell failure from text that is really empty.
std::string utf8_of(PyObject* s) {
  Py_ssize_t n = 0;
  const char* p = s ? PyUnicode_AsUTF8AndSize(s, &n) : nullptr;
  return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

// A ConfigManager of `brisel._kiln` with the file and the environment
// loaded; nullptr with the Python error set.
PyObject* load_config_manager() {
  // The caller owns the returned reference. A step that fails releases the manager, so only the
  // Python error is left behind.
  PyObject* kiln = PyImport_ImportModule("brisel._kiln");
  PyObject* manager = kiln ? PyObject_CallMethod(kiln, "ConfigManager", nullptr) : nullptr;
  Py_XDECREF(kiln);
  if (!manager) return nullptr;
  for (const char* step : {"load_file", "load_env"}) {
    PyObject* r = PyObject_CallMethod(manager, step, nullptr);
    if (!r) {
      Py_DECREF(manager);
      return nullptr;
    }
    Py_DECREF(r);
  }
  return manager;
}

// `module`.`function`() as text; the Python error's text on failure.
Text call_for_text(const char* module, const char* function) {
  PyObject* m = PyImport_ImportModule(module);
  PyObject* r = m ? PyObject_CallMethod(m, function, nullptr) : nullptr;
  Py_XDECREF(m);
  PyObject* s = r ? PyObject_Str(r) : nullptr;
  Py_XDECREF(r);
  if (!s) return unexpected(take_python_error());
  std::string text = utf8_of(s);
  Py_DECREF(s);
  // An empty text may mean that utf8_of failed, so the error indicator decides.
  if (PyErr_Occurred()) return unexpected(take_python_error());
  return text;
}

// The report lines of `manager.debug_report()`.
Result<std::vector<std::string>, std::string> report_lines(PyObject* manager) {
  PyObject* list = PyObject_CallMethod(manager, "debug_report", nullptr);
  // PySequence_Fast gives a reference of its own, so the list can be released before the loop. The
  // items are borrowed and must not be released.
  PyObject* seq = list ? PySequence_Fast(list, "debug_report() must return a list") : nullptr;
  Py_XDECREF(list);
  if (!seq) return unexpected(take_python_error());
  std::vector<std::string> lines;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); ++i) {
    PyObject* s = PyObject_Str(PySequence_Fast_GET_ITEM(seq, i));
    lines.push_back(utf8_of(s));
    Py_XDECREF(s);
  }
  Py_DECREF(seq);
  // An item that cannot be converted leaves an empty line and a pending error; this check turns
  // that into a failure of the whole report.
  if (PyErr_Occurred()) return unexpected(take_python_error());
  return lines;
}

Text show_text() {
  PythonLock lock;
  PyObject* manager = load_config_manager();
  if (!manager) return unexpected(take_python_error());
  auto lines = report_lines(manager);
  Py_DECREF(manager);
  if (!lines) return unexpected(lines.error());
  auto path = call_for_text("brisel._kiln", "get_config_path");
  if (!path) return unexpected(path.error());
  std::string text = fmt::format("# {}\n", *path);
  for (const auto& line : *lines) text += line + "\n";
  // Cuts the last newline and any blank lines before it. The leading "#" means the search finds a
  // character, so the text is not emptied.
  text.erase(text.find_last_not_of(" \t\r\n\f\v") + 1);
  return text;
}

Text get_text(const std::string& key) {
  PythonLock lock;
  PyObject* manager = load_config_manager();
  PyObject* value = manager ? PyObject_CallMethod(manager, "get", "s#", key.data(), Py_ssize_t(key.size())) : nullptr;
  Py_XDECREF(manager);
  if (!value) return unexpected(take_python_error());
  // repr keeps types apart: the string '1' shows its quotes, the number 1 has none. A failing repr
  // shows as "?", and its error is cleared so that it is not pending at the next Python call.
  PyObject* r = PyObject_Repr(value);
  Py_DECREF(value);
  std::string shown = r ? utf8_of(r) : "?";
  Py_XDECREF(r);
  PyErr_Clear();
  return fmt::format("{}: {}", key, shown);
}

void open_panel(ReplApp& app) {
  std::vector<ReportTriple> triples;
  std::string title;
  {
    PythonLock lock;
    PyObject* manager = load_config_manager();
    if (!manager) {
      std::string why = take_python_error();
      return print_error(app, kErrorColor, why);
    }
    auto lines = report_lines(manager);
    Py_DECREF(manager);
    if (!lines) return print_error(app, kErrorColor, lines.error());
    // Lines for which parse_report_line gives nothing are left out of the panel.
    for (const auto& line : *lines) {
      if (auto t = parse_report_line(line)) triples.push_back(std::move(*t));
    }
    auto path = call_for_text("brisel.config", "get_config_path");
    title = path ? *path : "brisel.toml";
  }
  const auto word = [](bool b) { return std::string(b ? "true" : "false"); };
  const ReplSwitches& s = app.switches;
  // The switches live in the app and not in the report, so they are passed separately, as text.
  app.panel.build_entries(triples, {{"show_parse_time", word(s.show_parse_time)},
                                    {"show_exec_time", word(s.show_exec_time)},
                                    {"debug_mode", word(s.debug_mode)},
                                    {"max_history", std::to_string(s.max_history)}});
  app.panel.title_path = std::move(title);
}

}  // namespace config_command_detail

void config_command(ReplApp& app, const std::vector<std::string_view>& words) {
  using namespace config_command_detail;
  auto show = [&](const Text& text) {
    if (text) print_plain(app, *text);
    else print_error(app, kErrorColor, text.error());
  };
  if (words.empty()) return open_panel(app);
  const std::string_view sub = words[0];
  if (sub == "show") return show(show_text());
  if (sub == "path") {
    PythonLock lock;
    return show(call_for_text("brisel._kiln", "get_config_path"));
  }
  if (sub == "get") {
    if (words.size() < 2) return print_error(app, kErrorColor, "Usage: /config get KEY");
    return show(get_text(std::string(words[1])));
  }
  if (sub == "set") {
    if (words.size() < 3) return print_error(app, kErrorColor, "Usage: /config set KEY VALUE");
    std::string value;
    // Joins the remaining words with single spaces, so a value may hold blanks: the words a and b
    // are stored as "a b".
    for (std::size_t i = 2; i < words.size(); ++i) {
      if (i > 2) value += ' ';
      value += words[i];
    }
    if (auto stored = store_config_value(words[1], value); !stored) return print_error(app, kErrorColor, stored.error());
    return print_plain(app, fmt::format("{} = {} (saved)", words[1], value));
  }
  print_error(app, kErrorColor, "Usage: /config [show|get KEY|set KEY VALUE|path]");
}

}  // namespace brisel::repl
