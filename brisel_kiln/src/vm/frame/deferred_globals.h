// Module stores that the host's globals map takes later.
//
// A module name lives in three places: the module frame's slot (what the
// module's own code reads), vm_globals (what functions of this VM read) and
// the host's map (what closures' parents, Python, imports, the REPL and the
// debugger read). While a run defers (the pipeline's runs, whose host keeps
// its globals in a Globals map), a store of a name vm_globals already holds
// writes the slot and vm_globals and lists the entry; the map takes the
// listed values the next time anything reads or changes it (the map's
// pending writer, Globals::settle) and when the run ends. No reader of the
// map can tell: every way into it settles first. A struct handle the map
// takes is counted in the VM's own registry, whichever registry is current
// where the settling read happens.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "brisel_kiln/src/vm/frame/globals.h"
#include "brisel_kiln/src/vm/frame/vm.h"

namespace brisel::kiln::vm {

// Incremented before every StoreScope write that reaches a closure chain or
// the host's globals (for a deferred store: when the map takes it); a call
// out to Python compares it before and after.
extern std::atomic<std::uint64_t> global_writes;
inline std::uint64_t global_write_count() { return global_writes.load(std::memory_order_relaxed); }
// A plain load and store, not a locked add: the count is compared only for
// a change, and two writers that race still change it.
inline void note_global_write() {
  global_writes.store(global_writes.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// Writes the listed entries' values into the map (each a copy the map
// owns, the values they replace released) and empties the list. An entry
// the map refuses (borrowed) stays listed, the writer left pending.
void settle_deferred_globals(VM& vm);
// The pending writer's entry point: settle_deferred_globals of `vm`.
void settle_deferred_globals_of(void* vm);
// Forgets the list without writing it (vm_globals emptied or replaced).
void drop_deferred_globals(VM& vm);

// Whether a store into vm_globals may leave the map behind: the run defers
// to the map of this host.
inline bool defers_global_store(const VM& vm, const void* host) {
  return vm.deferred_host == host && host != nullptr;
}

// defer_global_store for an entry not listed yet.
void list_deferred_global(VM& vm, std::size_t position);

// Lists entry `position` of vm_globals, newer than the map's value. An
// entry a loop stores again is listed already: two tests and the writer.
__attribute__((always_inline)) inline void defer_global_store(VM& vm, std::size_t position) {
  if (__builtin_expect(position >= vm.deferred_marks.size() || !vm.deferred_marks[position], 0))
    list_deferred_global(vm, position);
  vm.deferred_globals->defer_to(Globals::PendingWriter{&settle_deferred_globals_of, &vm});
}

// For the length of a run: module stores into the map of `host` (whose
// globals are `globals`) are deferred; the end settles them and gives back
// whatever deferral was there before.
class GlobalsDeferral {
 public:
  GlobalsDeferral(VM& vm, const void* host, Globals* globals)
      : vm_(vm), host_(vm.deferred_host), globals_(vm.deferred_globals) {
    if (globals_ && globals_ != globals) settle_deferred_globals(vm_);
    vm.deferred_host = globals ? host : nullptr;
    vm.deferred_globals = globals;
  }
  GlobalsDeferral(const GlobalsDeferral&) = delete;
  GlobalsDeferral& operator=(const GlobalsDeferral&) = delete;
  // Out of line: it catches an allocation failure, and some includers are
  // built without exceptions.
  ~GlobalsDeferral();

 private:
  VM& vm_;
  const void* host_;
  Globals* globals_;
};

}  // namespace brisel::kiln::vm
