/*
 * Turns a finished code record into the shared object the VM runs, and derives the tables of its
 * hot form. The bounds analysis comes first, because refresh_hot_form reads its verdict; share
 * then makes the hot form and moves the record, while share_deferring_hot_form holds the verdict
 * back until take_deferred_hot_form. The code id, slot order and call name are filled on first
 * request through const methods, after sharing. The destructor releases the values held by the
 * constants, defaults and patterns.
 */
#include "brisel_kiln/src/vm/frame/code_object.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "brisel_kiln/src/vm/frame/frame.h"
#include "brisel_kiln/src/vm/frame/hot_code.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/value/owned_value.h"

namespace brisel::kiln::vm {
namespace code_object_detail {

// The standard 64-bit FNV-1a parameters. Changing either changes the code ids.
constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

struct Fnv {
  std::uint64_t h = kFnvOffset;
  void byte(std::uint8_t b) {
    h ^= b;
    h *= kFnvPrime;
  }
  // Feeds the low n bytes, least significant first, whatever the machine's byte order: 0x0102 with
  // n = 4 feeds 02, 01, 00, 00.
  void le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
  }
};

}  // namespace code_object_detail

// Constants, defaults and patterns are exchanged for empty ones so that the source's destructor
// releases nothing a second time. Fields not listed here start at their defaults: the JIT marks,
// the capture and make-site records, and the caches behind once flags, which cannot be moved. A
// record must therefore be moved before those are filled, and a new field that has to survive
// sharing must be added to this list.
CodeObject::CodeObject(CodeObject&& o) noexcept
    : name(std::move(o.name)),
      bytecode(std::move(o.bytecode)),
      constants(std::exchange(o.constants, {})),
      names(std::move(o.names)),
      varnames(std::move(o.varnames)),
      nlocals(o.nlocals),
      nargs(o.nargs),
      defaults(std::exchange(o.defaults, {})),
      vararg_idx(o.vararg_idx),
      freevars(std::move(o.freevars)),
      slotmap(std::move(o.slotmap)),
      is_pure(o.is_pure),
      complexity(o.complexity),
      line_table(std::move(o.line_table)),
      patterns(std::exchange(o.patterns, {})),
      union_specs(std::move(o.union_specs)),
      composite_specs(std::move(o.composite_specs)),
      generic_specs(std::move(o.generic_specs)),
      encoded_body(std::move(o.encoded_body)),
      definition(std::move(o.definition)),
      bounds(o.bounds),
      hot_bytecode(std::move(o.hot_bytecode)),
      hot_entry(o.hot_entry),
      hot_entry_block(o.hot_entry_block),
      hot_entry_steps(o.hot_entry_steps),
      hot_call_argc(o.hot_call_argc),
      hot_deferred(o.hot_deferred),
      names_super(o.names_super),
      hot_lines(std::move(o.hot_lines)),
      name_slots(std::move(o.name_slots)),
      scope_hints(std::move(o.scope_hints)),
      field_hints(std::move(o.field_hints)),
      method_hints(std::move(o.method_hints)),
      method_sites(std::move(o.method_sites)),
      type_test_outcomes(std::move(o.type_test_outcomes)) {}

CodeObject::~CodeObject() {
  StructRegistry* registry = current_tables().structs;
  release_owned_values(constants, registry);
  release_owned_values(defaults, registry);
  for (auto& p : patterns) release_pattern_values(p);
}

brisel::vm::CodeTables CodeObject::tables() const {
  return brisel::vm::CodeTables{constants.size(),   names.size(),           nlocals,
                                patterns.size(),    union_specs.size(),     composite_specs.size(),
                                generic_specs.size()};
}

namespace {

// The count of values a MakeStruct or MakeTrait pops for its descriptor
// constant: the element the VM reads (item 2 of a struct's, item 3 of a
// trait's) when it is an int. Anything the VM would read otherwise (another
// index type, a count that does not fit) is not told, and the code keeps its
// checked stack.
std::optional<std::uint32_t> descriptor_defaults(const void* ctx, VMOpCode op, std::uint32_t index) {
  const auto& constants = *static_cast<const std::vector<Value>*>(ctx);
  if (index >= constants.size() || !constants[index].is_pyobj()) return std::nullopt;
  const Py_ssize_t at = op == VMOpCode::MakeStruct ? 2 : 3;
  PyObject* obj = value_to_py(constants[index]);
  std::optional<std::uint32_t> out;
  // The length test comes before PyTuple_GET_ITEM, which does no range check of its own.
  if (obj && PyTuple_Check(obj) && at < PyTuple_GET_SIZE(obj)) {
    PyObject* n = PyTuple_GET_ITEM(obj, at);
    if (PyLong_CheckExact(n)) {
      const long long v = PyLong_AsLongLong(n);
      // An int too large for long long reads as -1 with an error set, so the lower bound drops it
      // and PyErr_Clear below removes the error. 2^32 fits a long long but fails the upper bound.
      if (v >= 0 && v <= 0xFFFFFFFFLL) out = static_cast<std::uint32_t>(v);
    }
  }
  PyErr_Clear();
  Py_XDECREF(obj);
  return out;
}

}  // namespace

void CodeObject::analyse_bounds() {
  // The constants' address travels as an untyped pointer that descriptor_defaults casts back, so
  // the type here and the cast there must change together.
  bounds = brisel::vm::analyse_code(bytecode, tables(), brisel::vm::DefaultsCounter{&constants, &descriptor_defaults});
}

void CodeObject::refresh_bounds() {
  analyse_bounds();
  refresh_hot_form();
}

namespace {

// Whether every PopBlock that closes the block instruction 0 opens comes
// right before a Return: what that PopBlock does to the slots then changes
// nothing anyone sees, since the frame goes at once (blocks nest in the
// code as they run: no jump leaves one but through its PopBlock or a
// return).
bool function_block_ends_at_returns(const std::vector<brisel::vm::Instruction>& code) {
  // For PushBlock, PushBlock, PopBlock, PopBlock, Return, the first PopBlock is met at depth 2 and
  // passes untested; the second, at depth 1, is followed by the Return, so the answer is true.
  std::size_t depth = 0;
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (code[i].opcode == VMOpCode::PushBlock) {
      ++depth;
    } else if (code[i].opcode == VMOpCode::PopBlock) {
      // The scan follows code order, not jumps. A second return path with its own closing PopBlock
      // meets depth 0 here and gives false, which only costs the shortcut past the block.
      if (depth == 0) return false;
      if (depth == 1 && (code[i].arg != 0 || i + 1 == code.size() || code[i + 1].opcode != VMOpCode::Return)) {
        return false;
      }
      --depth;
    }
  }
  return true;
}

}  // namespace

void CodeObject::refresh_hot_form() {
  // Cleared on every refresh, so share_deferring_hot_form has to set the flag after its refresh,
  // not before.
  hot_deferred = false;
  if (bounds.runs_unchecked) {
    hot_bytecode = fuse_hot_pairs(bytecode, names, constants);
    // Each TypeOf's site, from 1, in its hot argument (the hot loop runs
    // none, the general loop reads the code's own instruction).
    std::uint32_t type_sites = 0;
    for (Instruction& ins : hot_bytecode) {
      if (ins.opcode == VMOpCode::TypeOf) ins.arg = ++type_sites;
    }
    type_test_outcomes.reset();
    if (type_sites != 0) {
      // One row of kFixedTypeNames words per site, so three TypeOf instructions give 30 words, all
      // zero for unknown.
      type_test_outcomes =
          std::make_unique<std::atomic<std::uint32_t>[]>(std::size_t{type_sites} * kFixedTypeNames);
    }
    // Filled with zeros first because the line table may be shorter than the code: with 5
    // instructions and 3 entries, the last two lines read 0.
    hot_lines.assign(bytecode.size(), 0);
    std::copy_n(line_table.begin(), std::min(line_table.size(), bytecode.size()), hot_lines.begin());
    // These arrays start zeroed, and zero means nothing found yet, so a refresh forgets every
    // earlier hint. Three names give 6 scope words, 6 field words, 3 method words and 12
    // method-site records.
    scope_hints = std::make_unique<std::atomic<std::uint64_t>[]>(2 * names.size());
    field_hints = std::make_unique<std::atomic<std::uint64_t>[]>(2 * names.size());
    method_hints = std::make_unique<std::atomic<std::uint64_t>[]>(names.size());
    method_sites = std::make_unique<MethodSite[]>(kMethodSiteRecords * names.size());
    name_slots.assign(names.size(), kNoNameSlot);
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (auto it = slotmap.find(names[i]); it != slotmap.end()) name_slots[i] = it->second;
    }
  } else {
    // Drops what an earlier refresh made, so no hot table outlives a verdict that no longer allows
    // unchecked running.
    name_slots.clear();
    hot_bytecode.clear();
    hot_lines.clear();
    scope_hints.reset();
    field_hints.reset();
    method_hints.reset();
    method_sites.reset();
    type_test_outcomes.reset();
  }
  hot_entry = bounds.runs_unchecked && vararg_idx < 0 && nlocals <= kMaxFrameLocals && nargs <= nlocals &&
              nargs <= kSmallCallArgs;
  const bool opens_block = !bytecode.empty() && bytecode[0].opcode == VMOpCode::PushBlock &&
                           !brisel::vm::push_block_module_level(bytecode[0].arg);
  // The block's first slot must lie past the parameters: with nargs 2, slot 2 qualifies, but slot
  // 1 would cover an argument. opens_block is tested first, so instruction 0 exists and is a
  // PushBlock when its argument is decoded.
  hot_entry_block = hot_entry && opens_block && brisel::vm::push_block_first_slot(bytecode[0].arg) >= nargs &&
                    function_block_ends_at_returns(bytecode);
  hot_entry_steps = hot_entry_block ? 2 : 1;
  // With nargs 2, a max_stack of 32 gives 2, while 33 gives kNoHotCall because it exceeds
  // kFreshFrameStack.
  hot_call_argc = hot_entry && bounds.max_stack <= kFreshFrameStack ? static_cast<std::uint32_t>(nargs) : kNoHotCall;
  names_super = std::find(names.begin(), names.end(), "super") != names.end();
}

bool CodeObject::take_deferred_hot_form() {
  if (!hot_deferred) return false;
  // The verdict is restored first because refresh_hot_form reads it. The refresh also clears
  // hot_deferred, so a second call returns false.
  bounds.runs_unchecked = true;
  refresh_hot_form();
  return true;
}

brisel::vm::CodeBounds CodeObject::proven_bounds() const {
  brisel::vm::CodeBounds out = bounds;
  // hot_deferred is set only from a proven verdict, so raising the flag in the copy claims nothing
  // the analysis did not show.
  if (hot_deferred) out.runs_unchecked = true;
  return out;
}

const std::vector<std::pair<std::uint64_t, const std::string*>>& CodeObject::slots_in_order() const {
  std::call_once(slot_order_once_, [this] {
    slot_order_.reserve(slotmap.size());
    // The entries point at the map's own key strings, so slotmap must not change once this order
    // is made.
    for (const auto& [slot_name, slot] : slotmap) slot_order_.emplace_back(slot, &slot_name);
    std::sort(slot_order_.begin(), slot_order_.end());
  });
  return slot_order_;
}

std::string_view CodeObject::intern_call_name() const {
  const std::string& text = call_name_text(name);
  // Stores the address, not a copy, so the text has to outlive the code object. The release pairs
  // with the acquire in call_name, so a thread that sees the pointer also sees the finished
  // string. Threads arriving together may each do the lookup.
  call_name_.store(&text, std::memory_order_release);
  return text;
}

std::uint64_t CodeObject::code_id() const {
  // Hashes the original bytecode, not hot_bytecode, so making the hot form later does not change
  // the id.
  std::call_once(code_id_once_, [this] { code_id_ = compute_code_id(bytecode, constants, names); });
  return code_id_;
}

std::uint64_t compute_code_id(std::span<const Instruction> bytecode, std::span<const Value> constants,
                              std::span<const std::string> names) {
  code_object_detail::Fnv f;
  for (const auto& ins : bytecode) {
    f.byte(static_cast<std::uint8_t>(ins.opcode));
    f.le(ins.arg, 4);
  }
  // Constants count by their word, not by what it refers to, so equal contents behind different
  // words give different ids.
  for (Value v : constants) f.le(v.bits, 8);
  for (const auto& n : names) {
    for (unsigned char c : n) f.byte(c);
    // The zero byte ends each name, so that "ab", "c" and "a", "bc" do not feed the same bytes.
    f.byte(0);
  }
  return f.h;
}

SharedCode share(CodeObject&& code) {
  // The hot form is made before the move, which carries its tables into the shared block. The
  // bounds must already be set by then.
  code.refresh_hot_form();
  return std::make_shared<CodeObject>(std::move(code));
}

SharedCode share_deferring_hot_form(CodeObject&& code) {
  const bool proven = code.bounds.runs_unchecked;
  // What holds without the hot form (names_super, no hot entry).
  code.bounds.runs_unchecked = false;
  code.refresh_hot_form();
  // Set after the refresh, which clears it. Code whose bounds were not proven gets false and stays
  // on the general loop.
  code.hot_deferred = proven;
  return std::make_shared<CodeObject>(std::move(code));
}

bool set_pure_if_unshared(const SharedCode& code, bool is_pure) {
  // One holder: the caller's. Code objects have no weak observers.
  if (!code || code.use_count() != 1) return false;
  code->is_pure = is_pure;
  return true;
}

}  // namespace brisel::kiln::vm
