/*
 * Provides the Python functions behind an interactive prompt: running input at a chosen depth,
 * splitting slash commands, handling multi-line input, and picking exit texts. process_input does
 * the shallow levels itself with a tree-sitter parse and passes the deeper ones to methods of the
 * object it is given. The other functions take one string and share a wrapper that binds and
 * converts it before their own work starts. Failures leave a Python error set and return null.
 */
#include "brisel_kiln/src/repl/repl_functions.h"

#include <cstdint>
#include <string>
#include <utility>

#include <tree_sitter/api.h>

#include "grammar/include/brisel_grammar.h"
#include "brisel_core/src/common/text.h"
#include "brisel_core/src/constants/exceptions.h"
#include "brisel_core/src/ir/ir.h"
#include "brisel_core/src/parser/transform.h"
#include "brisel_tools/src/continuation.h"
#include "brisel_tools/src/errors.h"
#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/ir/ir_view.h"
#include "brisel_kiln/src/parser/tree_node.h"
#include "brisel_kiln/src/repl/exit_messages.h"

namespace brisel::kiln::repl {
namespace repl_detail {

PyObject* text_of(std::string_view s) { return bind::lossy_str(s); }

// Shared shell of the one-string functions. It returns null with the error set when binding or
// conversion fails; otherwise the result of `body` goes back unchanged, so `body` must return a
// new reference, or null with an error set.
template <class F>
PyObject* on_text(const bind::Signature& sig, const char* arg, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames, F&& body) {
  bind::BoundArgs a;
  if (!bind::bind_fast(sig, args, nargs, kwnames, a)) return nullptr;
  auto text = bind::to_str(a[0], arg);
  if (!text) return nullptr;
  return body(*text);
}

// ---- process_input ----------------------------------------------------------

struct ParserGuard {
  TSParser* parser = ts_parser_new();
  TSTree* tree = nullptr;
  // Runs on every way out of parse_locally, including the early error returns. The tree is still
  // null when the language was refused or no parse took place.
  ~ParserGuard() {
    if (tree) ts_tree_delete(tree);
    ts_parser_delete(parser);
  }
};

// Levels 0 and 1: the syntax tree snapshot, or the IR of each statement.
PyObject* parse_locally(std::string_view text, bool want_ir) {
  ParserGuard g;
  const TSLanguage* language = tree_sitter_brisel();
  // Tree-sitter refuses a grammar whose ABI version lies outside the range the library supports;
  // the message reports that version and both bounds.
  if (!ts_parser_set_language(g.parser, language)) {
    const std::string why = "Incompatible language version " + std::to_string(ts_language_abi_version(language)) +
                            ". Expected minimum " + std::to_string(TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION) +
                            ", maximum " + std::to_string(TREE_SITTER_LANGUAGE_VERSION);
    return bind::raise_lossy(PyExc_RuntimeError, "Language error: " + why);
  }
  // The parse call takes a 32-bit length. A longer text is not parsed at all, since a narrowed
  // length would cover just part of it; it ends in the "Failed to parse source" error below.
  if (text.size() <= UINT32_MAX) {
    g.tree = ts_parser_parse_string(g.parser, nullptr, text.data(), static_cast<std::uint32_t>(text.size()));
  }
  if (!g.tree) return bind::raise_lossy(PyExc_RuntimeError, "Failed to parse source");
  const TSNode root = ts_tree_root_node(g.tree);
  // Tree-sitter returns a tree even for broken input, with the errors marked inside it, so a
  // non-null tree does not mean the text was valid. This check must come before the tree is used.
  if (auto message = brisel::tools::syntax_error_message(root, text)) {
    return bind::raise_lossy(PyExc_SyntaxError, *message);
  }
  if (!want_ir) return parser::build_tree_node(root, text);
  auto ir = brisel::parser::transform_node(root, text);
  if (!ir) return bind::raise_lossy(PyExc_SyntaxError, ir.error());
  brisel::ir::Nodes nodes;
  // A Program is unwrapped into its items and any other node becomes a list of one, so the caller
  // gets a list in both cases.
  if (auto* program = ir->as<brisel::ir::Program>()) nodes = std::move(program->items);
  else nodes.push_back(std::move(*ir));
  return ir::ir_node_list(std::move(nodes));
}

const bind::Signature process_sig("process_input", "(brisel, text, level=3)");

PyObject* process_input(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(process_sig, args, nargs, kwnames, a)) return nullptr;
  auto text = bind::to_str(a[1], "text");
  if (!text) return nullptr;
  std::uint32_t level = 3;
  // The slot is null when the argument was left out, and the default of 3 then stands.
  if (a[2]) {
    auto v = bind::to_u32(a[2], "level");
    if (!v) return nullptr;
    // The level has to fit in a byte, which gives two different errors: 300 is refused here as out
    // of range, while 7 passes and reaches the ValueError in the switch.
    if (*v > 255) return bind::raise_out_of_range("level");
    level = *v;
  }
  // Used by levels 2 and 3 alone; levels 0 and 1 do not touch this object.
  PyObject* facade = a[0];
  switch (level) {
    case 0: return parse_locally(*text, false);
    case 1: return parse_locally(*text, true);
    case 2: return PyObject_CallMethod(facade, "parse", "O", a[1]);
    case 3: {
      // Here parse is called for its effect on the object, and its result is dropped. An exception
      // from it ends the call before execute runs. The order matters, because execute is not
      // handed the text.
      PyObject* parsed = PyObject_CallMethod(facade, "parse", "O", a[1]);
      if (!parsed) return nullptr;
      Py_DECREF(parsed);
      return PyObject_CallMethod(facade, "execute", nullptr);
    }
    default:
      return PyErr_Format(PyExc_ValueError, "Invalid parsing level: %u. Must be 0-3", level);
  }
}

// A function with the fast-call keyword signature does not match PyCFunction. The step through
// `void (*)()` makes the cast explicit without a mismatch warning, and the METH flags tell the
// interpreter the real signature.
PyMethodDef process_input_def = {
    "process_input", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(process_input)),
    METH_FASTCALL | METH_KEYWORDS,
    "process_input(brisel, text, level=3)\n--\n\nProcess input at different parsing levels\n\nParsing levels:\n"
    "- 0: Parse tree only (tree-sitter AST)\n- 1: IR only (after transformer, before semantic)\n"
    "- 2: Executable IR (after semantic analysis)\n- 3: Execute and return result (default)"};

// ---- slash commands ---------------------------------------------------------

// The position after the first Unicode white-space character of `s`, and
// where that character starts; npos when there is none.
std::pair<std::size_t, std::size_t> first_space(std::string_view s) {
  // Walks by code point, not by byte, because white space can take several bytes in UTF-8. The
  // pair holds the start first and the position after it second: "load x" gives {4, 5}, and a
  // three-byte U+3000 in place of the space gives {4, 7}.
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    if (is_unicode_whitespace(next_code_point(s, i))) return {at, i};
  }
  return {std::string_view::npos, std::string_view::npos};
}

const bind::Signature command_sig("parse_repl_command", "(command)");

PyObject* parse_repl_command(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return on_text(command_sig, "command", args, nargs, kwnames, [](std::string_view command) -> PyObject* {
    // The slash must be the very first byte, so " /help" is not a command. A slash followed by
    // nothing but white space also gives (None, None).
    if (command.empty() || command[0] != '/') return Py_BuildValue("(OO)", Py_None, Py_None);
    // White space after the slash is dropped too, so "/ help" is read as "/help". Since the
    // trimmed rest starts with a visible character, the word cut from it below cannot be empty.
    const std::string_view rest = trim_unicode_whitespace(command.substr(1));
    if (rest.empty()) return Py_BuildValue("(OO)", Py_None, Py_None);
    auto [at, after] = first_space(rest);
    std::string_view word = rest;
    std::string_view argument;
    if (at != std::string_view::npos) {
      word = rest.substr(0, at);
      // For "/Load  a b " the rest is "Load  a b" and the first space gives {4, 5}. The second
      // space is trimmed here, and the result is ("load", "a b"). The argument keeps its case and
      // is not split further.
      argument = trim_unicode_whitespace(rest.substr(after));
    }
    PyObject* word_obj = text_of(word);
    if (!word_obj) return nullptr;
    // Full Unicode case mapping, as the interpreter's str.lower() does it.
    PyObject* lower = PyObject_CallMethod(word_obj, "lower", nullptr);
    Py_DECREF(word_obj);
    if (!lower) return nullptr;
    // The rest has no trailing white space, so the argument is empty just when the command is a
    // single word; Python then sees None, not "".
    PyObject* arg_obj = argument.empty() ? Py_NewRef(Py_None) : text_of(argument);
    if (!arg_obj) {
      Py_DECREF(lower);
      return nullptr;
    }
    // PyTuple_Pack takes its own references, so both locals are released whether or not the tuple
    // was made; a failure is returned as null.
    PyObject* pair = PyTuple_Pack(2, lower, arg_obj);
    Py_DECREF(lower);
    Py_DECREF(arg_obj);
    return pair;
  });
}

const bind::Signature exit_sig("repl_exit_message", "(reason)");

PyObject* repl_exit_message(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return on_text(exit_sig, "reason", args, nargs, kwnames,
                 [](std::string_view reason) { return text_of(exit_message(reason)); });
}

// ---- multi-line input -------------------------------------------------------

const bind::Signature continue_sig("should_continue_multiline", "(text)");
const bind::Signature preprocess_sig("preprocess_multiline", "(code)");
const bind::Signature extract_sig("extract_name_from_error", "(msg)");

PyObject* should_continue_multiline(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return on_text(continue_sig, "text", args, nargs, kwnames,
                 [](std::string_view text) { return PyBool_FromLong(brisel::tools::needs_continuation(text)); });
}

PyObject* preprocess_multiline(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return on_text(preprocess_sig, "code", args, nargs, kwnames,
                 [](std::string_view code) { return text_of(brisel::tools::join_continuation_lines(code)); });
}

PyObject* extract_name_from_error(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return on_text(extract_sig, "msg", args, nargs, kwnames, [](std::string_view msg) {
    auto name = brisel::constants::extract_undefined_name(msg);
    // None tells the caller that no name was found in the message, which is not treated as an
    // error.
    return name ? text_of(*name) : Py_NewRef(Py_None);
  });
}

}  // namespace repl_detail

using namespace repl_detail;

// The interpreter keeps a pointer to a PyMethodDef instead of copying it, so these definitions
// need static storage and must outlive the function objects made from them.
PyMethodDef should_continue_multiline_def = {
    "should_continue_multiline", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(should_continue_multiline)),
    METH_FASTCALL | METH_KEYWORDS,
    "should_continue_multiline(text)\n--\n\nCheck if input requires multiline continuation.\n\n"
    "Detects unclosed delimiters and continuation operators."};
PyMethodDef preprocess_multiline_def = {
    "preprocess_multiline", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(preprocess_multiline)),
    METH_FASTCALL | METH_KEYWORDS,
    "preprocess_multiline(code)\n--\n\nPreprocess multiline code to handle implicit continuations.\n\n"
    "Joins lines ending with an operator or comma with the following lines,\npreserving spaces for indentation."};
PyMethodDef parse_repl_command_def = {
    "parse_repl_command", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(parse_repl_command)),
    METH_FASTCALL | METH_KEYWORDS,
    "parse_repl_command(command)\n--\n\nParse a REPL command (starting with slash).\n\n"
    "Returns (command_name, args) or (None, None) if not a command."};
PyMethodDef repl_exit_message_def = {
    "repl_exit_message", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(repl_exit_message)),
    METH_FASTCALL | METH_KEYWORDS,
    "repl_exit_message(reason)\n--\n\nPick a random exit message for the given reason.\n\n"
    "Reasons: `\"ok\"`, `\"abort\"`, `\"weird\"`."};
PyMethodDef extract_name_from_error_def = {
    "extract_name_from_error", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(extract_name_from_error)),
    METH_FASTCALL | METH_KEYWORDS, "extract_name_from_error(msg)\n--\n\n"};

// Adds process_input alone; the five definitions above are not added by this function.
int register_repl(PyObject* module) { return bind::add_function(module, &process_input_def); }

}  // namespace brisel::kiln::repl
