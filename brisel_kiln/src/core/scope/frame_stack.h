// The frames of a scope, bottom (the module frame) to top. Each frame is
// held by pointer, so pushing and popping move no frame; a popped frame is
// emptied and stays where it was above the live ones (up to kSpare of
// them), and the next push reuses its storage, so a loop body or call that
// opens a frame allocates nothing once its first turn has run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "brisel_kiln/src/core/scope/name_set.h"

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::core {

struct ScopeFrame {
  ScopeNameSet names;                                  // introduced by this frame
  std::vector<std::pair<NameId, PyObject*>> shadow;  // (name, saved value or null), owned
  ScopeNameSet modified;                               // assigned while on top (depth > 1)
  ScopeNameSet params;                                 // parameters bound here (depth > 1)
  // A function frame's captured names as the push read them: each exact
  // str key (owned, so that the same address is the same text) with its id.
  std::vector<std::pair<PyObject*, NameId>> captured_keys;
  bool isolated = false;                               // a function frame
  // Made from a pickle state: its shadow list may name a name twice, or one
  // it did not introduce. A frame built by the scope's own operations holds
  // each name once, and a name without a saved value only among `names`.
  bool restored = false;
  std::uint64_t token = 0;
  mutable ScopeNameSet global_reads;                   // guarded by ScopeCore's mutex
};

class FrameStack {
  using Frames = std::vector<std::unique_ptr<ScopeFrame>>;

 public:
  // Iterates the frames as ScopeFrame references.
  template <typename Base, typename Frame>
  class Iter {
   public:
    explicit Iter(Base it) : it_(it) {}
    Frame& operator*() const { return **it_; }
    Iter& operator++() {
      ++it_;
      return *this;
    }
    bool operator!=(const Iter& o) const { return it_ != o.it_; }

   private:
    Base it_;
  };
  using iterator = Iter<Frames::iterator, ScopeFrame>;
  using const_iterator = Iter<Frames::const_iterator, const ScopeFrame>;

  FrameStack() = default;
  FrameStack(FrameStack&& o) noexcept : frames_(std::move(o.frames_)), live_(std::exchange(o.live_, 0)) {}
  FrameStack& operator=(FrameStack&& o) noexcept {
    frames_ = std::move(o.frames_);
    live_ = std::exchange(o.live_, 0);
    return *this;
  }

  std::size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }
  ScopeFrame& operator[](std::size_t i) { return *frames_[i]; }
  const ScopeFrame& operator[](std::size_t i) const { return *frames_[i]; }
  ScopeFrame& back() { return *frames_[live_ - 1]; }
  const ScopeFrame& back() const { return *frames_[live_ - 1]; }
  iterator begin() { return iterator(frames_.begin()); }
  iterator end() { return iterator(frames_.begin() + static_cast<std::ptrdiff_t>(live_)); }
  const_iterator begin() const { return const_iterator(frames_.begin()); }
  const_iterator end() const { return const_iterator(frames_.begin() + static_cast<std::ptrdiff_t>(live_)); }

  // An empty frame on top, with `token`.
  ScopeFrame& push(std::uint64_t token) {
    if (live_ == frames_.size()) frames_.push_back(std::make_unique<ScopeFrame>());
    ScopeFrame& f = *frames_[live_++];
    f.token = token;
    return f;
  }
  // Removes the top frame; its saved values and captured keys must be
  // given back already.
  // Its storage stays for the next push (up to kSpare frames above the
  // live ones).
  void pop() {
    ScopeFrame& f = *frames_[--live_];
    f.names.clear();
    f.shadow.clear();
    f.modified.clear();
    f.params.clear();
    f.captured_keys.clear();
    f.global_reads.clear();
    f.isolated = false;
    f.restored = false;
    if (frames_.size() > live_ + kSpare) frames_.resize(live_ + kSpare);
  }
  // Replaces every frame.
  void assign(std::vector<ScopeFrame>&& frames) {
    Frames next;
    next.reserve(frames.size());
    for (ScopeFrame& f : frames) next.push_back(std::make_unique<ScopeFrame>(std::move(f)));
    frames_ = std::move(next);
    live_ = frames_.size();
  }

 private:
  static constexpr std::size_t kSpare = 64;
  Frames frames_;         // the live frames, then the spare ones
  std::size_t live_ = 0;
};

}  // namespace brisel::kiln::core
