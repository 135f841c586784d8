// The process's work-stealing thread pool (oneTBB) behind the C entry point
// of brisel_kiln/src/vm/host/nd_pool_abi.h.
#include <cstddef>
#include <latch>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "brisel_kiln/src/vm/host/nd_pool_abi.h"

namespace {

// The pool's arena, no slot kept for the calling thread: units run on pool
// threads only, whose stacks are made large enough for a unit's ND
// recursion (a VM run per level, 300 levels), which a caller's stack need
// not be. Made once, kept for the process.
tbb::task_arena& pool_arena() {
  static tbb::global_control* stacks =
      new tbb::global_control(tbb::global_control::thread_stack_size, std::size_t{64} << 20);
  static tbb::task_arena* arena = new tbb::task_arena(tbb::task_arena::automatic, 0);
  (void)stacks;
  return *arena;
}

void run_all(std::size_t n, brisel_ndpool_unit unit, void* ctx) {
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) unit(ctx, i);
  });
}

}  // namespace

// noexcept: the caller has a C++ runtime of its own, so nothing may unwind
// out of this entry point (an allocation failure in the pool ends the process).
extern "C" __attribute__((visibility("default"))) void brisel_ndpool_run(std::size_t n, brisel_ndpool_unit unit,
                                                                         void* ctx, int nested) noexcept {
  tbb::task_arena& arena = pool_arena();
  if (nested) {
    run_all(n, unit, ctx);
    return;
  }
  std::latch done(1);
  arena.enqueue([&] {
    run_all(n, unit, ctx);
    done.count_down();
  });
  done.wait();
}
