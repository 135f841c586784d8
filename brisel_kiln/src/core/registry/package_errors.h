// The package's error classes (brisel.exc), looked up when an error is
// raised so that the package may be replaced while a Registry lives.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string_view>

namespace brisel::kiln::core::registry {

// A new instance of brisel.exc.<cls>(message), or null with the error set
// (a failing import or attribute read is that error).
PyObject* new_package_error(const char* cls, std::string_view message);

// Raises new_package_error(cls, message); always false.
bool raise_package_error(const char* cls, std::string_view message);

}  // namespace brisel::kiln::core::registry
