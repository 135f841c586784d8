// How the result of an input is shown: its text and the kind that colours it.
#pragma once

#include <string>

#include "brisel_core/src/common/result.h"
#include "brisel_core/src/value/value.h"
#include "brisel_repl/src/executor/executor.h"

struct _object;
typedef struct _object PyObject;

namespace brisel::repl {

// A float as the REPL shows it: one decimal for a whole number below 1e10
// in magnitude ("3.0", "-0.0"), otherwise the shortest text that reads back
// as the same float, never with an exponent; "NaN", "inf", "-inf".
std::string float_text(double x);

// The display of a run's value `v`, whose Python form is `obj` (borrowed).
// Interpreter lock held.
Result<ExecResult, std::string> display_value(value::Value v, PyObject* obj);

}  // namespace brisel::repl
