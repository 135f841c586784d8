// A pool of small memory blocks for structures that make and drop many
// blocks of a few sizes: the IR's payloads (ir/ir.h) and the VM's closure
// scopes with their captured entries (brisel_kiln/src/vm/frame/closure_pool.h).
// The syntax trees have a heap of their own (parser/tree_memory.h), whose
// blocks need no size from their caller.
//
// Blocks of up to kPoolMaxBlock bytes come in size classes of 16 bytes,
// each with a free list; a class without free blocks is served from a slab
// carved in order. A block is taken and given back with its size (the
// caller knows it), so the pool keeps no header. Compared with the C
// library's allocator, a block costs a few instructions each way and the
// released blocks leave nothing for the allocator to consolidate later.
//
// Decisions:
// - Blocks are never given back to the C library: the pool keeps as much
//   memory as the most blocks alive at once took, and later structures
//   reuse it; but once every block of the IR's pool is back, its slabs
//   past the first 8 MiB return their pages to the system (mapped still,
//   they fill again when used). When every block of a pool is back (the module's tree or IR
//   dropped), the pool carves its slabs again from the first, in order, so
//   that the next structure's blocks lie together as the first one's did
//   (reused from the free lists they lie wherever the last release left
//   them, and walking the structure costs more from the second on).
// - One lock guards the pool: structures are made and dropped on any
//   thread, and a block may be given back by another thread than the one
//   that took it.
// - The sanitizer build takes every block from the C library (operator
//   new), so that the sanitizer sees each block's life.
#pragma once

#include <cstddef>

namespace brisel {

inline constexpr std::size_t kPoolMaxBlock = 512;

// Each user has a pool of its own: blocks that one structure released are
// reused by the same kind of structure, so a tree's blocks do not end up
// scattered among another structure's (measured: sharing one pool left
// both the syntax trees and the IR slower to walk from the second module
// on).
enum class PoolUser : unsigned { IR, Closures };
inline constexpr std::size_t kPoolUsers = 2;

// A block of at least `size` bytes (at most kPoolMaxBlock), aligned to 16;
// null when no memory is left.
void* pool_take(PoolUser user, std::size_t size) noexcept;
// The usable size of a block taken for `size` bytes.
inline constexpr std::size_t pool_block_size(std::size_t size) { return size == 0 ? 16 : (size + 15) / 16 * 16; }
// Gives back a block taken by the same user with the same `size`.
void pool_give(PoolUser user, void* block, std::size_t size) noexcept;
// When no block of the user's pool is taken, every slab of it goes back to
// the system (a tool's run that made a large IR ends: the next run maps
// its slabs anew); nothing while a block is taken.
void pool_release_idle(PoolUser user) noexcept;

}  // namespace brisel
