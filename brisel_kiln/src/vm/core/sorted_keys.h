// `sorted(items, key=f)` where `f` is a function value of the running VM
// whose code can do nothing but compute (no call, no store but to its own
// locals, no name read; sorted_key_code) and the items are an exact list or
// tuple of numbers, strs, bools, None or tuples of those; or whose code
// also reads fields of its parameter, and does nothing else with it, and
// the items are struct instances of the running VM (their faces, which
// convert back to the instance with nothing but a count taken) having every
// field read, each holding such a plain value.
//
// Python's sorted with a VMFunction key calls back into a fresh VM per item
// (py_interop/vm_function.cpp), most of whose cost is making that VM's
// tables (with struct items, a fork of the registry: a copy of every
// instance per item). Here sorted itself is called with a key function of
// ours that runs the program's on each item nested on the running VM
// (call_function_index; a struct item is passed itself, the code being
// unable to change it): sorted asks for the keys in the same order, so the
// same keys, the same stable order, the same list. A key whose code has no
// loop, on an item that is a number, a bool or None, is computed on the
// code's register form (lockless_run.h) without a frame; where that form
// leaves, the nested run gives the key from the start. Such a key run over such
// items can touch nothing outside itself (no Python code of the program's
// runs in it, every value it sees but the instance is plain, nothing it
// could write is seen by anyone), so on any failure the call is handed to
// the general road, which runs it again and reports its error as it would
// have; only an interrupt is reported at once, as the general road reports
// it. Where every key comes out a number (an int, a bool, a float that is
// no NaN; floats beside ints only within 2^53), the keys are asked for the
// same way and the items ordered here by (key, position), which is the
// order sorted's stable comparisons give; any other key hands the items to
// sorted with the key run nested. A field the struct lacks, a field holding anything but a plain value
// and an item that is no face of the VM's instance are found before any
// key runs, and take the general road at once.
#pragma once

#include <optional>
#include <span>

#include "brisel_kiln/src/vm/core/dispatch.h"

namespace brisel::kiln::vm {

// The sorted list (owned) with `callee`, `items`, `keyword_values` and
// `names` released, or an interrupt's error with them released; nullopt
// when the call is not of that form or the keys and order could not be had,
// with nothing taken.
std::optional<HostResult<Value>> sorted_by_function_keys(VM& vm, const Host& host, Value callee, Value items,
                                                         std::span<const Value> keyword_values, Value names);

}  // namespace brisel::kiln::vm
