/*
 * Wraps the C++ source map in a Python class. A method binds its arguments, converts them to plain
 * numbers, and only then borrows the wrapped map and turns its answer into a Python value, so a
 * bad argument fails before the object is touched. The line and snippet questions borrow mutably,
 * since the first of them builds the line table; the attribute getters and the repr change nothing
 * and take a shared borrow.
 */
#include "brisel_kiln/src/tools/py_sourcemap.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "brisel_core/src/ir/display.h"
#include "brisel_tools/src/sourcemap.h"
#include "brisel_kiln/src/bind/bind.h"

namespace brisel::kiln::tools {
namespace sourcemap_binding_detail {

using brisel::tools::SourceMap;

// Declared ahead because source_map_new needs the spec, whose item table in turn names
// source_map_new.
extern const bind::ClassSpec source_map_spec;
bind::TypeCell source_map_cell;

// Decodes as strict UTF-8: other bytes give null with UnicodeDecodeError set. Passing the size
// keeps embedded NUL bytes.
PyObject* text_to_py(const std::string& text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

const bind::Signature new_sig("SourceMap.__new__", "(source, filename=\"<input>\")");

PyObject* source_map_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs a;
  if (!bind::bind_tuple(new_sig, args, kwargs, a)) return nullptr;
  std::optional<std::string> source = bind::to_byte_string(a[0], "source");
  if (!source) return nullptr;
  // Repeats the default written in new_sig, and the two must stay alike: an omitted filename
  // arrives as null and this value is used.
  std::string filename = "<input>";
  if (a[1]) {
    auto name = bind::to_str(a[1], "filename");
    if (!name) return nullptr;
    // Copied so that the map owns its name after the argument is gone.
    filename = std::string(*name);
  }
  return bind::new_instance(type, source_map_spec, SourceMap(std::move(*source), std::move(filename)));
}

PyObject* get_source(PyObject* self) {
  auto m = bind::borrow<SourceMap>(self);
  if (!m) return nullptr;
  const std::string& s = m->source();
  // Answers bytes, not str: the text need not be valid UTF-8, and byte offsets index directly into
  // this form. Each read makes a new copy.
  return PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

PyObject* get_filename(PyObject* self) {
  auto m = bind::borrow<SourceMap>(self);
  return m ? text_to_py(m->filename()) : nullptr;
}

const bind::Signature byte_to_line_col_sig("SourceMap.byte_to_line_col", "(byte_offset)");

PyObject* byte_to_line_col(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(byte_to_line_col_sig, args, nargs, kwnames, a)) return nullptr;
  auto offset = bind::to_u64(a[0], "byte_offset");
  if (!offset) return nullptr;
  auto m = bind::borrow_mut<SourceMap>(self);
  if (!m) return nullptr;
  const auto [line, col] = m->byte_to_line_col(*offset);
  // `K` reads an unsigned long long from the variadic arguments, where nothing converts to the
  // expected type, hence the casts. The parentheses make the result a tuple.
  return Py_BuildValue("(KK)", static_cast<unsigned long long>(line), static_cast<unsigned long long>(col));
}

const bind::Signature get_line_sig("SourceMap.get_line", "(line_num)");

PyObject* get_line(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(get_line_sig, args, nargs, kwnames, a)) return nullptr;
  auto line = bind::to_u64(a[0], "line_num");
  if (!line) return nullptr;
  auto m = bind::borrow_mut<SourceMap>(self);
  return m ? text_to_py(m->get_line(*line)) : nullptr;
}

const bind::Signature get_snippet_sig("SourceMap.get_snippet", "(start_byte, end_byte, context_lines=0)");

PyObject* get_snippet(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(get_snippet_sig, args, nargs, kwnames, a)) return nullptr;
  auto start = bind::to_u64(a[0], "start_byte");
  if (!start) return nullptr;
  auto end = bind::to_u64(a[1], "end_byte");
  if (!end) return nullptr;
  // Stays 0 when context_lines is omitted, as the signature says; an explicit None is not null and
  // goes to to_u64.
  std::uint64_t context = 0;
  if (a[2]) {
    auto c = bind::to_u64(a[2], "context_lines");
    if (!c) return nullptr;
    context = *c;
  }
  auto m = bind::borrow_mut<SourceMap>(self);
  return m ? text_to_py(m->get_snippet(*start, *end, context)) : nullptr;
}

const bind::Signature line_to_offset_sig("SourceMap.line_to_offset", "(line)");

PyObject* line_to_offset(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(line_to_offset_sig, args, nargs, kwnames, a)) return nullptr;
  auto line = bind::to_u64(a[0], "line");
  if (!line) return nullptr;
  auto m = bind::borrow_mut<SourceMap>(self);
  if (!m) return nullptr;
  auto offset = m->line_to_offset(*line);
  // A line without an offset is an ordinary answer, given as None instead of an exception.
  if (!offset) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*offset);
}

PyObject* line_count(PyObject* self, PyObject*) {
  // Even counting needs the mutable borrow, as this may be the first question asked.
  auto m = bind::borrow_mut<SourceMap>(self);
  return m ? PyLong_FromUnsignedLongLong(m->line_count()) : nullptr;
}

PyObject* source_map_repr(PyObject* self) {
  auto m = bind::borrow<SourceMap>(self);
  if (!m) return nullptr;
  std::string text = "SourceMap(";
  brisel::ir::append_debug_text(text, m->filename());
  // Counts bytes, not characters: a source holding only "é" in UTF-8 shows 2 bytes.
  text += ", " + std::to_string(m->source().size()) + " bytes)";
  return text_to_py(text);
}

// `source` and `filename` have getters but no setters, and no method here replaces the text, so a
// line table once built keeps matching it.
const bind::ClassItem source_map_items[] = {
    bind::getter("source", get_source),
    bind::getter("filename", get_filename),
    bind::method("byte_to_line_col", byte_to_line_col, byte_to_line_col_sig,
                 "Convert byte offset to (line, column) - 1-indexed."),
    bind::method("get_line", get_line, get_line_sig, "Get a single line by 1-indexed line number."),
    bind::method("get_snippet", get_snippet, get_snippet_sig, "Extract code snippet with pointer."),
    bind::method("line_to_offset", line_to_offset, line_to_offset_sig,
                 "Convert a 1-indexed line number to byte offset."),
    bind::method("line_count", line_count, "Total number of lines."),
    bind::slot(Py_tp_new, source_map_new),
    bind::slot(Py_tp_repr, source_map_repr),
};

const bind::ClassSpec source_map_spec = {
    .name = "SourceMap",
    .constructor = &new_sig,
    .layout = bind::layout_of<SourceMap>(),
    .declared_items = source_map_items,
};

}  // namespace sourcemap_binding_detail

PyTypeObject* type_object_SourceMap() {
  return bind::get_type_object(sourcemap_binding_detail::source_map_cell, sourcemap_binding_detail::source_map_spec);
}

}  // namespace brisel::kiln::tools
