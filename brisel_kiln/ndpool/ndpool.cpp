// The process's work-stealing thread pool (oneTBB) behind the C entry point
// of brisel_kiln/src/vm/host/nd_pool_abi.h.
#include <sched.h>
#include <unistd.h>

#include <cstddef>
#include <latch>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "brisel_kiln/src/vm/host/nd_pool_abi.h"

namespace {

// The cores this process may run on (its affinity mask, which a container
// or `taskset` narrows); the online count when the mask cannot be read.
int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

struct Pool {
  tbb::global_control stacks;
  tbb::global_control workers;
  tbb::task_arena arena;
};

// The pool's arena, no slot kept for the calling thread: units run on pool
// threads only, one per usable core, whose stacks are made large enough for
// a unit's ND recursion (a VM run per level, 300 levels), which a caller's
// stack need not be. The library's own limit counts the calling thread as
// one of its threads: it is raised by one, so that the arena's request for a
// worker per core is granted as it stands (a request past the limit would
// be cut, and reported on the program's standard error). Made once, kept for
// the process.
tbb::task_arena& pool_arena() {
  static Pool* pool = [] {
    const int cores = usable_cores();
    return new Pool{
        tbb::global_control(tbb::global_control::thread_stack_size, std::size_t{64} << 20),
        tbb::global_control(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(cores) + 1),
        tbb::task_arena(cores, 0),
    };
  }();
  return pool->arena;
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
