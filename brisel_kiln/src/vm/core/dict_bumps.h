// The counter updates of a dict run between the loops (AsideOp::DictBump
// in frame/hot_code.h): a computed key or a default behind `??` (`d[i % m]
// = (d.get(i % m) ?? 0) + i`) on an Int or a str key, and `d[k] = d.get(k,
// c) + n` or `d[k] = d[k] + n` on an Int key. The
// dict's entry is read once, where it lies in its table, and the new count
// written there, with no value made in between; nothing is done where the
// instructions one by one could run Python code or fail before the store.
#pragma once

#include <cstddef>
#include <cstdint>

#include "brisel_kiln/src/vm/frame/code_object.h"
#include "brisel_kiln/src/vm/value/value.h"

namespace brisel::kiln::vm {

// The wider counter update (AsideOp::DictBump, frame/hot_code.h) whose
// first instruction is instruction `at` of `code`, its hot argument
// `marks`, on the frame's slots: the number of instructions it stands for
// when it has run them all, 0 when nothing was done, for the instructions
// one by one (a store without memory among them: they meet the same
// want).
__attribute__((noinline)) int bump_dict_group(const CodeObject& code, std::size_t at, std::uint32_t marks,
                                              const Value* locals);

}  // namespace brisel::kiln::vm
