#include "brisel_kiln/src/vm/frame/frame.h"

#include <algorithm>

#include "brisel_kiln/src/bind/deferred.h"
#include "brisel_kiln/src/vm/value/object_table.h"
#include "brisel_kiln/src/vm/value/owned_value.h"
#include "brisel_kiln/src/vm/value/pair_cache.h"

namespace brisel::kiln::vm {

Frame::Frame(Frame&& o) noexcept
    : stack(std::move(o.stack)),
      locals(std::exchange(o.locals, {})),
      blocks(std::exchange(o.blocks, {})),
      block_saves(std::exchange(o.block_saves, {})),
      handlers(std::move(o.handlers)),
      pending_exceptions(std::move(o.pending_exceptions)),
      match_bindings(std::exchange(o.match_bindings, std::nullopt)),
      pending_unwind(std::exchange(o.pending_unwind, PendingUnwind::none())),
      ip(o.ip),
      resume_at(o.resume_at),
      code(std::move(o.code)),
      closure(std::move(o.closure)),
      super_proxy(std::exchange(o.super_proxy, nullptr)),
      discard_result(o.discard_result),
      negate_result(o.negate_result),
      heights_unproven(o.heights_unproven),
      hot_marks(o.hot_marks) {}

Frame& Frame::operator=(Frame&& o) noexcept {
  if (this != &o) {
    // The links are the place's (frame.h): they stay.
    Frame* const below = kept_below;
    Frame* const above = kept_above;
    this->~Frame();
    new (this) Frame(std::move(o));
    kept_below = below;
    kept_above = above;
  }
  return *this;
}

Frame::~Frame() {
  release_frame_values(*this, current_tables().structs);
  bind::release_object(super_proxy);
}

// The slots from `v` on one by one, each in its place in the order: a run
// of handles under one acquisition of the object table's lock
// (try_release_slots), the objects whose last handle went dropped after it
// in slot order, and any other counted value the way release_owned_value
// gives it up. Words before the first handle (a method's `self` and the
// other struct handles, mostly) go without the lock.
__attribute__((noinline)) void release_slots_with_handles(Value* v, Value* const end, StructRegistry* registry) {
  ObjectTable* const table = made_object_table();
  while (v != end) {
    const Value word = *v;
    if (word.is_pyobj() && __builtin_expect(table != nullptr, 1)) {
      PyObject* freed[ObjectTable::kBatch];
      std::size_t nfreed;
      Value* const at = table->try_release_slots(v, end, freed, &nfreed);
      for (std::size_t i = 0; i < nfreed; ++i) release_freed_object(freed[i]);
      // Stopped at a word it does not release (or did nothing: the lock
      // was busy, the trace armed, the handle bad): that word goes alone.
      if (at != v) {
        v = at;
        continue;
      }
    }
    *v++ = Value::nil();
    if (!value_is_counted(word)) continue;
    if (word.is_struct()) release_struct_word(registry, word);
    else value_release_counted_holding_lock(word);
  }
}

namespace {

// The count of an object whose last handle the table gave up, dropped at
// once under the table's lock where others hold the object too (a tree's
// item, which its parent holds): the interpreter lock is held, nothing is
// freed and no code runs. False for an object the drop would free.
__attribute__((always_inline)) inline bool drop_shared(PyObject* obj) {
#ifndef Py_GIL_DISABLED
  if (Py_REFCNT(obj) > 1) {
    Py_DECREF(obj);
    return true;
  }
#endif
  (void)obj;
  return false;
}

// release_counted_slots once a pass stopped at `v`: `dying` (or null) is
// the object of the slot before, whose release frees it, dropped first.
__attribute__((noinline)) void release_counted_rest(ObjectTable* table, Value* v, Value* const end,
                                                   StructRegistry* registry, PyObject* dying) {
  for (;;) {
    if (dying) release_freed_object(dying);
    if (v == end) return;
    Value* const at = table->try_release_slots_dropping(v, end, drop_shared, &dying);
    // Stopped at a word it does not release (or did nothing: the lock was
    // busy, the trace armed, the handle bad): that word and the rest go
    // one by one.
    if (at == v && !dying) break;
    v = at;
  }
  release_slots_with_handles(v, end, registry);
}

}  // namespace

// The slots from `first` on, `first` a counted value: mostly object
// handles (a function's arguments and locals over Python values; never a
// method's `self`, a struct handle), which one pass under the table's lock
// gives up, the counts of the objects others hold too dropped in it
// (drop_shared). The pass stops at an object that its release frees, which
// is dropped then, before the later slots go (release_counted_rest, out of
// line so that this path saves no registers and makes no call).
void release_counted_slots(Value* v, Value* const end, StructRegistry* registry) {
  ObjectTable* const table = made_object_table();
  if (__builtin_expect(table == nullptr, 0)) return release_slots_with_handles(v, end, registry);
  PyObject* dying;
  Value* const at = table->try_release_slots_dropping(v, end, drop_shared, &dying);
  if (__builtin_expect(at == end && !dying, 1)) return;
  if (at == v && !dying) return release_slots_with_handles(v, end, registry);
  release_counted_rest(table, at, end, registry, dying);
}

Frame Frame::make(SharedCode code) {
  Frame f;
  f.locals.assign(frame_slot_count(code.get()), Value::nil());
  f.stack.reserve(kFrameStackReserve);
  f.code = std::move(code);
  return f;
}

void push_block(Frame& frame, std::uint64_t start, std::uint32_t loop_head) {
  frame.blocks.push_back(LoopBlock{start, frame.block_saves.size(), loop_head});
  // Slots that are all nil need no copy: a block that saved nothing sets
  // every slot from its start to nil when it ends, which is what restoring
  // them would do (a function body's block, mostly).
  Value* const from = frame.locals.data() + start;
  Value* const end = frame.locals.data() + frame.locals.size();
  const Value* first = from;
  while (first != end && first->is_nil()) ++first;
  if (first == end) return;
  // One copy of the run, then a count for each counted word in it (taking
  // a count runs no Python code, so the order does not matter).
  frame.block_saves.insert(frame.block_saves.end(), from, end);
  frame.saves_held = true;
  for (const Value* v = first; v != end; ++v) value_clone(*v);
}

void pop_block(Frame& frame, StructRegistry* registry) {
  const LoopBlock block = frame.blocks.back();
  frame.blocks.pop_back();
  std::uint64_t slot = block.slot_start;
  const std::size_t nsaved = frame.block_saves.size() - block.saved_at;
  const std::size_t nlocals = frame.locals.size();
  std::size_t i = block.saved_at;
  // Slots that hold no counted word (the numbers of a loop, mostly) have
  // nothing to give up: the saves, whose counts they take over, go back in
  // one copy.
  if (slot <= nlocals && nsaved <= nlocals - slot) {
    Value* const at = frame.locals.data() + slot;
    bool counted = false;
    for (std::size_t k = 0; k < nsaved; ++k) counted |= value_is_counted(at[k]);
    if (!counted) {
      std::copy(frame.block_saves.begin() + static_cast<std::ptrdiff_t>(block.saved_at), frame.block_saves.end(),
                at);
      slot += nsaved;
      i += nsaved;
    }
  }
  for (; i < frame.block_saves.size(); ++i, ++slot) {
    const Value saved = frame.block_saves[i];
    if (slot < frame.locals.size()) {
      release_owned_value(frame.locals[slot], registry);
      frame.locals[slot] = saved;
    } else {
      release_owned_value(saved, registry);
    }
  }
  frame.block_saves.resize(block.saved_at);
  if (frame.block_saves.empty()) frame.saves_held = false;
  for (; slot < frame.locals.size(); ++slot) {
    release_owned_value(frame.locals[slot], registry);
    frame.locals[slot] = Value::nil();
  }
}

void drop_top_block(Frame& frame, StructRegistry* registry) {
  const std::size_t at = frame.blocks.back().saved_at;
  frame.blocks.pop_back();
  for (std::size_t i = at; i < frame.block_saves.size(); ++i) release_owned_value(frame.block_saves[i], registry);
  frame.block_saves.resize(at);
  if (frame.block_saves.empty()) frame.saves_held = false;
}

void drop_blocks(Frame& frame, StructRegistry* registry) {
  release_owned_values(frame.block_saves, registry);
  frame.block_saves.clear();
  frame.saves_held = false;
  frame.blocks.clear();
}

void release_frame_values(Frame& frame, StructRegistry* registry) {
  release_owned_values(frame.stack, registry);
  frame.stack.clear();
  release_owned_values(frame.locals, registry);
  frame.locals.clear();
  drop_blocks(frame, registry);
  if (frame.match_bindings) {
    for (const auto& [slot, v] : *frame.match_bindings) release_owned_value(v, registry);
    frame.match_bindings.reset();
  }
}

// Every part is tested once (pop takes the plain frames inline).
void FrameStack::reset_frame(Frame& f, StructRegistry* registry) {
  for (Value v : f.stack) release_owned_value(v, registry);
  f.stack.clear();
  // The slots stay, nil, for the next frame of the same size.
  release_slots(f, registry);
  if (!f.blocks.empty()) {
    // Mostly a function body's block, which saved nothing.
    if (!f.block_saves.empty()) release_owned_values(f.block_saves, registry);
    f.block_saves.clear();
    f.blocks.clear();
  }
  if (f.match_bindings) {
    for (const auto& [slot, v] : *f.match_bindings) release_owned_value(v, registry);
    f.match_bindings.reset();
  }
  f.ip = 0;
  f.code.reset();
  if (f.super_proxy) bind::release_object(std::exchange(f.super_proxy, nullptr));
  if (f.closure) f.closure.reset();
  f.discard_result = false;
  f.negate_result = false;
  f.heights_unproven = false;
  // Its block saves are gone with its blocks.
  f.hot_marks = 0;
  if (!f.handlers.empty()) f.handlers.clear();
  if (!f.pending_exceptions.empty()) f.pending_exceptions.clear();
  if (f.pending_unwind.kind != PendingUnwind::Kind::None) f.pending_unwind = PendingUnwind::none();
}

VMError recursion_limit_error() {
  return VMError::user_exception(
      ExceptionInfo{"RecursionError", "maximum recursion depth exceeded", {"RecursionError", "RuntimeError", "Exception"}});
}

void FrameStack::settle_caller(Frame& f) { f.kept_below->settle_resume(); }

bool FrameStack::add_frame(std::uint64_t nlocals) {
  const std::size_t charge = frame_charge(nlocals);
  if (!within_budget(charge)) return false;
  // Made in place (Frame::make(nullptr) without the move and the moved-from
  // record's teardown): a recursion deeper than any before makes one per
  // level.
  auto frame = std::make_unique<Frame>();
  frame->stack.reserve(kFrameStackReserve);
  keep_appended(std::move(frame), charge);
  return true;
}

void FrameStack::keep_appended(std::unique_ptr<Frame> frame, std::size_t charge) {
  slots_.push_back(std::move(frame));
  charges_.push_back(static_cast<std::uint32_t>(charge));
  charged_ += charge;
  link_appended();
}

void FrameStack::link_appended() {
  kept_ = slots_.size();
  if (kept_ < 2) return;
  Frame* const below = slots_[kept_ - 2].get();
  Frame* const added = slots_[kept_ - 1].get();
  below->kept_above = added;
  added->kept_below = below;
}

void FrameStack::drop_spare() {
  while (depth_ + kMaxSpare < slots_.size()) {
    slots_.pop_back();
    charged_ -= charges_.back();
    charges_.pop_back();
  }
  kept_ = slots_.size();
  if (kept_ != 0) slots_.back()->kept_above = nullptr;
}

Frame* FrameStack::push(SharedCode code) {
  if (depth_ == kept_) {
    const std::size_t charge = frame_charge(code ? code->nlocals : 0);
    if (!within_budget(charge)) return nullptr;
    keep_appended(std::make_unique<Frame>(Frame::make(std::move(code))), charge);
    return slots_[depth_++].get();
  }
  Frame& f = *slots_[depth_++];
  // The slots were set to nil when the frame was taken off.
  const std::uint64_t n = frame_slot_count(code.get());
  if (f.locals.size() != n) f.locals.resize(n, Value::nil());
  f.code = std::move(code);
  renew_loans(f);
  return &f;
}

Frame& FrameStack::push(Frame&& frame) {
  if (depth_ == kept_) {
    const std::size_t charge = frame_charge(frame.locals.size());
    keep_appended(std::make_unique<Frame>(std::move(frame)), charge);
  } else {
    *slots_[depth_] = std::move(frame);
  }
  Frame& f = *slots_[depth_++];
  f.stack.reserve(kFrameStackReserve);
  return f;
}

void FrameStack::clear(StructRegistry* registry) {
  while (depth_ != base_) pop(registry);
}

}  // namespace brisel::kiln::vm
