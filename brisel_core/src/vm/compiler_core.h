// The state and services both bytecode compilers share: the code being built
// (instructions with a parallel line table, constants with de-duplication,
// names, local names whose index is the slot, defaults, patterns, the
// type-check tables), the loop contexts that `break` and `continue` leave, and
// the rules that decide whether a name lives in a local slot, in the module
// scope, or both.
//
// The core is written once over the value word its tables hold and is
// instantiated once per compiler:
//
//   struct Traits {
//     using Value = ...;    // the constant word (VM word or standalone word)
//     using Pattern = ...;  // the compiled match pattern record
//     static Value nil();
//     // Constant de-duplication: true when `existing` may stand for `added`.
//     static bool same_constant(const Value& existing, const Value& added);
//     // Gives up the one reference a table entry owns (a no-op for a type
//     // whose destructor does it).
//     static void release(Value& v);
//     // Optional: drops what a pattern owns (literal values).
//     static void release_pattern(Pattern& p);
//     // Optional: the n_defaults of a MakeStruct/MakeTrait descriptor, for the
//     // stack bounds the finishing step records (code_check.h).
//     static std::optional<std::uint32_t> definition_defaults(const Value& descriptor);
//   };
//
// Construct compilers are written once as templates over a compiler that owns
// a core (construct_compiler.h). The finishing step is code_finish.h.
//
// The closure patches of the module's own statements do not follow the
// closure list of every earlier function but the module's patch plan
// (closure_patches.h): the pairwise form is quadratic in a module of many
// definitions, and only the patches a function can read (of names its
// literal mentions) are emitted there, in the same order.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "brisel_core/src/common/text.h"
#include "brisel_core/src/vm/opcode.h"
#include "brisel_core/src/vm/type_spec.h"

namespace brisel::vm {

class ModuleClosurePatches;

template <class T>
concept CoreValueTraits = requires(typename T::Value& v, const typename T::Value& a, const typename T::Value& b) {
  typename T::Pattern;
  { T::nil() } -> std::same_as<typename T::Value>;
  { T::same_constant(a, b) } -> std::convertible_to<bool>;
  T::release(v);
};

// Traits may give constants a key, equal for any two constants that
// same_constant takes as one: the table then finds its candidates by key
// instead of comparing with every constant.
template <class T>
concept KeyedConstants = requires(const typename T::Value& v) {
  { T::constant_key(v) } -> std::convertible_to<std::uint64_t>;
};

namespace core_detail {
[[noreturn]] inline void core_fatal(const char* what) {
  std::fprintf(stderr, "brisel: internal error in the compiler core: %s\n", what);
  std::abort();
}

// The constant table's index by key: the (key, constant index) entries in the
// order they were added, found through open addressing over their positions
// (0 marks a free slot, at most half the slots used). Nothing is removed, so
// the entries of one key lie along its probe in the order they were added
// and a lookup meets the earliest equal constant first. A node-based map of
// buckets paid two allocations for every distinct key, in every function.
class ConstantIndex {
 public:
  // The index of the first entry of `key` whose constant `same(index)`
  // accepts.
  template <class Same>
  std::optional<std::uint32_t> find(std::uint64_t key, Same&& same) const {
    if (slots_.empty()) return std::nullopt;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = home(key) & mask; slots_[at] != 0; at = (at + 1) & mask) {
      const Entry& e = entries_[slots_[at] - 1];
      if (e.key == key && same(e.index)) return e.index;
    }
    return std::nullopt;
  }
  void add(std::uint64_t key, std::uint32_t index) {
    if (2 * (entries_.size() + 1) > slots_.size()) grow();
    entries_.push_back(Entry{key, index});
    place(entries_.size());
  }
  void clear() {
    entries_.clear();
    slots_.clear();
  }

 private:
  struct Entry {
    std::uint64_t key;
    std::uint32_t index;
  };
  static std::size_t home(std::uint64_t key) {
    key ^= key >> 31;
    key *= 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(key ^ (key >> 29));
  }
  void place(std::size_t position) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = home(entries_[position - 1].key) & mask;
    while (slots_[at] != 0) at = (at + 1) & mask;
    slots_[at] = static_cast<std::uint32_t>(position);
  }
  void grow() {
    slots_.assign(slots_.empty() ? 16 : 2 * slots_.size(), 0);
    for (std::size_t i = 1; i <= entries_.size(); ++i) place(i);
  }
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> slots_;
};

template <class Traits>
struct ReleaseValue {
  void operator()(typename Traits::Value& v) const { Traits::release(v); }
};
template <class Traits>
struct ReleasePattern {
  void operator()(typename Traits::Pattern& p) const {
    if constexpr (requires { Traits::release_pattern(p); }) Traits::release_pattern(p);
  }
};
}  // namespace core_detail

// A vector whose elements own something that must be given back explicitly
// (references of value words). Dropping the list releases what is still in
// it; `take` hands the elements, with their ownership, to the caller.
template <class T, class Release>
class OwnedList {
 public:
  OwnedList() = default;
  OwnedList(const OwnedList&) = delete;
  OwnedList& operator=(const OwnedList&) = delete;
  OwnedList(OwnedList&& o) noexcept : items_(std::exchange(o.items_, {})) {}
  OwnedList& operator=(OwnedList&& o) noexcept {
    if (this != &o) {
      clear();
      items_ = std::exchange(o.items_, {});
    }
    return *this;
  }
  ~OwnedList() { clear(); }

  void clear() {
    for (auto& v : items_) Release{}(v);
    items_.clear();
  }
  // Ownership of every element moves to the caller; the list is left empty.
  std::vector<T> take() { return std::exchange(items_, {}); }
  // Takes ownership of the elements of `items`.
  void adopt(std::vector<T> items) {
    clear();
    items_ = std::move(items);
  }
  void push_back(T v) { items_.push_back(std::move(v)); }

  const std::vector<T>& items() const { return items_; }
  std::vector<T>& items() { return items_; }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const T& operator[](std::size_t i) const { return items_[i]; }
  T& operator[](std::size_t i) { return items_[i]; }

 private:
  std::vector<T> items_;
};

template <class Traits>
using OwnedValues = OwnedList<typename Traits::Value, core_detail::ReleaseValue<Traits>>;
template <class Traits>
using OwnedPatterns = OwnedList<typename Traits::Pattern, core_detail::ReleasePattern<Traits>>;

// One loop enclosing the current position, innermost last.
struct LoopContext {
  // Where `continue` jumps; absent until known, and then `continue` emits a
  // placeholder recorded in `continue_patches`.
  std::optional<std::uint32_t> continue_target;
  std::vector<std::uint32_t> break_patches;
  std::vector<std::uint32_t> continue_patches;
  // A `break` first drops the loop's iterator (generic `for` loops).
  bool pop_iterator_on_break = false;
  // How many handlers and handled exceptions the compiler had open when the
  // loop began (construct_exceptions.h): `break` and `continue` unwind only
  // the ones opened inside the loop.
  std::size_t exit_base = 0;
  // Whether `break` and `continue` write the deferred scope syncs back: the
  // loop that keeps the list does; a loop inside it leaves them to it.
  bool flushes_syncs = true;
};

// Hashes texts so that sets of strings can be searched with a string_view.
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// A local name with its slot: pending scope-sync entries and closure lists.
struct NamedSlot {
  std::string name;
  std::uint64_t slot = 0;
  friend bool operator==(const NamedSlot&, const NamedSlot&) = default;
};

inline constexpr std::string_view kBreakOutsideLoop = "'break' outside loop";
inline constexpr std::string_view kContinueOutsideLoop = "'continue' outside loop";
inline constexpr std::string_view kModuleCodeName = "<module>";

template <CoreValueTraits Traits>
class CompilerCore {
 public:
  using Value = typename Traits::Value;
  using Pattern = typename Traits::Pattern;

  CompilerCore() { closure_lists.emplace_back(); }
  CompilerCore(CompilerCore&&) noexcept = default;
  CompilerCore& operator=(CompilerCore&&) noexcept = default;
  CompilerCore(const CompilerCore&) = delete;
  CompilerCore& operator=(const CompilerCore&) = delete;

  // Back to the state of a new core, except for the pending function name,
  // the pending pure flag and the finally depth. Constants and defaults give
  // back their references.
  void reset() {
    auto lambda_name = std::move(pending_lambda_name);
    const bool pure = pending_pure;
    const std::uint64_t fdepth = finally_depth;
    *this = CompilerCore();
    pending_lambda_name = std::move(lambda_name);
    pending_pure = pure;
    finally_depth = fdepth;
  }

  // ---- emission --------------------------------------------------------

  // Appends the instruction and the current position to the line table.
  std::uint32_t emit(VMOpCode op, std::uint32_t arg = 0) {
    if (instructions_.size() >= 0xFFFFFFFFu) core_detail::core_fatal("instruction buffer exceeds 32-bit addresses");
    // A unit starts with room for a small function's code, not one
    // instruction (the doublings up to it were an allocation each).
    if (instructions_.capacity() == 0) {
      instructions_.reserve(kFirstCodeRoom);
      line_table_.reserve(kFirstCodeRoom);
    }
    instructions_.push_back(Instruction{op, arg});
    line_table_.push_back(position);
    return static_cast<std::uint32_t>(instructions_.size() - 1);
  }

  // The index the next instruction will get.
  std::uint32_t len() const { return static_cast<std::uint32_t>(instructions_.size()); }

  // Replaces the argument of an emitted instruction.
  void patch(std::uint32_t index, std::uint32_t arg) {
    if (index >= instructions_.size()) core_detail::core_fatal("patch beyond the instruction buffer");
    instructions_[index].arg = arg;
  }

  // Drops the instructions from `length` on (a construct that compiles a
  // part again in another form). The tables keep what the dropped code added.
  void truncate(std::uint32_t length) {
    if (length > instructions_.size()) core_detail::core_fatal("truncate beyond the instruction buffer");
    instructions_.resize(length);
    line_table_.resize(length);
  }

  // Sets the current position from a node's start offset (its low 32 bits).
  void set_position(std::uint64_t start_byte) { position = static_cast<std::uint32_t>(start_byte); }

  const std::vector<Instruction>& instructions() const { return instructions_; }
  const std::vector<std::uint32_t>& line_table() const { return line_table_; }

  // ---- tables ----------------------------------------------------------

  // The index of an equal constant, or of `v` appended. The table owns the
  // reference passed in; when an equal constant exists it is released.
  std::uint32_t add_const(Value v) {
    auto& items = constants_.items();
    [[maybe_unused]] std::uint64_t key = 0;
    if constexpr (KeyedConstants<Traits>) {
      key = Traits::constant_key(v);
      if (auto i = const_index_.find(key, [&](std::uint32_t at) { return Traits::same_constant(items[at], v); })) {
        Traits::release(v);
        return *i;
      }
    } else {
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (Traits::same_constant(items[i], v)) {
          Traits::release(v);
          return static_cast<std::uint32_t>(i);
        }
      }
    }
    if (items.size() >= 0xFFFFFFFFu) core_detail::core_fatal("constant table exceeds 32-bit indices");
    items.push_back(std::move(v));
    const auto index = static_cast<std::uint32_t>(items.size() - 1);
    if constexpr (KeyedConstants<Traits>) const_index_.add(key, index);
    return index;
  }

  // `LoadConst` of the value's index.
  std::uint32_t load_const(Value v) { return emit(VMOpCode::LoadConst, add_const(std::move(v))); }
  // `LoadConst` of the nil constant (the first nil in the table, appended when absent).
  std::uint32_t load_nil() { return load_const(Traits::nil()); }

  std::uint32_t name_index(std::string_view text) { return intern(names_, names_index_, text); }
  std::uint32_t varname_index(std::string_view text) { return intern(varnames_, varnames_index_, text); }
  std::optional<std::uint32_t> find_varname(std::string_view text) const { return find(varnames_index_, text); }

  std::uint32_t add_pattern(Pattern p) {
    patterns.push_back(std::move(p));
    return static_cast<std::uint32_t>(patterns.size() - 1);
  }

  const OwnedValues<Traits>& constants() const { return constants_; }
  const std::vector<std::string>& names() const { return names_; }
  const std::vector<std::string>& varnames() const { return varnames_; }

  // For the finishing step: the constants, defaults and patterns leave the
  // core with their ownership.
  OwnedValues<Traits> take_constants() {
    const_index_.clear();
    return std::move(constants_);
  }
  OwnedValues<Traits> take_defaults() { return std::move(defaults); }
  OwnedPatterns<Traits> take_patterns() { return std::move(patterns); }

  // ---- names -----------------------------------------------------------

  // A local slot when the name has one, else the scope (recorded as read by
  // the function body in function mode).
  void load_name(std::string_view text) {
    if (auto slot = find(varnames_index_, text)) {
      emit(VMOpCode::LoadLocal, *slot);
      return;
    }
    emit(VMOpCode::LoadScope, name_index(text));
    if (function_mode) scope_read_names.emplace(text);
  }

  // Stores the value on top of the stack to a name, consuming it. At module
  // level a name lives in its slot (which the module's own loads read) and in
  // the module scope (which function bodies read); a function body writes a
  // name back to the scope only when it read the name from there first.
  void store_name(std::string_view text) {
    if (auto found = find(varnames_index_, text)) {
      const std::uint32_t s = *found;
      if (s < nargs) {
        emit(VMOpCode::StoreLocal, s);
      } else if (depth == 0) {
        store_module_slot(text, s);
      } else if (scope_read_names.contains(text)) {
        emit(VMOpCode::DupTop);
        emit(VMOpCode::StoreLocal, s);
        emit(VMOpCode::StoreScope, name_index(text));
      } else {
        emit(VMOpCode::StoreLocal, s);
      }
      return;
    }
    if (depth >= 1 && scope_read_names.contains(text)) {
      emit(VMOpCode::StoreScope, name_index(text));
      return;
    }
    const std::uint32_t s = varname_index(text);
    if (depth >= 1)
      emit(VMOpCode::StoreLocal, s);
    else
      store_module_slot(text, s);
  }

  // The store of a for loop's target name: the slot alone, or with `sync`
  // the module-level store of a name the module scope holds. A loop whose
  // body calls out needs the latter: a callee's return into the module frame
  // refreshes the module's slots from the module scope, which would put the
  // name's value from before the loop back into the loop variable.
  // The scope's write reads the slot back (`LoadLocal; StoreScope`, one step
  // of the hot loop).
  void store_loop_target(std::string_view text, std::uint32_t s, bool sync) {
    if (sync && deferred_scope_sync) return store_module_slot(text, s);
    emit(VMOpCode::StoreLocal, s);
    if (!sync) return;
    emit(VMOpCode::LoadLocal, s);
    emit(VMOpCode::StoreScope, name_index(text));
  }

  // Writes every pending scope-sync entry back to the module scope, in
  // insertion order. The list itself stays (the loop compilers save and
  // restore it).
  void flush_scope_syncs() {
    for (const auto& e : pending_scope_syncs) {
      emit(VMOpCode::LoadLocal, static_cast<std::uint32_t>(e.slot));
      emit(VMOpCode::StoreScope, name_index(e.name));
    }
  }

  // ---- loop exits ------------------------------------------------------
  // Each returns its failure text, or nothing once the jump is emitted.

  [[nodiscard]] std::optional<std::string_view> emit_break() {
    if (loop_contexts.empty()) return kBreakOutsideLoop;
    if (loop_contexts.back().pop_iterator_on_break) emit(VMOpCode::PopTop);
    if (deferred_scope_sync && loop_contexts.back().flushes_syncs) flush_scope_syncs();
    const std::uint32_t j = emit(VMOpCode::Jump, 0);
    loop_contexts.back().break_patches.push_back(j);
    return std::nullopt;
  }

  [[nodiscard]] std::optional<std::string_view> emit_continue() {
    if (loop_contexts.empty()) return kContinueOutsideLoop;
    if (deferred_scope_sync && loop_contexts.back().flushes_syncs) flush_scope_syncs();
    auto& loop = loop_contexts.back();
    if (loop.continue_target) {
      emit(VMOpCode::Jump, *loop.continue_target);
    } else {
      const std::uint32_t j = emit(VMOpCode::Jump, 0);
      loop_contexts.back().continue_patches.push_back(j);
    }
    return std::nullopt;
  }

  // ---- type checks -----------------------------------------------------

  // The check instruction for one descriptor; it leaves the checked value on
  // the stack. Every check appends its own table entry (no sharing).
  void emit_type_check(const TypeSpec& s) {
    if (const auto* p = s.get_if<type_desc::Primitive>()) {
      emit(VMOpCode::CheckType, p->kind);
    } else if (const auto* n = s.get_if<type_desc::Named>()) {
      emit(VMOpCode::CheckNominal, name_index(n->name));
    } else if (const auto* u = s.get_if<type_desc::Union>()) {
      union_specs.push_back(u->members);
      emit(VMOpCode::CheckUnion, static_cast<std::uint32_t>(union_specs.size() - 1));
    } else if (s.get_if<type_desc::Container>()) {
      composite_specs.push_back(s);
      emit(VMOpCode::CheckComposite, static_cast<std::uint32_t>(composite_specs.size() - 1));
    } else if (s.get_if<type_desc::Generic>()) {
      generic_specs.push_back(s);
      emit(VMOpCode::CheckGeneric, static_cast<std::uint32_t>(generic_specs.size() - 1));
    } else if (const auto* c = s.get_if<type_desc::Callable>()) {
      emit(VMOpCode::CheckCallable, c->count);
    }
    // Any: no check.
  }

  // ---- state the construct compilers read and write ---------------------

  std::string name{kModuleCodeName};
  OwnedValues<Traits> defaults;            // parameter defaults of the function being compiled
  OwnedPatterns<Traits> patterns;          // indexed by MatchPatternVM / MatchAssignPatternVM
  std::vector<std::vector<TypeSpec>> union_specs;
  std::vector<TypeSpec> composite_specs;
  std::vector<TypeSpec> generic_specs;
  std::vector<LoopContext> loop_contexts;  // innermost last
  // Module-level names whose scope copy is stale while `deferred_scope_sync`
  // is on; each name at most once.
  std::vector<NamedSlot> pending_scope_syncs;
  // One list per open block; the bottom one exists from the start.
  std::vector<std::vector<NamedSlot>> closure_lists;
  // The closure patches the module's own statements need; they then bypass
  // the bottom closure list (null: every patch, through the lists).
  std::shared_ptr<ModuleClosurePatches> module_patches;
  std::optional<std::string> pending_lambda_name;
  TextSet scope_read_names;  // names the function body has read from the scope
  std::uint64_t nargs = 0;
  std::uint64_t finally_depth = 0;
  std::uint32_t depth = 0;     // 0 at module level
  std::uint32_t position = 0;  // source byte offset stamped on every emitted instruction
  bool function_mode = false;
  bool statement_flag = false;
  bool deferred_scope_sync = false;
  bool pending_pure = false;

 private:
  using NameIndex = std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>>;
  static std::optional<std::uint32_t> find(const NameIndex& index, std::string_view text) {
    auto it = index.find(text);
    if (it == index.end()) return std::nullopt;
    return it->second;
  }
  static std::uint32_t intern(std::vector<std::string>& table, NameIndex& index, std::string_view text) {
    if (auto i = find(index, text)) return *i;
    if (table.size() >= 0xFFFFFFFFu) core_detail::core_fatal("name table exceeds 32-bit indices");
    table.emplace_back(text);
    const auto i = static_cast<std::uint32_t>(table.size() - 1);
    index.emplace(table.back(), i);
    return i;
  }

  // A module-level store: the slot only while scope syncs are deferred (the
  // name is queued for the write-back), else the slot and the scope.
  void store_module_slot(std::string_view text, std::uint32_t s) {
    if (deferred_scope_sync) {
      emit(VMOpCode::StoreLocal, s);
      for (const auto& e : pending_scope_syncs)
        if (e.name == text) return;
      pending_scope_syncs.push_back(NamedSlot{std::string(text), s});
      return;
    }
    emit(VMOpCode::DupTop);
    emit(VMOpCode::StoreLocal, s);
    emit(VMOpCode::StoreScope, name_index(text));
  }

  static constexpr std::size_t kFirstCodeRoom = 64;
  std::vector<Instruction> instructions_;
  std::vector<std::uint32_t> line_table_;
  OwnedValues<Traits> constants_;
  core_detail::ConstantIndex const_index_;
  std::vector<std::string> names_;
  NameIndex names_index_;
  std::vector<std::string> varnames_;
  NameIndex varnames_index_;
};

}  // namespace brisel::vm
