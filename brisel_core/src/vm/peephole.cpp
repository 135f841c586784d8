#include "brisel_core/src/vm/peephole.h"

#include <algorithm>

namespace brisel::vm {
namespace peephole_detail {

// Follows chains of unconditional jumps. A cycle ends the walk on the first
// target seen twice, so two jumps aimed at each other stay as they are.
void thread_jumps(std::vector<Instruction>& code) {
  const std::size_t n = code.size();
  std::vector<std::size_t> seen_by(n, 0);  // stamp: 1 + index of the walking jump
  for (std::size_t i = 0; i < n; ++i) {
    if (code[i].opcode != VMOpCode::Jump) continue;
    const std::size_t stamp = i + 1;
    std::uint64_t t = code[i].arg;
    while (t < n && code[t].opcode == VMOpCode::Jump && seen_by[t] != stamp) {
      seen_by[t] = stamp;
      t = code[t].arg;
    }
    code[i].arg = static_cast<std::uint32_t>(t);
  }
}

std::vector<char> mark_reachable(const std::vector<Instruction>& code) {
  const std::size_t n = code.size();
  std::vector<char> reachable(n, 0);
  if (n == 0) return reachable;
  std::vector<std::size_t> work{0};
  reachable[0] = 1;
  auto visit = [&](std::uint64_t s) {
    if (s < n && !reachable[s]) {
      reachable[s] = 1;
      work.push_back(static_cast<std::size_t>(s));
    }
  };
  while (!work.empty()) {
    const std::size_t c = work.back();
    work.pop_back();
    const Instruction& ins = code[c];
    if (opcode_has(ins.opcode, kOpGoto)) {
      visit(jump_target(ins, c));
    } else if (carries_jump(ins.opcode)) {
      visit(jump_target(ins, c));
      visit(c + 1);
    } else if (!is_terminator(ins.opcode)) {
      visit(c + 1);
    }
  }
  return reachable;
}

// A push with no other effect: its value may be dropped unmade.
bool pure_push(VMOpCode op) {
  return op == VMOpCode::DupTop || op == VMOpCode::LoadConst || op == VMOpCode::LoadLocal;
}

// Drops reachable pairs of a pure push and the PopTop after it, turns
// `DupTop; StoreLocal; PopTop` into the store alone, and
// `JumpIfFalse over; Jump target` into `JumpIfTrue target`. An instruction
// that some reachable jump lands on is kept with what comes before it: the
// path arriving by the jump needs it.
void drop_dead_pairs(std::vector<Instruction>& code, const std::vector<char>& reachable) {
  const std::size_t n = code.size();
  if (n < 2 || std::find(reachable.begin(), reachable.end(), 1) == reachable.end()) return;
  std::vector<char> landed(n, 0);
  for (std::size_t c = 0; c < n; ++c) {
    if (!reachable[c] || !carries_jump(code[c].opcode)) continue;
    const std::uint64_t t = jump_target(code[c], c);
    if (t < n) landed[t] = 1;
  }
  auto free_at = [&](std::size_t k) { return reachable[k] && !landed[k]; };
  std::size_t i = 0;
  while (i + 1 < n) {
    if (!reachable[i]) {
      i += 1;
      continue;
    }
    const VMOpCode op = code[i].opcode;
    if (pure_push(op) && code[i + 1].opcode == VMOpCode::PopTop && free_at(i + 1)) {
      code[i].opcode = VMOpCode::Nop;
      code[i + 1].opcode = VMOpCode::Nop;
      i += 2;
    } else if (op == VMOpCode::DupTop && i + 2 < n && code[i + 1].opcode == VMOpCode::StoreLocal &&
               code[i + 2].opcode == VMOpCode::PopTop && free_at(i + 1) && free_at(i + 2)) {
      code[i].opcode = VMOpCode::Nop;
      code[i + 2].opcode = VMOpCode::Nop;
      i += 3;
    } else if (op == VMOpCode::JumpIfFalse && code[i].arg == i + 2 && code[i + 1].opcode == VMOpCode::Jump &&
               free_at(i + 1)) {
      code[i] = Instruction{VMOpCode::JumpIfTrue, code[i + 1].arg};
      code[i + 1].opcode = VMOpCode::Nop;
      i += 2;
    } else {
      i += 1;
    }
  }
}

}  // namespace peephole_detail

PeepholeResult peephole(std::vector<Instruction> code, std::vector<std::uint32_t> lines) {
  using namespace peephole_detail;
  const std::size_t n = code.size();

  thread_jumps(code);
  for (std::size_t i = 0; i < n; ++i)
    if (code[i].opcode == VMOpCode::Jump && code[i].arg == i + 1) code[i].opcode = VMOpCode::Nop;

  const std::vector<char> reachable = mark_reachable(code);
  drop_dead_pairs(code, reachable);

  // Every jump gets its target's new index; a target past the code, the end.
  const auto retarget = [](std::vector<Instruction>& kept, auto&& remapped, auto&& old_index_of) {
    for (std::size_t j = 0; j < kept.size(); ++j) {
      Instruction& ins = kept[j];
      if (is_absolute_jump(ins.opcode)) {
        ins.arg = remapped(ins.arg);
      } else if (ins.opcode == VMOpCode::ForRangeInt) {
        const std::uint32_t distance =
            (remapped(jump_target(ins, old_index_of(j))) - static_cast<std::uint32_t>(j)) & kForRangeDistanceMask;
        ins.arg = (ins.arg & ~kForRangeDistanceMask) | distance;
      } else if (ins.opcode == VMOpCode::ForRangeStep) {
        ins.arg = (ins.arg & 0xFFFF0000u) | (remapped(ins.arg & 0xFFFF) & 0xFFFF);
      }
    }
  };

  PeepholeResult out;
  // Nothing dropped (the common case of a small function): every index stays.
  if (std::find(reachable.begin(), reachable.end(), 0) == reachable.end() &&
      std::none_of(code.begin(), code.end(), [](const Instruction& ins) { return ins.opcode == VMOpCode::Nop; })) {
    lines.resize(n, 0);
    out.instructions = std::move(code);
    out.line_table = std::move(lines);
    retarget(
        out.instructions,
        [n](std::uint64_t old_target) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, old_target)); },
        [](std::size_t j) { return j; });
    return out;
  }
  constexpr std::uint32_t kDropped = 0xFFFFFFFFu;
  std::vector<std::uint32_t> new_index(n, kDropped);
  std::vector<std::size_t> old_index;
  out.instructions.reserve(n);
  out.line_table.reserve(n);
  old_index.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!reachable[i] || code[i].opcode == VMOpCode::Nop) continue;
    new_index[i] = static_cast<std::uint32_t>(out.instructions.size());
    out.instructions.push_back(code[i]);
    out.line_table.push_back(i < lines.size() ? lines[i] : 0);
    old_index.push_back(i);
  }

  // remap[k]: new index of the first kept instruction at or after old index k;
  // the end of the code for k past the last kept one, and for k == n.
  std::vector<std::uint32_t> remap(n + 1, static_cast<std::uint32_t>(out.instructions.size()));
  for (std::size_t k = n; k-- > 0;) remap[k] = new_index[k] != kDropped ? new_index[k] : remap[k + 1];
  auto remapped = [&](std::uint64_t old_target) { return remap[std::min<std::uint64_t>(n, old_target)]; };

  retarget(out.instructions, remapped, [&old_index](std::size_t j) { return old_index[j]; });
  return out;
}

}  // namespace brisel::vm
