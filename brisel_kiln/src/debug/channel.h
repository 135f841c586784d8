// The two channels between a debugged program and its controller, and the
// records that travel on them.
//
//   auto [tx, rx] = make_channel<DebugEvent>();
//   tx.send(DebugEvent{FinishedEvent{OwnedRef(result)}});   // never blocks
//   auto got = rx.receive_for(std::chrono::seconds(1));     // Got, TimedOut, Disconnected
//
// Unbounded, many senders, one receiver. A send fails once the receiver is
// gone; a receive reports Disconnected once every sender is gone and the
// queue is empty. Records holding Python objects drop them through the
// binding layer's deferred release, so wherever a record dies, the object
// is released by a thread holding the interpreter lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "brisel_kiln/src/bind/deferred.h"

namespace brisel::kiln::debug {

// One owned Python reference, released through the deferred release.
class OwnedRef {
 public:
  OwnedRef() = default;
  explicit OwnedRef(PyObject* stolen) : obj_(stolen) {}
  OwnedRef(OwnedRef&& o) noexcept : obj_(std::exchange(o.obj_, nullptr)) {}
  OwnedRef& operator=(OwnedRef&& o) noexcept {
    if (this != &o) {
      bind::release_object(obj_);
      obj_ = std::exchange(o.obj_, nullptr);
    }
    return *this;
  }
  ~OwnedRef() { bind::release_object(obj_); }
  PyObject* get() const { return obj_; }
  // Gives up ownership.
  PyObject* take() { return std::exchange(obj_, nullptr); }

 private:
  PyObject* obj_ = nullptr;
};

struct PausedEvent {
  std::uint64_t line = 0;
  std::uint64_t col = 0;
  std::string snippet;
  std::vector<std::pair<std::string, std::string>> locals_repr;
  std::vector<std::pair<std::string, std::uint32_t>> call_stack;
  std::uint32_t start_byte = 0;
  OwnedRef locals_py;  // a dict
};
struct FinishedEvent {
  OwnedRef result;
};
struct ErrorEvent {
  std::string message;
};
using DebugEvent = std::variant<PausedEvent, FinishedEvent, ErrorEvent>;

enum class ReceiveStatus : std::uint8_t { Got, TimedOut, Disconnected };

namespace channel_detail {
template <class T>
struct Core {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace channel_detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<channel_detail::Core<T>> core) : core_(std::move(core)) {
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
  Sender(const Sender& o) : core_(o.core_) {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
  Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      reset();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  Sender& operator=(const Sender&) = delete;
  ~Sender() { reset(); }

  explicit operator bool() const { return core_ != nullptr; }

  // False when the receiver is gone; the value is then dropped.
  bool send(T value) const {
    if (!core_) return false;
    {
      std::lock_guard lock(core_->mutex);
      if (!core_->receiver_alive) return false;
      core_->queue.push_back(std::move(value));
    }
    core_->ready.notify_one();
    return true;
  }

  void reset() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mutex);
      --core_->senders;
    }
    core_->ready.notify_all();
    core_.reset();
  }

 private:
  std::shared_ptr<channel_detail::Core<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<channel_detail::Core<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver&& o) noexcept : core_(std::move(o.core_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      reset();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~Receiver() { reset(); }

  explicit operator bool() const { return core_ != nullptr; }

  // Waits up to `timeout` for one value.
  ReceiveStatus receive_for(std::chrono::nanoseconds timeout, std::optional<T>& out) {
    if (!core_) return ReceiveStatus::Disconnected;
    std::unique_lock lock(core_->mutex);
    const bool woke = core_->ready.wait_for(lock, timeout, [&] { return !core_->queue.empty() || core_->senders == 0; });
    if (!core_->queue.empty()) {
      out.emplace(std::move(core_->queue.front()));
      core_->queue.pop_front();
      return ReceiveStatus::Got;
    }
    return woke ? ReceiveStatus::Disconnected : ReceiveStatus::TimedOut;
  }

  // Later sends fail; what is queued is dropped outside the lock.
  void reset() {
    if (!core_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(core_->mutex);
      core_->receiver_alive = false;
      dropped.swap(core_->queue);
    }
    core_.reset();
  }

 private:
  std::shared_ptr<channel_detail::Core<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto core = std::make_shared<channel_detail::Core<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

using CommandSender = Sender<std::uint8_t>;
using CommandReceiver = Receiver<std::uint8_t>;
using EventSender = Sender<DebugEvent>;
using EventReceiver = Receiver<DebugEvent>;

}  // namespace brisel::kiln::debug
