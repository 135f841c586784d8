#include "brisel_kiln/src/vm/value/memory_reserve.h"

#include <sys/mman.h>

#include <atomic>
#include <cstddef>

namespace brisel::kiln::vm {
namespace memory_reserve_detail {

// Enough for the handlers of a program to make their records and call a
// few functions; mapped directly, so that giving it up returns the address
// space itself, which every allocator (the C++ one, Python's arenas) can
// map again.
constexpr std::size_t kReserveBytes = std::size_t{4} << 20;

std::atomic<void*> reserve{nullptr};

}  // namespace memory_reserve_detail

void take_memory_reserve() noexcept {
  using namespace memory_reserve_detail;
  if (reserve.load(std::memory_order_relaxed)) return;
  void* block = ::mmap(nullptr, kReserveBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (block == MAP_FAILED) return;
  void* none = nullptr;
  if (!reserve.compare_exchange_strong(none, block)) ::munmap(block, kReserveBytes);
}

void give_up_memory_reserve() noexcept {
  using namespace memory_reserve_detail;
  if (void* block = reserve.exchange(nullptr)) ::munmap(block, kReserveBytes);
}

}  // namespace brisel::kiln::vm
