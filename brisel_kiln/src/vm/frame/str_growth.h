// The one str a VM grows with room to spare: `s = s + piece` in a loop
// writes each piece into room the str already has, instead of asking the
// allocator for a larger block at every piece.
//
// The record holds a strong reference to its str, so the object cannot go
// and leave its address to another while the record names it: an equal
// address is always this str, and its spare room (`capacity` characters
// behind its data, past its length) is always there. The append (vm/core/
// str_items.h) writes in place only while the loop's words and this record
// are the str's only holders. The record lets its str go when another str
// takes its place, at the interrupt poll once nothing else holds it, at the
// end of a run, and with its VM.
#pragma once

#include <cstdint>

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::vm {

struct StrGrowth {
  PyObject* object = nullptr;  // a strong reference, or null
  std::int64_t capacity = 0;   // characters the str's block holds (its NUL apart)
};

// Drops the record's reference (any thread; a str's going runs no code).
void release_str_growth(StrGrowth& growth);
// release_str_growth when the record is the str's last holder (interpreter
// lock held): nothing grows it any more, and it should not outlive its use.
void release_unused_str_growth(StrGrowth& growth);

}  // namespace brisel::kiln::vm
