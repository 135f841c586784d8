/*
 * Turns the console's command parser and text formatters into Python objects. Each module function
 * binds its arguments, converts them to C++ values and passes them to a tools function, whose
 * result goes back as a str or, for the parser, as a ParsedDebugCommand. That object's kind getter
 * leads to command_object, which gives out one shared DebugCommand object per command kind from a
 * table of atomic slots. The sequence readers report a failed conversion as an empty optional with
 * the Python error set, and session code can use text_pairs and u32_sequence too.
 */
#include "brisel_kiln/src/debug/py_commands.h"

#include <atomic>
#include <string_view>

#include "brisel_tools/src/debug_console.h"
#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/debug/py_support.h"

namespace brisel::kiln::debug {
namespace commands_detail {

using tools::DebugCommand;
using tools::DebugCommandLine;

// ---- DebugCommand -----------------------------------------------------------

struct CommandState {
  // The numeric value serves three ends: it is what int() gives, what comparisons use and the
  // index into command_objects.
  DebugCommand value;
};

// Declared ahead because command_object needs the spec, while the spec's item table needs the
// functions built on command_object. The extern also matters for linkage, since a const at
// namespace scope is otherwise internal.
extern const bind::ClassSpec command_spec;
bind::TypeCell command_cell;
// The slots start null and are indexed by the command's numeric value, so the codes must stay
// within 0 to kDebugCommandCount - 1. A filled slot holds one reference that is not given back.
std::atomic<PyObject*> command_objects[tools::kDebugCommandCount];

// Returns a new reference, or null with the error set. The object is made on the first request for
// its kind and reused from then on, so two reads of the same command give the identical object and
// Python's "is" works on them.
PyObject* command_object(DebugCommand c) {
  std::atomic<PyObject*>& slot = command_objects[static_cast<std::size_t>(c)];
  // The acquire load pairs with the release in the exchange below: a thread that sees the pointer
  // also sees the finished object behind it.
  if (PyObject* made = slot.load(std::memory_order_acquire)) return Py_NewRef(made);
  PyTypeObject* type = bind::type_object_or_panic(&type_object_DebugCommand, "DebugCommand");
  if (!type) return nullptr;
  PyObject* made = bind::new_instance(type, command_spec, CommandState{c});
  if (!made) return nullptr;
  PyObject* expected = nullptr;
  // Two threads can both find the slot empty and both build an object. The exchange lets one of
  // them win; the other drops its own object and returns the winner's, which the failed exchange
  // has written into expected.
  if (!slot.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
    Py_DECREF(made);
    return Py_NewRef(expected);
  }
  // The reference from new_instance now belongs to the slot, so the caller needs one of its own.
  return Py_NewRef(made);
}

// Makes one function without parameters per command, because class_attr takes a function to
// produce the value: an entry X becomes command_X, which returns the object of DebugCommand::X.
#define BRISEL_DEBUG_COMMAND_ATTR(name) \
  PyObject* command_##name() { return command_object(DebugCommand::name); }
BRISEL_DEBUG_COMMANDS(BRISEL_DEBUG_COMMAND_ATTR)
#undef BRISEL_DEBUG_COMMAND_ATTR

PyObject* command_repr(PyObject* self) {
  auto s = bind::borrow<CommandState>(self);
  if (!s) return nullptr;
  return text_to_py("DebugCommand." + std::string(tools::debug_command_name(s->value)));
}

PyObject* command_int(PyObject* self) {
  auto s = bind::borrow<CommandState>(self);
  return s ? PyLong_FromLong(static_cast<long>(s->value)) : nullptr;
}

// Equal to a DebugCommand of the same code and to anything whose integer
// value is the code; no ordering.
PyObject* command_richcompare(PyObject* self, PyObject* other, int op) {
  // NotImplemented lets Python try the other operand; for an ordering such as < it then raises
  // TypeError if that side declines too.
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  long mine = 0;
  {
    // The code is copied out and the borrow ended before other is examined, because converting
    // other can run its __int__, which is free to use this very object.
    auto s = bind::borrow<CommandState>(self);
    if (!s) return nullptr;
    mine = static_cast<long>(s->value);
  }
  PyTypeObject* type = bind::type_object_or_panic(&type_object_DebugCommand, "DebugCommand");
  if (!type) return nullptr;
  bool equal = false;
  if (PyObject_TypeCheck(other, type)) {
    auto o = bind::borrow<CommandState>(other);
    if (!o) return nullptr;
    equal = static_cast<long>(o->value) == mine;
  } else {
    // This is Python's int(), so it truncates floats and parses strings: against a command of code
    // 3, the values 3, 3.9 and "3" all compare equal.
    PyObject* n = PyNumber_Long(other);
    // A value without an integer form is no error in a comparison. With NotImplemented from both
    // sides Python falls back to identity, so == gives False and != gives True.
    if (!n) {
      PyErr_Clear();
      Py_RETURN_NOTIMPLEMENTED;
    }
    int overflow = 0;
    // An integer too large for long long, such as 10**30, sets overflow instead of raising, and
    // counts as unequal whatever number is returned with it.
    const long long theirs = PyLong_AsLongLongAndOverflow(n, &overflow);
    Py_DECREF(n);
    equal = overflow == 0 && theirs == mine;
  }
  // One test serves both operators: equal values under != give true == false, hence False, and
  // unequal values under != give false == false, hence True.
  return Py_NewRef((equal == (op == Py_EQ)) ? Py_True : Py_False);
}

// The class attributes come from the same command list as the functions above, so a command added
// to that list gets its function and its attribute together.
const bind::ClassItem command_items[] = {
#define BRISEL_DEBUG_COMMAND_ITEM(name) bind::class_attr(#name, command_##name),
    BRISEL_DEBUG_COMMANDS(BRISEL_DEBUG_COMMAND_ITEM)
#undef BRISEL_DEBUG_COMMAND_ITEM
    bind::slot(Py_tp_repr, command_repr),
    bind::slot(Py_tp_richcompare, command_richcompare),
    bind::slot(Py_nb_int, command_int),
};

const bind::ClassSpec command_spec = {
    .name = "DebugCommand",
    .layout = bind::layout_of<CommandState>(),
    .declared_items = command_items,
};

// ---- ParsedDebugCommand -----------------------------------------------------

extern const bind::ClassSpec parsed_spec;
bind::TypeCell parsed_cell;

// Goes through command_object, so the result is the same object as the class attribute of that
// command.
PyObject* parsed_kind(PyObject* self) {
  auto s = bind::borrow<DebugCommandLine>(self);
  return s ? command_object(s->kind) : nullptr;
}

PyObject* parsed_arg_int(PyObject* self) {
  auto s = bind::borrow<DebugCommandLine>(self);
  return s ? PyLong_FromUnsignedLong(s->line) : nullptr;
}

PyObject* parsed_arg_str(PyObject* self) {
  auto s = bind::borrow<DebugCommandLine>(self);
  return s ? text_to_py(s->text) : nullptr;
}

PyObject* parsed_repr(PyObject* self) {
  auto s = bind::borrow<DebugCommandLine>(self);
  return s ? text_to_py(tools::debug_command_repr(*s)) : nullptr;
}

const bind::ClassItem parsed_items[] = {
    bind::getter("kind", parsed_kind),
    bind::getter("arg_int", parsed_arg_int),
    bind::getter("arg_str", parsed_arg_str),
    bind::slot(Py_tp_repr, parsed_repr),
};

// The instance state is the parser's own DebugCommandLine, with no wrapper struct; parse_fn can
// therefore store the parser's result as it is.
const bind::ClassSpec parsed_spec = {
    .name = "ParsedDebugCommand",
    .doc = "Result of parsing a debug command.\n"
           "\n"
           "Attributes:\n"
           "    kind: DebugCommand enum variant\n"
           "    arg_int: line number for Break/RemoveBreak (0 otherwise)\n"
           "    arg_str: expression for Print, raw input for Unknown (\"\" otherwise)",
    .layout = bind::layout_of<DebugCommandLine>(),
    .declared_items = parsed_items,
};

// ---- functions --------------------------------------------------------------

// The sequence behind `seq` as a fast sequence; a str is refused as the
// binding layer words it.
PyObject* fast_sequence(PyObject* seq, const char* name) {
  // A str must be caught before the next test, because it counts as a sequence: "ab" would
  // otherwise be walked as the items "a" and "b".
  if (PyUnicode_Check(seq)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    bind::add_processing_note(name);
    return nullptr;
  }
  // PySequence_Fast alone would take any iterable. This test keeps out sets, dicts and generators.
  if (!PySequence_Check(seq)) {
    bind::raise_type_mismatch(seq, "Sequence", name);
    return nullptr;
  }
  // The result is a new reference that the caller must release. A list or tuple comes back as
  // itself, anything else is copied into a new list.
  PyObject* fast = PySequence_Fast(seq, "expected a sequence");
  if (!fast) bind::add_processing_note(name);
  return fast;
}

// The two items of a pair tuple (borrowed), or null with the error set.
PyObject* pair_items(PyObject* item, const char* name) {
  // The item is returned unchanged and without a new reference, so it is usable only while the
  // sequence it came from is held.
  if (!bind::expect_tuple(item, name)) return nullptr;
  if (PyTuple_GET_SIZE(item) != 2) {
    PyErr_Format(PyExc_TypeError, "expected tuple of length 2, but got tuple of length %zd", PyTuple_GET_SIZE(item));
    bind::add_processing_note(name);
    return nullptr;
  }
  return item;
}

// Reads every pair in order, all or nothing: the first item that fails ends the walk with an empty
// optional and the error set. convert gets the second item and the argument's name and returns an
// optional. [("f", 3), ("main", 10)] gives two pairs, and an empty sequence gives an empty vector,
// which is a success.
template <class Second, class Convert>
std::optional<std::vector<std::pair<std::string, Second>>> pairs_of(PyObject* seq, const char* name, Convert convert) {
  PyObject* fast = fast_sequence(seq, name);
  if (!fast) return std::nullopt;
  std::vector<std::pair<std::string, Second>> out;
  // fast may be the caller's own list rather than a copy, so the size is read again on each round.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast); ++i) {
    // A failure passes down the chain: a bad pair leaves first empty, and an empty first leaves
    // second empty. The single test on second thus covers all three steps, and convert is not run
    // after an earlier error.
    PyObject* item = pair_items(PySequence_Fast_GET_ITEM(fast, i), name);
    std::optional<std::string_view> first = item ? bind::to_str(PyTuple_GET_ITEM(item, 0), name) : std::nullopt;
    std::optional<Second> second = first ? convert(PyTuple_GET_ITEM(item, 1), name) : std::nullopt;
    if (!second) {
      Py_DECREF(fast);
      return std::nullopt;
    }
    // to_str gives only a view, so the text is copied before the sequence is released.
    out.emplace_back(std::string(*first), std::move(*second));
  }
  Py_DECREF(fast);
  return out;
}

// Fits to_str to the convert parameter of pairs_of, which has to yield a value that outlives the
// Python object.
std::optional<std::string> owned_str(PyObject* obj, const char* name) {
  auto v = bind::to_str(obj, name);
  if (!v) return std::nullopt;
  return std::string(*v);
}

PyObject* text_result(const std::string& text) { return text_to_py(text); }

const bind::Signature parse_sig("parse_debug_command", "(input)");
// The text is parsed straight from the bound argument, and the result becomes the state of the new
// ParsedDebugCommand. An unrecognised command is a normal result of kind Unknown.
PyObject* parse_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(parse_sig, args, nargs, kwnames, a)) return nullptr;
  auto input = bind::to_str(a[0], "input");
  if (!input) return nullptr;
  PyTypeObject* type = bind::type_object_or_panic(&type_object_ParsedDebugCommand, "ParsedDebugCommand");
  if (!type) return nullptr;
  return bind::new_instance(type, parsed_spec, tools::parse_debug_command(*input));
}

PyObject* help_fn(PyObject*, PyObject*) { return text_result(tools::format_debug_help()); }
PyObject* header_fn(PyObject*, PyObject*) { return text_result(tools::format_debug_header()); }

const bind::Signature pause_sig("format_debug_pause", "(line, col, snippet)");
PyObject* pause_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(pause_sig, args, nargs, kwnames, a)) return nullptr;
  // The arguments are converted one at a time, left to right, so the error names the first bad one
  // and no later conversion runs with an error pending.
  auto line = bind::to_u32(a[0], "line");
  if (!line) return nullptr;
  auto col = bind::to_u32(a[1], "col");
  if (!col) return nullptr;
  auto snippet = bind::to_str(a[2], "snippet");
  if (!snippet) return nullptr;
  return text_result(tools::format_debug_pause(*line, *col, *snippet));
}

const bind::Signature vars_sig("format_debug_vars", "(vars)");
PyObject* vars_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(vars_sig, args, nargs, kwnames, a)) return nullptr;
  auto vars = text_pairs(a[0], "vars");
  return vars ? text_result(tools::format_debug_vars(*vars)) : nullptr;
}

const bind::Signature backtrace_sig("format_debug_backtrace", "(frames)");
PyObject* backtrace_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(backtrace_sig, args, nargs, kwnames, a)) return nullptr;
  // Each frame's line must fit 32 unsigned bits; the order of the frames is passed on as given.
  auto frames = pairs_of<std::uint32_t>(a[0], "frames", bind::to_u32);
  return frames ? text_result(tools::format_debug_backtrace(*frames)) : nullptr;
}

const bind::Signature unknown_sig("format_debug_unknown_command", "(cmd)");
PyObject* unknown_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(unknown_sig, args, nargs, kwnames, a)) return nullptr;
  auto cmd = bind::to_str(a[0], "cmd");
  return cmd ? text_result(tools::format_debug_unknown_command(*cmd)) : nullptr;
}

// PyMethodDef stores the two-parameter PyCFunction, while these functions take four. The
// interpreter casts back according to the flags, so an entry made with this must carry
// METH_FASTCALL | METH_KEYWORDS. The step through void (*)() keeps compilers from warning about
// the mismatched types.
PyCFunction fast(PyObject* (*fn)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

}  // namespace commands_detail

std::optional<std::vector<std::pair<std::string, std::string>>> text_pairs(PyObject* seq, const char* name) {
  return commands_detail::pairs_of<std::string>(seq, name, commands_detail::owned_str);
}

// Works like pairs_of for plain numbers: the order and duplicates are kept, and one bad item
// discards the whole result.
std::optional<std::vector<std::uint32_t>> u32_sequence(PyObject* seq, const char* name) {
  PyObject* fast = commands_detail::fast_sequence(seq, name);
  if (!fast) return std::nullopt;
  std::vector<std::uint32_t> out;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast); ++i) {
    auto v = bind::to_u32(PySequence_Fast_GET_ITEM(fast, i), name);
    if (!v) {
      Py_DECREF(fast);
      return std::nullopt;
    }
    out.push_back(*v);
  }
  Py_DECREF(fast);
  return out;
}

PyTypeObject* type_object_DebugCommand() {
  return bind::get_type_object(commands_detail::command_cell, commands_detail::command_spec);
}

PyTypeObject* type_object_ParsedDebugCommand() {
  return bind::get_type_object(commands_detail::parsed_cell, commands_detail::parsed_spec);
}

using commands_detail::fast;

// Python takes the text before the "--" line as __text_signature__ and the rest as __doc__. The
// parameter names there repeat those of parse_sig and have to be changed together with them.
PyMethodDef parse_debug_command_def = {"parse_debug_command", fast(commands_detail::parse_fn),
                                       METH_FASTCALL | METH_KEYWORDS,
                                       "parse_debug_command(input)\n--\n\nParse one debugger command line."};
// METH_NOARGS functions already have the PyCFunction type, so no cast is needed.
PyMethodDef format_debug_help_def = {"format_debug_help", commands_detail::help_fn, METH_NOARGS,
                                     "format_debug_help()\n--\n\nThe debugger's help text."};
PyMethodDef format_debug_header_def = {"format_debug_header", commands_detail::header_fn, METH_NOARGS,
                                       "format_debug_header()\n--\n\nThe debugger's banner."};
PyMethodDef format_debug_pause_def = {"format_debug_pause", fast(commands_detail::pause_fn),
                                      METH_FASTCALL | METH_KEYWORDS,
                                      "format_debug_pause(line, col, snippet)\n--\n\nThe report of a pause."};
PyMethodDef format_debug_vars_def = {"format_debug_vars", fast(commands_detail::vars_fn),
                                     METH_FASTCALL | METH_KEYWORDS,
                                     "format_debug_vars(vars)\n--\n\nThe listing of (name, value text) pairs."};
PyMethodDef format_debug_backtrace_def = {
    "format_debug_backtrace", fast(commands_detail::backtrace_fn), METH_FASTCALL | METH_KEYWORDS,
    "format_debug_backtrace(frames)\n--\n\nThe backtrace of (name, line) frames, innermost first."};
PyMethodDef format_debug_unknown_command_def = {
    "format_debug_unknown_command", fast(commands_detail::unknown_fn), METH_FASTCALL | METH_KEYWORDS,
    "format_debug_unknown_command(cmd)\n--\n\nThe complaint about an unrecognised command."};

}  // namespace brisel::kiln::debug
