#include "brisel_kiln/src/vm/ops/function_collect.h"

#include <algorithm>
#include <atomic>
#include <unordered_set>
#include <utility>
#include <vector>

#include "brisel_core/src/jit/jit_state.h"
#include "brisel_core/src/jit/trace_recorder.h"
#include "brisel_kiln/src/bind/deferred.h"
#include "brisel_kiln/src/vm/frame/closure_scope.h"
#include "brisel_kiln/src/vm/frame/frame.h"
#include "brisel_kiln/src/vm/frame/function_table.h"
#include "brisel_kiln/src/vm/frame/globals.h"
#include "brisel_kiln/src/vm/frame/vm.h"
#include "brisel_kiln/src/vm/host/host.h"
#include "brisel_kiln/src/vm/py_interop/vm_function.h"
#include "brisel_kiln/src/vm/structs/struct_registry.h"
#include "brisel_kiln/src/vm/value/run_context.h"

namespace brisel::kiln::vm {
namespace function_collect_detail {

// 1, 2, 3, ...: a number per walk (collections of several VMs' tables run
// one at a time, under the interpreter lock, but their scopes may be shared).
std::uint64_t next_walk() {
  static std::atomic<std::uint64_t> walks{0};
  return walks.fetch_add(1, std::memory_order_relaxed) + 1;
}

struct Marker {
  const FunctionTable& table;
  std::vector<std::uint8_t> marked;
  std::vector<std::uint32_t> pending;
  // This walk's number, marked in the scopes it meets.
  const std::uint64_t walk = next_walk();
  std::unordered_set<const Globals*> maps;
  std::uint64_t walked = 0;
  // A map that cannot be read now (borrowed): nothing may be emptied.
  bool blind = false;
  // The mark given: kNamed from the VM's own roots, kHeld from the
  // entries Python objects stand for.
  static constexpr std::uint8_t kNamed = 1;
  static constexpr std::uint8_t kHeld = 2;
  std::uint8_t mark = kNamed;

  explicit Marker(const FunctionTable& t) : table(t), marked(t.entries.size(), 0) {}

  void value(Value v) {
    ++walked;
    if (!v.is_vmfunc() || v.bits == value::kCanaryWord) return;
    entry(v.index());
  }
  void values(const Value* v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) value(v[i]);
  }
  void entry(std::uint32_t index) {
    if (index >= marked.size() || marked[index]) return;
    marked[index] = mark;
    pending.push_back(index);
  }
  void globals(const std::shared_ptr<Globals>& g) {
    if (!g || !maps.insert(g.get()).second) return;
    auto n = g->size();
    if (!n) {
      blind = true;
      return;
    }
    for (std::size_t i = 0; i < *n; ++i) value(g->value_at(i));
  }
  void parent(const ParentScope& p) {
    if (p.kind() == ParentScope::Kind::Closure) scope(p.closure_scope().get());
    else if (p.kind() == ParentScope::Kind::Globals) globals(p.standalone_globals());
  }
  // Walks a chain of scopes up to the first one walked already.
  void scope(const NativeClosureScope* s) {
    while (s && s->first_met_in(walk)) {
      for (const auto& [name, v] : s->captured()) value(v);
      const ParentScope& p = s->parent();
      if (p.kind() != ParentScope::Kind::Closure) {
        parent(p);
        return;
      }
      s = p.closure_scope().get();
    }
  }
  void code(const CodeObject* c) {
    if (!c) return;
    values(c->defaults.data(), c->defaults.size());
    values(c->constants.data(), c->constants.size());
  }
  void drain() {
    while (!pending.empty()) {
      const std::uint32_t index = pending.back();
      pending.pop_back();
      const FunctionEntry& e = table.entries[index];
      scope(e.closure.get());
      code(e.code.get());
    }
  }
};

// Whether entry `e`, reached by no word at the last collection and none
// given since (`unnamed`), may be emptied while its one object lives on
// (detach_vmfunction): nothing else counts in it, it is no struct
// method's, not pinned, and no function word lies in what it reaches (its
// scopes, its code's defaults and constants), since the walk would not see
// the words the object alone then holds. A parent map must be one the
// walk reads from the roots (`maps` holds those by now). Most closures
// stored into a list close over numbers: their entries go, and the list
// holds the objects alone (a table entry each, and a table as long as
// the list, where the objects carry all that a call needs). Most such
// entries of one collection are siblings under one parent scope: the
// answer for the parent's chain is kept for the next (`last_parent`,
// `last_answer`).
struct AloneTest {
  const std::unordered_set<const Globals*>& maps;
  const NativeClosureScope* last_parent = nullptr;
  bool last_answer = false;

  static bool names_no_function(const NativeClosureScope& s, std::size_t& budget) {
    for (const auto& [name, v] : s.captured()) {
      if (v.is_vmfunc() || --budget == 0) return false;
    }
    return true;
  }
  // Whether the chain of scopes from `s` up names no function and reaches
  // no map but one the walk reads from the roots.
  bool chain_names_none(const NativeClosureScope* s) const {
    // A long chain is kept as it is rather than read for every such entry.
    std::size_t budget = 64;
    while (s) {
      if (!names_no_function(*s, budget)) return false;
      const ParentScope& p = s->parent();
      switch (p.kind()) {
        case ParentScope::Kind::Closure: s = p.closure_scope().get(); break;
        case ParentScope::Kind::Globals: return !p.standalone_globals() || maps.contains(p.standalone_globals().get());
        case ParentScope::Kind::None:
        case ParentScope::Kind::PyGlobals: return true;
      }
    }
    return true;
  }
  bool operator()(const FunctionEntry& e) {
    if (!e.unnamed || !e.object || e.objects != 1 || e.pinned || e.object_only || e.retired) return false;
    for (const Value v : e.code->defaults) {
      if (v.is_vmfunc()) return false;
    }
    for (const Value v : e.code->constants) {
      if (v.is_vmfunc()) return false;
    }
    const NativeClosureScope* s = e.closure.get();
    if (!s) return true;
    std::size_t budget = 64;
    if (!names_no_function(*s, budget)) return false;
    const ParentScope& p = s->parent();
    if (p.kind() != ParentScope::Kind::Closure) return chain_names_none(s);
    const NativeClosureScope* up = p.closure_scope().get();
    if (up != last_parent) {
      last_parent = up;
      last_answer = chain_names_none(up);
    }
    return last_answer;
  }
};

bool may_collect(const VM& vm) {
  const FunctionTable* table = vm.function_table.get();
  return table && table->base_len == 0 && vm.frames.base() == 0 && vm.nd_calls.empty() &&
         current_tables().functions == table;
}

}  // namespace function_collect_detail

using namespace function_collect_detail;

namespace {

// The entries whose words the JIT's traces test (the name guards and
// function slots of the compiled loops, and of the recording under way):
// an index a trace tests is never handed out again, since another
// function there would pass the test.
std::unordered_set<std::uint32_t> jit_tested_indexes(VM& vm) {
  std::unordered_set<std::uint32_t> out;
  auto add = [&](std::uint64_t bits) {
    const Value v = Value::from_bits(bits);
    if (v.is_vmfunc()) out.insert(v.index());
  };
  auto add_trace = [&](const auto& guards, const auto& slots) {
    for (const auto& g : guards) add(g.value);
    for (const auto& f : slots) add(f.value);
  };
  if (vm.trace_recorder && vm.trace_recorder->current) {
    const brisel::jit::Trace& t = *vm.trace_recorder->current;
    add_trace(t.name_guards, t.function_slots);
  }
  std::lock_guard<std::mutex> held(vm.jit_mutex());
  if (vm.jit_state)
    for (const auto& [key, loop] : vm.jit_state->loops)
      if (loop) add_trace(loop->name_guards, loop->function_slots);
  return out;
}

}  // namespace

std::uint64_t collect_functions(VM& vm, const Host& host, std::uint32_t newest) {
  if (!may_collect(vm)) return 0;
  FunctionTable& table = *vm.function_table;
  // The marks are made again below; meanwhile (what a batch's release runs
  // may reach the collector) none is trusted.
  table.names_steady = false;
  const std::uint64_t namings = table.namings;
  Marker m(table);
  m.entry(newest);

  // The frames, and the entries that lent them their code or scope: the
  // codes and scopes the frames run, a few, scanned for every entry.
  std::vector<const void*> running;
  const auto runs = [&running](const void* p) {
    return p && std::find(running.begin(), running.end(), p) != running.end();
  };
  for (std::size_t i = 0; i < vm.frames.size(); ++i) {
    const Frame& f = vm.frames[i];
    m.values(f.locals.data(), f.locals.size());
    m.values(f.stack.data(), f.stack.size());
    m.values(f.block_saves.data(), f.block_saves.size());
    if (f.match_bindings) {
      for (const auto& [slot, v] : *f.match_bindings) m.value(v);
    }
    m.scope(f.closure.get());
    if (f.closure && !runs(f.closure.get())) running.push_back(f.closure.get());
    if (f.code && !runs(f.code.get())) running.push_back(f.code.get());
  }
  for (std::uint32_t i = 0; i < table.entries.size(); ++i) {
    const FunctionEntry& e = table.entries[i];
    if (!e.code) continue;
    if (e.pinned || e.object_only || e.retired || runs(e.closure.get()) || runs(e.code.get())) m.entry(i);
  }

  for (const auto& [name, v] : vm.vm_globals) m.value(v);
  m.values(vm.deferred_replaced.data(), vm.deferred_replaced.size());
  m.parent(host.capture_scope(nullptr));

  if (StructRegistry* registry = vm.struct_registry.get()) {
    for (const InstanceSlot& slot : registry->instances) {
      if (slot) m.values(slot->fields.data(), slot->fields.size());
    }
    for (const StructType& t : registry->types) {
      for (const FieldDef& f : t.fields) m.value(f.default_value);
    }
  }
  m.drain();
  // What the VM's own roots reach is named; the entries that Python
  // objects stand for are roots too, but what only they reach is seen by
  // CPython's collector through those objects alone.
  m.mark = Marker::kHeld;
  std::vector<std::uint8_t> alone(table.entries.size(), 0);
  AloneTest stands_alone{m.maps};
  for (std::uint32_t i = 0; i < table.entries.size(); ++i) {
    const FunctionEntry& e = table.entries[i];
    if (!e.code || e.objects == 0) continue;
    // What such an entry reaches names no function: nothing to walk.
    if (!m.marked[i] && stands_alone(e)) {
      alone[i] = 1;
      continue;
    }
    m.entry(i);
  }
  m.drain();

  const std::uint64_t walked = m.walked;
  if (m.blind) return 0;

  // Emptied after the walk: a scope's going may release others. With the
  // JIT about, the indexes its traces test are not handed out again.
  const bool jit = vm.jit_enabled || vm.jit_state || vm.trace_recorder;
  const std::unordered_set<std::uint32_t> tested = jit ? jit_tested_indexes(vm) : std::unordered_set<std::uint32_t>{};
  // The entries going are emptied in the table first and dropped after, a
  // batch at a time: what their scopes release may run Python code, which
  // then finds each of them empty or still whole, never half gone. In
  // batches, so that a collection after a list of many closures went holds
  // no second copy of all their entries at once.
  constexpr std::size_t kBatch = 4096;
  std::vector<FunctionEntry> gone;
  std::uint64_t live = 0;
  std::uint64_t emptied = 0;
  // Entries a batch's Python code appended (a nested run handing its
  // functions over) are new: only those the walk saw are swept.
  for (std::uint32_t i = 0; i < m.marked.size() && i < table.entries.size(); ++i) {
    FunctionEntry& e = table.entries[i];
    if (!e.code) continue;
    if (m.marked[i]) {
      ++live;
      e.unnamed = e.objects > 0 && m.marked[i] == Marker::kHeld;
      continue;
    }
    if (e.objects > 0) {
      // Held by its one object alone: the object keeps what the entry
      // held, the entry goes. One that cannot be detached now stays.
      if (!alone[i] || !e.object || !detach_vmfunction(e.object)) {
        ++live;
        e.unnamed = true;
        continue;
      }
      e.object = nullptr;
      e.objects = 0;
    }
    e.unnamed = false;
    if (gone.capacity() == 0) gone.reserve(kBatch);
    const bool retired = e.retired;
    gone.push_back(std::move(e));
    // The collection runs holding the interpreter lock: the code object goes
    // without the entry's test for it.
    if (PyObject* code_object = std::exchange(gone.back().code_object, nullptr))
      bind::release_object_holding_lock(code_object);
    ++emptied;
    // What the move left is an empty entry but for its flags.
    e.object_only = false;
    e.pinned = false;
    e.objects = 0;
    e.retired = retired || (!tested.empty() && tested.count(i) != 0);
    if (!e.retired) table.free_indexes.push_back(i);
    if (gone.size() == kBatch) {
      ++table.version;
      gone.clear();
    }
  }
  table.made_since_collect = 0;
  // Entries appended meanwhile (by a batch's Python code) were not walked.
  for (std::size_t i = m.marked.size(); i < table.entries.size(); ++i) table.entries[i].unnamed = false;
  table.names_steady = table.namings == namings;
  if (emptied) ++table.version;
  table.spare_copy.reset();
  // Every collection scans the whole table, retired entries included (the
  // indexes the JIT's traces test are never handed out again): the pace
  // counts them too, or a program making such functions without end would
  // scan a growing table every 256 functions.
  table.collect_budget = std::max<std::uint64_t>({256, live, walked / 4, table.entries.size() / 4});
  gone.clear();
  return emptied;
}

void maybe_collect_functions(VM& vm, const Host& host, std::uint32_t newest) {
  FunctionTable* table = vm.function_table.get();
  if (!table || ++table->made_since_collect < table->collect_budget) return;
  if (!may_collect(vm)) {
    table->made_since_collect = 0;
    return;
  }
  collect_functions(vm, host, newest);
}

}  // namespace brisel::kiln::vm
