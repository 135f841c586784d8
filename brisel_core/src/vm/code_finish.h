// The finishing step: turns a compiler core's tables into the content of a
// code object once the unit's last instruction (`Halt` for a module, `Return`
// for a function body) has been emitted. It runs the peephole pass, builds the
// slot map, moves the constants, defaults and patterns out of the core (leaving
// them empty), copies everything else, and records the bounds the VM relies on
// (code_check.h).
//
// The result is the same record for both compilers; the unified compiler
// moves it into a `CodeObject`, the standalone compiler keeps it as its code
// record. A core is not reused after finishing without a reset.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "brisel_core/src/ir/binary.h"
#include "brisel_core/src/vm/code_check.h"
#include "brisel_core/src/vm/compiler_core.h"
#include "brisel_core/src/vm/peephole.h"

namespace brisel::vm {

template <CoreValueTraits Traits>
struct FinishedCode {
  std::vector<Instruction> bytecode;       // after the peephole pass
  std::vector<std::uint32_t> line_table;   // one source byte offset per instruction
  OwnedValues<Traits> constants;
  std::vector<std::string> names;
  std::vector<std::string> varnames;       // index = slot
  std::uint64_t nlocals = 0;
  std::uint64_t nargs = 0;
  OwnedValues<Traits> defaults;
  std::string name;
  std::vector<std::string> freevars;       // always empty
  OwnedPatterns<Traits> patterns;
  std::vector<std::vector<TypeSpec>> union_specs;
  std::vector<TypeSpec> composite_specs;
  std::vector<TypeSpec> generic_specs;
  std::unordered_map<std::string, std::uint64_t> slotmap;
  std::uint64_t complexity = 0;            // instruction count after the peephole pass
  // The function's own IR in the compact binary encoding; set afterwards by
  // the definition compiles.
  std::shared_ptr<const std::vector<std::uint8_t>> encoded_body;
  // Or, from a compile that keeps its IR, the definition to write them from.
  std::shared_ptr<const ir::DefinitionSource> definition;
  std::int32_t vararg_idx = -1;            // a function compile overwrites it
  bool is_pure = false;                    // the lambda compile may overwrite it
  CodeBounds bounds;

  // The sizes `bounds` was computed against.
  CodeTables tables() const {
    return CodeTables{constants.size(), names.size(), nlocals, patterns.size(),
                      union_specs.size(), composite_specs.size(), generic_specs.size()};
  }
};

namespace finish_detail {
template <class Traits>
std::optional<std::uint32_t> descriptor_defaults(const void* ctx, VMOpCode op, std::uint32_t index) {
  (void)op;  // a compiler's descriptors have their count where either reader looks
  if constexpr (requires(const typename Traits::Value& v) {
                  { Traits::definition_defaults(v) } -> std::same_as<std::optional<std::uint32_t>>;
                }) {
    const auto& constants = *static_cast<const OwnedValues<Traits>*>(ctx);
    if (index >= constants.size()) return std::nullopt;
    return Traits::definition_defaults(constants[index]);
  } else {
    (void)ctx;
    (void)index;
    return std::nullopt;
  }
}
}  // namespace finish_detail

template <CoreValueTraits Traits>
FinishedCode<Traits> finish_code(CompilerCore<Traits>& core) {
  FinishedCode<Traits> out;
  for (std::size_t slot = 0; slot < core.varnames().size(); ++slot) out.slotmap[core.varnames()[slot]] = slot;

  auto optimised = peephole(core.instructions(), core.line_table());
  out.bytecode = std::move(optimised.instructions);
  out.line_table = std::move(optimised.line_table);
  out.constants = core.take_constants();
  out.names = core.names();
  out.varnames = core.varnames();
  out.nlocals = core.varnames().size();
  out.nargs = core.nargs;
  out.defaults = core.take_defaults();
  out.name = core.name;
  out.patterns = core.take_patterns();
  out.union_specs = core.union_specs;
  out.composite_specs = core.composite_specs;
  out.generic_specs = core.generic_specs;
  out.complexity = out.bytecode.size();
  out.bounds = analyse_code(out.bytecode, out.tables(),
                            DefaultsCounter{&out.constants, &finish_detail::descriptor_defaults<Traits>});
  return out;
}

}  // namespace brisel::vm
