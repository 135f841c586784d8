// A block of address space held back for the program's handlers. When an
// allocation fails, memory is exhausted at the moment the program's except
// and finally blocks are to run, and they need a little themselves (the
// exception's object, a block's record, the text of the error): the VM's
// out-of-memory error gives the block up, so that they have room to run
// (and to drop what filled the memory), and the next run takes it again.
#pragma once

namespace brisel::kiln::vm {

// Takes the block when it is not held (nothing when the memory is short).
void take_memory_reserve() noexcept;
// Gives the block back to the allocator (nothing when it is not held).
void give_up_memory_reserve() noexcept;

}  // namespace brisel::kiln::vm
