#include "brisel_kiln/src/vm/frame/deferred_globals.h"

#include <new>
#include <utility>
#include <vector>

#include "brisel_kiln/src/vm/value/value.h"
#include "brisel_kiln/src/vm/value/value_hooks.h"

namespace brisel::kiln::vm {

std::atomic<std::uint64_t> global_writes{0};

void settle_deferred_globals(VM& vm) {
  if (vm.deferred_positions.empty()) return;
  Globals* globals = vm.deferred_globals;
  if (!globals) {
    drop_deferred_globals(vm);
    return;
  }
  globals->drop_pending(&vm);
  // Taken out first: the releases below may run code that stores again
  // (and settle again: the spare buffers are then another settle's, and
  // this one works in buffers of its own).
  std::vector<std::uint32_t> positions;
  positions.swap(vm.deferred_positions);
  vm.deferred_positions.swap(vm.deferred_spare);
  std::vector<Value> replaced;
  replaced.swap(vm.deferred_replaced);
  std::vector<std::uint32_t> refused;
  StructRegistry* registry = vm.struct_registry.get();
  const StructRegistryOps* structs = struct_registry_ops();
  const auto& entries = vm.vm_globals.values_container();
  for (const std::uint32_t position : positions) {
    if (position < vm.deferred_marks.size()) vm.deferred_marks[position] = 0;
    if (position >= entries.size()) continue;
    const auto& [name, value] = entries[position];
    if (value.is_struct()) {
      if (!registry || !structs) continue;
      structs->incref(*registry, value.index());
    } else {
      value_clone(value);
    }
    auto previous = globals->insert(name, value);
    if (!previous) {
      release_global_value(value, registry);
      refused.push_back(position);
      continue;
    }
    if (*previous) replaced.push_back(**previous);
  }
  for (const std::uint32_t position : refused) {
    vm.deferred_marks[position] = 1;
    vm.deferred_positions.push_back(position);
  }
  if (!vm.deferred_positions.empty()) globals->defer_to(Globals::PendingWriter{&settle_deferred_globals_of, &vm});
  // The map changed now: a call out to Python that compares the count
  // around it (ops/calls.h) sees the write when the map does.
  if (refused.size() != positions.size()) note_global_write();
  for (const Value v : replaced) release_global_value(v, registry);
  // The buffers go back for the next settle (unless a nested one kept its
  // own there meanwhile).
  replaced.clear();
  if (vm.deferred_replaced.capacity() < replaced.capacity()) vm.deferred_replaced.swap(replaced);
  positions.clear();
  if (vm.deferred_spare.capacity() < positions.capacity()) vm.deferred_spare.swap(positions);
}

void list_deferred_global(VM& vm, std::size_t position) {
  if (position >= vm.deferred_marks.size()) vm.deferred_marks.resize(position + 1, 0);
  vm.deferred_marks[position] = 1;
  vm.deferred_positions.push_back(static_cast<std::uint32_t>(position));
}

void settle_deferred_globals_of(void* vm) { settle_deferred_globals(*static_cast<VM*>(vm)); }

void drop_deferred_globals(VM& vm) {
  if (vm.deferred_globals) vm.deferred_globals->drop_pending(&vm);
  vm.deferred_positions.clear();
  vm.deferred_marks.clear();
}

GlobalsDeferral::~GlobalsDeferral() {
  // It may run while an allocation failure unwinds: settling needs memory,
  // and a second failure must not end the process. The values stay in the
  // VM's own map; the host's misses what was pending.
  try {
    settle_deferred_globals(vm_);
  } catch (const std::bad_alloc&) {
    drop_deferred_globals(vm_);
  }
  vm_.deferred_host = host_;
  vm_.deferred_globals = globals_;
}

}  // namespace brisel::kiln::vm
