#include "brisel_kiln/src/vm/frame/frame.h"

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
      code(std::move(o.code)),
      closure(std::move(o.closure)),
      super_proxy(std::exchange(o.super_proxy, nullptr)),
      discard_result(o.discard_result),
      negate_result(o.negate_result),
      heights_unproven(o.heights_unproven),
      hot_caller(o.hot_caller),
      call_entry_pending(o.call_entry_pending) {}

Frame& Frame::operator=(Frame&& o) noexcept {
  if (this != &o) {
    this->~Frame();
    new (this) Frame(std::move(o));
  }
  return *this;
}

Frame::~Frame() {
  release_frame_values(*this, current_tables().structs);
  bind::release_object(super_proxy);
}

// Mostly object handles (the locals of a function over Python values):
// their runs are given up under one acquisition of the object table's lock
// (try_release_slots), the objects whose last handle went dropped after it
// in slot order, and any other counted value the way release_owned_value
// gives it up, in its place in the order.
__attribute__((noinline)) void release_slots_with_handles(Value* v, Value* const end, StructRegistry* registry) {
  ObjectTable* const table = made_object_table();
  while (v != end) {
    if (__builtin_expect(table != nullptr, 1)) {
      PyObject* freed[ObjectTable::kBatch];
      std::size_t nfreed;
      v = table->try_release_slots(v, end, freed, &nfreed);
      for (std::size_t i = 0; i < nfreed; ++i) release_freed_object(freed[i]);
      if (v == end) break;
    }
    const Value word = *v;
    *v++ = Value::nil();
    if (!value_is_counted(word)) continue;
    if (word.is_struct()) release_struct_word(registry, word);
    else value_release_counted_holding_lock(word);
  }
}

// A frame whose counted slots hold no object handle (a method's `self`
// and the other struct handles, mostly) gives them up in slot order without
// the table's lock: the pass that looks for a handle costs less than two
// acquisitions around a word the table does not keep.
void release_counted_slots(Value* v, Value* const end, StructRegistry* registry) {
  bool handles = false;
  for (const Value* w = v; w != end; ++w) handles |= w->is_pyobj();
  if (handles) return release_slots_with_handles(v, end, registry);
  for (; v != end; ++v) {
    const Value word = *v;
    *v = Value::nil();
    if (!value_is_counted(word)) continue;
    if (word.is_struct()) release_struct_word(registry, word);
    else value_release_counted_holding_lock(word);
  }
}

Frame Frame::make(SharedCode code) {
  Frame f;
  f.locals.assign(frame_slot_count(code.get()), Value::nil());
  f.stack.reserve(kFrameStackReserve);
  f.code = std::move(code);
  return f;
}

void push_block(Frame& frame, std::uint64_t start) {
  frame.blocks.push_back(LoopBlock{start, frame.block_saves.size()});
  // Slots that are all nil need no copy: a block that saved nothing sets
  // every slot from its start to nil when it ends, which is what restoring
  // them would do (a function body's block, mostly).
  std::uint64_t first = start;
  while (first < frame.locals.size() && frame.locals[first].is_nil()) ++first;
  if (first >= frame.locals.size()) return;
  for (std::uint64_t i = start; i < frame.locals.size(); ++i) {
    value_clone(frame.locals[i]);
    frame.block_saves.push_back(frame.locals[i]);
  }
}

void pop_block(Frame& frame, StructRegistry* registry) {
  const LoopBlock block = frame.blocks.back();
  frame.blocks.pop_back();
  std::uint64_t slot = block.slot_start;
  for (std::size_t i = block.saved_at; i < frame.block_saves.size(); ++i, ++slot) {
    const Value saved = frame.block_saves[i];
    if (slot < frame.locals.size()) {
      release_owned_value(frame.locals[slot], registry);
      frame.locals[slot] = saved;
    } else {
      release_owned_value(saved, registry);
    }
  }
  frame.block_saves.resize(block.saved_at);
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
}

void drop_blocks(Frame& frame, StructRegistry* registry) {
  release_owned_values(frame.block_saves, registry);
  frame.block_saves.clear();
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
  f.hot_caller = false;
  f.call_entry_pending = false;
  if (!f.handlers.empty()) f.handlers.clear();
  if (!f.pending_exceptions.empty()) f.pending_exceptions.clear();
  if (f.pending_unwind.kind != PendingUnwind::Kind::None) f.pending_unwind = PendingUnwind::none();
}

VMError recursion_limit_error() {
  return VMError::user_exception(
      ExceptionInfo{"RecursionError", "maximum recursion depth exceeded", {"RecursionError", "RuntimeError", "Exception"}});
}

bool FrameStack::add_frame() {
  if (slots_.size() >= kMaxFrameDepth) return false;
  slots_.push_back(std::make_unique<Frame>(Frame::make(nullptr)));
  kept_ = slots_.size();
  return true;
}

void FrameStack::drop_spare() {
  while (depth_ + kMaxSpare < slots_.size()) slots_.pop_back();
  kept_ = slots_.size();
}

Frame* FrameStack::push(SharedCode code) {
  if (depth_ == kept_) {
    if (slots_.size() >= kMaxFrameDepth) return nullptr;
    slots_.push_back(std::make_unique<Frame>(Frame::make(std::move(code))));
    kept_ = slots_.size();
    return slots_[depth_++].get();
  }
  Frame& f = *slots_[depth_++];
  // The slots were set to nil when the frame was taken off.
  const std::uint64_t n = frame_slot_count(code.get());
  if (f.locals.size() != n) f.locals.resize(n, Value::nil());
  f.code = std::move(code);
  return &f;
}

Frame& FrameStack::push(Frame&& frame) {
  if (depth_ == kept_) {
    slots_.push_back(std::make_unique<Frame>(std::move(frame)));
    kept_ = slots_.size();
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
