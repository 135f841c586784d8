/*
 * Provides the Python callable that pauses a running program for a debugger. A call turns a byte
 * offset, a locals dict and a call stack into a PausedEvent, sends it on the event channel, then
 * blocks until an action byte comes back on the command channel and returns that byte as an int.
 * Both channel ends and the source map sit in one Channels object owned by the Python instance.
 * Arguments are read and converted before the event is sent, so a call that rejects them has
 * announced no pause.
 */
#include "brisel_kiln/src/debug/callback.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

#include "brisel_tools/src/sourcemap.h"
#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/debug/program_thread.h"
#include "brisel_kiln/src/debug/py_support.h"

namespace brisel::kiln::debug {
namespace callback_detail {

// Splitting the wait into attempts gives a stderr line per silent minute; the total is the
// product, 5 x 60 s = 300 s.
constexpr int kAttempts = 5;
constexpr auto kAttemptWait = std::chrono::seconds(60);

// The parts the VM's thread uses while the object is shared; the source
// map builds its line table on first use, hence its lock.
struct Channels {
  CommandReceiver commands;
  EventSender events;
  std::mutex map_lock;
  tools::SourceMap map;

  Channels(CommandReceiver c, EventSender e, std::string source, std::string filename)
      : commands(std::move(c)), events(std::move(e)), map(std::move(source), std::move(filename)) {}
};

// Channels holds a mutex and so cannot be moved; the pointer keeps this state movable, which lets
// new_debug_callback pass it as a temporary.
struct CallbackState {
  std::unique_ptr<Channels> channels;
};

extern const bind::ClassSpec callback_spec;
bind::TypeCell callback_cell;

// repr() of a local; a repr that fails with an ordinary exception shows
// that error instead of ending the program. Anything else (an interrupt)
// propagates.
std::optional<std::string> local_text(PyObject* value) {
  PyObject* r = PyObject_Repr(value);
  if (r) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(r, &n);
    std::optional<std::string> out;
    if (p) out.emplace(p, static_cast<std::size_t>(n));
    Py_DECREF(r);
    if (out) return out;
  }
  // Reached when repr() raised, and also when its text has no UTF-8 form, such as a lone
  // surrogate: both leave a Python error set. An empty result means that error is still pending.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return std::nullopt;
  return "<repr() failed: " + take_error_text(false) + ">";
}

// Fills `out` with name and repr pairs. On false a Python error is set and `out` may hold the
// entries read so far.
bool read_locals(PyObject* dict, std::vector<std::pair<std::string, std::string>>& out) {
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    auto name = bind::to_str(key, "locals_dict");
    if (!name) return false;
    // The value may be dropped by repr() code that changes the dict.
    Py_INCREF(value);
    // Copied before repr() runs, since Python code there may drop the key.
    std::string name_text(*name);
    std::optional<std::string> text = local_text(value);
    Py_DECREF(value);
    if (!text) return false;
    out.emplace_back(std::move(name_text), std::move(*text));
  }
  // Names compare by byte value, so b, a, B come out as B, a, b.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return true;
}

bool read_call_stack(PyObject* list, std::vector<std::pair<std::string, std::uint32_t>>& out) {
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    PyObject* item = PyList_GET_ITEM(list, i);
    if (!bind::expect_tuple(item, "call_stack")) return false;
    // PyTuple_GET_ITEM checks no bounds, so the length is tested first. Longer tuples pass, and
    // their extra items are ignored.
    if (PyTuple_GET_SIZE(item) < 2) {
      PyErr_Format(PyExc_TypeError, "expected tuple of length 2, but got tuple of length %zd",
                   PyTuple_GET_SIZE(item));
      bind::add_processing_note("call_stack");
      return false;
    }
    auto name = bind::to_str(PyTuple_GET_ITEM(item, 0), "call_stack");
    if (!name) return false;
    auto position = bind::to_u32(PyTuple_GET_ITEM(item, 1), "call_stack");
    if (!position) return false;
    out.emplace_back(std::string(*name), *position);
  }
  return true;
}

// Waits without the interpreter lock: a byte, the controller gone
// (continue at once), or five minutes of silence (continue).
std::uint8_t wait_for_action(CommandReceiver& commands) {
  // This value is returned unchanged on a disconnect or after the last attempt, so 1 has to remain
  // the action for continuing.
  std::uint8_t action = 1;
  PyThreadState* saved = PyEval_SaveThread();
  enter_pause_wait();
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    std::optional<std::uint8_t> got;
    const ReceiveStatus status = commands.receive_for(kAttemptWait, got);
    if (status == ReceiveStatus::Got) {
      action = *got;
      break;
    }
    if (status == ReceiveStatus::Disconnected) break;
    std::fprintf(stderr, "debug callback: no command received (attempt %d/%d)\n", attempt, kAttempts);
    if (attempt == kAttempts) std::fprintf(stderr, "debug callback: timeout expired, auto-continuing\n");
    std::fflush(stderr);
  }
  // Both calls come before the interpreter lock is taken back, so time spent in them does not hold
  // up other Python threads.
  leave_pause_wait();
  park_if_leaving();
  PyEval_RestoreThread(saved);
  return action;
}

const bind::Signature call_sig("DebugCallback.__call__", "(start_byte, locals_dict, call_stack)");

PyObject* callback_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs a;
  if (!bind::bind_tuple(call_sig, args, kwargs, a)) return nullptr;
  auto start_byte = bind::to_u32(a[0], "start_byte");
  if (!start_byte) return nullptr;
  if (!bind::expect_dict(a[1], "locals_dict") || !bind::expect_list(a[2], "call_stack")) return nullptr;
  auto s = bind::borrow<CallbackState>(self);
  if (!s) return nullptr;
  Channels& ch = *s->channels;

  PausedEvent event;
  event.start_byte = *start_byte;
  {
    std::lock_guard lock(ch.map_lock);
    std::tie(event.line, event.col) = ch.map.byte_to_line_col(*start_byte);
  }
  {
    std::lock_guard lock(ch.map_lock);
    // The end is computed in 64 bits: for offset 4294967295 a 32-bit sum would wrap to 0 and put
    // the end before the start.
    event.snippet = ch.map.get_snippet(*start_byte, std::uint64_t{*start_byte} + 1, 2);
  }
  if (!read_locals(a[1], event.locals_repr)) return nullptr;
  // A shallow copy: names later added to or removed from the caller's dict do not show in the
  // event, but the value objects are shared with the program.
  PyObject* copy = PyDict_Copy(a[1]);
  if (!copy) return nullptr;
  event.locals_py = OwnedRef(copy);
  if (!read_call_stack(a[2], event.call_stack)) return nullptr;
  ch.events.send(DebugEvent{std::move(event)});
  // The event must be sent before this wait, as the reply answers it. The borrow in `s` lasts
  // until the wait is over.
  return PyLong_FromLong(wait_for_action(ch.commands));
}

const bind::ClassItem callback_items[] = {
    bind::slot(Py_tp_call, callback_call),
};

const bind::ClassSpec callback_spec = {
    .name = "DebugCallback",
    .layout = bind::layout_of<CallbackState>(),
    .declared_items = callback_items,
};

}  // namespace callback_detail

PyTypeObject* type_object_DebugCallback() {
  return bind::get_type_object(callback_detail::callback_cell, callback_detail::callback_spec);
}

// Takes over both channel ends. Offsets given to the callable are looked up in `source`, so it
// must be the same text they were measured in.
PyObject* new_debug_callback(CommandReceiver commands, EventSender events, std::string source,
                             std::string filename) {
  using namespace callback_detail;
  PyTypeObject* type = bind::type_object_or_panic(&type_object_DebugCallback, "DebugCallback");
  if (!type) return nullptr;
  return bind::new_instance(type, callback_spec,
                            CallbackState{std::make_unique<Channels>(std::move(commands), std::move(events),
                                                                     std::move(source), std::move(filename))});
}

}  // namespace brisel::kiln::debug
