// The class `LintConfig`: the lint switches, the metric thresholds and the
// disabled codes, each a writable attribute that checks its type.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "brisel_core/src/ir/display.h"
#include "brisel_tools/src/linter/settings.h"
#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/tools/py_lint.h"
#include "brisel_kiln/src/tools/py_lint_records.h"

namespace brisel::kiln::tools {
namespace lint_config_binding_detail {

// The fields in their order, which is also the constructor's and the
// repr's; the member initialisers are the defaults.
struct LintConfigState {
  bool check_syntax = true;
  bool check_style = true;
  bool check_semantic = true;
  bool check_ir = false;
  bool check_names = false;
  std::size_t max_nesting_depth = 5;
  std::size_t max_cyclomatic_complexity = 10;
  std::size_t max_function_length = 30;
  std::size_t max_parameters = 6;
  std::vector<std::string> disabled_codes;
};

// A switch or a threshold: exactly one of the two members is set.
struct ConfigField {
  const char* name;
  // Selects the kind: when this is non-null, convert, store and get_field treat the row as a
  // switch, and they use `limit` only when it is null.
  bool LintConfigState::*flag;
  std::size_t LintConfigState::*limit;
};

// Row order must match the parameter order in new_sig, because lint_config_new pairs argument i
// with row i: argument 5 is max_nesting_depth. The item table below refers to rows by the same
// index.
const ConfigField kFields[] = {
    {"check_syntax", &LintConfigState::check_syntax, nullptr},
    {"check_style", &LintConfigState::check_style, nullptr},
    {"check_semantic", &LintConfigState::check_semantic, nullptr},
    {"check_ir", &LintConfigState::check_ir, nullptr},
    {"check_names", &LintConfigState::check_names, nullptr},
    {"max_nesting_depth", nullptr, &LintConfigState::max_nesting_depth},
    {"max_cyclomatic_complexity", nullptr, &LintConfigState::max_cyclomatic_complexity},
    {"max_function_length", nullptr, &LintConfigState::max_function_length},
    {"max_parameters", nullptr, &LintConfigState::max_parameters},
};
// Doubles as the constructor's index of disabled_codes: the nine rows take arguments 0 to 8, so
// the codes are argument 9.
constexpr int kFieldCount = static_cast<int>(sizeof kFields / sizeof kFields[0]);
constexpr const char* kDisabledCodes = "disabled_codes";

// A converted switch or threshold, stored only once the whole value read.
struct FieldValue {
  bool flag = false;
  std::size_t limit = 0;
};

// Fills only the member of `out` that fits the row's kind and touches no config state, so callers
// can convert a value before they borrow the object.
bool convert(const ConfigField& f, PyObject* value, FieldValue& out) {
  if (f.flag) {
    auto b = bind::to_bool(value, f.name);
    if (!b) return false;
    out.flag = *b;
  } else {
    auto n = bind::to_usize(value, f.name);
    if (!n) return false;
    out.limit = *n;
  }
  return true;
}

// `v` must come from convert with the same `f`; with a row of the other kind, the member read here
// would still be its initial false or 0.
void store(const ConfigField& f, const FieldValue& v, LintConfigState& s) {
  if (f.flag) s.*f.flag = v.flag;
  else s.*f.limit = v.limit;
}

// A sequence of str; a str itself and None are refused.
bool convert_codes(PyObject* value, std::vector<std::string>& out) {
  // A str passes PySequence_Check, so without the first test "ab" would be read as the two codes
  // "a" and "b".
  if (PyUnicode_Check(value) || !PySequence_Check(value)) {
    bind::raise_type_mismatch(value, "PySequence", kDisabledCodes);
    return false;
  }
  // The length is read once: a sequence that shrinks during the loop ends in PySequence_GetItem's
  // error, and items added meanwhile are not read.
  const Py_ssize_t n = PySequence_Length(value);
  if (n < 0) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_GetItem(value, i);
    if (!item) return false;
    auto text = bind::to_str(item, kDisabledCodes);
    // The text is copied before the item is released, since `text` may view the item's own
    // storage. The failure test waits until after the release so that neither path leaks the item.
    // Codes appended before a failure stay in `out`.
    if (text) out.emplace_back(*text);
    Py_DECREF(item);
    if (!text) return false;
  }
  return true;
}

// lint_config_new needs the spec, and the spec's items need lint_config_new, hence this
// declaration ahead. Without `extern` a const object could not be declared here and defined later.
extern const bind::ClassSpec lint_config_spec;
bind::TypeCell lint_config_cell;

// The thresholds shown as `...` get their values from LintConfigState's initialisers; the text
// here does not supply them.
const bind::Signature new_sig("LintConfig.__new__",
                              "(check_syntax=True, check_style=True, check_semantic=True, check_ir=False, "
                              "check_names=False, max_nesting_depth=..., max_cyclomatic_complexity=..., "
                              "max_function_length=..., max_parameters=..., disabled_codes=None)");

// Collects everything in a local state and creates the Python object last, so a bad argument fails
// before an instance exists.
PyObject* lint_config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs a;
  if (!bind::bind_tuple(new_sig, args, kwargs, a)) return nullptr;
  LintConfigState state;
  for (int i = 0; i < kFieldCount; ++i) {
    // Null means the argument was not given and the default stands; an explicit None is not null
    // and goes to convert like other values.
    if (!a[i]) continue;
    FieldValue v;
    if (!convert(kFields[i], a[i], v)) return nullptr;
    store(kFields[i], v, state);
  }
  // None is accepted here as "no disabled codes", while the attribute's setter refuses it.
  if (PyObject* codes = a.get(kFieldCount, Py_None); codes != Py_None) {
    if (!convert_codes(codes, state.disabled_codes)) return nullptr;
  }
  return bind::new_instance(type, lint_config_spec, std::move(state));
}

// Serves every switch and threshold: `closure` is the address of the attribute's row in kFields.
PyObject* get_field(PyObject* self, const void* closure) {
  const auto* f = static_cast<const ConfigField*>(closure);
  auto s = bind::borrow<LintConfigState>(self);
  if (!s) return nullptr;
  if (f->flag) return Py_NewRef(((*s).*f->flag) ? Py_True : Py_False);
  return PyLong_FromSize_t((*s).*f->limit);
}

// The value is converted before the mutable borrow, so a bad one leaves the field as it was and no
// borrow is held during the conversion.
int set_field(PyObject* self, PyObject* value, const void* closure) {
  const auto* f = static_cast<const ConfigField*>(closure);
  FieldValue v;
  if (!convert(*f, value, v)) return -1;
  auto s = bind::borrow_mut<LintConfigState>(self);
  if (!s) return -1;
  store(*f, v, *s);
  return 0;
}

PyObject* get_disabled_codes(PyObject* self) {
  auto s = bind::borrow<LintConfigState>(self);
  if (!s) return nullptr;
  // These pointers aim into the borrowed state, so `s` must stay held until text_list returns. The
  // state keeps its own strings, so changing the returned object does not change the config.
  std::vector<const std::string*> texts;
  for (const std::string& c : s->disabled_codes) texts.push_back(&c);
  return bind::text_list(texts);
}

// Reads into a local vector because convert_codes can fail halfway, and the old codes must then
// survive. Indexing a sequence can also run Python code that uses this same config, so the borrow
// is taken only afterwards.
int set_disabled_codes(PyObject* self, PyObject* value) {
  std::vector<std::string> codes;
  if (!convert_codes(value, codes)) return -1;
  auto s = bind::borrow_mut<LintConfigState>(self);
  if (!s) return -1;
  s->disabled_codes = std::move(codes);
  return 0;
}

// The labels are shorter than the attribute names (`max_nesting` for max_nesting_depth) and
// booleans print in lower case, so the text cannot be evaluated back into a constructor call.
PyObject* lint_config_repr(PyObject* self) {
  auto s = bind::borrow<LintConfigState>(self);
  if (!s) return nullptr;
  auto flag = [](bool b) { return b ? "true" : "false"; };
  std::string text = "LintConfig(syntax=";
  text += flag(s->check_syntax);
  text += ", style=";
  text += flag(s->check_style);
  text += ", semantic=";
  text += flag(s->check_semantic);
  text += ", ir=";
  text += flag(s->check_ir);
  text += ", names=";
  text += flag(s->check_names);
  text += ", max_nesting=" + std::to_string(s->max_nesting_depth);
  text += ", max_complexity=" + std::to_string(s->max_cyclomatic_complexity);
  text += ", max_length=" + std::to_string(s->max_function_length);
  text += ", max_params=" + std::to_string(s->max_parameters);
  text += ", disabled=";
  brisel::ir::append_debug_text_list(text, s->disabled_codes);
  text += ")";
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// Getter and setter share one row as their closure; kFields has static storage, so the pointer
// stays valid however long the type lives.
#define BRISEL_CONFIG_FIELD(i)                                   \
  bind::getter(kFields[i].name, get_field, &kFields[i]),         \
      bind::setter(kFields[i].name, set_field, &kFields[i])

// The indices must cover every row of kFields: a row left out would still be a constructor
// argument but have no attribute.
const bind::ClassItem lint_config_items[] = {
    BRISEL_CONFIG_FIELD(0),
    BRISEL_CONFIG_FIELD(1),
    BRISEL_CONFIG_FIELD(2),
    BRISEL_CONFIG_FIELD(3),
    BRISEL_CONFIG_FIELD(4),
    BRISEL_CONFIG_FIELD(5),
    BRISEL_CONFIG_FIELD(6),
    BRISEL_CONFIG_FIELD(7),
    BRISEL_CONFIG_FIELD(8),
    bind::getter(kDisabledCodes, get_disabled_codes, "Diagnostic codes to suppress globally (config-level on/off)."),
    bind::setter(kDisabledCodes, set_disabled_codes),
    bind::slot(Py_tp_new, lint_config_new),
    bind::slot(Py_tp_repr, lint_config_repr),
};
#undef BRISEL_CONFIG_FIELD

const bind::ClassSpec lint_config_spec = {
    .name = "LintConfig",
    .constructor = &new_sig,
    .layout = bind::layout_of<LintConfigState>(),
    .declared_items = lint_config_items,
};

}  // namespace lint_config_binding_detail

PyTypeObject* type_object_LintConfig() {
  return bind::get_type_object(lint_config_binding_detail::lint_config_cell,
                               lint_config_binding_detail::lint_config_spec);
}

// Copies the fields under a shared borrow, so the linter works on its own settings and never reads
// the Python object. A field added to LintConfigState must be copied here too, or setting it would
// not reach the linter.
bool read_lint_config(PyObject* config, brisel::tools::LintSettings& out) {
  auto s = bind::borrow<lint_config_binding_detail::LintConfigState>(config);
  if (!s) return false;
  out.check_syntax = s->check_syntax;
  out.check_style = s->check_style;
  out.check_semantic = s->check_semantic;
  out.check_ir = s->check_ir;
  out.check_names = s->check_names;
  out.max_nesting_depth = s->max_nesting_depth;
  out.max_cyclomatic_complexity = s->max_cyclomatic_complexity;
  out.max_function_length = s->max_function_length;
  out.max_parameters = s->max_parameters;
  out.disabled_codes = brisel::tools::CodeSet(s->disabled_codes.begin(), s->disabled_codes.end());
  return true;
}

}  // namespace brisel::kiln::tools
