#include "brisel_kiln/src/core/scope/scope.h"

#include <algorithm>
#include <atomic>

#include "brisel_kiln/src/bind/convert.h"
#include "brisel_kiln/src/bind/deferred.h"
#include "brisel_kiln/src/core/scope/name_objects.h"

namespace brisel::kiln::core {

namespace scope_detail {

PyObject* unicode_of(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* name_list(const ScopeNameSet& names) {
  PyObject* list = PyList_New(0);
  if (!list) return nullptr;
  for (NameId n : names) {
    if (!bind::append_new(list, unicode_of(name_text(n)))) {
      Py_DECREF(list);
      return nullptr;
    }
  }
  return list;
}

// A list or a tuple, as a borrowed sequence; TypeError naming `what` else.
bool expect_sequence(PyObject* obj, const char* what) {
  if (PyList_Check(obj) || PyTuple_Check(obj)) return true;
  bind::raise_type_mismatch(obj, "PyList", what);
  return false;
}

// The name sets of a list of lists of str.
bool read_name_sets(PyObject* outer, const char* what, std::vector<ScopeNameSet>& out) {
  if (!expect_sequence(outer, what)) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(outer);
  out.resize(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* inner = PySequence_Fast_GET_ITEM(outer, i);
    if (!expect_sequence(inner, what)) return false;
    for (Py_ssize_t j = 0; j < PySequence_Fast_GET_SIZE(inner); ++j) {
      auto name = bind::to_str(PySequence_Fast_GET_ITEM(inner, j), what);
      if (!name) return false;
      out[static_cast<std::size_t>(i)].emplace(NameKey(*name));
    }
  }
  return true;
}

PyObject* state_item(PyObject* state, const char* key) {
  PyObject* v = PyDict_GetItemString(state, key);  // borrowed
  if (!v && !PyErr_Occurred()) PyErr_Format(PyExc_KeyError, "scope state has no '%s'", key);
  return v;
}

// Generations for every scope of the process, so that a slot filled in one
// scope never matches another made later at the same address.
std::uint64_t next_generation() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace scope_detail

ScopeCore::ScopeCore() : reads_mutex_(std::make_unique<std::mutex>()), generation_(scope_detail::next_generation()) {
  frames_.push(1);  // the module frame
}

void ScopeCore::moved() { generation_ = scope_detail::next_generation(); }

ScopeCore::ScopeCore(ScopeCore&& o) noexcept
    : symbols_(std::move(o.symbols_)),
      frames_(std::move(o.frames_)),
      next_frame_token_(o.next_frame_token_),
      isolated_count_(o.isolated_count_),
      reads_mutex_(std::move(o.reads_mutex_)),
      generation_(scope_detail::next_generation()) {
  o.moved();
}

ScopeCore::~ScopeCore() {
  for (auto& b : symbols_) bind::release_object(b.value);
  for (auto& frame : frames_) {
    for (auto& [name, saved] : frame.shadow)
      if (saved) bind::release_object(saved);
    for (auto& [key, id] : frame.captured_keys) bind::release_object(key);
  }
}

bool ScopeCore::init_from(PyObject* dict, ScopeDrops& drops) { return update(dict, drops); }

ScopeFrame& ScopeCore::new_frame() {
  // An empty frame that is not a function's changes no name's binding, nor
  // the frames a read is recorded in. Changing operations run alone (the
  // Python object's exclusive borrow keeps readers out), so only the
  // readers' own record of global reads takes the mutex.
  return frames_.push(++next_frame_token_);
}

void ScopeCore::push_frame() { new_frame(); }

bool ScopeCore::push_frame_with_captures(PyObject* captured, ScopeDrops& drops) {
  push_frame();
  frames_.back().isolated = true;
  ++isolated_count_;
  moved();
  // The keys of a dict that are exact strs are distinct names, none of
  // them in the new frame yet: each is bound as set() would bind it,
  // without the frame's search for it. A key of a str subclass may share
  // its text with another: from the first such key on, set() decides.
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  bool distinct = true;
  while (PyDict_Next(captured, &pos, &key, &value)) {
    auto name = name_key_of(key, nullptr);
    if (!name) return false;
    if (PyUnicode_CheckExact(key)) frames_.back().captured_keys.emplace_back(Py_NewRef(key), name->id);
    distinct = distinct && PyUnicode_CheckExact(key);
    if (distinct) {
      bind_new_to_top(name->id, value);
    } else {
      set(*name, value, drops);
    }
  }
  return true;
}

void ScopeCore::bind_new_to_top(NameId id, PyObject* value) {
  ScopeFrame& top = frames_.back();
  const std::size_t at = symbols_.find(id);
  if (at != ScopeBindings::npos) {
    // The hidden value's reference moves to the frame, which gives it back.
    top.shadow.emplace_back(id, std::exchange(symbols_[at].value, Py_NewRef(value)));
  } else {
    top.shadow.emplace_back(id, nullptr);
    symbols_.add(id, Py_NewRef(value));
  }
  top.names.add_absent(id);
}

void ScopeCore::pop_frame(ScopeDrops& drops) {
  if (frames_.size() < 2) return;
  ScopeFrame& top = frames_.back();
  // Nothing to take back from a frame that is no function's and bound nothing.
  if (top.isolated || !top.names.empty() || !top.shadow.empty()) moved();
  // Every name the frame introduced goes, then each value it hid comes
  // back, after the other bindings.
  for (NameId name : top.names) {
    const std::size_t at = symbols_.find(name);
    if (at == ScopeBindings::npos) continue;
    drops.add(symbols_[at].value);
    symbols_.remove_at(at);
  }
  for (auto& [name, saved] : top.shadow) {
    const std::size_t at = symbols_.find(name);
    if (!saved) {
      // Such a name went with the frame's names above, and nothing before
      // it in this list brought it back.
      if (!top.restored) continue;
      if (at != ScopeBindings::npos) {
        drops.add(symbols_[at].value);
        symbols_.remove_at(at);
      }
      continue;
    }
    // The saved value replaces a binding already there, else comes back
    // at the end.
    if (at != ScopeBindings::npos) {
      drops.add(std::exchange(symbols_[at].value, saved));
    } else {
      symbols_.add(name, saved);
    }
    saved = nullptr;
  }
  if (top.isolated) --isolated_count_;
  // An exact str's release runs no Python code: under the borrow it is safe.
  for (auto& [key, id] : top.captured_keys) Py_DECREF(key);
  // Every saved value went back into the bindings above.
  frames_.pop();
}

void ScopeCore::set(std::string_view name, PyObject* value, ScopeDrops& drops) { set(NameKey(name), value, drops); }

void ScopeCore::set(const NameKey& key, PyObject* value, ScopeDrops& drops) {
  ScopeFrame& top = frames_.back();
  if (!top.names.contains(key)) {
    bind_new_to_top(key.id, value);
    moved();
    return;
  }
  const std::size_t at = symbols_.find(key.id);
  if (at != ScopeBindings::npos) {
    drops.add(std::exchange(symbols_[at].value, Py_NewRef(value)));
  } else {
    symbols_.add(key.id, Py_NewRef(value));
    moved();
  }
}

void ScopeCore::set_param(const NameKey& key, PyObject* value, ScopeDrops& drops) {
  if (frames_.size() > 1) frames_.back().params.emplace(key);
  set(key, value, drops);
}

void ScopeCore::assign(const NameKey& key, PyObject* value, ScopeDrops& drops) {
  NameSlot once;
  assign(key, value, drops, once);
}

void ScopeCore::assign(const NameKey& key, PyObject* value, ScopeDrops& drops, NameSlot& slot) {
  if (frames_.size() != 1) frames_.back().modified.emplace(key);
  // Under the same names and frames the same binding takes the value in
  // place again: a block frame pushed since binds nothing and is no
  // function's, and a function frame's reads only grow while it lives.
  if (slot.generation == generation_) {
    drops.add(std::exchange(symbols_[slot.index].value, Py_NewRef(value)));
    return;
  }
  const std::size_t at = symbols_.find(key.id);
  if (at == ScopeBindings::npos) {
    set(key, value, drops);
    return;
  }
  const NameFrames where = locate(key.id);
  if (where.isolated) {
    const bool read_before = frames_[*where.isolated].global_reads.contains(key);
    if (!(read_before && where.owner == std::size_t{0})) {
      // The function frame takes the name over; the outer value comes back
      // when it is popped.
      ScopeFrame& frame = frames_[*where.isolated];
      frame.shadow.emplace_back(key.id, std::exchange(symbols_[at].value, Py_NewRef(value)));
      frame.names.emplace(key);
      moved();
      return;
    }
  }
  slot.generation = generation_;
  slot.index = at;
  drops.add(std::exchange(symbols_[at].value, Py_NewRef(value)));
}

bool ScopeCore::assigns_in_place(const NameKey& key) const {
  if (symbols_.find(key.id) == ScopeBindings::npos) return false;
  const NameFrames where = locate(key.id);
  return !where.isolated || (frames_[*where.isolated].global_reads.contains(key) && where.owner == std::size_t{0});
}

bool ScopeCore::set_existing(std::string_view name, PyObject* value, ScopeDrops& drops) {
  const std::size_t at = symbols_.find(NameKey(name).id);
  if (at == ScopeBindings::npos) return false;
  drops.add(std::exchange(symbols_[at].value, Py_NewRef(value)));
  return true;
}

bool ScopeCore::update(PyObject* dict, ScopeDrops& drops) {
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    auto name = name_key_of(key, nullptr);
    if (!name) return false;
    set(*name, value, drops);
  }
  return true;
}

std::optional<std::size_t> ScopeCore::owner_frame(std::string_view name) const { return owner_of(NameKey(name).id); }

std::optional<std::size_t> ScopeCore::owner_of(NameId id) const {
  for (std::size_t i = frames_.size(); i-- > 0;) {
    if (frames_[i].names.contains(id)) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> ScopeCore::isolated_frame_for(std::string_view name) const {
  const NameKey key(name);
  for (std::size_t i = frames_.size(); i-- > 0;) {
    if (frames_[i].names.contains(key)) return std::nullopt;
    if (frames_[i].isolated) return i;
  }
  return std::nullopt;
}

ScopeCore::NameFrames ScopeCore::locate(NameId id) const {
  NameFrames out;
  for (std::size_t i = frames_.size(); i-- > 0;) {
    const ScopeFrame& f = frames_[i];
    if (f.names.contains(id)) {
      out.owner = i;
      return out;
    }
    if (f.isolated && !out.isolated) out.isolated = i;
  }
  return out;
}

void ScopeCore::mark_global_read(const NameKey& key) const {
  if (isolated_count_ == 0) return;
  // Only a name the module frame binds can be owned by it: a local is
  // answered without the walk down the frames.
  if (!frames_[0].names.contains(key)) return;
  const NameFrames where = locate(key.id);
  if (where.owner != std::size_t{0} || !where.isolated) return;
  std::lock_guard lock(*reads_mutex_);
  frames_[*where.isolated].global_reads.emplace(key);
}

PyObject* ScopeCore::get(const NameKey& key) const {
  const std::size_t at = symbols_.find(key.id);
  if (at == ScopeBindings::npos) return nullptr;
  mark_global_read(key);
  return symbols_[at].value;
}

PyObject* ScopeCore::get(const NameKey& key, NameSlot& slot) const {
  // The read was marked when the slot was filled, under these frames.
  if (slot.generation == generation_) return symbols_[slot.index].value;
  const std::size_t at = symbols_.find(key.id);
  if (at == ScopeBindings::npos) return nullptr;
  mark_global_read(key);
  slot.index = at;
  slot.generation = generation_;
  return symbols_[at].value;
}

PyObject* ScopeCore::resolve(std::string_view name) const {
  PyObject* v = get(name);
  if (v) return Py_NewRef(v);
  const std::string text = "name '" + std::string(name) + "' is not defined";
  return bind::raise_lossy(PyExc_NameError, text);
}

bool ScopeCore::sync_to_captures(PyObject* captured) const {
  // The entries whose value changed are written after the walk: a store
  // may release the old value, whose finaliser may change the dict.
  std::vector<std::pair<PyObject*, PyObject*>> changed;  // (key, value), borrowed from the dict and the scope
  const ScopeFrame& top = frames_.back();
  // The keys the frame's push read, in the dict's order while no key came
  // or went, answer without reading the text again.
  const auto& known = top.captured_keys;
  std::size_t next = 0;
  PyObject* key = nullptr;
  PyObject* current = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(captured, &pos, &key, &current)) {
    std::optional<NameKey> id;
    if (next < known.size() && known[next].first == key) {
      id = NameKey(known[next].second);
    } else if (!(id = name_key_of(key, nullptr))) {
      return false;
    }
    ++next;
    if (top.params.contains(*id)) continue;
    const std::size_t at = symbols_.find(id->id);
    if (at == ScopeBindings::npos || symbols_[at].value == current) continue;
    changed.emplace_back(key, symbols_[at].value);
  }
  std::vector<PyObject*> held;  // the keys and values kept alive across the stores
  held.reserve(2 * changed.size());
  for (auto& [k, v] : changed) {
    held.push_back(Py_NewRef(k));
    held.push_back(Py_NewRef(v));
  }
  bool ok = true;
  for (auto& [k, v] : changed) {
    if (PyDict_SetItem(captured, k, v) < 0) {
      ok = false;
      break;
    }
  }
  for (PyObject* obj : held) Py_DECREF(obj);
  return ok;
}

PyObject* ScopeCore::snapshot() const {
  PyObject* dict = PyDict_New();
  if (!dict || frames_.size() < 2) return dict;
  for (const auto& [name, value] : symbols_) {
    if (owner_of(name) == std::size_t{0}) continue;
    PyObject* key = scope_detail::unicode_of(name_text(name));
    if (!key || PyDict_SetItem(dict, key, value) < 0) {
      Py_XDECREF(key);
      Py_DECREF(dict);
      return nullptr;
    }
    Py_DECREF(key);
  }
  return dict;
}

PyObject* ScopeCore::items() const {
  PyObject* dict = PyDict_New();
  if (!dict) return nullptr;
  for (const auto& [name, value] : symbols_) {
    PyObject* key = scope_detail::unicode_of(name_text(name));
    if (!key || PyDict_SetItem(dict, key, value) < 0) {
      Py_XDECREF(key);
      Py_DECREF(dict);
      return nullptr;
    }
    Py_DECREF(key);
  }
  return dict;
}

std::vector<const std::string*> ScopeCore::current_frame_names() const {
  std::vector<const std::string*> out;
  if (frames_.empty()) return out;
  for (NameId n : frames_.back().names) out.push_back(&name_text(n));
  return out;
}

std::vector<const std::string*> ScopeCore::modified_names_of_top() const {
  std::vector<const std::string*> out;
  if (frames_.empty()) return out;
  const ScopeFrame& top = frames_.back();
  for (NameId n : top.modified)
    if (!top.params.contains(n)) out.push_back(&name_text(n));
  return out;
}

// ---- pickle state -----------------------------------------------------------
//
// A shadow entry is (name, saved) with None for "no saved value". A saved
// value that is itself None is written (name, None, True), so that popping
// the restored frame binds None again instead of unbinding the name; a
// reader that looks only at the first two items sees "no saved value".

PyObject* ScopeCore::get_state() const {
  PyObject* state = PyDict_New();
  if (!state) return nullptr;
  auto put = [&](const char* key, PyObject* value) {
    if (!value) return false;
    const int r = PyDict_SetItemString(state, key, value);
    Py_DECREF(value);
    return r == 0;
  };
  auto per_frame = [&](auto&& build_one) -> PyObject* {
    PyObject* outer = PyList_New(0);
    if (!outer) return nullptr;
    for (const ScopeFrame& f : frames_) {
      if (!bind::append_new(outer, build_one(f))) {
        Py_DECREF(outer);
        return nullptr;
      }
    }
    return outer;
  };
  auto shadow_list = [](const ScopeFrame& f) -> PyObject* {
    PyObject* list = PyList_New(0);
    if (!list) return nullptr;
    for (const auto& [name, saved] : f.shadow) {
      PyObject* key = scope_detail::unicode_of(name_text(name));
      PyObject* pair = nullptr;
      if (key) {
        if (saved == Py_None) pair = PyTuple_Pack(3, key, Py_None, Py_True);
        else pair = PyTuple_Pack(2, key, saved ? saved : Py_None);
      }
      Py_XDECREF(key);
      if (!bind::append_new(list, pair)) {
        Py_DECREF(list);
        return nullptr;
      }
    }
    return list;
  };
  auto names_of = [&](ScopeNameSet ScopeFrame::*set) {
    return per_frame([set](const ScopeFrame& f) { return scope_detail::name_list(f.*set); });
  };
  const bool ok = put("symbols", items()) && put("frame_names", names_of(&ScopeFrame::names)) &&
                  put("shadow_stack", per_frame(shadow_list)) &&
                  put("modified_names", names_of(&ScopeFrame::modified)) &&
                  put("param_names", names_of(&ScopeFrame::params));
  if (!ok) Py_CLEAR(state);
  return state;
}

bool ScopeCore::set_state(PyObject* state, ScopeDrops& drops) {
  if (!bind::expect_dict(state, "state")) return false;
  PyObject* symbols = scope_detail::state_item(state, "symbols");
  if (!symbols || !bind::expect_dict(symbols, "symbols")) return false;
  PyObject* frame_names = scope_detail::state_item(state, "frame_names");
  if (!frame_names) return false;
  PyObject* shadow_stack = scope_detail::state_item(state, "shadow_stack");
  if (!shadow_stack) return false;
  PyObject* modified = scope_detail::state_item(state, "modified_names");
  if (!modified) return false;
  PyObject* params = scope_detail::state_item(state, "param_names");
  if (!params) return false;

  ScopeBindings new_symbols;
  struct Guard {  // owns the references of a restore that did not finish
    ScopeBindings& symbols;
    std::vector<std::vector<std::pair<NameId, PyObject*>>> shadows;
    bool committed = false;
    ~Guard() {
      if (committed) return;
      for (auto& [n, v] : symbols) Py_DECREF(v);
      for (auto& s : shadows)
        for (auto& [n, v] : s) Py_XDECREF(v);
    }
  } guard{new_symbols, {}};

  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(symbols, &pos, &key, &value)) {
    auto name = bind::to_str(key, "symbols");
    if (!name) return false;
    const NameId id = NameKey(*name).id;
    const std::size_t at = new_symbols.find(id);
    if (at != ScopeBindings::npos) Py_DECREF(std::exchange(new_symbols[at].value, Py_NewRef(value)));
    else new_symbols.add(id, Py_NewRef(value));
  }

  std::vector<ScopeNameSet> names;
  if (!scope_detail::read_name_sets(frame_names, "frame_names", names)) return false;
  if (names.empty()) {
    PyErr_SetString(PyExc_ValueError, "scope state has no frames");
    return false;
  }
  if (!scope_detail::expect_sequence(shadow_stack, "shadow_stack")) return false;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(shadow_stack); ++i) {
    PyObject* inner = PySequence_Fast_GET_ITEM(shadow_stack, i);
    if (!scope_detail::expect_sequence(inner, "shadow_stack")) return false;
    auto& list = guard.shadows.emplace_back();
    for (Py_ssize_t j = 0; j < PySequence_Fast_GET_SIZE(inner); ++j) {
      PyObject* entry = PySequence_Fast_GET_ITEM(inner, j);
      if (!bind::expect_tuple(entry, "shadow_stack")) return false;
      if (PyTuple_GET_SIZE(entry) < 2) {
        PyErr_SetString(PyExc_IndexError, "tuple index out of range");
        return false;
      }
      auto name = bind::to_str(PyTuple_GET_ITEM(entry, 0), "shadow_stack");
      if (!name) return false;
      PyObject* saved = PyTuple_GET_ITEM(entry, 1);
      const bool saved_none = PyTuple_GET_SIZE(entry) >= 3 && PyTuple_GET_ITEM(entry, 2) == Py_True;
      list.emplace_back(NameKey(*name).id, saved == Py_None && !saved_none ? nullptr : Py_NewRef(saved));
    }
  }
  std::vector<ScopeNameSet> mods;
  if (!scope_detail::read_name_sets(modified, "modified_names", mods)) return false;
  std::vector<ScopeNameSet> pars;
  if (!scope_detail::read_name_sets(params, "param_names", pars)) return false;

  // Everything read: the scope takes it over. Per-frame lists shorter than
  // the frame list count as empty; longer ones lose their surplus.
  const std::size_t count = names.size();
  guard.shadows.resize(count);
  mods.resize(count);
  pars.resize(count);
  for (auto& [n, v] : symbols_) drops.add(v);
  moved();
  symbols_.swap(new_symbols);
  new_symbols = ScopeBindings();
  std::vector<ScopeFrame> frames;
  frames.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    ScopeFrame f;
    if (i < frames_.size()) {
      f.isolated = frames_[i].isolated;
      f.token = frames_[i].token;
      f.global_reads = std::move(frames_[i].global_reads);
    } else {
      f.token = ++next_frame_token_;
    }
    f.names = std::move(names[i]);
    f.shadow = std::move(guard.shadows[i]);
    f.modified = std::move(mods[i]);
    f.params = std::move(pars[i]);
    f.restored = true;
    frames.push_back(std::move(f));
  }
  for (auto& f : frames_) {
    for (auto& [n, v] : f.shadow) drops.add(v);
    for (auto& [key, id] : f.captured_keys) drops.add(key);
  }
  isolated_count_ = static_cast<std::size_t>(
      std::count_if(frames.begin(), frames.end(), [](const ScopeFrame& f) { return f.isolated; }));
  frames_.assign(std::move(frames));
  guard.committed = true;
  return true;
}

// ---- cycle collection -------------------------------------------------------

int ScopeCore::traverse(visitproc visit, void* arg) const {
  for (const auto& [name, value] : symbols_) Py_VISIT(value);
  for (const ScopeFrame& f : frames_)
    for (const auto& [name, saved] : f.shadow) Py_VISIT(saved);
  return 0;
}

void ScopeCore::clear() {
  moved();
  ScopeBindings old;
  old.swap(symbols_);
  std::vector<PyObject*> saved;
  for (ScopeFrame& f : frames_) {
    for (auto& [name, v] : f.shadow)
      if (v) saved.push_back(v);
    f.shadow.clear();
  }
  for (auto& [name, v] : old) Py_DECREF(v);
  for (PyObject* v : saved) Py_DECREF(v);
}

}  // namespace brisel::kiln::core
