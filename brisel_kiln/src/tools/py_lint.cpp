/*
 * Exposes the linter to Python as one fast-call function. Arguments are bound and checked first, a
 * `LintConfig` is copied into plain settings, and the linter then runs on the text. Each finding
 * is moved into a Python object and appended to a fresh list.
 */
#include "brisel_kiln/src/tools/py_lint.h"

#include <string_view>
#include <utility>
#include <vector>

#include "brisel_tools/src/linter/driver.h"
#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/tools/py_lint_records.h"

namespace brisel::kiln::tools {
namespace lint_code_detail {

using brisel::tools::Diagnostic;
using brisel::tools::Findings;
using brisel::tools::LintSettings;

const bind::Signature lint_code_sig("lint_code", "(source, config=None)");

PyObject* lint_code(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(lint_code_sig, args, nargs, kwnames, a)) return nullptr;
  auto source = bind::to_str(a[0], "source");
  if (!source) return nullptr;
  LintSettings settings;
  // Omitted and None both keep the default-constructed settings.
  if (PyObject* config = a.get(1, Py_None); config != Py_None) {
    if (!bind::instance_of(config, &type_object_LintConfig, "LintConfig", "config")) return nullptr;
    if (!read_lint_config(config, settings)) return nullptr;
  }
  // `source` views the str's own UTF-8 form, which lives as long as the
  // argument does.
  Findings found = brisel::tools::lint_text(*source, settings);
  PyObject* list = PyList_New(0);
  if (!list) return nullptr;
  for (Diagnostic& d : found) {
    if (!bind::append_new(list, new_diagnostic_object(std::move(d)))) {
      // Dropping the list also drops the diagnostics already appended, so a failure returns no
      // partial result.
      Py_DECREF(list);
      return nullptr;
    }
  }
  return list;
}

}  // namespace lint_code_detail

// The casts hide lint_code's real type, so the METH flags must keep matching its four parameters.
PyMethodDef lint_code_def = {
    "lint_code", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(lint_code_detail::lint_code)),
    METH_FASTCALL | METH_KEYWORDS, "lint_code(source, config=None)\n--\n\nLint source text and return diagnostics."};

}  // namespace brisel::kiln::tools
