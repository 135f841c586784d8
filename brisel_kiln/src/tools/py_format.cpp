/*
 * Exposes the source formatter to Python as a settings class, a formatter class and a plain
 * function. Both ways of formatting turn their optional config argument into a private copy of the
 * settings and end in the same helper, which runs the native formatter and translates its error.
 * Settings objects can be changed from Python, so they are read under a shared borrow and written
 * under an exclusive one. Arguments are converted before a borrow is taken, which keeps a failed
 * conversion from touching the state.
 */
#include "brisel_kiln/src/tools/py_format.h"

#include <optional>
#include <string>

#include "brisel_tools/src/pretty/format_config.h"
#include "brisel_tools/src/pretty/mod.h"
#include "brisel_kiln/src/bind/bind.h"

namespace brisel::kiln::tools {
namespace format_binding_detail {

using brisel::tools::pretty::FormatConfig;

// The Formatter's own copy of the settings.
struct FormatterState {
  // Held by value and given no setter, so a Formatter does not change after creation. Setting
  // indent_size on the config it was made from has no effect on it.
  FormatConfig config;
};

// Declared ahead because the constructors use the specs, while the specs' item tables name the
// constructors.
extern const bind::ClassSpec format_config_spec;
extern const bind::ClassSpec formatter_spec;
bind::TypeCell format_config_cell;
bind::TypeCell formatter_cell;

PyObject* text_to_py(const std::string& text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// The settings of `config` (None or omitted: the defaults), copied under a
// shared borrow; nothing with the error set.
std::optional<FormatConfig> config_argument(PyObject* config, const char* name) {
  // A null pointer means the argument was left out, and it is treated like an explicit None.
  if (!config || config == Py_None) return FormatConfig{};
  if (!bind::instance_of(config, type_object_FormatConfig, "FormatConfig", name)) return std::nullopt;
  auto c = bind::borrow<FormatConfig>(config);
  if (!c) return std::nullopt;
  // Returns a copy, so the borrow ends here and no formatting runs while the caller's config
  // object is locked.
  return *c;
}

// The shared end of Formatter.format and format_code. The native formatter reports failure through
// its result, and this is where that becomes a Python RuntimeError.
PyObject* format_with(std::string_view source, const FormatConfig& config) {
  auto r = brisel::tools::pretty::format_code(source, config);
  if (!r) {
    PyErr_SetString(PyExc_RuntimeError, r.error().c_str());
    return nullptr;
  }
  return text_to_py(*r);
}

// ---- FormatConfig -------------------------------------------------------------

const bind::Signature config_new_sig("FormatConfig.__new__", "(indent_size=..., line_length=..., align=...)");

// Each setting left out keeps the value of a default-made FormatConfig, so the defaults live in
// that type alone. Only a missing argument counts as left out: an explicit None goes to the
// conversion like any other value.
PyObject* config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs a;
  if (!bind::bind_tuple(config_new_sig, args, kwargs, a)) return nullptr;
  // Filled step by step in a local, so a bad later argument abandons the call before an instance
  // exists.
  FormatConfig c;
  if (a[0]) {
    auto v = bind::to_u64(a[0], "indent_size");
    if (!v) return nullptr;
    c.indent_size = *v;
  }
  if (a[1]) {
    auto v = bind::to_u64(a[1], "line_length");
    if (!v) return nullptr;
    c.line_length = *v;
  }
  if (a[2]) {
    auto v = bind::to_bool(a[2], "align");
    if (!v) return nullptr;
    c.align = *v;
  }
  return bind::new_instance(type, format_config_spec, FormatConfig(c));
}

PyObject* get_indent_size(PyObject* self) {
  auto c = bind::borrow<FormatConfig>(self);
  return c ? PyLong_FromUnsignedLongLong(c->indent_size) : nullptr;
}
PyObject* get_line_length(PyObject* self) {
  auto c = bind::borrow<FormatConfig>(self);
  return c ? PyLong_FromUnsignedLongLong(c->line_length) : nullptr;
}
PyObject* get_align(PyObject* self) {
  auto c = bind::borrow<FormatConfig>(self);
  return c ? Py_NewRef(c->align ? Py_True : Py_False) : nullptr;
}

// This and the next two setters follow one pattern: convert, then borrow exclusively, then store.
// A rejected value leaves the old setting in place, and the conversion never runs under the
// exclusive borrow. Setters return 0 or -1, not an object.
int set_indent_size(PyObject* self, PyObject* value) {
  auto v = bind::to_u64(value, "indent_size");
  if (!v) return -1;
  auto c = bind::borrow_mut<FormatConfig>(self);
  if (!c) return -1;
  c->indent_size = *v;
  return 0;
}
int set_line_length(PyObject* self, PyObject* value) {
  auto v = bind::to_u64(value, "line_length");
  if (!v) return -1;
  auto c = bind::borrow_mut<FormatConfig>(self);
  if (!c) return -1;
  c->line_length = *v;
  return 0;
}
int set_align(PyObject* self, PyObject* value) {
  auto v = bind::to_bool(value, "align");
  if (!v) return -1;
  auto c = bind::borrow_mut<FormatConfig>(self);
  if (!c) return -1;
  c->align = *v;
  return 0;
}

const bind::Signature from_toml_sig("FormatConfig.from_toml_section", "(text)");

// A static method, so it gets no class and makes a plain FormatConfig even when called through a
// subclass.
PyObject* from_toml_section(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(from_toml_sig, args, nargs, kwnames, a)) return nullptr;
  auto text = bind::to_str(a[0], "text");
  if (!text) return nullptr;
  auto parsed = brisel::tools::pretty::format_config_from_toml_section(*text);
  if (!parsed) {
    // Unreadable settings raise ValueError, unlike a failed formatting run, which raises
    // RuntimeError.
    PyErr_SetString(PyExc_ValueError, parsed.error().c_str());
    return nullptr;
  }
  PyTypeObject* tp = bind::type_object_or_panic(type_object_FormatConfig, "FormatConfig");
  if (!tp) return nullptr;
  return bind::new_instance(tp, format_config_spec, FormatConfig(*parsed));
}

PyObject* config_repr(PyObject* self) {
  auto c = bind::borrow<FormatConfig>(self);
  return c ? text_to_py(brisel::tools::pretty::format_config_repr(*c)) : nullptr;
}

// Each property needs a getter and a setter entry under the same name; one with the getter alone
// would be read-only.
const bind::ClassItem format_config_items[] = {
    bind::getter("indent_size", get_indent_size, "Blanks per nesting level."),
    bind::setter("indent_size", set_indent_size),
    bind::getter("line_length", get_line_length, "Maximum line width in bytes."),
    bind::setter("line_length", set_line_length),
    bind::getter("align", get_align, "Whether arrows and trailing comments are aligned."),
    bind::setter("align", set_align),
    bind::static_method("from_toml_section", from_toml_section, from_toml_sig,
                        "The settings of the [format] tables of a TOML text."),
    bind::slot(Py_tp_new, config_new),
    bind::slot(Py_tp_repr, config_repr),
};

const bind::ClassSpec format_config_spec = {
    .name = "FormatConfig",
    .constructor = &config_new_sig,
    .doc = "Settings of the source formatter.",
    .layout = bind::layout_of<FormatConfig>(),
    .declared_items = format_config_items,
};

// ---- Formatter ----------------------------------------------------------------

const bind::Signature formatter_new_sig("Formatter.__new__", "(config=None)");

// The settings are copied once, here. A config of another type is refused now and not at the first
// format call.
PyObject* formatter_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs a;
  if (!bind::bind_tuple(formatter_new_sig, args, kwargs, a)) return nullptr;
  auto config = config_argument(a[0], "config");
  if (!config) return nullptr;
  return bind::new_instance(type, formatter_spec, FormatterState{*config});
}

const bind::Signature formatter_format_sig("Formatter.format", "(source)");

// The shared borrow is held for the whole formatting run, because format_with works on a reference
// to the state's settings and not on a copy.
PyObject* formatter_format(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(formatter_format_sig, args, nargs, kwnames, a)) return nullptr;
  auto source = bind::to_str(a[0], "source");
  if (!source) return nullptr;
  auto f = bind::borrow<FormatterState>(self);
  if (!f) return nullptr;
  return format_with(*source, f->config);
}

const bind::ClassItem formatter_items[] = {
    bind::method("format", formatter_format, formatter_format_sig, "Format source text with these settings."),
    bind::slot(Py_tp_new, formatter_new),
};

const bind::ClassSpec formatter_spec = {
    .name = "Formatter",
    .constructor = &formatter_new_sig,
    .doc = "A source formatter with its own copy of the settings.",
    .layout = bind::layout_of<FormatterState>(),
    .declared_items = formatter_items,
};

// ---- format_code ----------------------------------------------------------------

const bind::Signature format_code_sig("format_code", "(source, config=None)");

// Works without a Formatter object: the settings are resolved anew on each call. The source is
// converted first, so if both arguments are bad, the error is about the source.
PyObject* format_code(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(format_code_sig, args, nargs, kwnames, a)) return nullptr;
  auto source = bind::to_str(a[0], "source");
  if (!source) return nullptr;
  auto config = config_argument(a[1], "config");
  if (!config) return nullptr;
  return format_with(*source, *config);
}

}  // namespace format_binding_detail

PyTypeObject* type_object_FormatConfig() {
  using namespace format_binding_detail;
  return bind::get_type_object(format_config_cell, format_config_spec);
}

PyTypeObject* type_object_Formatter() {
  using namespace format_binding_detail;
  return bind::get_type_object(formatter_cell, formatter_spec);
}

// The function takes four parameters and PyCFunction two, so the pointer goes through a neutral
// function type to silence the mismatch warning. The flags tell the interpreter the real signature
// and must be changed together with it. In the text, the line with `--` separates the signature
// Python shows from the description.
PyMethodDef format_code_def = {
    "format_code", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(format_binding_detail::format_code)),
    METH_FASTCALL | METH_KEYWORDS, "format_code(source, config=None)\n--\n\nFormat source text."};

}  // namespace brisel::kiln::tools
