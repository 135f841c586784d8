/*
 * Maps and unmaps private anonymous memory for large arrays, turning a failed mmap into
 * std::bad_alloc instead of returning MAP_FAILED.
 */
#include "brisel_core/src/common/mapped_blocks.h"

#include <sys/mman.h>

namespace brisel {

void* map_block(std::size_t bytes) {
  void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw std::bad_alloc();
  return block;
}

void unmap_block(void* block, std::size_t bytes) noexcept { munmap(block, bytes); }

}  // namespace brisel
