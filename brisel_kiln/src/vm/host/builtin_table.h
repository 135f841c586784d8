// The builtins a new standalone host's Globals starts with, in their fixed
// order, each with where its value comes from; and the three Python texts
// that define the functional helpers, the spread helpers for collection
// literals and the loader hook.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::vm {

enum class BuiltinSource : std::uint8_t {
  PythonBuiltin,     // the attribute of that name of Python's builtins module
  VmConstant,        // True, False, None as plain VM values
  IdentityLambda,    // "lambda f: f", one evaluation shared by jit and pure
  Memoization,       // standalone_cached of brisel.cachesys.memoization
  KilnFunction,      // freeze and thaw of brisel._kiln
  FoldText,          // defined by kFoldText
  SpreadText,        // defined by kSpreadText
  Meta,              // a new BriselMeta with main = True
  NdConstants,       // the ND constant namespace
  RuntimeConstants,  // the RUNTIME constant namespace
  ImportLoader,      // the host's ImportLoader
};

struct BuiltinEntry {
  std::string_view name;
  BuiltinSource source;
};

inline constexpr std::size_t kPythonBuiltinCount = 68;
inline constexpr std::size_t kBuiltinCount = 86;

// The 86 entries in the order they are inserted: the 68 Python builtins
// first, `import` last.
extern const std::array<BuiltinEntry, kBuiltinCount> kBuiltinTable;

// fold(xs, init, f) and reduce(xs, f).
extern const char* const kFoldText;
// __brisel_spread_list/_tuple/_set/_dict(entries); each entry's item 0 says
// whether item 1 is spread. They build through the builtins module, so the
// program's globals cannot change them.
extern const char* const kSpreadText;
// _make_brs_loader(globals_proxy) -> brs_loader(path, name), importing
// brisel.loader when called.
extern const char* const kLoaderText;
// "lambda f: f", an expression (Py_eval_input).
extern const char* const kIdentityText;

// The code of a builtin text as the build compiled it (marshalled), so that
// no start of the interpreter parses and compiles the texts. The build
// writes the table (compile_builtin_texts.py) with the interpreter the
// module is built for; it ends with a null entry.
struct BuiltinTextCode {
  const char* const* text;  // kFoldText, kSpreadText, kLoaderText or kIdentityText
  int start;                // Py_file_input or Py_eval_input
  const unsigned char* data;
  std::size_t size;
};
extern const BuiltinTextCode kBuiltinTextCode[];

// Compiles `text` under the file name "<string>" and runs it as a module in
// a fresh dict of its own (Python's builtins available); returns that dict
// (new reference), or null with the Python error set. The code of a text of
// kBuiltinTextCode is the build's, unmarshalled once per process; it is
// compiled from the text only if it cannot be read.
PyObject* run_builtin_text(const char* text);

// The code of `text` compiled in mode `start` (Py_file_input or
// Py_eval_input) under the file name "<string>" (new reference), or null
// with the compile error: the build's code for a text of kBuiltinTextCode,
// each kept once made.
PyObject* builtin_text_code(const char* text, int start);

}  // namespace brisel::kiln::vm
