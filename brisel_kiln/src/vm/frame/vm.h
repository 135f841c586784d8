// The VM record: everything one virtual machine keeps between and during
// runs.
//
// Groups of fields:
//   frames        the running frame on top of its callers (outermost
//                 first, no fixed bound), with the reset frames kept for
//                 reuse;
//   tables        symbols, the VM's own globals and the id of its struct
//                 registry;
//   run records   calls in progress, the last-error record, source name and
//                 text for reports;
//   debugging     breakpoints, pause and stepping state, profile counts,
//                 the debug callback;
//   Python        the context object and the callables the Python-backed
//                 host is built from (owned references, released through
//                 the binding layer's deferred release on any thread);
//   JIT           the recording bookkeeping and the JIT state behind its lock;
//   flags         trace, profile, JIT and recording switches, the interrupt
//                 flag shared with other threads, the memory limit.
//
// Subsystem slots: `function_table`, `struct_registry`, `trait_registry`,
// `enum_registry`, `trace_recorder`, `hot_loop_detector` and `jit_state` are
// owned by the modules that define those types; a new VM leaves them empty
// and every reader treats an empty slot as "no such table". The struct
// registry's id is taken when the VM is made, so a registry created later
// carries it.
//
// A field added here gets its line in reset_for_reuse too (vm.cpp): a VM
// kept for the next call from Python is put back to a new one's state
// there.
//
// A VM is used by one thread at a time; only `jit_state` is guarded (by
// `jit_lock`), and `interrupt_flag` is an atomic shared with whoever may set
// it from another thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "brisel_core/src/common/text.h"
#include "brisel_core/src/hash/ordered_map.h"
#include "brisel_kiln/src/vm/frame/call_stack.h"
#include "brisel_kiln/src/vm/frame/frame.h"
#include "brisel_kiln/src/vm/frame/str_growth.h"
#include "brisel_kiln/src/vm/frame/struct_type_index.h"
#include "brisel_kiln/src/vm/value/symbols.h"
#include "brisel_kiln/src/vm/value/value_context.h"
#include "brisel_kiln/src/vm/value/vm_error.h"

struct _object;
typedef struct _object PyObject;

namespace brisel::jit {
struct TraceRecorder;
struct JitState;
}

namespace brisel::kiln::vm {

// Defined by the JIT's modules.
using brisel::jit::TraceRecorder;
using brisel::jit::JitState;
struct HotLoopDetector;
// One ND recursion call run inline.
struct NDCallRecord;
class Globals;

inline constexpr std::uint64_t kDefaultMemoryLimit = 2048ull * 1024 * 1024;
inline constexpr std::size_t kOperatorFnCount = 11;

// The struct registry of every live VM, and whether that VM is running
// (has frames).
std::vector<std::pair<std::shared_ptr<StructRegistry>, bool>> vm_struct_registries();

// The next struct-registry id of the process: 1, 2, 3, ... (atomic).
std::uint64_t next_struct_registry_id();
// The next VM::globals_stamp of the process: 1, 2, 3, ... (atomic).
std::uint64_t next_globals_stamp();

using VmGlobals = hash::OrderedMap<std::string, Value, TextHash, std::equal_to<>>;

// Where a name read by LoadGlobal or LoadScope was last found in
// vm_globals: a guess at the entry's position, keyed by the address of the
// name in its code object's names. The reader checks that the entry there
// still has that name, so that a stale guess (an entry erased or moved, a
// code object freed and another name at its address) costs only the
// ordinary lookup.
struct GlobalSlotHints {
  static constexpr std::size_t kSize = 256;
  struct Entry {
    const std::string* name = nullptr;
    std::uint32_t position = 0;
  };
  std::array<Entry, kSize> entries{};
  // Where a LoadScope name was last found in the running frame's own
  // closure scope (the first of its chain), checked by key as above. The
  // position is tried in whichever scope runs the code next: the closures
  // one function definition makes capture their names in one order, so
  // that it holds for all of them. In the scope whose layout it was last
  // checked in (NativeClosureScope::layout_id) it holds without a check.
  //
  // A name the scope lacks altogether (no entry, not even a nil one) and
  // that no native parent can hold is noted as absent (position kAbsent)
  // with the scope's entry count: under the same layout and count the
  // scope has the same names, so that the closure lookup can be skipped.
  static constexpr std::uint32_t kAbsent = 0xFFFFFFFFu;
  struct ScopeEntry {
    const std::string* name = nullptr;
    std::uint64_t layout = 0;
    std::uint32_t position = 0;
    std::uint32_t size = 0;  // the scope's entry count (kAbsent entries)
  };
  std::array<ScopeEntry, kSize> scope_entries{};

  // Where `scope` itself holds the value of `*name` (no reference taken),
  // when the hint for it still holds; otherwise null and the caller looks
  // it up. Defined in core/scope_hit.h, inline: it is on the path of every
  // closure read of the interpreter loops.
  // `position`, when given, is set to the entry's position on a hit.
  inline const Value* scope_hit(const NativeClosureScope* scope, const std::string* name,
                                std::uint32_t* position = nullptr);
  // Whether `*name` is known absent from `scope` and its native parents.
  inline bool scope_lacks(const NativeClosureScope* scope, const std::string* name) const;
  // Records that `*name` sits at `position` of the own entries of the
  // scope with layout `layout`.
  void note_scope_hit(const std::string* name, std::uint64_t layout, std::uint32_t position) {
    scope_entries[(reinterpret_cast<std::uintptr_t>(name) >> 5) & (kSize - 1)] = ScopeEntry{name, layout, position, 0};
  }
  // Records that `*name` is absent from `scope` (see kAbsent) when it is;
  // answers whether it did.
  inline bool note_scope_miss(const NativeClosureScope* scope, const std::string* name);

  // Names vm_globals lacked when a LoadScope looked them up, keyed by the
  // name's address as above and checked by text too (a freed code object's
  // address may come back holding another name). Entries are only appended
  // under one stamp, so with the same stamp and entry count vm_globals has
  // the same names: a builtin read in a function skips the lookup that
  // cannot find it.
  static constexpr std::size_t kAbsentSize = 64;
  struct AbsentEntry {
    const std::string* name = nullptr;
    std::uint64_t stamp = 0;
    std::size_t size = 0;
    std::string text;
  };
  std::array<AbsentEntry, kAbsentSize> absent_entries{};
  AbsentEntry& absent_at(const std::string* name) {
    return absent_entries[(reinterpret_cast<std::uintptr_t>(name) >> 5) & (kAbsentSize - 1)];
  }
  bool vm_lacks(const std::string* name, std::uint64_t stamp, std::size_t size) {
    const AbsentEntry& e = absent_at(name);
    return e.name == name && e.stamp == stamp && e.size == size && same_text(e.text, *name);
  }
  void note_vm_lacks(const std::string* name, std::uint64_t stamp, std::size_t size) {
    AbsentEntry& e = absent_at(name);
    e.name = name;
    e.stamp = stamp;
    e.size = size;
    e.text.assign(*name);
  }

  Entry& at(const std::string* name) {
    return entries[(reinterpret_cast<std::uintptr_t>(name) >> 5) & (kSize - 1)];
  }
  // The entry of vm_globals that holds `*name`, or null.
  const std::pair<std::string, Value>* find(const VmGlobals& globals, const std::string* name) {
    Entry& e = at(name);
    if (e.name == name && e.position < globals.size()) {
      const auto& entry = globals.values_container()[e.position];
      if (same_text(entry.first, *name)) return &entry;
    }
    if (globals.empty()) return nullptr;
    auto it = globals.find(*name);
    if (it == globals.end()) return nullptr;
    e.name = name;
    e.position = static_cast<std::uint32_t>(it - globals.begin());
    return &*it;
  }
};

// The VM's function table (a share, or none) and what the hot loop's calls
// read of it: the table itself, or a table without entries where there is
// none or where a switch keeps the call sites off their hot entry, so that
// a site tests its entry's bounds alone (no null test, no switch's). Every
// assignment of the table and of those switches goes through here, so that
// the pointers never disagree with the share; the table's own growth needs
// nothing (a site reads its entries through the table at each call).
class FunctionTableSlot {
 public:
  FunctionTableSlot();
  FunctionTableSlot& operator=(std::shared_ptr<FunctionTable> table) {
    table_ = std::move(table);
    refresh();
    return *this;
  }
  FunctionTable* get() const noexcept { return table_.get(); }
  FunctionTable* operator->() const noexcept { return table_.get(); }
  FunctionTable& operator*() const noexcept { return *table_; }
  explicit operator bool() const noexcept { return table_ != nullptr; }
  long use_count() const noexcept { return table_.use_count(); }
  operator const std::shared_ptr<FunctionTable>&() const noexcept { return table_; }

  // The JIT counts the Call instruction's own run: with it on, the call
  // that a LoadScope makes in its own step (`f(n - 1)`) is left to the
  // Call.
  void set_jit(bool on) {
    jit_ = on;
    refresh();
  }
  // What a call instruction's hot entry reads.
  const FunctionTable* calls() const noexcept { return calls_; }
  // What a call made in another instruction's step reads.
  const FunctionTable* fused_calls() const noexcept { return fused_calls_; }
  // The same by the opcode byte of the call instruction it stands for:
  // fused_calls for a Call, calls for a site the JIT's hook has passed (a
  // CallPassed, hot_code.h, which needs the hook no more), none for any
  // other byte; so that the step tests the instruction by the table alone.
  const FunctionTable* fused_calls_at(std::uint8_t op) const noexcept { return by_opcode_[op]; }

 private:
  void refresh();
  std::shared_ptr<FunctionTable> table_;
  const FunctionTable* calls_;
  const FunctionTable* fused_calls_;
  std::array<const FunctionTable*, 256> by_opcode_;
  bool jit_ = false;
};

struct VM {
  VM();
  VM(const VM&) = delete;
  VM& operator=(const VM&) = delete;
  // Releases the frames, globals and tables with this VM's own struct
  // registry, and the Python references (deferred without the lock).
  ~VM();

  // ---- JIT recording ----
  std::shared_ptr<TraceRecorder> trace_recorder;
  // The for-range loops reported hot whose next turn is to be recorded.
  std::vector<std::uint64_t> pending_loop_starts;
  std::optional<std::uint64_t> skip_compiled_once;

  // ---- frames ----
  FrameStack frames;

  // ---- tables ----
  VmGlobals vm_globals;  // owned values
  // Names the arrangement of vm_globals: no other VM of the process has it,
  // and it is drawn anew whenever an entry is erased, so that a position
  // found under it holds while it stands (entries are only appended).
  std::uint64_t globals_stamp;
  // Builtin reads: where the hot loop's LoadScope found a name in a Globals
  // map (a builtin: `len`, `print`) that neither the closure scope nor
  // vm_globals held, its hint word 2i + 1 (code_object.h) keeps the
  // entry's position under this epoch, so that the next read is one
  // compare and a load. The epoch is a globals_stamp value (never equal to
  // a stamp, and no other VM's), renewed whenever the answer could change
  // apart from the entry's value, which the reader reads: vm_globals gains
  // or loses a name (it shadows the map's, or stops), an entry of any map
  // moves or goes (renew_builtin_reads, frame/globals.h, for every VM), a
  // run starts or ends (another host's map), and a frame without a closure
  // keeps a position in another map than `builtins_map`. A closure scope
  // that gains the name is seen by its own hint, word 2i, which the loop
  // tests first; the hint for word 2i + 1 is only kept in a pass that saw
  // word 2i lack the name for the same scope, and cleared whenever word 2i
  // is noted absent, so that the two always speak of one scope (whose
  // parent map is fixed).
  std::atomic<std::uint64_t> builtins_epoch;
  // The host's map the positions of frames without a closure are kept in.
  const Globals* builtins_map = nullptr;
  void renew_builtins_epoch() { builtins_epoch.store(next_globals_stamp(), std::memory_order_relaxed); }
  GlobalSlotHints global_hints;
  // For the functions a frame without a closure makes: how many leading
  // slots (in slot order) of `capture_code` hold names of vm_globals, found
  // under `capture_stamp`. A name found stays found while the stamp stands
  // (entries are only appended), so those slots are never captured and the
  // next function skips them: a module of n definitions would otherwise look
  // up every slot's name at each, n^2/2 text lookups.
  std::weak_ptr<const CodeObject> capture_code;
  std::uint64_t capture_stamp = 0;
  std::size_t capture_global_prefix = 0;
  // What refresh_outermost_frame knows of the outermost frame's names in
  // vm_globals: the (slot, position) pairs of the names it holds, found for
  // the code `refresh_code` under `refresh_stamp` with `refresh_count`
  // entries, and where each name of the code's slots (in slot order) was
  // last found, tried first when they are found again. A run starts with no
  // code (a code object freed since may have left its address to another).
  std::vector<std::uint32_t> refresh_positions;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> refresh_present;
  const CodeObject* refresh_code = nullptr;
  std::uint64_t refresh_stamp = 0;
  std::size_t refresh_count = 0;
  // Counts the writes that may leave a slot of the outermost frame apart
  // from its name's entry of vm_globals: an entry's value written by
  // anything but that frame's own store of the name (which writes both), a
  // block's end resetting the frame's slots, an error's unwinding.
  // `refresh_writes` is the count at the last refresh: while the two agree
  // (and the code, stamp and entry count), a return into the outermost
  // frame has nothing to refresh.
  std::uint64_t globals_writes = 0;
  std::uint64_t refresh_writes = 0;
  // Module stores the host's map takes later (frame/deferred_globals.h):
  // while a run defers, the host object and its map, the positions in
  // vm_globals of the entries whose values the map has yet to take, and a
  // mark per position of vm_globals (1: listed).
  const void* deferred_host = nullptr;
  Globals* deferred_globals = nullptr;
  std::vector<std::uint32_t> deferred_positions;
  // The buffers a settle of the deferred stores works in, kept between
  // settles (a builtin read at the top level settles every turn) so that
  // listing and settling make no allocation once they have grown.
  std::vector<std::uint32_t> deferred_spare;
  std::vector<Value> deferred_replaced;
  std::vector<std::uint8_t> deferred_marks;
  // The str that `+` in the loops grows with room to spare (str_growth.h).
  StrGrowth str_growth;
  FunctionTableSlot function_table;
  std::shared_ptr<StructRegistry> struct_registry;
  std::uint64_t struct_registry_id = 0;
  // A call from Python whose caller's registry held no types and no
  // instances starts without a fork of it: the fork is made from this
  // registry (the caller's, which outlives the call) at the call's first
  // declaration, when one is made at all.
  const StructRegistry* deferred_fork = nullptr;
  std::shared_ptr<TraitRegistry> trait_registry;
  std::shared_ptr<EnumRegistry> enum_registry;
  SymbolTable symbol_table;
  std::vector<std::vector<std::string>> block_globals;
  std::vector<std::shared_ptr<NDCallRecord>> nd_calls;

  // ---- run records ----
  CallStack call_stack;
  std::string source_name = "<input>";
  std::optional<std::string> source_text;
  std::optional<LastErrorContext> last_error;
  std::optional<std::string> traced_function;
  std::optional<std::string> pending_trace_function;

  // ---- debugging and profiling ----
  std::uint32_t pause_latch = 0;
  std::uint32_t last_pause_start_byte = 0;
  std::unordered_map<std::uint8_t, std::uint64_t> profile_counts;
  std::shared_ptr<HotLoopDetector> hot_loop_detector;
  std::unordered_set<std::uint32_t> debug_breakpoints;
  PyObject* debug_callback = nullptr;
  std::uint64_t step_depth = 0;
  std::uint8_t step_mode = 0;
  // The pending pause is a step over's or a step out's (not a breakpoint's):
  // it happens only if the instruction left the call depth within the
  // step's (a call it made is run through, not paused in).
  bool pause_keeps_depth = false;

  // Identity maps from declared Python type objects to their ids.
  StructTypeIndex struct_type_index;
  std::unordered_map<const PyObject*, std::uint32_t> enum_type_index;

  std::shared_ptr<std::atomic<bool>> interrupt_flag;
  std::unordered_set<std::uint64_t> warm_started_loops;

  // ---- Python references (owned, may be null) ----
  PyObject* context = nullptr;
  PyObject* iter_fn = nullptr;
  PyObject* operator_module = nullptr;
  // add, sub, mul, truediv, floordiv, mod, pow, lt, le, gt, ge
  std::array<PyObject*, kOperatorFnCount> operator_fns{};
  PyObject* contains_fn = nullptr;
  PyObject* cached_set = nullptr;
  PyObject* nd_topos = nullptr;

  // ---- JIT state ----
  // Guards jit_state; created on first use. A failure while it was held
  // poisons it: the JIT state is then left unread and unchanged.
  std::unique_ptr<std::mutex> jit_lock;
  bool jit_lock_poisoned = false;
  std::shared_ptr<JitState> jit_state;
  std::uint64_t recording_loop_start = 0;
  std::uint64_t traced_return_depth = 0;
  std::uint64_t recording_call_depth = 0;
  // While recording: the frame-stack height of the recorded frame (the
  // call depth is the height above it; 0 until the recording's first
  // instruction), and the LoadScope whose pushed
  // value the recorder has yet to see (its frame, index and name).
  std::size_t recording_base_frames = 0;
  // The recording marked its recorded function's frame as of unproven
  // heights (recording.cpp), which a ResumeUnwind falling through had not:
  // the mark goes when the recording stops with the frame still running.
  bool recording_unproved_frame = false;
  const Frame* recording_scope_frame = nullptr;
  std::uint64_t recording_scope_index = 0;
  const std::string* recording_scope_name = nullptr;
  // A function recording's return value was a float (its compiled code's
  // result type, for the loop traces that call it).
  bool traced_returns_float = false;

  // ---- limits and switches ----
  std::uint64_t memory_limit = kDefaultMemoryLimit;  // bytes; nothing consults it
  std::uint64_t instruction_count = 0;
  std::uint32_t current_start_byte = 0;
  bool trace_enabled = false;
  bool profile_enabled = false;
  bool jit_enabled = false;
  bool trace_recording = false;

  // The thread tables this VM publishes while it runs.
  CurrentTables tables();
  // Puts a VM between runs (no frame left) back to the state VM() gives
  // it, so that a VM kept for the next call shows nothing of the last one:
  // every value, table, record, switch and Python reference it held is
  // dropped and a new registry id and globals stamp drawn. Only what no
  // run can observe stays: the storage of the spare frames, the lookup
  // hints (each checked against what it names), the lock of jit_state and
  // the buffers' capacity. Left to the caller, which puts its own in place
  // before the next run: the symbol table and the enum registry (so that
  // an equal one need not be copied again for every call of a sort or a
  // map). False, with nothing done, for a VM that still has frames.
  bool reset_for_reuse();
  // The lock of jit_state, created on first use.
  std::mutex& jit_mutex();
};

// Writes the call-stack entries of the frames the hot loop entered without
// one (Frame::call_entry_pending), in frame order, leaving out the top
// `above` frames (a callee just pushed, whose own entry follows): whatever
// reads the call stack or pushes onto it calls this first. Only a flag
// test when the frame below those has its entry.
void materialize_pending_calls(VM& vm, std::size_t above);
inline void materialize_calls(VM& vm, std::size_t above = 0) {
  const std::size_t n = vm.frames.size();
  if (__builtin_expect(n > above && vm.frames[n - 1 - above].call_entry_pending, 0))
    materialize_pending_calls(vm, above);
}

// Fills `last_error` for a failed run from the VM's current source position
// and call stack; Exit, Return, Break and Continue leave it unchanged.
void record_last_error(VM& vm, const VMError& error);

}  // namespace brisel::kiln::vm
