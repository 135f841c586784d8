// The VM's call stack: one CallInfo per entered frame, outermost first.
//
// Every VM-function call pushes an entry and every return pops it, so that
// both are a store and a count here: the entries live in an array that only
// grows (the count says how many are in use), and growing is out of line.
// The hot loop's own calls defer theirs: the frames they enter carry a flag
// instead, and the entries are made from the frames when anything reads or
// extends the stack (materialize_calls in vm.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "brisel_kiln/src/vm/value/vm_error.h"

namespace brisel::kiln::vm {

class CallStack {
 public:
  CallStack() = default;
  CallStack(std::initializer_list<CallInfo> entries)
      : slots_(entries), size_(entries.size()), capacity_(entries.size()) {}
  CallStack& operator=(std::initializer_list<CallInfo> entries) {
    slots_ = entries;
    size_ = capacity_ = entries.size();
    return *this;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const CallInfo& back() const { return slots_[size_ - 1]; }
  const CallInfo& operator[](std::size_t i) const { return slots_[i]; }
  const CallInfo* begin() const { return slots_.data(); }
  const CallInfo* end() const { return slots_.data() + size_; }

  __attribute__((always_inline)) void push(std::string_view name, std::uint32_t start_byte) {
    if (__builtin_expect(size_ == capacity_, 0)) grow();
    CallInfo& slot = slots_.data()[size_++];
    slot.name = name;
    slot.start_byte = start_byte;
  }
  void push_back(CallInfo entry) { push(entry.name, entry.start_byte); }
  void pop_back() { --size_; }
  // A tail call puts the callee in the place of the frame that made it: the
  // entry keeps where that frame was called from and takes the callee's name.
  // A tail call of the run's first frame, which has no entry, is kept as the
  // name that frame now runs (base_name).
  void rename_top(std::string_view name) {
    if (size_) slots_[size_ - 1].name = name;
    else base_ = name;
  }
  void clear() {
    size_ = 0;
    base_ = {};
  }
  // The function the run's first frame ended up in by tail calls; empty
  // when it made none.
  std::string_view base_name() const { return base_; }
  // Keeps the first n entries (n at most the size).
  void shrink_to(std::size_t n) { size_ = n; }

  // The entries in use, outermost first.
  std::vector<CallInfo> entries() const { return {begin(), end()}; }

 private:
  __attribute__((noinline)) void grow() {
    slots_.resize(capacity_ * 2 + 32);
    capacity_ = slots_.size();
  }

  std::vector<CallInfo> slots_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // slots_.size(), kept apart: the test of push
  std::string_view base_;
};

}  // namespace brisel::kiln::vm
