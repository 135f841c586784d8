// Frames: one activation of a code object, and the stack that holds them.
//
// A frame owns one reference of every value on its operand stack, in its
// local slots, in the saved slots of its blocks and in its match bindings,
// its share of the code object and of the closure scope, and one Python
// reference in `super_proxy`.
#pragma once

#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "brisel_core/src/constants/exceptions.h"
#include "brisel_core/src/value/value.h"
#include "brisel_kiln/src/vm/frame/code_object.h"
#include "brisel_kiln/src/vm/frame/value_stack.h"
#include "brisel_kiln/src/vm/value/owned_value.h"
#include "brisel_kiln/src/vm/value/value_context.h"
#include "brisel_kiln/src/vm/value/vm_error.h"

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::vm {

using constants::ExceptionInfo;

// The captured variables of a function value; defined by the closure module.
class NativeClosureScope;

// A saved run of local slots, pushed for a block expression and restored
// when the block ends. The saved values (the slots from slot_start to the
// end, owned) sit in the frame's `block_saves` from `saved_at` up to the
// next block's `saved_at` (the end for the top block): one array for all
// blocks, whose storage a frame keeps, so that entering a block allocates
// nothing.
struct LoopBlock {
  std::uint64_t slot_start = 0;
  std::size_t saved_at = 0;
  // The index of the block's PushBlock when it has no module bit (in a
  // module's frame, a loop's block, whose loop variables a function made in
  // the loop captures: capture_locals), else kNoLoopHead.
  std::uint32_t loop_head = kNoLoopHead;
  static constexpr std::uint32_t kNoLoopHead = UINT32_MAX;
};

// One entry of a frame's exception-handler stack.
struct Handler {
  std::uint64_t target = 0;       // instruction index of the handler code
  std::uint64_t stack_depth = 0;  // operand-stack height at the setup
  std::uint64_t block_depth = 0;  // block-stack height at the setup
  bool is_finally = false;
};

// Why the running finally block was entered. An uncatchable error (exit,
// interruption, stack or frame overflow) is kept as it is in `signal`, so
// that it leaves the finally block unchanged.
struct PendingUnwind {
  enum class Kind : std::uint8_t { None, Return, Break, Continue, Exception, Signal };
  Kind kind = Kind::None;
  std::unique_ptr<ExceptionInfo> exception;  // Exception only
  std::unique_ptr<VMError> signal;           // Signal only

  static PendingUnwind none() { return {}; }
  static PendingUnwind with_exception(ExceptionInfo info) {
    PendingUnwind p;
    p.kind = Kind::Exception;
    p.exception = std::make_unique<ExceptionInfo>(std::move(info));
    return p;
  }
};

inline constexpr std::size_t kFrameStackReserve = kFreshFrameStack;
// The most frames a VM's stack holds, the frames of nested runs on the same
// VM included, and the most memory they may take: a call past either fails
// with RecursionError, which the program may catch. Frames live on the
// heap, not the native stack, so depth is bounded by memory rather than by
// a count chosen for a native stack: a recursion of a few hundred thousand
// levels (a list of 100,000 items built or walked by recursion) passes, and
// runaway recursion stops, catchably, once its frames hold kMaxFrameBytes,
// well before the process runs out of memory. A frame is charged when it is
// made, for its record, its operand stack's room and the slots of the code
// it is made for (frame_charge); a kept frame reused for a code of more
// slots is not charged again.
inline constexpr std::size_t kMaxFrameDepth = 1000000;
inline constexpr std::size_t kMaxFrameBytes = std::size_t{256} << 20;
// The most local slots a frame allocates. A code object (from outside input)
// that asks for more gets a frame without locals, which the interpreter loop
// refuses to run.
inline constexpr std::uint64_t kMaxFrameLocals = std::uint64_t{1} << 20;

// The number of local slots a frame for `code` gets.
inline std::uint64_t frame_slot_count(const CodeObject* code) {
  const std::uint64_t n = code ? code->nlocals : 0;
  return n <= kMaxFrameLocals ? n : 0;
}

// What a frame runs with (its code object, its closure scope): a share, or
// a loan from the function-table entry it was entered from. The entry holds
// its share for as long as the run that made the frame (run_frames keeps
// the table), so that a call of a function value pays no reference count
// for either. `shared()` gives a share in both cases.
template <class T>
class FrameRef {
 public:
  FrameRef() = default;
  FrameRef(std::shared_ptr<T> s) : ptr_(s.get()), owned_(std::move(s)) {}
  FrameRef(FrameRef&& o) noexcept : ptr_(std::exchange(o.ptr_, nullptr)), owned_(std::move(o.owned_)) {}
  FrameRef& operator=(FrameRef&& o) noexcept {
    ptr_ = std::exchange(o.ptr_, nullptr);
    owned_ = std::move(o.owned_);
    return *this;
  }
  FrameRef& operator=(std::shared_ptr<T> s) {
    ptr_ = s.get();
    owned_ = std::move(s);
    return *this;
  }
  FrameRef(const FrameRef&) = delete;
  FrameRef& operator=(const FrameRef&) = delete;

  // Borrows `p` (kept alive by its lender).
  void lend(T* p) {
    if (owned_) owned_.reset();
    ptr_ = p;
  }
  // lend() for a reference that holds no share (a spare frame's: taking a
  // frame off resets its references).
  void lend_unowned(T* p) { ptr_ = p; }
  // Whether it holds a share (or only a loan).
  bool owns() const { return owned_ != nullptr; }
  void reset() {
    ptr_ = nullptr;
    if (owned_) owned_.reset();
  }
  T* get() const { return ptr_; }
  T* operator->() const { return ptr_; }
  T& operator*() const { return *ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }
  std::shared_ptr<T> shared() const {
    if (owned_ || !ptr_) return owned_;
    return ptr_->shared_from_this();
  }

 private:
  T* ptr_ = nullptr;
  std::shared_ptr<T> owned_;
};

struct Frame {
  ValueStack stack;
  std::vector<Value> locals;
  std::vector<LoopBlock> blocks;
  std::vector<Value> block_saves;
  std::vector<Handler> handlers;
  std::vector<ExceptionInfo> pending_exceptions;
  std::optional<std::vector<std::pair<std::uint64_t, Value>>> match_bindings;
  PendingUnwind pending_unwind;
  // The index of the next instruction, but while the frame above has
  // call_entry_pending: the hot loop's call, which entered that frame,
  // leaves the caller's place in resume_at alone (a store of the pointer it
  // runs with, where the index would cost its arithmetic), and the hot
  // return takes the caller up from it. Whatever clears the mark or takes
  // that frame off another way writes ip from it first (settle_resume, in
  // materialize_pending_calls and FrameStack::pop), so that every other
  // reader of ip finds it true; the interrupt's line reads resume_index().
  std::uint64_t ip = 0;
  // An instruction of code->hot_bytecode; meaningful only as above.
  const Instruction* resume_at = nullptr;
  FrameRef<CodeObject> code;  // a frame without code returns nil at once
  FrameRef<NativeClosureScope> closure;
  PyObject* super_proxy = nullptr;  // owned reference, may be null
  // The caller does not take the result as it stands: it is released (an
  // initialiser's frame), or with negate_result the caller takes its
  // negated truth (`!=` through op_eq). The returns test discard_result
  // alone; negate_result is read only behind it.
  bool discard_result = false;
  bool negate_result = false;
  // A ResumeUnwind with nothing pending fell through: the bounds analysis
  // (which ends a path there) no longer covers the heights of this run.
  bool heights_unproven = false;
  // The marks of the hot loop's call share one word (hot_marks), so that
  // its return tests them in one compare (Frame::entered_plain).
  union {
    struct {
      // Entered by the hot loop's inline call, its caller running there: the
      // hot loop's return takes the caller up again without its entry tests.
      // Whatever gives the frame something holds_extras counts (its block
      // saves aside) clears it, so that the hot return tests this flag and the
      // saves instead of every extra; so does a share of a code or closure
      // taken into the frame (a general tail call), so that with
      // call_entry_pending both are loans (FrameStack::pop_entered).
      bool hot_caller;
      // Entered by the hot loop's inline call, whose call-stack entry is not
      // written yet: it is made from the frames (this code's name, the
      // caller's line at its resume_at, see ip) when something reads or
      // extends the call stack (materialize_calls, vm.h). Such frames are
      // always the top ones.
      bool call_entry_pending;
      // The frame's block_saves may hold values: set where they take some
      // (push_block), cleared where they become empty. It may stay set
      // after they empty (which costs a slower return only), never clear
      // while they hold values.
      bool saves_held;
      bool unused_mark;
    };
    std::uint32_t hot_marks = 0;
  };
  // The frames kept next to this one in its FrameStack, the caller's place
  // below and the next callee's above (null at either end): the hot call
  // and return step along them instead of indexing the stack's array. They
  // belong to the place, not to the activation: a move leaves both as they
  // are.
  Frame* kept_below = nullptr;
  Frame* kept_above = nullptr;

  Frame() = default;
  Frame(Frame&& o) noexcept;
  Frame& operator=(Frame&& o) noexcept;
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;
  // Releases the values still held (struct handles through the thread's
  // current struct registry) and the Python reference.
  ~Frame();

  // A frame for `code`: nlocals nil slots, an empty stack with room for 32
  // values, ip 0.
  static Frame make(SharedCode code);

  // Whether the frame holds anything beyond its operand stack, slots,
  // record-only blocks, code and closure: what a call of a plain function
  // leaves behind is only those, and taking its frame off tests this once.
  bool holds_extras() const {
    return super_proxy || discard_result || heights_unproven || match_bindings.has_value() ||
           !block_saves.empty() || !handlers.empty() || !pending_exceptions.empty() ||
           pending_unwind.kind != PendingUnwind::Kind::None;
  }

  // Entered by the hot loop's call with its entry pending, its block saves
  // empty: the marks' word against the one such a frame has.
  bool entered_plain() const { return hot_marks == marks_word(true, true, false); }
  // hot_caller, its block saves empty: the same in one test.
  bool hot_without_saves() const {
    return (hot_marks & marks_word(true, false, true)) == marks_word(true, false, false);
  }
  // The index resume_at stands for (the frame above has
  // call_entry_pending).
  std::uint64_t resume_index() const {
    const Instruction* const start = code->hot_bytecode.data();
#ifdef BRISEL_CHECKED_BUILD
    // Past a call of this frame's own hot form.
    if (resume_at <= start || resume_at > start + code->hot_bytecode.size()) __builtin_trap();
#endif
    return static_cast<std::uint64_t>(resume_at - start);
  }
  // ip made true from resume_at, for a frame whose callee's mark goes.
  void settle_resume() { ip = resume_index(); }
  // The marks' word of hot_caller, call_entry_pending and saves_held.
  static constexpr std::uint32_t marks_word(bool hot, bool pending, bool saves) {
    struct Marks {
      bool hot, pending, saves, unused;
    };
    return std::bit_cast<std::uint32_t>(Marks{hot, pending, saves, false});
  }
};

// Enters a block: saves (clones of) the slots from `start` (at most the
// number of slots) to the end; when they are all nil, nothing (see
// pop_block).
void push_block(Frame& frame, std::uint64_t start, std::uint32_t loop_head);
// Leaves the top block (there must be one): its saved slots take their
// values back, the slots beyond them become nil.
void pop_block(Frame& frame, StructRegistry* registry);
// Takes the top block off, releasing the values it saved.
void drop_top_block(Frame& frame, StructRegistry* registry);
// Takes every block off, releasing the values they saved.
void drop_blocks(Frame& frame, StructRegistry* registry);

// release_slots from the slot `v` on, which holds a counted value (the
// slots before it are nil already), to `end`. Frames are run and taken off
// by the VM's loops, which hold the interpreter lock: a freed handle's
// object is dropped here.
void release_counted_slots(Value* v, Value* end, StructRegistry* registry);

// release_counted_slots for slots of which some hold object handles.
void release_slots_with_handles(Value* v, Value* end, StructRegistry* registry);

// What gives up the slots from the first counted one on
// (release_counted_slots, or a layer above's own that changes struct
// counts inline, which this layer cannot see): the same releases in the
// same order.
using CountedSlotsRelease = void (*)(Value*, Value*, StructRegistry*);

// Releases the values of the frame's slots and sets them nil. Mostly they
// hold no reference: one pass that calls nothing sets them nil up to the
// first that does, and `Counted` takes the rest from there; from an
// object handle on (the common first counted slot of a function over
// Python values), release_counted_slots, which every layer's `Counted`
// hands such a slot to.
template <CountedSlotsRelease Counted = release_counted_slots>
__attribute__((always_inline)) inline void release_slots(Frame& f, StructRegistry* registry) {
  Value* const end = std::to_address(f.locals.end());
  for (Value* v = f.locals.data(); v != end; ++v) {
    if (__builtin_expect(value_is_counted(*v), 0)) {
      if (v->is_pyobj()) return release_counted_slots(v, end, registry);
      return Counted(v, end, registry);
    }
    *v = Value::nil();
  }
}

// Releases every value the frame holds in its stack, locals, blocks and
// match bindings (struct handles through `registry`, which may be null),
// leaving those arrays empty with their storage kept.
void release_frame_values(Frame& frame, StructRegistry* registry);

// What a new frame for a code of `nlocals` slots is charged against
// kMaxFrameBytes: its record, the room of its operand stack and its slots.
inline std::size_t frame_charge(std::uint64_t nlocals) {
  const std::uint64_t slots = nlocals <= kMaxFrameLocals ? nlocals : 0;
  return sizeof(Frame) + (kFrameStackReserve + slots) * sizeof(Value);
}

// The failure of a call past kMaxFrameDepth: RecursionError "maximum
// recursion depth exceeded", catchable as RecursionError, RuntimeError or
// Exception.
VMError recursion_limit_error();

// The VM's frames: the running frame on top of its callers, outermost
// first. Frames stay where they are while they run (a call makes a new top,
// a return takes it off), so that a call moves no frame and the loop may
// hold a pointer to the running one. A frame taken off is reset and kept
// for the next call, its arrays keeping their storage (the hot return
// leaves its ip, marks and loans stale, which every push writes); at most
// kMaxSpare such frames are kept, each linked to its neighbours
// (Frame::kept_below, kept_above). Every frame it holds has room for
// kFrameStackReserve values on its operand stack (the stacks only grow),
// which the hot loop's calls count on.
//
// A run nested inside another on the same VM (a function called from host
// code) sees only its own frames: `enter_nested` makes the frames so far
// invisible (size, indexing and clear count from there) until
// `leave_nested` gives them back.
class FrameStack {
 public:
  static constexpr std::size_t kMaxSpare = 64;

  FrameStack() { slots_.reserve(kFrameStackReserve); }
  FrameStack(const FrameStack&) = delete;
  FrameStack& operator=(const FrameStack&) = delete;

  std::size_t size() const { return depth_ - base_; }
  bool empty() const { return depth_ == base_; }
  // One frame, and no nested run's hidden ones under it.
  bool single() const { return depth_ == 1; }
  // No frame at all, nested runs' hidden ones included.
  bool idle() const { return depth_ == 0; }
  // The running frame; the stack must not be empty.
  Frame& top() { return *slots_[depth_ - 1]; }
  Frame& operator[](std::size_t i) { return *slots_[base_ + i]; }
  const Frame& operator[](std::size_t i) const { return *slots_[base_ + i]; }

  // Hides the frames so far; the answer goes to leave_nested.
  std::size_t enter_nested() { return std::exchange(base_, depth_); }
  // Where the frames of the run going on start (0 unless a run is nested).
  std::size_t base() const { return base_; }
  // Takes off the nested run's frames and shows the hidden ones again.
  void leave_nested(std::size_t saved_base, StructRegistry* registry) {
    clear(registry);
    base_ = saved_base;
  }

  // A new top for `code`: nlocals nil slots, an empty operand stack, ip 0.
  // Null when the stack holds kMaxFrameDepth frames already (the caller
  // fails with recursion_limit_error()); only the slow path that makes a
  // new frame tests the depth.
  Frame* push(SharedCode code);
  // The same for a code object the caller keeps alive (FrameRef::lend):
  // inline, the path of every VM-function call.
  __attribute__((always_inline)) Frame* push_lent(CodeObject* code) {
    return push_lent_slots(code, frame_slot_count(code));
  }
  // push_lent for code whose nlocals is within kMaxFrameLocals.
  __attribute__((always_inline)) Frame* push_lent_within(CodeObject* code) {
    return push_lent_slots(code, code->nlocals);
  }
  // Whether the next push makes a new frame (and so tests the depth).
  bool needs_new_frame() const { return depth_ == kept_; }
  // A new frame kept for the next push (the hot loop's call, before
  // push_kept_within) of a code of `nlocals` slots; false at the depth or
  // memory budget (kMaxFrameDepth, kMaxFrameBytes), where the push fails.
  bool add_kept_frame(std::uint64_t nlocals) { return add_frame(nlocals); }
  // The memory charged for the frames kept (kMaxFrameBytes).
  std::size_t charged_bytes() const { return charged_; }
  // push_lent_within onto `f`, the kept frame above the top (its
  // kept_above, not null): the hot loop's own call, which makes the frame
  // first where there is none (add_kept_frame). Its ip, marks and closure
  // are left as they are (pop_entered may leave them stale): the hot call
  // writes its marks and closure, and its ip before anything reads it.
  // Answers the frame's slots.
  __attribute__((always_inline)) Value* push_kept_within(Frame& f, CodeObject* code) {
    ++depth_;
    // The slots' end against where nlocals slots would end, as addresses
    // (no division; a frame without slots may have no storage).
    Value* slots = f.locals.data();
    if (__builtin_expect(reinterpret_cast<std::uintptr_t>(slots) + code->nlocals * sizeof(Value) !=
                             reinterpret_cast<std::uintptr_t>(std::to_address(f.locals.end())),
                         0)) {
      f.locals.resize(code->nlocals, Value::nil());
      slots = f.locals.data();
    }
    f.code.lend_unowned(code);
    return slots;
  }
  // A new top that is `frame` (moved in), whatever the depth.
  Frame& push(Frame&& frame);
  // Takes the top off: what it holds is released (struct handles through
  // `registry`, which may be null) and the frame kept for reuse. Inline for
  // a frame that holds only its stack, slots and record-only blocks, whose
  // counted slots `Counted` gives up (release_slots).
  template <CountedSlotsRelease Counted = release_counted_slots>
  __attribute__((always_inline)) void pop(StructRegistry* registry) {
    Frame& f = *slots_[depth_ - 1];
    if (__builtin_expect(f.holds_extras(), 0)) {
      if (f.call_entry_pending) settle_caller(f);
      --depth_;
      reset_frame(f, registry);
      if (__builtin_expect(depth_ + kMaxSpare < kept_, 0)) drop_spare();
    } else {
      pop_plain<Counted>(registry);
    }
  }
  // pop of a top that holds no extras (Frame::holds_extras is false).
  // `Counted` gives up its counted slots (release_slots).
  template <CountedSlotsRelease Counted = release_counted_slots>
  __attribute__((always_inline)) void pop_plain(StructRegistry* registry) {
    Frame& f = *slots_[--depth_];
    // The caller, taken up from its ip after this pop, has it true.
    if (__builtin_expect(f.call_entry_pending, 0)) settle_caller(f);
    for (Value v : f.stack) release_owned_value(v, registry);
    clear_popped<Counted>(f, registry);
  }
  // pop_plain of a top the hot loop's call entered (`f`, the top, holds no
  // extras), its operand stack's top at `top` (its record's is stale):
  // answers the caller, the new top.
  // It leaves the spare frames as they are: the hot call pushes only kept
  // frames (making one where there is none), so that their number is the
  // deepest recursion's so far, and the next other pop drops those beyond
  // kMaxSpare (drop_spare).
  // Its code and closure are loans (Frame::hot_caller): the frame keeps
  // them, stale, with its ip and marks, and every push writes them anew
  // (a spare frame's loans are never read).
  // The record is emptied before the values go (nothing reads a frame
  // taken off), so that it is read once, before the releases call out.
  // `code` is the frame's. A frame of one slot (a function of one
  // parameter and no other local, the common recursive one) gives it up
  // without the walk's bounds: a frame the hot call entered has the slots
  // its code says (push_kept_within, reuse_frame_hot), and what gives it
  // more (the JIT's slot of a name) clears its hot_caller mark.
  template <CountedSlotsRelease Counted = release_counted_slots>
  __attribute__((always_inline)) Frame& pop_entered(Frame& f, const CodeObject* code, StructRegistry* registry,
                                                    Value* top) {
    Frame& caller = *f.kept_below;
    --depth_;
    f.blocks.clear();
    Value* const base = f.stack.data();
    f.stack.clear();
    for (Value* v = base; v != top; ++v) release_owned_value(*v, registry);
    if (code->nlocals == 1) {
      Value* const slot = f.locals.data();
      if (__builtin_expect(value_is_counted(*slot), 0)) {
        if (slot->is_pyobj()) release_counted_slots(slot, slot + 1, registry);
        else Counted(slot, slot + 1, registry);
      } else {
        *slot = Value::nil();
      }
    } else {
      release_slots<Counted>(f, registry);
    }
    return caller;
  }
  // The rest of a pop, its operands released: the record emptied for reuse
  // (the slots stay, nil, for the next frame of the same size).
  template <CountedSlotsRelease Counted = release_counted_slots>
  __attribute__((always_inline)) void clear_popped(Frame& f, StructRegistry* registry) {
    clear_record<Counted>(f, registry);
    if (__builtin_expect(depth_ + kMaxSpare < kept_, 0)) drop_spare();
  }
  // clear_popped but for the spare frames.
  template <CountedSlotsRelease Counted = release_counted_slots>
  __attribute__((always_inline)) void clear_record(Frame& f, StructRegistry* registry) {
    f.stack.clear();
    empty_slots_and_flags<Counted>(f, registry);
    f.code.reset();
    f.closure.reset();
  }
  // What every road that empties a taken-off record does beside its
  // operands, code and closure: the slots released, the blocks, ip and
  // flags of a fresh frame.
  template <CountedSlotsRelease Counted>
  __attribute__((always_inline)) static void empty_slots_and_flags(Frame& f, StructRegistry* registry) {
    release_slots<Counted>(f, registry);
    f.blocks.clear();
    f.ip = 0;
    // Its block saves are empty (the frame holds no extras).
    f.hot_marks = 0;
  }
  // size() == 1, in one test of the depth.
  bool single_shown() const { return depth_ == base_ + 1; }
  // Takes every frame off.
  void clear(StructRegistry* registry);

  // Reset frames kept for reuse.
  std::size_t spare() const { return slots_.size() - depth_; }

 private:
  // The lent push with `n` slots.
  __attribute__((always_inline)) Frame* push_lent_slots(CodeObject* code, std::uint64_t n) {
    if (__builtin_expect(depth_ == kept_, 0) && !add_frame(n)) return nullptr;
    Frame& f = *slots_[depth_++];
    if (__builtin_expect(f.locals.size() != n, 0)) f.locals.resize(n, Value::nil());
    f.code.lend_unowned(code);
    renew_loans(f);
    return &f;
  }
  // What pop_entered leaves stale in a kept frame, as a fresh frame has it:
  // a pushed frame starts at ip 0, unmarked, without a closure.
  __attribute__((always_inline)) static void renew_loans(Frame& f) {
    f.ip = 0;
    f.hot_marks = 0;
    f.closure.lend_unowned(nullptr);
  }
  // Frame::settle_resume of the caller of `f`, whose call_entry_pending
  // stands: out of line, the rare case of a pop.
  __attribute__((noinline)) static void settle_caller(Frame& f);
  // Links a frame appended to slots_ to the one below it.
  void link_appended();
  // A new frame at the end of the kept ones, for a code of `nlocals`
  // slots; false at the depth or memory budget.
  bool add_frame(std::uint64_t nlocals);
  // Whether a frame charged `charge` more may be made.
  bool within_budget(std::size_t charge) const {
    return slots_.size() < kMaxFrameDepth && charged_ + charge <= kMaxFrameBytes;
  }
  // Appends `frame` to the kept ones, charged `charge`.
  void keep_appended(std::unique_ptr<Frame> frame, std::size_t charge);
  // Frees the kept frames beyond kMaxSpare spare ones.
  void drop_spare();
  // Everything but the arrays' storage back to a new frame's state.
  static void reset_frame(Frame& f, StructRegistry* registry);

  std::vector<std::unique_ptr<Frame>> slots_;
  // What each kept frame was charged when it was made (frame_charge), and
  // their sum.
  std::vector<std::uint32_t> charges_;
  std::size_t charged_ = 0;
  std::size_t kept_ = 0;  // slots_.size(), kept apart for the tests of push and pop
  std::size_t depth_ = 0;
  std::size_t base_ = 0;
};

}  // namespace brisel::kiln::vm
