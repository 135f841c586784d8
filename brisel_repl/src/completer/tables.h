// The fixed word lists that completion offers beside the session's names.
#pragma once

#include <array>
#include <string_view>

namespace brisel::repl {

// Constant word lists that the completer scans from front to back, so their order is the order in
// the menu. The three method lists are offered together after a dot, when the session's own member
// names gave no candidate, since the type of the object is not known there. kBuiltinNames has two
// uses: complete offers its names, and variable_names_of keeps them out of the variables.
inline constexpr std::array<std::string_view, 36> kStringMethods = {
    "capitalize", "casefold",  "center",    "count",      "encode",     "endswith", "find",      "format",
    "index",      "isalnum",   "isalpha",   "isascii",    "isdecimal",  "isdigit",  "islower",   "isnumeric",
    "isspace",    "istitle",   "isupper",   "join",       "ljust",      "lower",    "lstrip",    "replace",
    "rfind",      "rindex",    "rjust",     "rstrip",     "split",      "splitlines", "startswith", "strip",
    "swapcase",   "title",     "upper",     "zfill",
};

// The size must follow every edit: too many names do not compile, while too few leave empty
// entries at the end, which an empty prefix would match.
inline constexpr std::array<std::string_view, 11> kListMethods = {
    "append", "clear", "copy", "count", "extend", "index", "insert", "pop", "remove", "reverse", "sort",
};

// "clear", "copy" and "pop" are also in kListMethods, so each of them is offered once per list.
inline constexpr std::array<std::string_view, 11> kDictMethods = {
    "clear", "copy", "fromkeys", "get", "items", "keys", "pop", "popitem", "setdefault", "update", "values",
};

// The names every session's globals start with.
inline constexpr std::array<std::string_view, 84> kBuiltinNames = {
    "ArithmeticError", "AttributeError", "Exception", "IndexError", "KeyError", "LookupError", "META",
    "MemoryError", "ND", "NameError", "RUNTIME", "RuntimeError", "TypeError", "ValueError",
    "ZeroDivisionError", "_cache", "abs", "all", "any", "ascii", "bin", "bool", "breakpoint", "bytearray",
    "bytes", "cached", "callable", "chr", "classmethod", "complex", "debug", "delattr", "dict", "dir",
    "divmod", "enumerate", "filter", "float", "fold", "format", "freeze", "frozenset", "getattr", "hasattr",
    "hash", "hex", "id", "import", "int", "isinstance", "issubclass", "iter", "jit", "len", "list", "map",
    "max", "memoryview", "min", "next", "object", "oct", "ord", "pow", "property", "pure", "range", "reduce",
    "repr", "reversed", "round", "set", "setattr", "slice", "sorted", "staticmethod", "str", "sum", "super",
    "thaw", "tuple", "typeof", "vars", "zip",
};

}  // namespace brisel::repl
