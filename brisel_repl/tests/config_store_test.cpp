// Setting values as Python objects, and the panel's storing of a change
// into a real configuration file through the staged `_kiln` module.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "brisel_repl/src/config_editor/apply_change.h"
#include "brisel_repl/src/config_editor/config_value.h"

#ifndef BRISEL_PYTHON_HOME
#error "BRISEL_PYTHON_HOME must name the interpreter's prefix"
#endif

// The interpreter keeps its objects for the life of the process; the leak
// checker would report them on every run. The other checks stay on, and
// ASAN_OPTIONS still overrides this default.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() { return "detect_leaks=0"; }

namespace brisel::repl {
namespace {

namespace fs = std::filesystem;

// The first call starts the interpreter for the whole process and later calls return at once. It
// must come before any PyGILState_Ensure, so each test that touches Python calls it first. On
// return the calling thread no longer holds the interpreter lock.
void ensure_python() {
  if (Py_IsInitialized()) return;
  PyConfig config;
  // An isolated configuration ignores PYTHONHOME, PYTHONPATH and the user's site directory, so the
  // prefix has to be set by hand on the next line.
  PyConfig_InitIsolatedConfig(&config);
  PyStatus status = PyConfig_SetBytesString(&config, &config.home, BRISEL_PYTHON_HOME);
  if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) Py_ExitStatusException(status);
  if (const char* src = std::getenv("BRISEL_SOURCE_DIR")) {
    // PySys_GetObject lends its reference, so path is not released here. PyList_Insert takes a
    // reference of its own, so dir is. Index 0 puts the source tree ahead of installed modules.
    PyObject* path = PySys_GetObject("path");
    PyObject* dir = PyUnicode_FromString((std::string(src) + "/python").c_str());
    PyList_Insert(path, 0, dir);
    Py_DECREF(dir);
  }
  // The store takes the lock itself, as it does in the REPL's thread.
  PyEval_SaveThread();
}

// A null from the parser or from repr becomes "<error>". The UTF-8 buffer belongs to r, so it is
// copied into out before r is released, and all of this happens while the lock is held.
std::string repr_of(std::string_view text) {
  PyGILState_STATE gil = PyGILState_Ensure();
  PyObject* value = parse_config_value(text);
  PyObject* r = value ? PyObject_Repr(value) : nullptr;
  std::string out = r ? PyUnicode_AsUTF8(r) : "<error>";
  Py_XDECREF(r);
  Py_XDECREF(value);
  PyGILState_Release(gil);
  return out;
}

// Boolean words match by exact case, so "Yes" stays text. A sign without digits is text as well,
// and so is a number of twenty nines, which is beyond the 64-bit range.
TEST(ConfigStore, ValuesAsPythonObjects) {
  ensure_python();
  struct Case {
    const char* text;
    const char* repr;
  } cases[] = {
      {"yes", "True"}, {"off", "False"}, {"Yes", "'Yes'"}, {"-12", "-12"}, {"+", "'+'"},
      {"unlimited", "None"}, {"99999999999999999999", "'99999999999999999999'"}, {"dark light", "'dark light'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(repr_of(c.text), c.repr);
  }
}

TEST(ConfigStore, ReplChangesStayInTheSession) {
  SettingsEditor ed;
  ReplSwitches repl;
  apply_change(ed, repl, {SettingChange::Target::Repl, "show_exec_time", "true", false});
  EXPECT_TRUE(repl.show_exec_time);
  EXPECT_EQ(ed.message, "show_exec_time = true");
  EXPECT_FALSE(ed.message_is_error);
  apply_change(ed, repl, {SettingChange::Target::Repl, "max_history", "500", false});
  EXPECT_EQ(repl.max_history, 500);
  apply_change(ed, repl, {SettingChange::Target::Repl, "colour", "red", false});
  EXPECT_EQ(ed.message, "Unknown REPL key: colour");
  EXPECT_TRUE(ed.message_is_error);
}

// The row holds Python's spelling "False" while the file needs TOML's bare lower-case word. The
// test follows a reset from the editor row through apply_change to the bytes on disk.
TEST(ConfigStore, ResetBooleanIsStoredAsABoolean) {
  ensure_python();
  std::string dir = (fs::temp_directory_path() / "brisel_store_XXXXXX").string();
  // mkdtemp fills in the X characters in place, so it needs the writable buffer, and the file path
  // can only be built afterwards.
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string file = dir + "/brisel.toml";
  std::ofstream(file) << "# mine\ntco = false\n";
  ::setenv("BRISEL_CONFIG", file.c_str(), 1);

  SettingsEditor ed;
  // Indices 2 and 12 below are rows of the editor's own list, not positions in this argument: tco
  // comes first here yet sits at row 2. Reordering the editor's rows means changing them.
  ed.build_entries({{"tco", "False", "file"}, {"indent_size", "2", "file"}}, {});
  ReplSwitches repl;
  ed.selected_index = 2;  // tco
  auto change = ed.reset_to_default();
  ASSERT_TRUE(change);
  apply_change(ed, repl, *change);
  EXPECT_EQ(ed.message, "tco = true (saved)");
  EXPECT_FALSE(ed.message_is_error);

  ed.selected_index = 12;  // indent_size, stored under "format."
  change = ed.reset_to_default();
  ASSERT_TRUE(change);
  apply_change(ed, repl, *change);
  EXPECT_EQ(ed.message, "indent_size = 4 (saved)");

  std::stringstream text;
  text << std::ifstream(file).rdbuf();
  // The comment line must survive both saves.
  EXPECT_NE(text.str().find("# mine"), std::string::npos);
  EXPECT_NE(text.str().find("tco = true"), std::string::npos) << text.str();
  // With quotes the value would be a TOML string, which reads back as text and not as a boolean.
  EXPECT_EQ(text.str().find("\"True\""), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("indent_size = 4"), std::string::npos) << text.str();

  apply_change(ed, repl, {SettingChange::Target::Config, "no_such_key", "1", false});
  EXPECT_EQ(ed.message, "Error: 'Unknown config key: no_such_key'");  // str() of the KeyError
  EXPECT_TRUE(ed.message_is_error);
  ::unsetenv("BRISEL_CONFIG");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace brisel::repl
