// The process's work-stealing thread pool (oneTBB) behind the C entry point
// of brisel_kiln/src/vm/host/nd_pool_abi.h.
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <vector>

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
constexpr std::size_t kStackSize = std::size_t{64} << 20;

tbb::task_arena& pool_arena() {
  static Pool* pool = [] {
    const int cores = usable_cores();
    return new Pool{
        tbb::global_control(tbb::global_control::thread_stack_size, kStackSize),
        tbb::global_control(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(cores) + 1),
        tbb::task_arena(cores, 0),
    };
  }();
  return pool->arena;
}

// The pool threads the address space can still take. oneTBB ends the
// process when it cannot create a thread it wants (pthread_create failing
// under an address-space limit), so its worker count is held to what fits:
// each thread costs its stack and, as like as not, a heap arena of the C
// library's (64 MiB of address space, which it maps twice over for a moment
// to align it), and some room stays for the program. Workers made earlier are in the address space already and keep
// their place. Under no limit the pool keeps oneTBB's own count.
std::size_t workers_allowed() {
  static std::size_t granted = 0;
  static std::unique_ptr<tbb::global_control> limit;
  const std::size_t wanted = static_cast<std::size_t>(usable_cores());
  rlimit as{};
  if (::getrlimit(RLIMIT_AS, &as) != 0 || as.rlim_cur == RLIM_INFINITY) return wanted;
  std::size_t pages = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%zu", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  const std::size_t used = pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t reserve = std::size_t{64} << 20;
  const std::size_t per_thread = kStackSize + (std::size_t{132} << 20);
  const std::size_t room = as.rlim_cur > used + reserve ? as.rlim_cur - used - reserve : 0;
  const std::size_t allowed = std::min(wanted, granted + room / per_thread);
  if (allowed != granted || !limit) {
    granted = std::max(granted, allowed);
    // One thread more than the workers: oneTBB counts the caller's.
    limit = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, granted + 1);
  }
  return granted;
}

// An arena for a pool held below a worker per core (an address-space
// limit): its request for workers stays within the library's limit, which
// the library would otherwise cut and report on the program's standard
// error. One per size asked for, kept for the process.
tbb::task_arena& arena_for(std::size_t workers) {
  static std::mutex lock;
  static std::vector<std::unique_ptr<tbb::task_arena>> sized;
  std::lock_guard<std::mutex> hold(lock);
  if (sized.size() <= workers) sized.resize(workers + 1);
  if (!sized[workers]) sized[workers] = std::make_unique<tbb::task_arena>(static_cast<int>(workers), 0);
  return *sized[workers];
}

void run_all(std::size_t n, brisel_ndpool_unit unit, void* ctx) {
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) unit(ctx, i);
  });
}

}  // namespace

// noexcept: the caller has a C++ runtime of its own, so nothing may unwind
// out of this entry point (an allocation failure in the pool ends the
// process). Nonzero, with no unit run, when no pool thread can be had: the
// caller then runs the units itself.
extern "C" __attribute__((visibility("default"))) int brisel_ndpool_run(std::size_t n, brisel_ndpool_unit unit,
                                                                        void* ctx, int nested,
                                                                        brisel_ndpool_poll poll,
                                                                        void* poll_ctx) noexcept {
  tbb::task_arena& full = pool_arena();
  if (nested) {
    run_all(n, unit, ctx);
    return 0;
  }
  // The arena keeps no slot for the caller: without a worker, nothing
  // would ever run what is enqueued.
  const std::size_t workers = workers_allowed();
  if (workers == 0) return 1;
  tbb::task_arena& arena = workers < static_cast<std::size_t>(usable_cores()) ? arena_for(workers) : full;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  arena.enqueue([&] {
    run_all(n, unit, ctx);
    std::lock_guard<std::mutex> hold(m);
    done = true;
    cv.notify_one();
  });
  std::unique_lock<std::mutex> hold(m);
  while (!done) {
    if (cv.wait_for(hold, std::chrono::milliseconds(10), [&] { return done; })) break;
    if (!poll) continue;
    hold.unlock();
    poll(poll_ctx);
    hold.lock();
  }
  return 0;
}
