// Which closure patches a module's own statements need.
//
// A function literal assigned to a name makes every function assigned
// earlier in the same block capture that name (PatchClosure), so that
// functions defined one after another can call each other. Emitted for every
// pair, a module of n such definitions gets n^2/2 patches: quadratic code,
// run time and closure memory. At the module's top level most of them are
// dead: a patch binds g in f's closure, and only a lookup of the text "g" in
// f's closure can ever read it. So among the module's own statements the
// compiler skips the patch of f with g when
//   - f is bound only by top-level assignments of function literals (its slot
//     then holds the literal's function whenever a later definition runs),
//   - the literal assigned to f mentions g nowhere (no identifier, reference,
//     string or pattern name "g" anywhere in it, nested functions, defaults
//     and keyword names included), and
//   - the module holds no breakpoint (a debugger reads closures by any name).
// Every other pair is patched as before, in the same order. Programs see the
// same values; what differs is the set of entries a function's closure holds
// when it is inspected from outside (VMFunction.closure_scope): the names the
// function never mentions are absent. The bookkeeping is linear: a
// definition of g visits only the earlier functions that mention g and
// those not bound by literals alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "brisel_core/src/common/text.h"

namespace brisel::ir {
class IR;
}

namespace brisel::vm {

class ModuleClosurePatches {
 public:
  // The plan for a module's statements, or null when every patch is needed
  // (a breakpoint in the module). The plan keeps views of the tree's texts:
  // it serves the compile of that tree only.
  static std::shared_ptr<ModuleClosurePatches> plan(const ir::IR& program);

  // The function literal `literal` (null: not a native IR literal) was just
  // stored into `name` (slot `slot`) by a top-level statement. Appends to
  // `targets` the slots of the earlier functions to patch with `name`, in
  // definition order, and records the new definition.
  void define(std::string_view name, std::uint64_t slot, const ir::IR* literal, std::vector<std::uint64_t>& targets);

 private:
  using Names = std::unordered_set<std::string, TextHash, std::equal_to<>>;
  class ViewSet {
   public:
    void emplace(std::string_view text);
    std::vector<std::string_view> items;

   private:
    void grow();
    std::vector<std::uint32_t> slots_;
  };
  struct Entry {
    std::string name;
    std::uint64_t slot = 0;
    bool live = true;
    bool literal_only = false;  // bound by top-level literals alone: patched by mention
  };

  Names not_literal_only_;                                  // names bound some other way
  std::unordered_map<const ir::IR*, std::vector<std::string_view>> mentions_;  // per top-level literal, distinct
  std::vector<Entry> entries_;                              // definition order
  std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> live_;  // name -> entry
  std::unordered_map<std::string, std::vector<std::size_t>, TextHash, std::equal_to<>> mentioned_by_;
  std::vector<std::size_t> unconditional_;                  // entries patched with every name
};

}  // namespace brisel::vm
