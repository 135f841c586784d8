// Iteration: the Python face of the list and tuple iterator, and the
// out-of-line steps of GetIter, ForIter and the range opcodes.
//
// Lists and tuples (and their subclasses) are iterated by a `SeqIter`
// object by index, every other value through the host's iterator. The range
// opcodes keep Int counters in the loop itself; a counter or bound outside
// the Int range (a big integer, a bool) takes the general path here, which
// compares and steps like Python's range, and a bound that is not an
// integer raises Python's TypeError.
//
// A counter stepped past the Int range does not wrap at 47 bits: it becomes
// a big integer, as every other sum does. A wrapped counter would turn a
// loop near the limit into one that runs from the most negative Int on,
// never reaching its stop.
#pragma once

#include <cstdint>
#include <optional>

#include "brisel_kiln/src/vm/host/host.h"

typedef struct _typeobject PyTypeObject;

namespace brisel::kiln::vm {

struct StructRegistry;

// The class of list and tuple iterators (reached only through instances).
PyTypeObject* type_object_SeqIter();

// GetIter: takes over `v`; the iterator as a new value.
HostResult<Value> get_iter(Value v, const Host& host, StructRegistry* registry);
// One ForIter step of `iterator` (borrowed): the item (owned), or nothing
// when the iterator is exhausted.
HostResult<std::optional<Value>> for_iter_next(Value iterator);

// ForIter and the StoreLocal behind it at once, for a list or tuple
// iterator: the item replaces the value of `slot` (a frame slot), a handle
// there giving its table slot to the item when it was the last. NotServed,
// with nothing done, for other iterators.
enum class IterStore : std::uint8_t { Stored, End, NotServed, StoredShared };
HostResult<IterStore> for_iter_store(Value iterator, Value& slot, StructRegistry* registry);
// for_iter_store's common case alone is for_iter_store_quick (seq_steps.h).

// Whether a range loop goes on with this counter and stop (borrowed), for
// every pair the Int test in the loop does not decide.
HostResult<bool> range_continues(Value counter, Value stop, bool descending);
// The counter after one step: counter + step, a BigInt when it leaves the
// Int range. Takes over `counter`.
Value range_step_general(Value counter, std::int64_t step, StructRegistry* registry);

}  // namespace brisel::kiln::vm
