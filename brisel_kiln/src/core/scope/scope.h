// The flat scope of the tree-walking executor: one insertion-ordered table
// of every visible binding, keyed by name id (name_table.h), and beside it
// a stack of frames that records what each frame introduced and what it
// hid, so that a pop undoes exactly that frame. A lookup is one index read
// however many frames are open.
//
// Frames are the module frame (0, never popped, token 1), block frames
// (transparent: assigning to a name bound below updates it in place) and
// function frames (isolated: such an assignment makes a binding of the
// function frame, unless the function read that module-level name before,
// which writes through).
//
//   ScopeCore s;                       // module frame only
//   ScopeDrops drops;                  // references released after the borrow
//   s.set("x", one, drops);
//   s.push_frame();
//   s.set("x", three, drops);          // shadows x
//   s.pop_frame(drops);                // x is `one` again
//
// Values are Python objects; the scope holds one reference per binding and
// per saved value. Operations never call Python code with a reference they
// replace: they hand it to a ScopeDrops, which the caller releases once it
// has let go of the scope (a finaliser may use the scope again). Operations
// that read Python dicts return false (or null) with the Python error set.
// Reading operations may run on several threads at once; the only state
// they change, the function frames' global-read sets, sits behind a mutex.
// Changing operations run alone (under the Python object's exclusive
// borrow), so they take no lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brisel_kiln/src/core/scope/bindings.h"
#include "brisel_kiln/src/core/scope/frame_stack.h"
#include "brisel_kiln/src/core/scope/name_set.h"

namespace brisel::kiln::core {

// References given up by a scope operation, released when this goes away.
// The first few are kept in place: most operations give up one or two.
class ScopeDrops {
 public:
  ScopeDrops() = default;
  ScopeDrops(const ScopeDrops&) = delete;
  ScopeDrops& operator=(const ScopeDrops&) = delete;
  ~ScopeDrops() {
    for (std::size_t i = 0; i < count_; ++i) Py_DECREF(first_[i]);
    for (PyObject* obj : more_) Py_DECREF(obj);
  }
  void add(PyObject* owned) {
    if (!owned) return;
    if (count_ < kInPlace) {
      first_[count_++] = owned;
    } else {
      more_.push_back(owned);
    }
  }

 private:
  static constexpr std::size_t kInPlace = 16;
  PyObject* first_[kInPlace];
  std::size_t count_ = 0;
  std::vector<PyObject*> more_;
};

class ScopeCore {
 public:
  ScopeCore();
  ScopeCore(ScopeCore&& o) noexcept;
  ScopeCore& operator=(ScopeCore&&) = delete;
  ~ScopeCore();

  // `Scope::new` with a dict: each entry bound with set(), in dict order.
  // False with TypeError for a key that is not a str.
  bool init_from(PyObject* dict, ScopeDrops& drops);

  void push_frame();
  // A function frame holding the captured entries; a bad key leaves the
  // frame pushed with the entries before it.
  bool push_frame_with_captures(PyObject* captured, ScopeDrops& drops);
  // Does nothing at depth 1.
  void pop_frame(ScopeDrops& drops);

  // Each takes a new reference to `value` of its own.
  void set(std::string_view name, PyObject* value, ScopeDrops& drops);
  void assign(std::string_view name, PyObject* value, ScopeDrops& drops) { assign(NameKey(name), value, drops); }
  void assign(const NameKey& key, PyObject* value, ScopeDrops& drops);
  // assign() through `slot`, which it fills when it stored in place: the
  // same binding takes the value again while the names and frames stay as
  // they were. A slot serves either reads or assignments, never both.
  void assign(const NameKey& key, PyObject* value, ScopeDrops& drops, NameSlot& slot);
  void set_param(std::string_view name, PyObject* value, ScopeDrops& drops) { set_param(NameKey(name), value, drops); }
  void set_param(const NameKey& key, PyObject* value, ScopeDrops& drops);
  bool set_existing(std::string_view name, PyObject* value, ScopeDrops& drops);
  bool update(PyObject* dict, ScopeDrops& drops);

  // A new reference, or null with NameError "name '{}' is not defined".
  PyObject* resolve(std::string_view name) const;
  // Borrowed; null when unbound (no error set).
  PyObject* get(std::string_view name) const { return get(NameKey(name)); }
  PyObject* get(const NameKey& key) const;
  // get() through `slot`, which it fills: the binding found there again
  // while the names and frames stay as they were.
  PyObject* get(const NameKey& key, NameSlot& slot) const;
  bool contains(std::string_view name) const { return symbols_.find(NameKey(name).id) != ScopeBindings::npos; }
  // Whether assign() of `key` stores into the binding it finds, rather
  // than give a function frame above that binding one of its own.
  bool assigns_in_place(const NameKey& key) const;
  // The cell holding `key`'s bound value, or null when unbound: valid
  // while the scope does not change. For a caller that lends the binding's
  // reference out and puts it back without running Python code between.
  PyObject** value_cell(const NameKey& key) {
    const std::size_t at = symbols_.find(key.id);
    return at == ScopeBindings::npos ? nullptr : &symbols_[at].value;
  }
  std::optional<std::size_t> owner_frame(std::string_view name) const;
  std::optional<std::size_t> isolated_frame_for(std::string_view name) const;
  void mark_global_read(std::string_view name) const { mark_global_read(NameKey(name)); }

  // Writes back into `captured` the bindings of its names that changed
  // (not the top frame's parameters). Every key is read before any is
  // written: a key that is not a str fails it with nothing written.
  bool sync_to_captures(PyObject* captured) const;
  // New dicts, or null with the Python error set.
  PyObject* snapshot() const;
  PyObject* items() const;

  std::size_t depth() const { return frames_.size(); }
  std::uint64_t current_frame_token() const { return frames_.empty() ? 1 : frames_.back().token; }
  std::vector<const std::string*> current_frame_names() const;
  std::vector<const std::string*> modified_names_of_top() const;

  // The pickle state (a new dict) and its restoration. A restore builds
  // everything first and changes the scope only when the whole state read.
  PyObject* get_state() const;
  bool set_state(PyObject* state, ScopeDrops& drops);

  int traverse(visitproc visit, void* arg) const;
  void clear();

 private:
  // Where `key` is bound, in one walk down from the top: the frame that
  // binds it, and the first function frame above that one (or anywhere,
  // when no frame binds it). The walk ends at the binding frame, so a
  // name bound near the top costs one probe.
  struct NameFrames {
    std::optional<std::size_t> owner;
    std::optional<std::size_t> isolated;
  };
  NameFrames locate(NameId id) const;
  std::optional<std::size_t> owner_of(NameId id) const;
  void mark_global_read(const NameKey& key) const;
  void set(const NameKey& key, PyObject* value, ScopeDrops& drops);
  // set() of a name the top frame has not introduced; the caller moves the
  // generation on.
  void bind_new_to_top(NameId id, PyObject* value);
  // A new frame on top, with a new token.
  ScopeFrame& new_frame();
  // The bound names or the frames changed.
  void moved();

  ScopeBindings symbols_;
  FrameStack frames_;
  std::uint64_t next_frame_token_ = 1;
  // Function frames on the stack: reads record nothing while there are none.
  std::size_t isolated_count_ = 0;
  std::unique_ptr<std::mutex> reads_mutex_;
  std::uint64_t generation_;
};

}  // namespace brisel::kiln::core
