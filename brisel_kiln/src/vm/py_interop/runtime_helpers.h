// Small pieces the VM, the hosts and the executors use at the boundary with
// Python: the iterator over Python lists and tuples, the shape of an ND
// broadcast's result, the constant namespaces ND and RUNTIME, the
// context-bound globals() and locals() functions, and the hashing of value
// keys. Everything that touches a Python object needs the interpreter lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brisel_core/src/hash/siphash.h"
#include "brisel_vm/src/collections/value_key.h"
#include "brisel_kiln/src/vm/host/host.h"

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::vm {

// --- sequence iterator -----------------------------------------------------

struct SeqStep {
  enum class Kind : std::uint8_t { End, Item, Error };
  Kind kind = Kind::End;
  Value value{};  // Item: owned by the caller
};

// seq_iter_next before the conversion: the item as a new reference.
struct SeqObjectStep {
  SeqStep::Kind kind = SeqStep::Kind::End;
  PyObject* item = nullptr;  // Item: owned by the caller
};

class SeqIter;
SeqStep seq_iter_next(SeqIter& it);
SeqObjectStep seq_iter_next_object(SeqIter& it);
// The next item, borrowed, without moving past it: null at the end or where
// the sequence shrank below it (seq_iter_next_object reports those).
// seq_iter_skip then moves past it. (Defined beside the loop step that
// uses it, ops/seq_steps.h, so that it is inlined there.)
PyObject* seq_iter_peek(const SeqIter& it);
void seq_iter_skip(SeqIter& it);

// Iterates a Python list or tuple by index up to the length it had when the
// iterator was made: items appended later are not visited, and a list that
// shrank ends the loop with IndexError "sequence index out of range".
class SeqIter {
 public:
  // `seq` is a list or tuple (borrowed; the iterator keeps a reference).
  explicit SeqIter(PyObject* seq);
  SeqIter(SeqIter&& other) noexcept;
  SeqIter& operator=(SeqIter&&) = delete;
  SeqIter(const SeqIter&) = delete;
  SeqIter& operator=(const SeqIter&) = delete;
  // Deferred release when the thread lacks the interpreter lock.
  ~SeqIter();

 private:
  friend SeqObjectStep seq_iter_next_object(SeqIter& it);
  friend PyObject* seq_iter_peek(const SeqIter& it);
  friend void seq_iter_skip(SeqIter& it) { ++it.next_; }
  PyObject* seq_;
  std::size_t next_ = 0;
  std::size_t len_;
  bool is_tuple_;
};

// The next item converted with value_from_py, the end, or Error with the
// Python exception set.
SeqStep seq_iter_next(SeqIter& it);

// --- ND broadcast result -----------------------------------------------------

// `list` itself (a new reference) when !as_tuple, else a new tuple of its
// items; a failure through vm_error_from_pyerr.
HostResult<PyObject*> nd_result_shape(PyObject* list, bool as_tuple);

// --- constant namespaces -----------------------------------------------------

// A name and its attributes in order; owns one reference per value.
struct ConstantNamespace {
  std::string name;
  std::vector<std::pair<std::string, PyObject*>> attributes;

  ConstantNamespace() = default;
  ConstantNamespace(ConstantNamespace&&) noexcept = default;
  ConstantNamespace& operator=(ConstantNamespace&&) noexcept = default;
  ConstantNamespace(const ConstantNamespace&) = delete;
  ConstantNamespace& operator=(const ConstantNamespace&) = delete;
  ~ConstantNamespace();
};

// "ND": sequential, thread, process, each the Python str of its own name.
// None with a Python error set when an object cannot be made.
std::optional<ConstantNamespace> nd_mode_constants();
// "RUNTIME": smallint_max = 2^46 - 1, smallint_min = -2^46.
std::optional<ConstantNamespace> smallint_constants();

// --- context-bound globals() and locals() ------------------------------------

// Python functions without parameters holding a weak reference to
// `context`: globals() returns a shallow copy of the context's `globals`
// dict, locals() the result of its `locals.items()`; both return a new empty
// dict once the context is gone. New reference, or null with a Python error.
PyObject* make_context_globals_fn(PyObject* context);
PyObject* make_context_locals_fn(PyObject* context);

// --- value keys --------------------------------------------------------------

// Feeds `key` into `hasher`: keys that compare equal feed equal bytes, so
// 1, 1.0, true and a big integer 1 hash alike across kinds.
inline void hash_value_key(const standalone::ValueKey& key, hash::SipHasher13& hasher) { key.hash(hasher); }

}  // namespace brisel::kiln::vm
