#include "brisel_kiln/src/vm/frame/frame.h"

#include "brisel_kiln/src/bind/deferred.h"
#include "brisel_kiln/src/vm/frame/owned_value.h"

namespace brisel::kiln::vm {

Frame::Frame(Frame&& o) noexcept
    : stack(std::exchange(o.stack, {})),
      locals(std::exchange(o.locals, {})),
      blocks(std::exchange(o.blocks, {})),
      handlers(std::move(o.handlers)),
      pending_exceptions(std::move(o.pending_exceptions)),
      match_bindings(std::exchange(o.match_bindings, std::nullopt)),
      pending_unwind(std::exchange(o.pending_unwind, PendingUnwind::none())),
      ip(o.ip),
      code(std::move(o.code)),
      closure(std::move(o.closure)),
      super_proxy(std::exchange(o.super_proxy, nullptr)),
      discard_result(o.discard_result) {}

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

Frame Frame::make(SharedCode code) {
  Frame f;
  f.locals.assign(frame_slot_count(code.get()), Value::nil());
  f.stack.reserve(kFrameStackReserve);
  f.code = std::move(code);
  return f;
}

void release_frame_values(Frame& frame, StructRegistry* registry) {
  release_owned_values(frame.stack, registry);
  frame.stack.clear();
  release_owned_values(frame.locals, registry);
  frame.locals.clear();
  for (auto& b : frame.blocks) release_owned_values(b.saved, registry);
  frame.blocks.clear();
  if (frame.match_bindings) {
    for (const auto& [slot, v] : *frame.match_bindings) release_owned_value(v, registry);
    frame.match_bindings.reset();
  }
}

Frame FramePool::take(SharedCode code) {
  if (frames_.empty()) return Frame::make(std::move(code));
  Frame f = std::move(frames_.back());
  frames_.pop_back();
  f.locals.assign(frame_slot_count(code.get()), Value::nil());
  f.code = std::move(code);
  f.ip = 0;
  f.handlers.clear();
  f.pending_exceptions.clear();
  f.pending_unwind = PendingUnwind::none();
  return f;
}

void FramePool::release(Frame&& frame, StructRegistry* registry) {
  release_frame_values(frame, registry);
  if (frames_.size() >= kMaxPooled) {
    Frame dropped = std::move(frame);
    return;  // freed with `dropped`
  }
  frame.ip = 0;
  frame.code.reset();
  bind::release_object(std::exchange(frame.super_proxy, nullptr));
  frame.closure.reset();
  frame.discard_result = false;
  frame.handlers.clear();
  frame.pending_exceptions.clear();
  frame.pending_unwind = PendingUnwind::none();
  frames_.push_back(std::move(frame));
}

}  // namespace brisel::kiln::vm
