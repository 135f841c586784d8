// The Python side shared by the configuration manager and the module
// functions: path arguments and path results, OS errors of their kind, and
// lower-casing by the interpreter's full Unicode mapping.
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::config {

struct PathArg {
  std::string fs;    // the bytes for the file system
  std::string text;  // the path as text for messages and details
};

// A str, or a path-like object whose __fspath__ gives a str (bytes are
// refused); empty with a TypeError naming `name` otherwise. The file-system
// bytes come from the interpreter's file-system encoding.
std::optional<PathArg> path_arg(PyObject* obj, const char* name);

// The path bytes as text: themselves when valid UTF-8, else decoded the
// file-system way with undecodable bytes shown as escapes.
std::string path_text(const std::string& fs);

// A new pathlib.Path of the path bytes (decoded as UTF-8, or the
// file-system way when they are not valid UTF-8), or null with the error.
PyObject* path_object(const std::string& fs);

// Raises the OSError subclass of `error` (PermissionError, ...) with the
// one argument `message`; returns null.
PyObject* raise_os_error(int error, const std::string& message);

// `text` lower-cased as str.lower() does, as UTF-8; empty with the error set
// on failure.
std::optional<std::string> unicode_lower(std::string_view text);

}  // namespace brisel::kiln::config
