#include "brisel_kiln/src/core/registry/stack_segments.h"

#include <cstdint>
#include <utility>

#include <sys/mman.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

// brisel_stack_call(arg, fn, top): calls fn(arg) with the stack pointer at
// `top` and returns on the caller's stack. The frame pointer keeps the
// caller's stack pointer, and the unwind table says so, so debuggers and
// unwinding see through the switch. Elsewhere the switch takes ucontext.
#if defined(__x86_64__) || defined(__aarch64__)
#define BRISEL_STACK_CALL 1
extern "C" void brisel_stack_call(void* arg, void (*fn)(void*), void* top);
#if defined(__x86_64__)
asm(R"(
  .text
  .p2align 4
  .globl brisel_stack_call
  .hidden brisel_stack_call
  .type brisel_stack_call, @function
brisel_stack_call:
  .cfi_startproc
  pushq %rbp
  .cfi_def_cfa_offset 16
  .cfi_offset %rbp, -16
  movq %rsp, %rbp
  .cfi_def_cfa_register %rbp
  movq %rdx, %rsp
  callq *%rsi
  movq %rbp, %rsp
  popq %rbp
  .cfi_def_cfa %rsp, 8
  ret
  .cfi_endproc
  .size brisel_stack_call, .-brisel_stack_call
)");
#else
asm(R"(
  .text
  .p2align 2
  .globl brisel_stack_call
  .hidden brisel_stack_call
  .type brisel_stack_call, %function
brisel_stack_call:
  .cfi_startproc
  stp x29, x30, [sp, #-16]!
  .cfi_def_cfa_offset 16
  .cfi_offset x29, -16
  .cfi_offset x30, -8
  mov x29, sp
  .cfi_def_cfa_register x29
  mov sp, x2
  blr x1
  mov sp, x29
  ldp x29, x30, [sp], #16
  .cfi_def_cfa sp, 0
  ret
  .cfi_endproc
  .size brisel_stack_call, .-brisel_stack_call
)");
#endif
#else
#define BRISEL_STACK_CALL 0
#include <ucontext.h>
#endif

#include "brisel_core/src/parser/stack_floor.h"
#include "brisel_core/src/parser/utils.h"
#include "brisel_kiln/src/core/registry/registry.h"

namespace brisel::kiln::core::registry {
namespace stack_segments_detail {

// What a node needs below it before it must move: a handler's frames and
// whatever the interpreter runs from it (a call, a conversion, a format,
// its own recursions within the count it allows). A level of recursion in
// a program (a call, the operator around it, the blocks and the `if` it
// stands in) takes about 2.6 KB, so the budget holds some 200,000 levels;
// the sanitizer build's frames are several times larger.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kSwitchReserve = std::size_t{8} << 20;
constexpr std::size_t kSegmentBytes = std::size_t{64} << 20;
constexpr std::size_t kMaxSegmentBytes = std::size_t{2} << 30;
#else
constexpr std::size_t kSwitchReserve = std::size_t{2} << 20;
constexpr std::size_t kSegmentBytes = std::size_t{16} << 20;
constexpr std::size_t kMaxSegmentBytes = std::size_t{512} << 20;
#endif

// The top of a spare segment that stays in memory when it is given back;
// the rest of its pages are returned to the system.
constexpr std::size_t kKeptTop = std::size_t{256} << 10;

struct Segment {
  char* base = nullptr;  // the mapping, its lowest page the guard
  std::size_t size = 0;
};

// This thread's segments: the stack in use below the running segment (the
// used parts of the stacks switched away from), the executor calls open,
// and one segment kept for the next switch.
struct ThreadSegments {
  std::size_t bytes_below = 0;
  // The top of the running segment; 0 on the thread's own stack, whose use
  // the reserve bounds and which is not counted.
  std::uintptr_t top = 0;
  std::size_t calls = 0;
  Segment spare;

  ~ThreadSegments() {
    if (spare.base) munmap(spare.base, spare.size);
  }
};
thread_local ThreadSegments segments;

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

Segment map_segment() {
  if (segments.spare.base) {
    Segment s = segments.spare;
    segments.spare = Segment{};
    return s;
  }
  void* p = mmap(nullptr, kSegmentBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                 -1, 0);
  if (p == MAP_FAILED) return Segment{};
  // The lowest page traps a run past the segment's end instead of writing
  // into whatever lies below it.
  if (mprotect(p, page_size(), PROT_NONE) != 0) {
    munmap(p, kSegmentBytes);
    return Segment{};
  }
  return Segment{static_cast<char*>(p), kSegmentBytes};
}

void give_back(Segment s) {
  if (!segments.spare.base) {
    const std::size_t low = s.size - kKeptTop;
    if (low > page_size()) madvise(s.base + page_size(), low - page_size(), MADV_DONTNEED);
    segments.spare = s;
    return;
  }
  munmap(s.base, s.size);
}

// The work of one switch, read by the segment's entry function.
struct Switch {
  void (*fn)(void*) = nullptr;
  void* arg = nullptr;
#if !BRISEL_STACK_CALL
  ucontext_t caller{};
#endif
#if defined(__SANITIZE_ADDRESS__)
  const void* caller_bottom = nullptr;
  std::size_t caller_size = 0;
#endif
};

void run_switch(Switch* sw) {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(nullptr, &sw->caller_bottom, &sw->caller_size);
#endif
  sw->fn(sw->arg);
#if defined(__SANITIZE_ADDRESS__)
  // The segment's frames end here: no fake stack of it is kept.
  __sanitizer_start_switch_fiber(nullptr, sw->caller_bottom, sw->caller_size);
#endif
}

#if BRISEL_STACK_CALL
void segment_entry(void* arg) { run_switch(static_cast<Switch*>(arg)); }
#else
thread_local Switch* pending_switch = nullptr;

void segment_entry() { run_switch(pending_switch); }  // uc_link resumes the caller
#endif

// Runs `sw` on the stack [base, base + size), whose top is page aligned;
// false when the switch could not be made.
bool call_on_segment(Switch& sw, char* base, std::size_t size) {
  char* top = base + size;
#if BRISEL_STACK_CALL
  brisel_stack_call(&sw, segment_entry, top);
  return true;
#else
  ucontext_t callee;
  if (getcontext(&callee) != 0) return false;
  callee.uc_stack.ss_sp = base;
  callee.uc_stack.ss_size = size;
  callee.uc_link = &sw.caller;
  makecontext(&callee, segment_entry, 0);
  (void)top;
  Switch* saved = std::exchange(pending_switch, &sw);
  const int rc = swapcontext(&sw.caller, &callee);
  pending_switch = saved;
  return rc == 0;
#endif
}

}  // namespace stack_segments_detail

using namespace stack_segments_detail;

bool needs_fresh_segment() {
  if (brisel::parser::stack_too_deep(kSwitchReserve)) return true;
  return PyThreadState_GET()->c_recursion_remaining < Py_C_RECURSION_LIMIT / 2;
}

void set_recursion_error() { PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded"); }

namespace stack_segments_detail {

struct ExecWork {
  const Registry* registry;
  PyObject* node;
  PyObject* result = nullptr;
};

void exec_work(void* arg) {
  auto* work = static_cast<ExecWork*>(arg);
  work->result = exec_stmt(*work->registry, work->node);
}

}  // namespace stack_segments_detail

PyObject* exec_on_fresh_segment(const Registry& r, PyObject* node) {
  ExecWork work{&r, node};
  if (!run_on_fresh_segment(exec_work, &work)) return nullptr;
  return work.result;
}

bool run_on_fresh_segment(void (*fn)(void*), void* arg) {
  // The stack in use on the running segment: from its top as far as this
  // frame reaches.
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  const std::size_t used_here = segments.top > here ? segments.top - here : 0;
  if (segments.bytes_below + used_here + kSegmentBytes > kMaxSegmentBytes) {
    set_recursion_error();
    return false;
  }
  Segment seg = map_segment();
  if (!seg.base) {
    set_recursion_error();
    return false;
  }
  const std::size_t guard = page_size();
  Switch sw;
  sw.fn = fn;
  sw.arg = arg;

  PyThreadState* tstate = PyThreadState_GET();
  const int saved_count = tstate->c_recursion_remaining;
  tstate->c_recursion_remaining = Py_C_RECURSION_LIMIT;
  const std::uintptr_t saved_floor = brisel::parser::swap_stack_floor(reinterpret_cast<std::uintptr_t>(seg.base + guard));
  segments.bytes_below += used_here;
  const std::uintptr_t saved_top = std::exchange(segments.top, reinterpret_cast<std::uintptr_t>(seg.base + seg.size));
#if defined(__SANITIZE_ADDRESS__)
  void* fake_stack = nullptr;
  __sanitizer_start_switch_fiber(&fake_stack, seg.base + guard, seg.size - guard);
#endif
  const bool switched = call_on_segment(sw, seg.base + guard, seg.size - guard);
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
  segments.top = saved_top;
  segments.bytes_below -= used_here;
  brisel::parser::swap_stack_floor(saved_floor);
  tstate->c_recursion_remaining = saved_count;
  give_back(seg);
  if (!switched) {
    set_recursion_error();
    return false;
  }
  return true;
}

bool enter_call() {
  if (segments.calls >= kMaxCallDepth) {
    set_recursion_error();
    return false;
  }
  ++segments.calls;
  return true;
}

void leave_call() { --segments.calls; }

}  // namespace brisel::kiln::core::registry
