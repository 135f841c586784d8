// A frame's operand stack: a growable array of values with the vector
// operations the slow paths use, and the two ends in plain pointers, so
// that the interpreter loop pushes and pops with one store or load and one
// pointer bump (no length field to keep in step).
//
// It holds words only: releasing the values it holds is its owner's task
// (release_frame_values); clear() forgets them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <utility>

#include "brisel_core/src/value/value.h"

namespace brisel::kiln::vm {

class ValueStack {
 public:
  using Value = value::Value;

  ValueStack() = default;
  ValueStack(ValueStack&& o) noexcept
      : begin_(std::exchange(o.begin_, nullptr)),
        end_(std::exchange(o.end_, nullptr)),
        cap_(std::exchange(o.cap_, nullptr)) {}
  ValueStack& operator=(ValueStack&& o) noexcept {
    if (this != &o) {
      std::free(begin_);
      begin_ = std::exchange(o.begin_, nullptr);
      end_ = std::exchange(o.end_, nullptr);
      cap_ = std::exchange(o.cap_, nullptr);
    }
    return *this;
  }
  ValueStack(const ValueStack&) = delete;
  ValueStack& operator=(const ValueStack&) = delete;
  ~ValueStack() { std::free(begin_); }

  std::size_t size() const { return static_cast<std::size_t>(end_ - begin_); }
  std::size_t capacity() const { return static_cast<std::size_t>(cap_ - begin_); }
  bool empty() const { return end_ == begin_; }
  Value* data() { return begin_; }
  const Value* data() const { return begin_; }
  Value* begin() { return begin_; }
  Value* end() { return end_; }
  const Value* begin() const { return begin_; }
  const Value* end() const { return end_; }
  Value& operator[](std::size_t i) { return begin_[i]; }
  const Value& operator[](std::size_t i) const { return begin_[i]; }
  Value& back() { return end_[-1]; }
  operator std::span<const Value>() const { return {begin_, size()}; }

  __attribute__((always_inline)) void push_back(Value v) {
    if (__builtin_expect(end_ == cap_, 0)) grow(size() + 1);
    *end_++ = v;
  }
  void pop_back() { --end_; }
  void clear() { end_ = begin_; }
  // Room for at least n values.
  void reserve(std::size_t n) {
    if (n > capacity()) grow(n);
  }
  // Room for n more values than it holds (inline when there is room). The
  // ends are compared as addresses: no division by the value size.
  void reserve_more(std::size_t n) {
    const std::uintptr_t room = reinterpret_cast<std::uintptr_t>(cap_) - reinterpret_cast<std::uintptr_t>(end_);
    if (__builtin_expect(room < n * sizeof(Value), 0)) grow(size() + n);
  }

  // The loop's raw access: it keeps the first free place in a register
  // while a frame runs and writes it back before anything else looks.
  Value* top_ptr() { return end_; }
  Value* cap_ptr() { return cap_; }
  void set_top(Value* p) { end_ = p; }

 private:
  // Reallocates to hold at least n values (at least double the room).
  __attribute__((noinline)) void grow(std::size_t n) {
    const std::size_t len = size();
    std::size_t cap = capacity() * 2 + 16;
    if (cap < n) cap = n;
    auto* p = static_cast<Value*>(std::realloc(begin_, cap * sizeof(Value)));
    if (!p) std::abort();  // out of memory: nothing can go on
    begin_ = p;
    end_ = p + len;
    cap_ = p + cap;
  }

  Value* begin_ = nullptr;
  Value* end_ = nullptr;
  Value* cap_ = nullptr;
};

}  // namespace brisel::kiln::vm
