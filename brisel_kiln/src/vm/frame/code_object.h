// The code object: one compiled unit (module body, function body, lambda or
// method) as the VM runs it.
//
// A finished record is moved into a shared block (`share`) and never changes
// afterwards, except `is_pure` while the block has a single holder and the
// code id, filled once on demand. Frames, function entries and Python
// `CodeObject` objects each hold one share. The record owns one reference of
// every value in `constants`, `defaults` and the literals of `patterns`,
// released when the last share goes (struct handles through the struct
// registry current on the releasing thread).
//
// Bounds. Every producer runs the bounds analysis (`refresh_bounds`,
// brisel_core/src/vm/code_check.h) over the record's own tables, so
// `bounds` always describes this record: `bounds.in_range()` lets the
// dispatch loop index its tables with instruction arguments unchecked,
// anything else runs the checked handlers. Producers refuse a record whose
// verdict is `refused()` (an opcode byte outside 1..112).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "brisel_core/src/common/text.h"
#include "brisel_core/src/ir/binary.h"
#include "brisel_core/src/value/value.h"
#include "brisel_core/src/vm/code_check.h"
#include "brisel_core/src/vm/opcode.h"
#include "brisel_core/src/vm/type_spec.h"
#include "brisel_kiln/src/vm/frame/capture_name.h"
#include "brisel_kiln/src/vm/frame/vm_pattern.h"

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::vm {

using brisel::vm::Instruction;
using brisel::vm::TypeSpec;
using brisel::vm::VMOpCode;
using value::Value;

using SlotMap = std::unordered_map<std::string, std::uint64_t, TextHash, std::equal_to<>>;

// How many type names `typeof` gives from a fixed set of shared strs
// (ops/arith.cpp): the width of CodeObject::type_test_outcomes per site.
inline constexpr std::size_t kFixedTypeNames = 10;

// The packing of CodeObject::scope_hints.
inline constexpr unsigned kScopeHintShift = 24;
inline constexpr std::uint64_t kScopeHintPosition = (std::uint64_t{1} << kScopeHintShift) - 1;
inline constexpr std::uint64_t kScopeHintAbsent = std::uint64_t{1} << (kScopeHintShift - 1);

// The packing of CodeObject::field_hints: the key of a registry's type, or
// 0 when the two do not fit.
inline constexpr unsigned kFieldHintShift = 16;
inline constexpr std::uint64_t field_hint_key(std::uint64_t registry_id, std::uint32_t type_id) {
  // Both below 2^24, in one test.
  return ((registry_id | type_id) >> 24) == 0 ? (registry_id << 24) | type_id : 0;
}

// The most arguments the interpreter loops' inline call takes.
inline constexpr std::uint32_t kSmallCallArgs = 8;
// The operand-stack room every frame has from its start (FrameStack).
inline constexpr std::size_t kFreshFrameStack = 32;

// Shared (SharedCode); a frame may borrow one from a function-table entry
// and take a share of it from itself when something keeps it (FrameRef).
class CodeObject : public std::enable_shared_from_this<CodeObject> {
 public:
  CodeObject() = default;
  CodeObject(CodeObject&& o) noexcept;
  CodeObject& operator=(CodeObject&&) = delete;
  CodeObject(const CodeObject&) = delete;
  CodeObject& operator=(const CodeObject&) = delete;
  ~CodeObject();

  std::string name;
  std::vector<Instruction> bytecode;
  std::vector<Value> constants;  // owned references
  std::vector<std::string> names;
  std::vector<std::string> varnames;  // index = slot, parameters first
  std::uint64_t nlocals = 0;
  std::uint64_t nargs = 0;
  std::vector<Value> defaults;  // owned references, of the trailing parameters
  std::int32_t vararg_idx = -1;
  std::vector<std::string> freevars;
  SlotMap slotmap;
  bool is_pure = false;
  std::uint64_t complexity = 0;
  // One source start byte per instruction; may be shorter than `bytecode`
  // (read it with brisel::vm::line_at).
  std::vector<std::uint32_t> line_table;
  std::vector<VmPattern> patterns;  // owned literal references
  std::vector<std::vector<TypeSpec>> union_specs;
  std::vector<TypeSpec> composite_specs;
  std::vector<TypeSpec> generic_specs;
  // The function's own IR in the compact binary encoding, when a compiler
  // recorded it.
  std::shared_ptr<const std::vector<std::uint8_t>> encoded_body;
  // Or the definition to write them from on demand (a compile that kept its
  // IR): read both through definition_bytes.
  std::shared_ptr<const brisel::ir::DefinitionSource> definition;
  std::shared_ptr<const std::vector<std::uint8_t>> definition_bytes() const {
    if (encoded_body || !definition) return encoded_body;
    return definition->bytes();
  }
  // The verdict of the bounds analysis over the fields above.
  brisel::vm::CodeBounds bounds;
  // What the hot loop runs (hot_code.h): set with `bounds` (by share and
  // refresh_bounds) for code it may run unchecked, empty otherwise.
  std::vector<Instruction> hot_bytecode;
  // What the hot loop's inline call needs to know, set with `hot_bytecode`.
  // `hot_entry`: a fresh frame for this code runs hot, and a call with
  // exactly `nargs` arguments (at most kSmallCallArgs) has nothing to do but
  // put them into the first slots (no variadic parameter, no more
  // parameters than slots). `hot_entry_block`: instruction 0 opens a
  // function-level block whose first slot is a local after the parameters,
  // which such a frame starts nil, so that the block saves nothing, and
  // every PopBlock that closes it is followed by a Return, so that it
  // restores nothing anyone reads: the call may start at instruction 1
  // without the block (a PopBlock without a block does nothing, and a
  // handler's block depth counts from what the frame has).
  bool hot_entry = false;
  bool hot_entry_block = false;
  // The poll budget's steps of a hot call's first dispatch, the entry's
  // instruction index plus one: 2 with hot_entry_block (the PushBlock
  // counted as run), 1 otherwise, so that the call reads its start here
  // instead of testing the block.
  std::uint32_t hot_entry_steps = 1;
  // The argument count of a call the hot loop enters at once: `nargs` for
  // hot_entry code whose proven stack height fits the room every frame's
  // operand stack has (kFreshFrameStack), so that neither that call nor its
  // frame's start tests either; kNoHotCall (no count) otherwise, and such
  // code takes the general small call.
  static constexpr std::uint32_t kNoHotCall = ~std::uint32_t{0};
  std::uint32_t hot_call_argc = kNoHotCall;
  // Set by share_deferring_hot_form: the bounds proved the code runs
  // unchecked, but `bounds.runs_unchecked` stays clear and the hot form
  // unmade until the code first runs (take_deferred_hot_form), since most
  // functions a module defines are never called in a run. Every reader of
  // the hot form tests `bounds.runs_unchecked`, `hot_call_argc` or a table's
  // size first, so until then the code runs on the general loop, whose
  // frame entry makes the form and hands the frame back to the hot loop.
  bool hot_deferred = false;
  // Whether the code names `super`: only a frame of such code needs the
  // super proxy of a method call, so the calls that make none enter the
  // others as plain calls.
  bool names_super = false;
  // The source start byte of each instruction of the hot form (the line
  // table, 0 past its end), so that the hot loop reads it without a test.
  std::vector<std::uint32_t> hot_lines;
  // The slot of each name of `names` in `slotmap` (kNoNameSlot: none), made
  // with the hot form: StoreScope writes a module name's slot without
  // looking its text up. Empty until then (the readers look up).
  static constexpr std::uint64_t kNoNameSlot = ~std::uint64_t{0};
  std::vector<std::uint64_t> name_slots;
  // What the hot loop's LoadScope last found of each name of `names`, two
  // words per name (2i, 2i + 1), made with the hot form and written by
  // whichever thread runs the code, a word at a time; 0 for nothing (the
  // ids below start at 1).
  //
  // Word 2i, the running frame's own closure scope: its layout id
  // (NativeClosureScope::layout_id) from bit kScopeHintShift up, and below
  // either the position of the name's entry or, with kScopeHintAbsent set,
  // the scope's entry count when it lacked the name and no parent could
  // hold it. Under that layout the position holds, since a scope only adds
  // entries after the ones it has; with the same count it has the same
  // names.
  //
  // Word 2i + 1, the VM's globals: VM::globals_stamp from bit
  // kScopeHintShift up and the position of the name's entry below; under
  // the same stamp nothing was erased, so the entry is still there. Or a
  // builtin's entry in a Globals map: VM::builtins_epoch from bit
  // kScopeHintShift up, kScopeHintAbsent for the host's map (a frame
  // without a closure) and clear for the closure scope's parent, and the
  // position below (vm.h says when it holds).
  mutable std::unique_ptr<std::atomic<std::uint64_t>[]> scope_hints;
  // The field each name of `names` last denoted on a struct instance the
  // hot loop read it from, one word per name: the registry's hint id
  // (StructRegistry::hint_id, from 1) and the type id from bit kFieldHintShift
  // up, packed by field_hint_key, and the field's index below; 0 for none.
  // A registered type's fields never change, so the index holds for that
  // type of that registry. Word names.size() + i is a second record for
  // name i: the type the first one held before another type's read took
  // its place, so that a code reading one name on two types (`pkt.ident`
  // and `self.current.ident`) finds both without a lookup.
  mutable std::unique_ptr<std::atomic<std::uint64_t>[]> field_hints;
  // The method each name of `names` last called on a struct instance, one
  // word per name: the type's key as in field_hints, and below it the index
  // of the type's StructType::method_slots entry for the name; 0 for none.
  mutable std::unique_ptr<std::atomic<std::uint64_t>[]> method_hints;
  // What method calls of each name of `names` on struct instances entered
  // last, kMethodSiteRecords records per name (from kMethodSiteRecords * i,
  // the newest first, so that a call site meeting two types in turn finds
  // both), for the interpreter loops' hit (ops/struct_method_hit.h), which
  // reads the first two; the call's slow path reads the others first, so
  // that a site calling the name on up to four types in turn (`task.run()`
  // over a queue of kinds) finds each without a lookup. A record holds the receiver type's key (the
  // registry's StructRegistry::hint_key of the type id; 0 for none), the
  // count of method_map_changes the method was found under, and the
  // function table (by its process-wide id) and the index of the entry it
  // runs. A table only ever appends entries and empties one only once its
  // method object is gone, which no map of a type holds then; so while the
  // key, the count and the table are the same, the entry is the method.
  // Written by the call's slow path (struct_method_entry) with the
  // interpreter lock held, one writer at a time, as the hot form's other
  // hints.
  struct MethodSite {
    std::uint64_t key = 0;
    std::uint64_t changes = 0;
    std::uint64_t table_id = 0;
    std::uint64_t entry = 0;
  };
  static constexpr std::size_t kMethodSiteRecords = 4;
  mutable std::unique_ptr<MethodSite[]> method_sites;
  // The JIT's mark of the loop whose head is each instruction, one word per
  // instruction (jit/loop_marks.h says what a word holds), so that a loop
  // turn the JIT has nothing to do at is passed with a load and a compare.
  // Made by the JIT's loop hooks on the code's first counted turn, with the
  // interpreter lock held, as the hints above; `jit_marks_size` words.
  mutable std::unique_ptr<std::atomic<std::uint64_t>[]> jit_marks;
  mutable std::size_t jit_marks_size = 0;
  // Whether a for-range loop of this code may still need the JIT's hook at
  // its turns: the hot loop's ForRangeStep then goes to the loop's head
  // instead of running the head's test itself (vm/jit/loop_marks.h says when
  // the hooks set and clear it). Written with the interpreter lock held.
  mutable bool jit_watches_ranges = false;
  // The head (its index + 1) of the loop that kept the watch at the last
  // look, or 0: asked first at the next.
  mutable std::uint32_t jit_watch_blocker = 0;

  // The names a function made from this code may read or write by name,
  // sorted, or none when it may reach names another way (ops/calls.cpp,
  // capture_names): made on its first MakeFunction, once.
  // `capture_names_made` is set once they are: every later MakeFunction
  // reads them with one load (a call_once costs a thread-local lookup).
  mutable std::once_flag capture_names_once;
  mutable std::atomic<bool> capture_names_made{false};
  mutable std::optional<std::vector<std::string>> capture_names;
  // Whether what a scope of this code's functions captured stays as it was
  // made (py_interop/vm_function.cpp, scope_stays_as_made): 0 not asked
  // yet, 1 it stays, 2 it may change.
  mutable std::atomic<std::uint8_t> scope_stays{0};
  // The slots a function of this code captures from frames of `maker_code`
  // (ops/calls.cpp, capture_plan), for its last maker; read and written
  // under the interpreter lock, as MakeFunction runs.
  struct CapturePlan {
    std::weak_ptr<const CodeObject> maker;
    const CodeObject* maker_code = nullptr;
    // The slot and its name's kept copy.
    std::vector<std::pair<std::uint64_t, CaptureName>> slots;
  };
  mutable CapturePlan capture_plan;
  // What MakeFunction found out about a code value it made a function of
  // from this code's frames (ops/calls.cpp, make_site), kept so that a
  // closure made per turn of a loop takes no conversion, type test or name
  // search: the value's word, a constant of this code (so that the same
  // word names the same object while this code lives), the instruction's
  // argument, the function's code, the names it captures, whether its
  // self-binding is kept, and the layout of the last sibling scope made
  // with the names in the same order (NativeClosureScope::share_layout).
  // Read and written under the interpreter lock, as MakeFunction runs.
  struct MakeSite {
    std::uint64_t bits = 0;
    std::uint32_t arg = 0;
    bool binds_self = false;
    PyObject* code_object = nullptr;  // borrowed: this code's constant holds it
    std::shared_ptr<CodeObject> callee;
    const std::vector<std::string>* only = nullptr;  // callee's capture_names
    std::vector<CaptureName> layout_names;
    std::uint64_t layout = 0;  // 0: none yet
  };

  // The sizes of the tables instruction arguments index.
  brisel::vm::CodeTables tables() const;
  // Runs the bounds analysis again over the current tables (and makes the
  // hot form again).
  void refresh_bounds();
  // The bounds analysis alone, for a record that share() takes next.
  void analyse_bounds();
  // Makes `hot_bytecode` from `bytecode` and `bounds`.
  void refresh_hot_form();
  // Makes the hot form share_deferring_hot_form held back and sets
  // `bounds.runs_unchecked` again; false (nothing done) when none is held
  // back. The VM runs code with the GIL held and nothing here releases it,
  // so no other thread reads the fields while they change.
  bool take_deferred_hot_form();
  // `bounds` with the verdict a deferred hot form holds back, for a copy of
  // this record.
  brisel::vm::CodeBounds proven_bounds() const;

  // FNV-1a 64 over the instructions (opcode byte, argument as 4 bytes
  // little-endian), the constant words (8 bytes little-endian each) and the
  // names (UTF-8 bytes and a zero byte each). Computed once, also when
  // several threads ask at the same time.
  std::uint64_t code_id() const;

  // The slotmap's entries in slot order (the order the names were first
  // bound): computed once, also when several threads ask at the same time.
  const std::vector<std::pair<std::uint64_t, const std::string*>>& slots_in_order() const;

  // `name` as call-stack entries keep it (call_name_text), looked up once:
  // a code object's name is fixed once it is built (every writer of `name`
  // fills a new record, and Python reads it only).
  std::string_view call_name() const {
    const std::string* cached = call_name_.load(std::memory_order_acquire);
    if (__builtin_expect(cached != nullptr, 1)) return *cached;
    return intern_call_name();
  }

 private:
  std::string_view intern_call_name() const;
  mutable std::once_flag slot_order_once_;
  mutable std::vector<std::pair<std::uint64_t, const std::string*>> slot_order_;
  mutable std::atomic<const std::string*> call_name_{nullptr};
  mutable std::once_flag code_id_once_;
  mutable std::uint64_t code_id_ = 0;

 public:
  // Last, where it moves no field the loops read.
  mutable std::vector<MakeSite> make_sites;
  // What the tests of a `typeof`'s name behind it come to (the steps
  // between the loops run them: core/aside_steps.h), per TypeOf of the hot
  // form (its hot argument, from 1, names the site) and per type name of
  // the fixed ones (kFixedTypeNames): 0 while unknown. The code and its
  // constants never change, so each site's outcome for a name is found
  // once. Written with the interpreter lock held, as the hints above.
  mutable std::unique_ptr<std::atomic<std::uint32_t>[]> type_test_outcomes;
};

using SharedCode = std::shared_ptr<CodeObject>;

// Moves a finished record into its shared block (one holder), with its hot
// form made.
SharedCode share(CodeObject&& code);
// share, the hot form left for the code's first run (CodeObject::hot_deferred).
SharedCode share_deferring_hot_form(CodeObject&& code);

// The identity computed by `CodeObject::code_id`, for any set of tables.
std::uint64_t compute_code_id(std::span<const Instruction> bytecode, std::span<const Value> constants,
                              std::span<const std::string> names);

// Sets `is_pure` when the block has no holder but the caller; answers
// whether it did. A shared block keeps its flag.
bool set_pure_if_unshared(const SharedCode& code, bool is_pure);

}  // namespace brisel::kiln::vm
