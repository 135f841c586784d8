#include "brisel_kiln/src/vm/frame/hot_code.h"

namespace brisel::kiln::vm {
namespace {

// A fused handler without a path for its operands runs its pieces on their
// plain handlers, so every piece must have one in the hot loop.
#define BRISEL_FUSED_ON(opcode) static_assert(is_hot_opcode(brisel::vm::VMOpCode::opcode));
#define BRISEL_FUSED_PIECES(name, cases) cases
BRISEL_FUSED_BINARIES(BRISEL_FUSED_PIECES)
BRISEL_STORE_BINARIES(BRISEL_FUSED_PIECES)
#undef BRISEL_FUSED_PIECES
#undef BRISEL_FUSED_ON
static_assert(is_hot_opcode(brisel::vm::VMOpCode::LoadLocal) && is_hot_opcode(brisel::vm::VMOpCode::LoadConst) &&
              is_hot_opcode(brisel::vm::VMOpCode::LoadScope) &&
              is_hot_opcode(brisel::vm::VMOpCode::StoreLocal) && is_hot_opcode(brisel::vm::VMOpCode::GetAttr) &&
              is_hot_opcode(brisel::vm::VMOpCode::GetItem) && is_hot_opcode(brisel::vm::VMOpCode::CallMethod) &&
              is_hot_opcode(brisel::vm::VMOpCode::FormatValue) && is_hot_opcode(brisel::vm::VMOpCode::BuildString) &&
              is_hot_opcode(brisel::vm::VMOpCode::PopBlock) && is_hot_opcode(brisel::vm::VMOpCode::Return) &&
              is_hot_opcode(brisel::vm::VMOpCode::StoreScope));

using brisel::vm::Instruction;
using brisel::vm::VMOpCode;

// The fused opcode for `first` followed by `second`; 0 when the pair has none.
std::uint8_t fused_opcode(const Instruction& first_ins, VMOpCode second) {
  const VMOpCode first = first_ins.opcode;
  if (second == VMOpCode::Return) {
    if (first == VMOpCode::LoadLocal) return static_cast<std::uint8_t>(FusedOp::LocalReturn);
    if (first == VMOpCode::PopBlock && first_ins.arg == 0) return static_cast<std::uint8_t>(FusedOp::BlockReturn);
    return 0;
  }
  if (second == VMOpCode::StoreScope)
    return first == VMOpCode::LoadLocal ? static_cast<std::uint8_t>(FusedOp::LocalStoreScope) : 0;
  const bool local = first == VMOpCode::LoadLocal;
  if (!local && first != VMOpCode::LoadConst) return 0;
  FusedOp op = FusedOp::End;
#define BRISEL_FUSED_ON(opcode) case VMOpCode::opcode:
#define BRISEL_FUSED_ARM(name, cases)                          \
  cases                                                        \
    op = local ? FusedOp::Local##name : FusedOp::Const##name;  \
    break;
  switch (second) {
    case VMOpCode::StoreLocal:
      op = local ? FusedOp::LocalStore : FusedOp::ConstStore;
      break;
    case VMOpCode::GetAttr:
      if (!local) return 0;
      op = FusedOp::LocalGetAttr;
      break;
    BRISEL_FUSED_BINARIES(BRISEL_FUSED_ARM)
    default:
      return 0;
  }
#undef BRISEL_FUSED_ARM
#undef BRISEL_FUSED_ON
  return static_cast<std::uint8_t>(op);
}

// A FormatValue whose Int the hot loop may leave unformatted: no spec, and
// no conversion or str() (what format_plain writes as digits).
bool plain_format(const Instruction& ins) {
  return ins.opcode == VMOpCode::FormatValue && (ins.arg & 1) == 0 && ((ins.arg >> 1) & 3) <= 1;
}

// Whether some jump of `code` lands on each instruction.
std::vector<char> landing_points(std::span<const Instruction> code) {
  const std::size_t n = code.size();
  std::vector<char> landed(n, 0);
  for (std::size_t c = 0; c < n; ++c) {
    if (!brisel::vm::carries_jump(code[c].opcode)) continue;
    const std::uint64_t t = brisel::vm::jump_target(code[c], c);
    if (t < n) landed[t] = 1;
  }
  return landed;
}

bool plain_load(VMOpCode op) { return op == VMOpCode::LoadLocal || op == VMOpCode::LoadConst; }

// Marks the borrowed groups (hot_code.h): at the LoadLocal that starts one,
// still a plain load in the hot form.
void group_borrowed_loads(std::span<const Instruction> code, std::span<const std::string> names,
                          const std::vector<char>& landed, std::vector<Instruction>& hot) {
  for (std::size_t j = 0; j < code.size(); ++j) {
    const Instruction& ins = code[j];
    std::size_t loads = 0;
    FusedOp op = FusedOp::End;
    if (ins.opcode == VMOpCode::GetItem && ins.arg == 0) {
      loads = 2;
      op = FusedOp::LocalItem;
    } else if (ins.opcode == VMOpCode::CallMethod && (ins.arg >> 16) < names.size()) {
      const std::string& name = names[ins.arg >> 16];
      const std::uint32_t argc = ins.arg & 0xFFFF;
      if (!(name == "get" && (argc == 1 || argc == 2)) && !(name == "append" && argc == 1) &&
          !((name == "strip" || name == "lstrip" || name == "rstrip") && argc == 1)) {
        continue;
      }
      loads = argc + 1;
      op = FusedOp::LocalMethod;
    } else {
      continue;
    }
    if (j < loads) continue;
    const std::size_t k = j - loads;
    if (code[k].opcode != VMOpCode::LoadLocal || hot[k].opcode != VMOpCode::LoadLocal) continue;
    bool plain = true;
    for (std::size_t i = k + 1; i <= j && plain; ++i) {
      plain = !landed[i] && (i == j || (plain_load(code[i].opcode) && hot[i].opcode == code[i].opcode));
    }
    if (plain) hot[k].opcode = static_cast<VMOpCode>(op);
  }
  // The appends of an item (`line.append(chars[i])`), on the item groups
  // marked above.
  for (std::size_t j = 4; j < code.size(); ++j) {
    const Instruction& call = code[j];
    if (call.opcode != VMOpCode::CallMethod || (call.arg & 0xFFFF) != 1 || (call.arg >> 16) >= names.size() ||
        names[call.arg >> 16] != "append" || code[j - 1].opcode != VMOpCode::GetItem || code[j - 1].arg != 0 ||
        hot[j - 3].opcode != static_cast<VMOpCode>(FusedOp::LocalItem)) {
      continue;
    }
    const std::size_t k = j - 4;
    if (code[k].opcode != VMOpCode::LoadLocal || hot[k].opcode != VMOpCode::LoadLocal || landed[k + 1] || landed[j]) {
      continue;
    }
    if (j + 1 >= code.size() || code[j + 1].opcode != VMOpCode::PopTop || landed[j + 1]) continue;
    hot[k].opcode = static_cast<VMOpCode>(AsideOp::ItemAppend);
  }
}

// Marks the counter updates (hot_code.h) at their first LoadLocal; after
// the borrowed groups, whose marks they stand on.
void group_counter_updates(std::span<const Instruction> code, const std::vector<char>& landed,
                           std::vector<Instruction>& hot) {
  const auto is = [&code](std::size_t i, VMOpCode op) { return i < code.size() && code[i].opcode == op; };
  for (std::size_t i = 0; i + 7 < code.size(); ++i) {
    if (hot[i].opcode != VMOpCode::LoadLocal || !is(i + 1, VMOpCode::LoadLocal)) continue;
    const std::uint32_t d = code[i].arg;
    const std::uint32_t k = code[i + 1].arg;
    if (d == k || !is(i + 2, VMOpCode::LoadLocal) || code[i + 2].arg != d || !is(i + 3, VMOpCode::LoadLocal) ||
        code[i + 3].arg != k) {
      continue;
    }
    // The read: the get's group (its default a constant) or the item's.
    std::size_t at = i + 4;
    std::uint32_t marks = 0;
    if (hot[i + 2].opcode == static_cast<VMOpCode>(FusedOp::LocalMethod) && is(at, VMOpCode::LoadConst) &&
        is(at + 1, VMOpCode::CallMethod) && (code[at + 1].arg & 0xFFFF) == 2) {
      at += 2;
      marks |= kBumpGet;
    } else if (hot[i + 2].opcode == static_cast<VMOpCode>(FusedOp::LocalItem) && is(at, VMOpCode::GetItem)) {
      at += 1;
    } else {
      continue;
    }
    if (at >= code.size() || !plain_load(code[at].opcode) || d >= kBumpConstStep) continue;
    if (code[at].opcode == VMOpCode::LoadConst) marks |= kBumpConstStep;
    const VMOpCode op = at + 1 < code.size() ? code[at + 1].opcode : VMOpCode::Nop;
    if (op == VMOpCode::Sub || op == VMOpCode::SubInt) {
      marks |= kBumpSub;
    } else if (op != VMOpCode::Add && op != VMOpCode::AddInt) {
      continue;
    }
    if (!is(at + 2, VMOpCode::SetItem)) continue;
    bool straight = true;
    for (std::size_t j = i + 1; j <= at + 2 && straight; ++j) straight = !landed[j];
    if (straight) {
      hot[i].opcode = static_cast<VMOpCode>(FusedOp::LocalBump);
      hot[i].arg = d | marks;
    }
  }
}

// Marks the wider counter updates (AsideOp::DictBump, hot_code.h) at their first
// LoadLocal; after the counter updates proper, which keep theirs.
void group_wide_counter_updates(std::span<const Instruction> code, std::span<const std::string> names,
                                std::vector<Instruction>& hot) {
  const auto is = [&code](std::size_t i, VMOpCode op) { return i < code.size() && code[i].opcode == op; };
  const auto same = [&code](std::size_t a, std::size_t b) {
    return code[a].opcode == code[b].opcode && code[a].arg == code[b].arg;
  };
  const auto key_op = [&](std::size_t i) {
    switch (i < code.size() ? code[i].opcode : VMOpCode::Nop) {
      case VMOpCode::Mod:
      case VMOpCode::Add:
      case VMOpCode::AddInt:
      case VMOpCode::Sub:
      case VMOpCode::SubInt:
      case VMOpCode::Mul:
      case VMOpCode::MulInt:
        return true;
      default:
        return false;
    }
  };
  const auto get_call = [&](std::size_t i, std::uint32_t argc) {
    return is(i, VMOpCode::CallMethod) && (code[i].arg & 0xFFFF) == argc && (code[i].arg >> 16) < names.size() &&
           names[code[i].arg >> 16] == "get";
  };
  // The jumps landing on each instruction, counted only where a form asks.
  std::vector<std::uint32_t> landings;
  const auto landings_at = [&](std::size_t t) {
    if (landings.empty()) {
      landings.assign(code.size(), 0);
      for (std::size_t c = 0; c < code.size(); ++c) {
        if (!brisel::vm::carries_jump(code[c].opcode)) continue;
        const std::uint64_t to = brisel::vm::jump_target(code[c], c);
        if (to < code.size()) ++landings[to];
      }
    }
    return landings[t];
  };
  for (std::size_t i = 0; i + 7 < code.size(); ++i) {
    // A LocalBump proper is taken too: it starts aside, for an Int key.
    const bool local_bump = hot[i].opcode == static_cast<VMOpCode>(FusedOp::LocalBump);
    if ((hot[i].opcode != VMOpCode::LoadLocal && !local_bump) || code[i].opcode != VMOpCode::LoadLocal) continue;
    const std::uint32_t d = code[i].arg;
    if (d >= kBumpWideSlots) continue;
    std::uint32_t marks = 0;
    if (is(i + 1, VMOpCode::LoadLocal) && code[i + 1].arg != d && is(i + 2, VMOpCode::LoadLocal) &&
        code[i + 2].arg == d) {
      // a slot key
    } else if (i + 3 < code.size() && plain_load(code[i + 1].opcode) && plain_load(code[i + 2].opcode) &&
               key_op(i + 3)) {
      marks |= kBumpKeyOp;
    } else {
      continue;
    }
    const std::uint32_t key_len = marks & kBumpKeyOp ? 3 : 1;
    if (!is(i + key_len + 1, VMOpCode::LoadLocal) || code[i + key_len + 1].arg != d) continue;
    bool twice = i + 2 * key_len + 1 < code.size();
    for (std::uint32_t k = 1; k <= key_len && twice; ++k) twice = same(i + k, i + key_len + 1 + k);
    if (!twice) continue;
    const std::size_t r = i + 2 * key_len + 2;
    BumpRead read;
    if (is(r, VMOpCode::GetItem) && code[r].arg == 0) {
      read = BumpRead::Item;
    } else if (is(r, VMOpCode::LoadConst) && get_call(r + 1, 2)) {
      read = BumpRead::GetDefault;
    } else if (get_call(r, 1) && is(r + 1, VMOpCode::JumpIfNotNoneOrPop) &&
               brisel::vm::jump_target(code[r + 1], r + 1) == r + 3 && is(r + 2, VMOpCode::LoadConst)) {
      read = BumpRead::GetOr;
    } else {
      continue;
    }
    // A slot key with the item or a get with a default only where LocalBump
    // proper has it (its pieces are this form's).
    if (key_len == 1 && read != BumpRead::GetOr && !local_bump) continue;
    marks |= static_cast<std::uint32_t>(read) << kBumpReadShift;
    const BumpPieces pieces = bump_pieces(marks);
    const std::size_t n_at = i + pieces.step_at;
    if (n_at + 2 >= code.size() || !plain_load(code[n_at].opcode)) continue;
    if (!is(n_at + 1, VMOpCode::Add) && !is(n_at + 1, VMOpCode::AddInt) && !is(n_at + 1, VMOpCode::Sub) &&
        !is(n_at + 1, VMOpCode::SubInt)) {
      continue;
    }
    if (!is(n_at + 2, VMOpCode::SetItem)) continue;
    bool straight = true;
    for (std::size_t j = i + 1; j <= n_at + 2 && straight; ++j) {
      const std::uint32_t allowed = read == BumpRead::GetOr && j == n_at ? 1 : 0;
      straight = landings_at(j) <= allowed;
    }
    if (straight) {
      hot[i].opcode = static_cast<VMOpCode>(AsideOp::DictBump);
      hot[i].arg = d | marks;
    }
  }
}

// Marks the item stores, copies and updates (hot_code.h) at their first
// LoadLocal; after the counter updates, which keep theirs.
void group_item_stores(std::span<const Instruction> code, const std::vector<char>& landed,
                       std::vector<Instruction>& hot) {
  const auto is = [&code](std::size_t i, VMOpCode op) { return i < code.size() && code[i].opcode == op; };
  // A load that runs as it stands in the hot form.
  const auto load = [&](std::size_t i) { return i < code.size() && plain_load(code[i].opcode) && hot[i].opcode == code[i].opcode; };
  const auto straight = [&landed](std::size_t from, std::size_t to) {
    for (std::size_t j = from; j <= to; ++j)
      if (landed[j]) return false;
    return true;
  };
  for (std::size_t i = 0; i + 3 < code.size(); ++i) {
    if (code[i].opcode != VMOpCode::LoadLocal || hot[i].opcode != VMOpCode::LoadLocal || !load(i + 1)) continue;
    FusedOp op = FusedOp::End;
    std::size_t last = 0;
    if (load(i + 2) && is(i + 3, VMOpCode::SetItem)) {
      op = FusedOp::LocalItemStore;
      last = i + 3;
    } else if (is(i + 2, VMOpCode::LoadLocal) && i + 3 < code.size() && plain_load(code[i + 3].opcode) &&
               is(i + 4, VMOpCode::GetItem) && code[i + 4].arg == 0) {
      if (is(i + 5, VMOpCode::SetItem)) {
        op = FusedOp::LocalItemCopy;
        last = i + 5;
      } else if (code[i + 2].arg == code[i].arg && code[i + 3].opcode == code[i + 1].opcode &&
                 code[i + 3].arg == code[i + 1].arg) {
        op = FusedOp::LocalItemUpdate;
        last = i + 4;
      }
    }
    if (op == FusedOp::End || !straight(i + 1, last)) continue;
    hot[i].opcode = static_cast<VMOpCode>(op);
    if (op == FusedOp::LocalItemCopy && is(i + 1, VMOpCode::LoadLocal) && is(i + 3, VMOpCode::LoadLocal) &&
        code[i].arg < kSwapSlotLimit && code[i + 1].arg < kSwapSlotLimit && code[i + 2].arg < kSwapSlotLimit &&
        code[i + 3].arg < kSwapSlotLimit) {
      hot[i].arg = kSwapSlotsMark | code[i].arg | (code[i + 1].arg << 7) | (code[i + 2].arg << 14) |
                   (code[i + 3].arg << 21);
    }
  }
  // An operator whose result a SetItem stores.
  for (std::size_t i = 0; i + 1 < code.size(); ++i) {
    if (hot[i].opcode != code[i].opcode || !is(i + 1, VMOpCode::SetItem) || landed[i + 1]) continue;
    switch (code[i].opcode) {
      case VMOpCode::Add:
      case VMOpCode::AddInt:
      case VMOpCode::AddFloat:
        hot[i].opcode = static_cast<VMOpCode>(FusedOp::AddItemStore);
        break;
      case VMOpCode::Sub:
      case VMOpCode::SubInt:
      case VMOpCode::SubFloat:
        hot[i].opcode = static_cast<VMOpCode>(FusedOp::SubItemStore);
        break;
      case VMOpCode::Mul:
      case VMOpCode::MulInt:
      case VMOpCode::MulFloat:
        hot[i].opcode = static_cast<VMOpCode>(FusedOp::MulItemStore);
        break;
      default:
        break;
    }
  }
  // An item read into a slot: the group of its read, then the store.
  for (std::size_t i = 0; i + 3 < code.size(); ++i) {
    if (hot[i].opcode == static_cast<VMOpCode>(FusedOp::LocalItem) && is(i + 3, VMOpCode::StoreLocal) &&
        hot[i + 3].opcode == VMOpCode::StoreLocal && !landed[i + 3]) {
      hot[i].opcode = static_cast<VMOpCode>(FusedOp::LocalItemSlot);
    }
  }
}

// Marks the whole-statement list groups (hot_code.h): the swap, the shifted
// copy, the updates by a product and the root of a namespace's sqrt. After
// the item stores, whose marks the swap and the updates stand on.
void group_list_statements(std::span<const Instruction> code, std::span<const std::string> names,
                           const std::vector<char>& landed, std::vector<Instruction>& hot) {
  const auto is = [&code](std::size_t i, VMOpCode op) { return i < code.size() && code[i].opcode == op; };
  const auto load = [&code](std::size_t i) { return i < code.size() && plain_load(code[i].opcode); };
  const auto same = [&code](std::size_t a, std::size_t b) {
    return code[a].opcode == code[b].opcode && code[a].arg == code[b].arg;
  };
  const auto straight = [&landed](std::size_t from, std::size_t to) {
    for (std::size_t j = from; j <= to; ++j)
      if (j >= landed.size() || landed[j]) return false;
    return true;
  };
  const auto hot_is = [&hot](std::size_t i, FusedOp op) {
    return i < hot.size() && hot[i].opcode == static_cast<VMOpCode>(op);
  };
  const auto additive = [&](std::size_t i) {
    return is(i, VMOpCode::Add) || is(i, VMOpCode::AddInt) || is(i, VMOpCode::Sub) || is(i, VMOpCode::SubInt);
  };
  const auto arith = [&](std::size_t i) {
    return is(i, VMOpCode::Add) || is(i, VMOpCode::AddInt) || is(i, VMOpCode::AddFloat) || is(i, VMOpCode::Sub) ||
           is(i, VMOpCode::SubInt) || is(i, VMOpCode::SubFloat) || is(i, VMOpCode::Mul) || is(i, VMOpCode::MulInt) ||
           is(i, VMOpCode::MulFloat);
  };
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (hot_is(i, FusedOp::LocalItemSlot) && hot_is(i + 4, FusedOp::LocalItemCopy) &&
        hot_is(i + 10, FusedOp::LocalItemStore) && is(i + 13, VMOpCode::SetItem)) {
      const std::uint32_t s = code[i].arg;
      const std::uint32_t t = code[i + 3].arg;
      const auto key_ok = [&](std::size_t k) { return !(code[k].opcode == VMOpCode::LoadLocal && code[k].arg == t); };
      if (s != t && code[i + 4].arg == s && same(i + 5, i + 1) && code[i + 6].opcode == VMOpCode::LoadLocal &&
          code[i + 6].arg == s && code[i + 10].arg == s && same(i + 11, i + 7) && is(i + 12, VMOpCode::LoadLocal) &&
          code[i + 12].arg == t && key_ok(i + 1) && key_ok(i + 7) && straight(i + 1, i + 13)) {
        hot[i].opcode = static_cast<VMOpCode>(FusedOp::LocalItemSwap);
        const std::uint32_t ki = code[i + 1].arg;
        const std::uint32_t kj = code[i + 7].arg;
        if (is(i + 1, VMOpCode::LoadLocal) && is(i + 7, VMOpCode::LoadLocal) && s < kSwapSlotLimit &&
            ki < kSwapSlotLimit && kj < kSwapSlotLimit && t < kSwapSlotLimit) {
          hot[i].arg = kSwapSlotsMark | s | (ki << 7) | (kj << 14) | (t << 21);
        }
      }
      continue;
    }
    if (hot_is(i, FusedOp::LocalItemUpdate)) {
      if (load(i + 5) && load(i + 6) && arith(i + 7) && arith(i + 8) && is(i + 9, VMOpCode::SetItem) &&
          straight(i + 1, i + 9)) {
        hot[i].opcode = static_cast<VMOpCode>(FusedOp::LocalItemUpdateProduct);
        const bool slots = is(i + 5, VMOpCode::LoadLocal) && is(i + 6, VMOpCode::LoadLocal) &&
                           (is(i + 7, VMOpCode::Mul) || is(i + 7, VMOpCode::MulInt) || is(i + 7, VMOpCode::MulFloat));
        const bool sub = is(i + 8, VMOpCode::Sub) || is(i + 8, VMOpCode::SubInt) || is(i + 8, VMOpCode::SubFloat);
        const bool add = is(i + 8, VMOpCode::Add) || is(i + 8, VMOpCode::AddInt) || is(i + 8, VMOpCode::AddFloat);
        if (slots && (sub || add) && code[i].arg < kSlotProductSub) {
          hot[i].arg = code[i].arg | kSlotProductMark | (sub ? kSlotProductSub : 0);
        }
      } else if (load(i + 5) && is(i + 6, VMOpCode::LoadLocal) && load(i + 7) && is(i + 8, VMOpCode::GetItem) &&
                 code[i + 8].arg == 0 && arith(i + 9) && arith(i + 10) && is(i + 11, VMOpCode::SetItem) &&
                 straight(i + 1, i + 11)) {
        hot[i].opcode = static_cast<VMOpCode>(FusedOp::LocalItemUpdateItem);
      }
      continue;
    }
    if (code[i].opcode == VMOpCode::LoadLocal && hot[i].opcode == VMOpCode::LoadLocal && load(i + 1) &&
        hot[i + 1].opcode == code[i + 1].opcode && is(i + 2, VMOpCode::LoadLocal) && load(i + 3) && load(i + 4) &&
        additive(i + 5) && is(i + 6, VMOpCode::GetItem) && code[i + 6].arg == 0 && is(i + 7, VMOpCode::SetItem) &&
        straight(i + 1, i + 7)) {
      hot[i].opcode = static_cast<VMOpCode>(FusedOp::LocalItemShift);
      if (is(i + 1, VMOpCode::LoadLocal) && is(i + 3, VMOpCode::LoadLocal) && is(i + 4, VMOpCode::LoadConst) &&
          code[i].arg < kSwapSlotLimit && code[i + 1].arg < kSwapSlotLimit && code[i + 2].arg < kSwapSlotLimit &&
          code[i + 3].arg < kSwapSlotLimit) {
        hot[i].arg = kSwapSlotsMark | code[i].arg | (code[i + 1].arg << 7) | (code[i + 2].arg << 14) |
                     (code[i + 3].arg << 21) | (is(i + 5, VMOpCode::Sub) || is(i + 5, VMOpCode::SubInt) ? kShiftSub : 0);
      }
      continue;
    }
    if (hot_is(i, FusedOp::LocalItem) && hot_is(i + 3, FusedOp::LocalItem) && arith(i + 6) &&
        straight(i + 1, i + 6)) {
      const bool store = is(i + 7, VMOpCode::StoreLocal) && hot[i + 7].opcode == VMOpCode::StoreLocal &&
                         straight(i + 7, i + 7);
      hot[i].opcode = static_cast<VMOpCode>(store ? FusedOp::LocalItemPairStore : FusedOp::LocalItemPair);
      continue;
    }
    if (code[i].opcode == VMOpCode::LoadScope && hot[i].opcode == VMOpCode::LoadScope && load(i + 1) &&
        hot[i + 1].opcode == code[i + 1].opcode && is(i + 2, VMOpCode::CallMethod) &&
        (code[i + 2].arg & 0xFFFF) == 1 && (code[i + 2].arg >> 16) < names.size() &&
        names[code[i + 2].arg >> 16] == "sqrt" && straight(i + 1, i + 2)) {
      hot[i].opcode = static_cast<VMOpCode>(FusedOp::ScopeSqrt);
    }
  }
}

// Marks the tuple unpackings into slots (hot_code.h).
void group_slot_unpacks(std::span<const Instruction> code, const std::vector<char>& landed,
                        std::vector<Instruction>& hot) {
  for (std::size_t i = 0; i + 2 < code.size(); ++i) {
    if (hot[i].opcode != VMOpCode::LoadLocal || code[i + 1].opcode != VMOpCode::UnpackSequence) continue;
    const std::uint32_t n = code[i + 1].arg;
    if (n == 0 || n > kUnpackSlots || i + 1 + n >= code.size()) continue;
    bool plain = !landed[i + 1];
    for (std::size_t j = i + 2; j <= i + 1 + n && plain; ++j) {
      plain = !landed[j] && code[j].opcode == VMOpCode::StoreLocal && hot[j].opcode == VMOpCode::StoreLocal;
    }
    if (plain) hot[i].opcode = static_cast<VMOpCode>(FusedOp::LocalUnpack);
  }
}

// Marks the pairs of two constants (hot_code.h): `LoadConst c; LoadConst d;
// BuildTuple 2`, both loads plain and no jump landing after the first.
void group_const_pairs(std::span<const Instruction> code, const std::vector<char>& landed,
                       std::vector<Instruction>& hot) {
  for (std::size_t i = 0; i + 2 < code.size(); ++i) {
    if (hot[i].opcode == VMOpCode::LoadConst && hot[i + 1].opcode == VMOpCode::LoadConst &&
        code[i + 1].opcode == VMOpCode::LoadConst && code[i + 2].opcode == VMOpCode::BuildTuple &&
        code[i + 2].arg == 2 && !landed[i + 1] && !landed[i + 2]) {
      hot[i].opcode = static_cast<VMOpCode>(FusedOp::ConstPair);
    }
  }
}

// Marks the f-string pieces (hot_code.h) of every BuildString.
void defer_int_formats(std::span<const Instruction> code, std::span<const std::string> names,
                       std::span<const brisel::value::Value> constants, const std::vector<char>& landed,
                       std::vector<Instruction>& hot) {
  const std::size_t n = code.size();
  for (std::size_t j = 0; j < n; ++j) {
    const std::uint32_t count = code[j].arg;
    if (code[j].opcode != VMOpCode::BuildString || count == 0 || count > kDeferredParts || landed[j]) continue;
    // Backwards from the BuildString: `pos` is the operand (from the top)
    // that the instruction at i pushes. A load pushes one; a FormatValue
    // replaces the value that the instruction before it pushed there.
    std::uint32_t pos = 0;
    std::uint32_t mask = 0;
    std::uint32_t consts = 0;
    // The FormatValue over the value the next load backwards pushes.
    bool formatted = false;
    for (std::size_t i = j; i-- > 0;) {
      const Instruction& ins = code[i];
      if (plain_format(ins)) {
        hot[i].opcode = static_cast<VMOpCode>(FusedOp::FormatDeferred);
        mask |= 1u << (count - 1 - pos);
        formatted = true;
      } else if (ins.opcode == VMOpCode::LoadConst || ins.opcode == VMOpCode::LoadLocal) {
        const std::uint32_t part = count - 1 - pos;
        if (ins.opcode == VMOpCode::LoadConst && !formatted && part < kDeferredConstParts &&
            hot[i].opcode == VMOpCode::LoadConst && ins.arg < constants.size() && constants[ins.arg].is_pyobj()) {
          hot[i].opcode = static_cast<VMOpCode>(FusedOp::FormatDeferred);
          hot[i].arg = ins.arg | kDeferredConstMark;
          consts |= 1u << part;
        }
        formatted = false;
        if (++pos == count) break;
      } else {
        break;
      }
      // A path arriving here runs everything from i on; not what is before.
      if (landed[i]) break;
    }
    if (mask == 0 && consts == 0) continue;
    hot[j].opcode = static_cast<VMOpCode>(FusedOp::BuildStringDeferred);
    const bool append = j + 1 < n && code[j + 1].opcode == VMOpCode::CallMethod && (code[j + 1].arg & 0xFFFF) == 1 &&
                        (code[j + 1].arg >> 16) < names.size() && names[code[j + 1].arg >> 16] == "append";
    hot[j].arg = count | (append ? kDeferredAppend : 0) | (consts << kDeferredConstShift) | (mask << 16);
  }
}

// A LoadLocal that no pair took, in front of a binary pair: the triple of
// the two (hot_code.h). Each index keeps its meaning: entered at the pair,
// the pair runs as before.
void fuse_slot_triples(std::span<const Instruction> code, std::vector<Instruction>& hot) {
  for (std::size_t i = 0; i + 2 < code.size(); ++i) {
    if (code[i].opcode != VMOpCode::LoadLocal || hot[i].opcode != VMOpCode::LoadLocal) continue;
    FusedOp triple = FusedOp::End;
#define BRISEL_TRIPLE_ARM(name)                                                                        \
  if (hot[i + 1].opcode == static_cast<VMOpCode>(FusedOp::Local##name)) triple = FusedOp::LocalLocal##name; \
  if (hot[i + 1].opcode == static_cast<VMOpCode>(FusedOp::Const##name)) triple = FusedOp::LocalConst##name;
    BRISEL_FUSED_TRIPLES(BRISEL_TRIPLE_ARM)
#undef BRISEL_TRIPLE_ARM
    // (Its handler masks the slot: kSlotConstMark.)
    if (triple == FusedOp::LocalConstSub && code[i].arg >= kSlotConstLimit) continue;
    if (triple != FusedOp::End) hot[i].opcode = static_cast<VMOpCode>(triple);
  }
  // A slot compared with a constant, and the branch on the outcome.
  for (std::size_t i = 0; i + 3 < code.size(); ++i) {
    if (code[i + 3].opcode != VMOpCode::JumpIfFalse || hot[i + 3].opcode != VMOpCode::JumpIfFalse) continue;
    if (hot[i].opcode == static_cast<VMOpCode>(FusedOp::LocalConstLt) && code[i + 2].opcode == VMOpCode::Lt &&
        code[i].arg < kCompareSlotLimit) {
      hot[i].opcode = static_cast<VMOpCode>(FusedOp::LocalConstLtJump);
      continue;
    }
    // The marked forms (kCompareShift): a slot against a constant or a
    // slot, led by a load that nothing else took.
    if (code[i].opcode != VMOpCode::LoadLocal || code[i].arg >= kCompareSlotLimit) continue;
    const bool right_slot = code[i + 1].opcode == VMOpCode::LoadLocal;
    if (!right_slot && code[i + 1].opcode != VMOpCode::LoadConst) continue;
    const bool led = hot[i].opcode == VMOpCode::LoadLocal ||
                     hot[i].opcode == static_cast<VMOpCode>(FusedOp::LocalLocalLt);
    std::uint32_t relations = 0;
    switch (code[i + 2].opcode) {
      case VMOpCode::Lt: relations = right_slot ? kCompareBelow : 0; break;
      case VMOpCode::Le: relations = kCompareBelow | kCompareEqual; break;
      case VMOpCode::Gt: relations = kCompareAbove; break;
      case VMOpCode::Ge: relations = kCompareAbove | kCompareEqual; break;
      case VMOpCode::Eq: relations = kCompareEqual; break;
      case VMOpCode::Ne: relations = kCompareBelow | kCompareAbove; break;
      default: break;
    }
    if (!led || relations == 0) continue;
    hot[i].opcode = static_cast<VMOpCode>(FusedOp::LocalConstLtJump);
    hot[i].arg = code[i].arg | (relations << kCompareShift) | (right_slot ? kCompareRightSlot : 0);
  }
  // The same led by a constant.
  for (std::size_t i = 0; i + 2 < code.size(); ++i) {
    if (code[i].opcode != VMOpCode::LoadConst || hot[i].opcode != VMOpCode::LoadConst) continue;
#define BRISEL_CONST_TRIPLE_ARM(name)                                     \
  if (hot[i + 1].opcode == static_cast<VMOpCode>(FusedOp::Local##name)) \
    hot[i].opcode = static_cast<VMOpCode>(FusedOp::ConstLocal##name);
    BRISEL_CONST_TRIPLES(BRISEL_CONST_TRIPLE_ARM)
#undef BRISEL_CONST_TRIPLE_ARM
  }
}

// An operator, pair or triple whose result the StoreLocal right behind it
// takes: its store form (hot_code.h). Last, on whatever the other passes
// left as it was.
void fuse_result_stores(std::span<const Instruction> code, std::span<const brisel::value::Value> constants,
                        std::vector<Instruction>& hot) {
  const auto store_at = [&](std::size_t i) {
    return i < code.size() && code[i].opcode == VMOpCode::StoreLocal && hot[i].opcode == VMOpCode::StoreLocal;
  };
  const auto is = [&hot](std::size_t i, FusedOp op) { return hot[i].opcode == static_cast<VMOpCode>(op); };
  const auto set = [&hot](std::size_t i, FusedOp op) { hot[i].opcode = static_cast<VMOpCode>(op); };
  for (std::size_t i = 0; i + 1 < code.size(); ++i) {
    if (hot[i].opcode == code[i].opcode && store_at(i + 1)) {
#define BRISEL_FUSED_ON(opcode) case VMOpCode::opcode:
#define BRISEL_PLAIN_STORE_ARM(name, cases) \
  cases                                     \
    set(i, FusedOp::name##Store);           \
    break;
      switch (code[i].opcode) {
        BRISEL_STORE_BINARIES(BRISEL_PLAIN_STORE_ARM)
        default:
          break;
      }
#undef BRISEL_PLAIN_STORE_ARM
#undef BRISEL_FUSED_ON
      continue;
    }
#define BRISEL_PAIR_STORE_ARM(name, cases)                                    \
  if (is(i, FusedOp::Local##name) && store_at(i + 2)) set(i, FusedOp::Local##name##Store); \
  if (is(i, FusedOp::Const##name) && store_at(i + 2)) set(i, FusedOp::Const##name##Store);
    BRISEL_STORE_BINARIES(BRISEL_PAIR_STORE_ARM)
#undef BRISEL_PAIR_STORE_ARM
    if (is(i, FusedOp::ConstMod) && store_at(i + 2)) set(i, FusedOp::ConstModStore);
#define BRISEL_TRIPLE_STORE_ARM(name)                                                          \
  if (is(i, FusedOp::LocalLocal##name) && store_at(i + 3)) set(i, FusedOp::LocalLocal##name##Store); \
  if (is(i, FusedOp::LocalConst##name) && store_at(i + 3)) set(i, FusedOp::LocalConst##name##Store);
    BRISEL_STORE_TRIPLES(BRISEL_TRIPLE_STORE_ARM)
#undef BRISEL_TRIPLE_STORE_ARM
    // A slot stepped by an Int constant into itself (kSlotStepMark).
    const bool add = is(i, FusedOp::LocalConstAddStore);
    if ((add || is(i, FusedOp::LocalConstSubStore)) && code[i + 3].arg == code[i].arg &&
        code[i].arg < kSlotStepLimit && code[i + 1].arg < constants.size() &&
        constants[code[i + 1].arg].is_int()) {
      const std::int64_t c = constants[code[i + 1].arg].as_int();
      const std::int64_t step = add ? c : -c;
      if (step >= -127 && step <= 127) {
        hot[i].arg = kSlotStepMark | code[i].arg |
                     (static_cast<std::uint32_t>(static_cast<std::uint8_t>(step)) << kSlotStepShift);
      }
    }
  }
}

// Small Int constants written into the argument of the instruction that
// reads them (compare_immediate_arg, kSlotConstMark); last, so that no other
// pass takes the instruction after its argument changed.
void write_int_immediates(std::span<const Instruction> code, std::span<const brisel::value::Value> constants,
                          std::vector<Instruction>& hot) {
  const auto small_int = [&](std::size_t i, std::int64_t* value) {
    if (code[i].opcode != VMOpCode::LoadConst || code[i].arg >= constants.size()) return false;
    const brisel::value::Value c = constants[code[i].arg];
    if (!c.is_int()) return false;
    *value = c.as_int();
    return true;
  };
  std::int64_t value;
  for (std::size_t i = 0; i + 3 < code.size(); ++i) {
    // `<` on a constant: the value in the argument, or marked.
    if (hot[i].opcode == static_cast<VMOpCode>(FusedOp::LocalConstLtJump) && hot[i].arg < kCompareSlotLimit) {
      const std::uint32_t arg =
          small_int(i + 1, &value) ? compare_immediate_arg(code[i].arg, value) : kNoCompareImmediate;
      hot[i].arg = arg != kNoCompareImmediate ? arg : code[i].arg | (kCompareBelow << kCompareShift);
    }
    // `f(n - c)`: the value in the argument, or the load alone.
    if (code[i].opcode == VMOpCode::LoadScope && hot[i].opcode == VMOpCode::LoadScope &&
        hot[i + 1].opcode == static_cast<VMOpCode>(FusedOp::LocalConstSub)) {
      const std::uint32_t arg = small_int(i + 2, &value) ? slot_const_arg(code[i + 1].arg, value) : 0;
      if (arg != 0) hot[i + 1].arg = arg;
      else hot[i + 1].opcode = VMOpCode::LoadLocal;
    }
  }
}

// The branches on a bool constant (hot_code.h); last, on the loads the
// other passes left alone.
void jump_constant_branches(std::span<const Instruction> code, std::span<const brisel::value::Value> constants,
                            const std::vector<char>& landed, std::vector<Instruction>& hot) {
  for (std::size_t i = 0; i + 1 < code.size(); ++i) {
    const VMOpCode branch = code[i + 1].opcode;
    if (code[i].opcode != VMOpCode::LoadConst || hot[i].opcode != VMOpCode::LoadConst ||
        (branch != VMOpCode::JumpIfFalse && branch != VMOpCode::JumpIfTrue) || hot[i + 1].opcode != branch ||
        landed[i + 1] || code[i].arg >= constants.size() || !constants[code[i].arg].is_bool()) {
      continue;
    }
    const bool taken = constants[code[i].arg].as_bool() == (branch == VMOpCode::JumpIfTrue);
    const std::uint64_t to = taken ? code[i + 1].arg : i + 2;
    // Forward only: a backward Jump is a loop's back edge to the JIT.
    if (to > i && to < code.size()) hot[i] = Instruction{VMOpCode::Jump, static_cast<std::uint32_t>(to)};
  }
}

// A short circuit's jump sent to where its chain takes the Bool (hot_code.h).
void thread_short_circuits(std::span<const Instruction> code, std::vector<Instruction>& hot) {
  const std::size_t n = code.size();
  const auto carries_bool = [&](std::size_t c) {
    const VMOpCode op = code[c].opcode;
    return (op == VMOpCode::JumpIfFalseOrPop || op == VMOpCode::JumpIfTrueOrPop) && c > 0 &&
           code[c - 1].opcode == VMOpCode::ToBool;
  };
  // Jumps that may land with a value of any kind.
  std::vector<char> landed_any(n, 0);
  for (std::size_t c = 0; c < n; ++c) {
    if (!brisel::vm::carries_jump(code[c].opcode) || carries_bool(c)) continue;
    const std::uint64_t t = brisel::vm::jump_target(code[c], c);
    if (t < n) landed_any[t] = 1;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!carries_bool(i) || hot[i].opcode != code[i].opcode || landed_any[i]) continue;
    // The truth that takes the jump; the Bool then stays on the stack.
    const bool jumps_on = code[i].opcode == VMOpCode::JumpIfTrueOrPop;
    std::uint64_t at = code[i].arg;
    bool pops = false;
    // A chain is as long as the conditions written side by side.
    for (int steps = 0; steps < 16 && !pops && at < n && at > i; ++steps) {
      const VMOpCode op = code[at].opcode;
      if (op == VMOpCode::JumpIfFalseOrPop || op == VMOpCode::JumpIfTrueOrPop) {
        // The same sense jumps on with the Bool; the other pops it and goes on.
        if ((op == VMOpCode::JumpIfTrueOrPop) == jumps_on) {
          at = code[at].arg;
        } else {
          at = at + 1;
          pops = true;
        }
      } else if (op == VMOpCode::JumpIfFalse || op == VMOpCode::JumpIfTrue) {
        at = (op == VMOpCode::JumpIfTrue) == jumps_on ? std::uint64_t{code[at].arg} : at + 1;
        pops = true;
      } else {
        break;
      }
    }
    if (at <= i || at >= n || (!pops && at == code[i].arg)) continue;
    const VMOpCode op = pops ? (jumps_on ? VMOpCode::JumpIfTrue : VMOpCode::JumpIfFalse) : code[i].opcode;
    hot[i] = Instruction{op, static_cast<std::uint32_t>(at)};
  }
}

// A ToBool with a conditional jump behind it in the hot form (hot_code.h).
void mark_truth_jumps(std::span<const Instruction> code, std::vector<Instruction>& hot) {
  for (std::size_t k = 0; k + 1 < code.size(); ++k) {
    const VMOpCode jump = hot[k + 1].opcode;
    if (code[k].opcode == VMOpCode::ToBool && hot[k].opcode == VMOpCode::ToBool &&
        (jump == VMOpCode::JumpIfFalse || jump == VMOpCode::JumpIfTrue)) {
      hot[k].opcode = static_cast<VMOpCode>(TruthHotOp::TruthJump);
    }
  }
}

// A module name's store of a result (`DupTop; StoreLocal t; StoreScope n`,
// no jump landing after the DupTop): the StoreLocal, then the slot's
// LocalStoreScope pair (hot_code.h). Last, on the instructions the other
// passes left as they were.
void store_module_results(std::span<const Instruction> code, const std::vector<char>& landed,
                          std::vector<Instruction>& hot) {
  for (std::size_t i = 0; i + 2 < code.size(); ++i) {
    if (code[i].opcode != VMOpCode::DupTop || hot[i].opcode != VMOpCode::DupTop ||
        code[i + 1].opcode != VMOpCode::StoreLocal || hot[i + 1].opcode != VMOpCode::StoreLocal ||
        code[i + 2].opcode != VMOpCode::StoreScope || hot[i + 2].opcode != VMOpCode::StoreScope ||
        landed[i + 1] || landed[i + 2]) {
      continue;
    }
    const std::uint32_t slot = code[i + 1].arg;
    hot[i] = Instruction{VMOpCode::StoreLocal, slot};
    hot[i + 1] = Instruction{static_cast<VMOpCode>(FusedOp::LocalStoreScope), slot};
  }
}

// The field groups (hot_code.h), last, on the forms the other passes left
// as they were.
void group_field_accesses(std::span<const Instruction> code, std::span<const brisel::value::Value> constants,
                          const std::vector<char>& landed, std::vector<Instruction>& hot) {
  const std::size_t n = code.size();
  const auto plain = [&](std::size_t i, VMOpCode op) { return i < n && code[i].opcode == op && hot[i].opcode == op; };
  // `LoadLocal s; GetAttr a` in its LocalGetAttr form.
  const auto slot_field = [&](std::size_t i) {
    return i + 1 < n && code[i].opcode == VMOpCode::LoadLocal &&
           hot[i].opcode == static_cast<VMOpCode>(FusedOp::LocalGetAttr) && plain(i + 1, VMOpCode::GetAttr);
  };
  const auto unlanded = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i <= to; ++i) {
      if (landed[i]) return false;
    }
    return true;
  };
  const auto int_compare = [](VMOpCode o) {
    return o == VMOpCode::Eq || o == VMOpCode::Ne || o == VMOpCode::Lt || o == VMOpCode::Le || o == VMOpCode::Gt ||
           o == VMOpCode::Ge;
  };
  for (std::size_t k = 0; k + 2 < n; ++k) {
    // A slot's field against an Int constant and the branch on it: the
    // constant and the operator are read from the code's instructions (the
    // hot form may have paired them), the jump must be the hot form's own.
    if (slot_field(k) && k + 4 < n && code[k + 2].opcode == VMOpCode::LoadConst &&
        code[k + 2].arg < constants.size() && constants[code[k + 2].arg].is_int() &&
        int_compare(code[k + 3].opcode) &&
        (plain(k + 4, VMOpCode::JumpIfFalse) || plain(k + 4, VMOpCode::JumpIfTrue)) && unlanded(k + 1, k + 4)) {
      hot[k].opcode = static_cast<VMOpCode>(FieldHotOp::FieldIntJump);
      continue;
    }
    std::size_t at;
    if (plain(k, VMOpCode::LoadLocal)) at = k + 1;
    else if (slot_field(k)) at = k + 2;
    else continue;
    // An identity test against a constant that is no Python object.
    if (at + 2 < n && plain(at, VMOpCode::LoadConst) && code[at].arg < constants.size() &&
        !constants[code[at].arg].is_pyobj() && (plain(at + 1, VMOpCode::Is) || plain(at + 1, VMOpCode::IsNot)) &&
        (plain(at + 2, VMOpCode::JumpIfFalse) || plain(at + 2, VMOpCode::JumpIfTrue)) && unlanded(k + 1, at + 2)) {
      hot[k].opcode = static_cast<VMOpCode>(FieldHotOp::IdentityJump);
      continue;
    }
    std::size_t set = n;
    if (plain(at, VMOpCode::LoadLocal) || plain(at, VMOpCode::LoadConst)) set = at + 1;
    else if (slot_field(at)) set = at + 2;
    // A field stepped by an Int constant: the operator's hot form may
    // change (the float-first rewrites), the code's instructions not.
    const auto int_step = [&](std::size_t i) {
      if (i + 1 >= n || code[i].opcode != VMOpCode::LoadConst || code[i].arg >= constants.size() ||
          !constants[code[i].arg].is_int())
        return false;
      const VMOpCode o = code[i + 1].opcode;
      return o == VMOpCode::Add || o == VMOpCode::AddInt || o == VMOpCode::Sub || o == VMOpCode::SubInt;
    };
    if (set == at + 2 && int_step(set)) set += 2;
    if (set < n && plain(set, VMOpCode::SetAttr) && unlanded(k + 1, set)) {
      hot[k].opcode = static_cast<VMOpCode>(FieldHotOp::FieldStore);
    } else if (at == k + 2 && plain(k + 2, VMOpCode::GetAttr) && unlanded(k + 1, k + 2)) {
      hot[k].opcode = static_cast<VMOpCode>(FieldHotOp::LocalGetAttrChain);
    }
  }
}

// Marks the ForIter of the loops over a dict's view (AsideOp::ViewNext,
// hot_code.h), the view made by its method right before the GetIter, and
// that method's call (AsideOp::ViewIter).
void group_view_loops(std::span<const Instruction> code, std::span<const std::string> names,
                      const std::vector<char>& landed, std::vector<Instruction>& hot) {
  const auto is = [&code](std::size_t i, VMOpCode op) { return i < code.size() && code[i].opcode == op; };
  for (std::size_t i = 2; i + 1 < code.size(); ++i) {
    if (!is(i, VMOpCode::ForIter) || hot[i].opcode != VMOpCode::ForIter || !is(i - 1, VMOpCode::GetIter) ||
        !is(i - 2, VMOpCode::CallMethod) || (code[i - 2].arg & 0xFFFF) != 0 || (code[i - 2].arg >> 16) >= names.size()) {
      continue;
    }
    const std::string& view = names[code[i - 2].arg >> 16];
    if ((view == "items" || view == "keys" || view == "values") && !landed[i - 1] &&
        hot[i - 2].opcode == VMOpCode::CallMethod && hot[i - 1].opcode == VMOpCode::GetIter) {
      hot[i - 2].opcode = static_cast<VMOpCode>(AsideOp::ViewIter);
    }
    std::size_t last;
    if (view == "items") {
      if (!is(i + 1, VMOpCode::UnpackSequence) || code[i + 1].arg != 2 || !is(i + 2, VMOpCode::StoreLocal) ||
          !is(i + 3, VMOpCode::StoreLocal) || code[i + 2].arg == code[i + 3].arg) {
        continue;
      }
      last = i + 3;
    } else if (view == "keys" || view == "values") {
      if (!is(i + 1, VMOpCode::StoreLocal)) continue;
      last = i + 1;
    } else {
      continue;
    }
    bool straight = true;
    for (std::size_t j = i + 1; j <= last && straight; ++j) straight = !landed[j] && hot[j].opcode == code[j].opcode;
    if (straight) hot[i].opcode = static_cast<VMOpCode>(AsideOp::ViewNext);
  }
}

// Marks the loads of a slot whose `typeof` follows (AsideOp::TypeOfSlot,
// hot_code.h), last, where no other form has taken the load or the
// instruction before it.
void group_typeof_loads(std::span<const Instruction> code, const std::vector<char>& landed,
                        std::vector<Instruction>& hot) {
  for (std::size_t i = 0; i + 1 < code.size(); ++i) {
    if (code[i].opcode != VMOpCode::LoadLocal || hot[i].opcode != VMOpCode::LoadLocal ||
        code[i + 1].opcode != VMOpCode::TypeOf || hot[i + 1].opcode != VMOpCode::TypeOf || landed[i + 1]) {
      continue;
    }
    if (i > 0) {
      const VMOpCode before = code[i - 1].opcode;
      if (hot[i - 1].opcode != before ||
          (before != VMOpCode::PushBlock && before != VMOpCode::StoreLocal && before != VMOpCode::PopTop)) {
        continue;
      }
    }
    hot[i].opcode = static_cast<VMOpCode>(AsideOp::TypeOfSlot);
  }
}

// The most `replace` links one StrReplaces runs.
constexpr std::uint32_t kReplaceLinks = 16;

// Marks the loads of a slot that a chain of `replace` calls with two
// constants each follows (AsideOp::StrReplaces, hot_code.h), last, where
// no other form has taken the load or a piece of the chain.
void group_str_replaces(std::span<const Instruction> code, std::span<const std::string> names,
                        const std::vector<char>& landed, std::vector<Instruction>& hot) {
  const auto plain = [&](std::size_t i, VMOpCode op) {
    return i < code.size() && code[i].opcode == op && hot[i].opcode == op && !landed[i];
  };
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (code[i].opcode != VMOpCode::LoadLocal || hot[i].opcode != VMOpCode::LoadLocal) continue;
    std::uint32_t links = 0;
    for (std::size_t at = i + 1; links < kReplaceLinks; at += 3, ++links) {
      if (!plain(at, VMOpCode::LoadConst) || !plain(at + 1, VMOpCode::LoadConst) ||
          !plain(at + 2, VMOpCode::CallMethod) || (code[at + 2].arg & 0xFFFF) != 2 ||
          (code[at + 2].arg >> 16) >= names.size() || names[code[at + 2].arg >> 16] != "replace") {
        break;
      }
    }
    if (links == 0) continue;
    hot[i] = {static_cast<VMOpCode>(AsideOp::StrReplaces), links};
    i += 3 * std::size_t{links};
  }
}

}  // namespace

std::vector<Instruction> fuse_hot_pairs(std::span<const Instruction> code, std::span<const std::string> names,
                                        std::span<const brisel::value::Value> constants) {
  std::vector<Instruction> hot(code.begin(), code.end());
  for (std::size_t i = 0; i + 1 < code.size();) {
    if (const std::uint8_t op = fused_opcode(code[i], code[i + 1].opcode)) {
      hot[i].opcode = static_cast<VMOpCode>(op);
      i += 2;  // the second of the pair is never the first of another
    } else {
      ++i;
    }
  }
  fuse_slot_triples(code, hot);
  const std::vector<char> landed = landing_points(code);
  defer_int_formats(code, names, constants, landed, hot);
  group_borrowed_loads(code, names, landed, hot);
  group_counter_updates(code, landed, hot);
  group_wide_counter_updates(code, names, hot);
  group_item_stores(code, landed, hot);
  group_list_statements(code, names, landed, hot);
  group_slot_unpacks(code, landed, hot);
  group_view_loops(code, names, landed, hot);
  group_const_pairs(code, landed, hot);
  fuse_result_stores(code, constants, hot);
  jump_constant_branches(code, constants, landed, hot);
  thread_short_circuits(code, hot);
  mark_truth_jumps(code, hot);
  store_module_results(code, landed, hot);
  write_int_immediates(code, constants, hot);
  group_field_accesses(code, constants, landed, hot);
  group_typeof_loads(code, landed, hot);
  group_str_replaces(code, names, landed, hot);
  return hot;
}

Instruction bump_site_without_mark(std::span<const Instruction> code, std::size_t at, std::uint32_t marks) {
  const Instruction* ins = code.data() + at;
  const BumpRead read = bump_read_of(marks);
  if ((marks & kBumpKeyOp) || read == BumpRead::GetOr) return ins[0];
  const BumpPieces pieces = bump_pieces(marks);
  std::uint32_t arg = ins[0].arg;
  if (read == BumpRead::GetDefault) arg |= kBumpGet;
  const VMOpCode op = ins[pieces.step_at + 1].opcode;
  if (op == VMOpCode::Sub || op == VMOpCode::SubInt) arg |= kBumpSub;
  if (ins[pieces.step_at].opcode == VMOpCode::LoadConst) arg |= kBumpConstStep;
  return {static_cast<VMOpCode>(FusedOp::LocalBump), arg};
}

}  // namespace brisel::kiln::vm
