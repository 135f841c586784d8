// The memory of syntax trees: the allocation functions the parsing runtime
// uses in a module that installs them.
//
// The runtime allocates a block for every node it reduces, grows and shrinks
// its stack's arrays, and frees every block again when a tree is dropped:
// some hundred thousand small blocks for a module of 200 KB. Through the C
// library's allocator each costs a search of its bins and each release a
// merge, and the released blocks leave the bins for the next large request
// to consolidate. The tree allocator is a heap of its own: blocks of up to
// 512 bytes in size classes 8 bytes apart, each class carved from slabs of
// its own whose header (found by masking a block's address) gives the
// block's size, since the runtime frees and resizes by pointer alone; a
// larger block (the arrays of wide nodes) has a mapping of its own with the
// same header. A node record and its child slots so take their own size
// and no more (a tree is about 50 bytes per byte of its text).
//
// Decisions:
// - The runtime's allocator is global to the copy of the runtime a module
//   carries, so it is installed once, before the module makes any tree
//   (the extension module's entry does it); code that never installs it
//   (the test programs) keeps the C library's, and so does the sanitizer
//   build, whose sanitizer must see every block.
// - The heap keeps its memory: after a large module is parsed, its tree's
//   blocks wait for the next trees, and with every block back each class
//   carves again from its first slab, so the next tree lies together as
//   the first did. The one exception is a tree taken apart as it is read
//   (tree_release.h), whose emptied slabs go back to the system, so that
//   what is built from it can take their place, and the release of the
//   whole heap a tool asks for at the end of its run. A slab's header
//   counts its blocks taken and those in its class's free list.
#pragma once

#include <cstddef>

namespace brisel::parser {

// The pool's four functions, as the runtime is given them.
struct TreeAllocator {
  void* (*malloc)(std::size_t);
  void* (*calloc)(std::size_t, std::size_t);
  void* (*realloc)(void*, std::size_t);
  void (*free)(void*);
};
TreeAllocator tree_allocator();

// Makes the parsing runtime of this module allocate from the tree pool, and
// says whether it does (not in the sanitizer build). Call it before the
// first parser, tree or cursor is made; calling it again changes nothing.
bool install_tree_allocator();

// Gives the runtime the C library's allocator back (tests only: no tree,
// parser or cursor may be alive).
void uninstall_tree_allocator();

// Whether this module's runtime allocates from the tree heap.
bool tree_allocator_installed();

// When no block of the heap is taken (no tree, parser or cursor of this
// module's runtime is alive), every slab goes back to the system, so that
// the memory a large tree took is not kept for the next one; the next
// tree maps slabs anew. A tool calls it when its run ends. Nothing when
// the heap is not installed or a block is still taken.
void release_idle_tree_memory();

// Gives back a block of a tree being taken apart (tree_release.h), when
// the tree heap is installed: it joins no free list, and a slab left with
// no block taken and none in a free list returns its pages (all but the
// first, which holds its header) to the system at once, instead of keeping
// them for the next tree. The slab's blocks are carved again once every
// block of the heap is back.
void give_back_released_block(void* block);
// Empties the free lists before a tree is taken apart: the blocks the
// parser gave back while it worked would otherwise keep their slabs from
// returning (a free block holds its list's link). They are carved again
// once every block of the heap is back; until then new blocks come from
// fresh slab space.
void forget_free_tree_blocks();

}  // namespace brisel::parser
