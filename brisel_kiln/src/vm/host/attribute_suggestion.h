// The text reported for a failed attribute read on a Python object: the
// Python error's text with one did-you-mean suggestion taken from dir() of
// the object, when a name there is close enough (similarity 0.6).
#pragma once

#include <string>
#include <string_view>

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::vm {

// `message` unchanged when dir() fails or nothing is close enough; else
// "AttributeError: {message without its own 'AttributeError: ' prefix}.
// Did you mean '{}'?". Interpreter lock held; leaves no Python error set.
std::string attribute_error_with_suggestion(PyObject* obj, std::string_view name, std::string message);

}  // namespace brisel::kiln::vm
