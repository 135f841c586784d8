#include "brisel_kiln/src/parser/transforms.h"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include <tree_sitter/api.h>

#include "grammar/include/brisel_grammar.h"
#include "brisel_core/src/ir/ir.h"
#include "brisel_core/src/parser/bracket_depth.h"
#include "brisel_core/src/parser/transform.h"
#include "brisel_tools/src/errors.h"
#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/ir/to_python.h"
#include "brisel_kiln/src/parser/tree_node.h"

namespace brisel::kiln::parser {
namespace transforms_detail {

struct ParserState {
  TSParser* parser = nullptr;

  explicit ParserState(TSParser* p) : parser(p) {}
  ParserState(ParserState&& o) noexcept : parser(std::exchange(o.parser, nullptr)) {}
  ParserState& operator=(ParserState&&) = delete;
  ~ParserState() {
    if (parser) ts_parser_delete(parser);
  }
};

// Deletes the runtime tree of one parse on every way out.
struct TreeGuard {
  TSTree* tree;
  ~TreeGuard() {
    if (tree) ts_tree_delete(tree);
  }
};

extern const bind::ClassSpec parser_spec;
bind::TypeCell parser_cell;

const bind::Signature parser_new_sig("TreeSitterParser.__new__", "()");

PyObject* parser_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs a;
  if (!bind::bind_tuple(parser_new_sig, args, kwargs, a)) return nullptr;
  TSParser* parser = ts_parser_new();
  const TSLanguage* language = tree_sitter_brisel();
  if (!ts_parser_set_language(parser, language)) {
    ts_parser_delete(parser);
    const std::string why = "Incompatible language version " + std::to_string(ts_language_abi_version(language)) +
                            ". Expected minimum " + std::to_string(TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION) +
                            ", maximum " + std::to_string(TREE_SITTER_LANGUAGE_VERSION);
    PyErr_Format(PyExc_RuntimeError, "Failed to set language: %s", why.c_str());
    return nullptr;
  }
  return bind::new_instance(type, parser_spec, ParserState(parser));
}

PyObject* raise_syntax_error(const std::string& message) { return bind::raise_lossy(PyExc_SyntaxError, message); }
PyObject* raise_transform_error(const std::string& message) { return bind::raise_lossy(PyExc_ValueError, message); }

// Transforms one syntax node and converts its IR; a new reference or null
// with the error set.
PyObject* node_to_python(const TSNode& node, std::string_view source) {
  auto ir = brisel::parser::transform_node(node, source);
  if (!ir) return raise_transform_error(ir.error());
  return kiln::ir::ir_to_python(std::move(*ir));
}

// The IR of every top-level statement, without comments and other
// statements that give nothing (unless they are the literal None).
PyObject* program_to_python(const TSNode& root, std::string_view source) {
  if (std::string_view(ts_node_type(root)) != "source_file") return node_to_python(root, source);
  PyObject* list = PyList_New(0);
  if (!list) return nullptr;
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  bool ok = true;
  for (bool more = ts_tree_cursor_goto_first_child(&cursor); more && ok;
       more = ts_tree_cursor_goto_next_sibling(&cursor)) {
    const TSNode child = ts_tree_cursor_current_node(&cursor);
    if (!ts_node_is_named(child)) continue;
    PyObject* obj = node_to_python(child, source);
    if (!obj) {
      ok = false;
      break;
    }
    if (obj == Py_None && !contains_none_literal(child)) {
      Py_DECREF(obj);
      continue;
    }
    ok = PyList_Append(list, obj) == 0;
    Py_DECREF(obj);
  }
  ts_tree_cursor_delete(&cursor);
  if (!ok) Py_CLEAR(list);
  return list;
}

const bind::Signature parse_sig("TreeSitterParser.parse", "(source, level=3)");

PyObject* parse(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(parse_sig, args, nargs, kwnames, a)) return nullptr;
  // The parser is taken before the arguments are converted; the guard gives
  // it back on every way out.
  auto p = bind::borrow_mut<ParserState>(self);
  if (!p) return nullptr;
  auto source = bind::to_str(a[0], "source");
  if (!source) return nullptr;
  std::int32_t level = 3;
  if (a[1]) {
    auto v = bind::to_i32(a[1], "level");
    if (!v) return nullptr;
    level = *v;
  }
  // The runtime measures texts in 32 bits; a longer one cannot be parsed.
  if (source->size() > std::numeric_limits<std::uint32_t>::max()) return raise_syntax_error("Parse failed");
  // The tree and its snapshot grow by about two kilobytes per bracket
  // level: a text nested past the limit is refused before it is parsed.
  // (The other levels fail in the transformer far earlier.)
  if (level == 0 && brisel::parser::bracket_depth(*source, brisel::parser::kMaxBracketDepth) >
                        brisel::parser::kMaxBracketDepth) {
    return raise_syntax_error(brisel::parser::bracket_depth_message(brisel::parser::kMaxBracketDepth));
  }
  TreeGuard tree{ts_parser_parse_string(p->parser, nullptr, source->data(), static_cast<std::uint32_t>(source->size()))};
  if (!tree.tree) return raise_syntax_error("Parse failed");
  const TSNode root = ts_tree_root_node(tree.tree);
  if (auto message = brisel::tools::syntax_error_message(root, *source)) return raise_syntax_error(*message);
  if (level == 0) return build_tree_node(root, *source);
  return program_to_python(root, *source);
}

const bind::ClassItem parser_items[] = {
    bind::method("parse", parse, parse_sig),
    bind::slot(Py_tp_new, parser_new),
};

const bind::ClassSpec parser_spec = {
    .name = "TreeSitterParser",
    .constructor = &parser_new_sig,
    .layout = bind::layout_of<ParserState>(),
    .declared_items = parser_items,
};

}  // namespace transforms_detail

PyTypeObject* type_object_TreeSitterParser() {
  return bind::get_type_object(transforms_detail::parser_cell, transforms_detail::parser_spec);
}

}  // namespace brisel::kiln::parser
