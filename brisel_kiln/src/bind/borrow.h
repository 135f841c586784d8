// Borrow flags: many readers or one writer, and nothing ever waits.
//
// Every mutable native object reachable from Python carries a BorrowFlag.
// An operation that reads the object takes a shared borrow for its whole
// call, one that changes it takes the exclusive borrow. A borrow that cannot
// be had at once fails: such conflicts only come from re-entrant use (Python
// code called back from inside an operation on the same object) or from
// another thread, and waiting would deadlock the first and serialise the
// second behind the interpreter lock.
//
// This header is free of Python; the texts of the Python errors are raised by
// raise_borrow_error() (object.h) at the binding boundary.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace brisel::kiln::bind {

enum class BorrowError : std::uint8_t {
  // A reader was wanted while the writer holds the flag.
  MutablyBorrowed,
  // The writer was wanted while readers or the writer hold the flag.
  Borrowed,
};

class BorrowFlag {
 public:
  constexpr BorrowFlag() = default;
  BorrowFlag(const BorrowFlag&) = delete;
  BorrowFlag& operator=(const BorrowFlag&) = delete;

  bool try_shared() {
    std::int32_t v = state_.load(std::memory_order_relaxed);
    while (v >= 0) {
      if (state_.compare_exchange_weak(v, v + 1, std::memory_order_acquire, std::memory_order_relaxed))
        return true;
    }
    return false;
  }
  void release_shared() { state_.fetch_sub(1, std::memory_order_release); }

  bool try_exclusive() {
    std::int32_t expected = 0;
    return state_.compare_exchange_strong(expected, kExclusive, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }
  void release_exclusive() { state_.store(0, std::memory_order_release); }

  bool is_exclusive() const { return state_.load(std::memory_order_acquire) == kExclusive; }
  bool is_free() const { return state_.load(std::memory_order_acquire) == 0; }

 private:
  // Four bytes: every native instance carries a flag, and the byte of its
  // state's liveness fits beside it (object.h's ObjectCore).
  static constexpr std::int32_t kExclusive = -1;
  std::atomic<std::int32_t> state_{0};
};

// A value behind its own borrow flag, for inner parts of an object that are
// borrowed separately (a globals map, an operation cache, a value stack).
//
//   BorrowCell<Stack> stack;
//   if (auto s = stack.try_borrow_mut()) s->push(v);
//   else return raise_borrow_error(s.error());
template <class T>
class BorrowCell {
 public:
  template <class Ref, bool Exclusive>
  class Guard {
   public:
    Guard(Guard&& o) noexcept : cell_(std::exchange(o.cell_, nullptr)), error_(o.error_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() { reset(); }
    explicit operator bool() const { return cell_ != nullptr; }
    BorrowError error() const { return error_; }
    Ref& operator*() const { return cell_->value_; }
    Ref* operator->() const { return &cell_->value_; }
    void reset() {
      if (!cell_) return;
      if constexpr (Exclusive) cell_->flag_.release_exclusive();
      else cell_->flag_.release_shared();
      cell_ = nullptr;
    }

   private:
    friend class BorrowCell;
    Guard(BorrowCell* cell, BorrowError error) : cell_(cell), error_(error) {}
    BorrowCell* cell_;
    BorrowError error_;
  };
  using SharedGuard = Guard<const T, false>;
  using ExclusiveGuard = Guard<T, true>;

  BorrowCell() = default;
  template <class... A>
  explicit BorrowCell(std::in_place_t, A&&... a) : value_(std::forward<A>(a)...) {}

  SharedGuard try_borrow() {
    return flag_.try_shared() ? SharedGuard(this, BorrowError::MutablyBorrowed)
                              : SharedGuard(nullptr, BorrowError::MutablyBorrowed);
  }
  ExclusiveGuard try_borrow_mut() {
    return flag_.try_exclusive() ? ExclusiveGuard(this, BorrowError::Borrowed)
                                 : ExclusiveGuard(nullptr, BorrowError::Borrowed);
  }
  // Direct access for code that owns the cell exclusively by construction
  // (constructors, destructors).
  T& unguarded() { return value_; }

 private:
  BorrowFlag flag_;
  T value_{};
};

// The message of a borrow error: "Already mutably borrowed" / "Already borrowed".
const char* borrow_error_text(BorrowError e);

}  // namespace brisel::kiln::bind
