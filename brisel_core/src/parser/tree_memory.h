// The memory of syntax trees: the allocation functions the parsing runtime
// uses in a module that installs them.
//
// The runtime allocates a block for every node it reduces, grows and shrinks
// its stack's arrays, and frees every block again when a tree is dropped:
// some hundred thousand small blocks for a module of 200 KB. Through the C
// library's allocator each costs a search of its bins and each release a
// merge, and the released blocks leave the bins for the next large request
// to consolidate. The tree allocator takes blocks of up to 504 bytes from
// the block pool (common/block_pool.h) behind an 8-byte header that keeps
// the block's size (the runtime frees and resizes by pointer alone), and
// larger ones (the arrays of wide nodes) from the C library behind the same
// header.
//
// Decisions:
// - The runtime's allocator is global to the copy of the runtime a module
//   carries, so it is installed once, before the module makes any tree
//   (the extension module's entry does it); code that never installs it
//   (the test programs) keeps the C library's, and so does the sanitizer
//   build, whose sanitizer must see every block.
// - The pool keeps its memory (see block_pool.h): after a large module is
//   parsed, its tree's blocks wait for the next trees.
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
