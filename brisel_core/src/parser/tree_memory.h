// The memory of syntax trees: the allocation functions the parsing runtime
// uses in a module that installs them.
//
// The runtime allocates a block for every node it reduces, grows and shrinks
// its stack's arrays, and frees every block again when a tree is dropped:
// some hundred thousand small blocks for a module of 200 KB. Through the C
// library's allocator each costs a search of its bins and each release a
// merge, and the released blocks leave the bins for the next large request
// to consolidate. The tree pool keeps blocks of up to 512 bytes in size
// classes of 16 bytes: a block comes from its class's free list (or from a
// slab carved in order) and goes back to it, a few instructions each.
//
// Decisions:
// - Blocks of the pool are never given back to the C library: the pool
//   keeps as much memory as the largest trees alive at once took, and the
//   next parse reuses it. Larger blocks (the arrays of wide nodes) are the C
//   library's, behind the same header.
// - One lock guards the pool: trees are parsed, read and dropped on any
//   thread, and a block may be freed by another thread than the one that
//   took it.
// - The runtime's allocator is global to the copy of the runtime a module
//   carries, so it is installed once, before the module makes any tree
//   (the extension module's entry does it); code that never installs it
//   (the test programs) keeps the C library's, and so does the sanitizer
//   build, whose sanitizer must see every block.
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

}  // namespace brisel::parser
