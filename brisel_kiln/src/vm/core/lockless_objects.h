// The operations of a run without the interpreter lock (lockless_run.h)
// that touch a Python object: an item of a list or tuple a module name
// holds, its length, and a call of a builtin that only computes on numbers.
// The commonest such calls (abs, min and max of numbers, int and float of
// a number) are answered in place as Python answers them, without the lock.
//
// A tuple never changes, and the program keeps it alive: its items and
// length are read without the lock. A list may change under any thread
// that holds the lock. A small one is read from the words of its items
// taken when the program was made (a snapshot): the broadcast checks,
// under the lock once its units are done, that the list still holds those
// words, and runs the elements that read it again the ordinary way when
// it does not, so that what they read is what an element run after every
// change would read. A larger list and a builtin call take the lock
// (LockHold), read or call, and convert the answer to a word in place, as
// the interpreter loops' own item and builtin paths convert it.
// An answer that is no immediate word, an index past the end, an argument
// the builtin is not given here or any failure makes the run leave (the
// element runs again the ordinary way, and gives the result or the error
// there: none of these operations has an effect to repeat).
//
// Taking the lock costs a hand-over, so a run keeps it once taken while
// it uses it again soon: the loop of the run that holds it lets it go
// when a short stretch of back edges (kHoldEdges) passes without another
// use, and after a long hold in any case (kMaxHolds stretches), so that
// the other threads waiting for it get their turn. A run gives it up
// before it ends, whatever its end. The runs that want it queue first on a
// spin lock of their own (held with it, taken before it, given up after
// it), so that they meet the interpreter lock one at a time: a hold lasts
// a few steps, much less than the sleep and wake-up of a thread that
// waits for the interpreter lock itself. A pool thread has no thread state
// of the interpreter of its own: the run's first hold makes one (and holds
// it until the run ends), and its other holds only give the lock up and
// take it again with that state, so that a hold costs no state made and
// dropped.
#pragma once

#include <cstdint>
#include <vector>

#include "brisel_core/src/value/value.h"

struct _object;
typedef struct _object PyObject;
struct _ts;
typedef struct _ts PyThreadState;

namespace brisel::kiln::vm {

using value::Value;

// A Python object of a lockless program (LocklessProgram::objects): its
// word is an object word holding kLocklessObjectWord + its index there.
struct LocklessObject {
  enum class Kind : std::uint8_t { List, Tuple, Builtin };
  // The builtins whose commonest answers on numbers are computed in place,
  // without the lock.
  enum class Native : std::uint8_t { None, Abs, Min, Max, Int, Float };
  PyObject* object = nullptr;  // one reference held while the program runs
  Kind kind = Kind::List;
  bool len = false;  // the builtin `len`
  Native native = Native::None;
  // A list's snapshot: per item its number word (as lockless_item reads
  // it), or nil where the item is no such number (`number` false).
  bool snapshot = false;
  std::vector<Value> items;
  std::vector<bool> number;
};

// Lists of at most this many items are read from their snapshot.
inline constexpr std::size_t kLocklessSnapshotItems = 4096;

// The snapshot of the list `obj` (exact). Under the interpreter lock.
void take_lockless_snapshot(LocklessObject& obj);
// Whether a list's snapshot still holds: the same number of items, each
// the same number word or still no such number. Under the interpreter lock.
bool lockless_snapshot_holds(const LocklessObject& obj);

// Object words of a program start here; below it, those of its struct types.
inline constexpr std::uint32_t kLocklessObjectWord = 1u << 24;

// The interpreter lock as a lockless run holds it.
class LockHold {
 public:
  static constexpr std::uint32_t kHoldEdges = 16;
  static constexpr std::uint32_t kMaxHolds = 4096;

  bool held() const { return held_; }
  // Holds the lock (taking it if need be) for an operation.
  void take();
  // At the end of a stretch of back edges while held: whether to keep it.
  void stretch_ended();
  // At the end of the run: the lock and the thread state given up.
  void release();

 private:
  void give_up();

  int state_ = 0;  // PyGILState_STATE of the run's first hold
  bool ensured_ = false;  // state_ is to be given back
  PyThreadState* saved_ = nullptr;  // while ensured and not held
  bool held_ = false;
  bool used_ = false;
  std::uint32_t holds_ = 0;
};

// obj[key] of a list or tuple object of the program, an immediate word.
bool lockless_item(LockHold& lock, const LocklessObject& obj, Value key, Value* out);
// len(obj) of a list or tuple object of the program.
bool lockless_len(LockHold& lock, const LocklessObject& obj, Value* out);
// A builtin object of the program called with `argc` immediate words.
bool lockless_builtin_call(LockHold& lock, const LocklessObject& fn, const Value* args, std::uint32_t argc,
                           Value* out);

}  // namespace brisel::kiln::vm
