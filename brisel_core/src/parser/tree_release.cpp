#include "brisel_core/src/parser/tree_release.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "brisel_core/src/ir/ir.h"
#include "brisel_core/src/parser/node_layout.h"
#include "brisel_core/src/parser/tree_memory.h"
#include "brisel_core/src/parser/utils.h"

namespace brisel::parser {

namespace tree_release_detail {

#if BRISEL_DIRECT_NODES
using node_layout::Record;
using node_layout::Slot;
using node_layout::slot_of;

// A leaf's scanner state longer than its inline bytes has a block of its
// own (the overlay of the children's counts: a pointer or 24 bytes, then
// the length).
constexpr std::size_t kScannerStateAt = 48;
constexpr std::size_t kScannerInlineBytes = 24;

void release_scanner_state(Record* r) {
  if (!r->has_external_tokens) return;
  auto* base = reinterpret_cast<unsigned char*>(r) + kScannerStateAt;
  std::uint32_t length;
  std::memcpy(&length, base + kScannerInlineBytes, sizeof length);
  if (length <= kScannerInlineBytes) return;
  void* long_data;
  std::memcpy(&long_data, base, sizeof long_data);
  give_back_released_block(long_data);
}

// A reference less, counted as the runtime counts them; true for the last.
bool drop_reference(Record* r) { return __atomic_sub_fetch(&r->ref_count, 1, __ATOMIC_SEQ_CST) == 0; }

// The runtime's release of a subtree: each record whose last reference
// goes takes its children's references with it.
void release_record(const Record* top, std::vector<Record*>& stack) {
  auto* first = const_cast<Record*>(top);
  if (!drop_reference(first)) return;
  stack.push_back(first);
  while (!stack.empty()) {
    Record* r = stack.back();
    stack.pop_back();
    if (r->child_count == 0) {
      release_scanner_state(r);
      give_back_released_block(r);
      continue;
    }
    Slot* slots = reinterpret_cast<Slot*>(r) - r->child_count;
    for (std::uint32_t i = 0; i < r->child_count; ++i) {
      const Slot s = slots[i];
      if (s.leaf.is_inline) continue;
      auto* child = const_cast<Record*>(s.record);
      if (drop_reference(child)) stack.push_back(child);
    }
    give_back_released_block(slots);
  }
}

// Releases what a slot holds and leaves an empty leaf there.
void release_slot(Slot* slot, std::vector<Record*>& stack) {
  const Slot s = *slot;
  if (s.leaf.is_inline) return;
  Slot empty;
  std::memset(&empty, 0, sizeof empty);
  empty.leaf.is_inline = true;
  *slot = empty;
  release_record(s.record, stack);
}

bool is_hidden_record(const Slot& s) { return !s.leaf.is_inline && !s.record->visible && s.record->child_count > 0; }

// The slots below the root in order, entering the hidden records (the
// repetitions that hold the statements): `at(slot)` for every slot that
// is not a hidden record, or that is the next statement, true when the
// walk need not enter it; `left(slot)` once a hidden record's slots are
// all visited. Records of the wrappers lie among the statements' own, so
// each must go with its last statement for their slabs to empty.
template <class At, class Left>
void walk_skeleton(const Record* root, At at, Left left) {
  struct Frame {
    const Record* record;
    std::uint32_t next;
    Slot* slot;
  };
  std::vector<Frame> stack{{root, 0, nullptr}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.record->child_count) {
      Slot* done = f.slot;
      stack.pop_back();
      if (done) left(done);
      continue;
    }
    Slot* slot = const_cast<Slot*>(reinterpret_cast<const Slot*>(f.record) - f.record->child_count) + f.next++;
    if (!at(slot)) stack.push_back({slot->record, 0, slot});
  }
}
#endif

}  // namespace tree_release_detail

bool release_node(TSNode node) {
#if BRISEL_DIRECT_NODES
  namespace d = tree_release_detail;
  if (!tree_allocator_installed() || !direct_node_reading() || ts_node_is_null(node)) return false;
  std::vector<d::Record*> stack;
  d::release_slot(const_cast<d::Slot*>(static_cast<const d::Slot*>(node.id)), stack);
  return true;
#else
  (void)node;
  return false;
#endif
}

IrResult transform_taking_apart(TSNode root, std::string_view source) {
  if (std::strcmp(ts_node_type(root), "source_file") != 0) return transform_node(root, source);
  // transform_node's outermost checks and copy budget for the whole file,
  // then transform_source_file statement by statement: each statement is
  // converted as a node inside the file's conversion.
  if (ts_node_end_byte(root) > source.size()) return fail("WeirdError: syntax node lies outside the source text");
  CopyBudgetScope budget(root);
  const NodeList kids = named_children(root);
  ir::Nodes stmts;
  stmts.reserve(kids.size());
  bool apart = false;
#if BRISEL_DIRECT_NODES
  namespace d = tree_release_detail;
  const d::Record* top = d::slot_of(root).leaf.is_inline ? nullptr : d::slot_of(root).record;
  if (top && tree_allocator_installed() && direct_node_reading()) {
    // The walk must meet the statements in their order, each in its slot.
    std::size_t met = 0;
    d::walk_skeleton(
        top,
        [&](d::Slot* slot) {
          if (met < kids.size() && slot == kids.begin()[met].id) {
            ++met;
            return true;
          }
          return !d::is_hidden_record(*slot);
        },
        [](d::Slot*) {});
    apart = met == kids.size();
  }
  if (apart) {
    forget_free_tree_blocks();
    std::vector<d::Record*> stack;
    std::size_t next = 0;
    std::optional<std::string> failed;
    d::walk_skeleton(
        top,
        [&](d::Slot* slot) {
          if (next < kids.size() && slot == kids.begin()[next].id) {
            if (!failed) {
              auto v = transform_node(kids.begin()[next], source);
              if (v) stmts.push_back(std::move(*v));
              else failed = std::move(v.error());
            }
            ++next;
            d::release_slot(slot, stack);
            return true;
          }
          return !d::is_hidden_record(*slot);
        },
        [&](d::Slot* slot) { d::release_slot(slot, stack); });
    if (failed) return fail(std::move(*failed));
  }
#endif
  if (!apart) {
    BRISEL_TRY(each, transform_each(std::span<const TSNode>(kids.begin(), kids.size()), source));
    stmts = std::move(each);
  }
  return ir::IR(ir::Program{std::move(stmts)});
}

}  // namespace brisel::parser
