// The findings of the language's own semantic analysis of a text's IR
// (type mismatches E300, match exhaustiveness I103), merged into the
// syntax-tree linter's list.
//
//   Findings found = lint_source(source, settings);
//   if (settings.check_semantic) merge_ir_checks(source, found);
//
// When the text does not parse cleanly, does not convert to IR or the
// analysis fails, the list is left as it is. Otherwise the syntax-tree
// I103s go (the analysis reports its own, with end positions), the
// analysis's findings join with character columns, minus those a
// suppression comment silences, and the list is sorted by position again,
// syntax-tree findings first at one position.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

#include "brisel_tools/src/linter/diagnostic.h"
#include "brisel_tools/src/linter/noqa.h"

namespace brisel::ir {
class IR;
}  // namespace brisel::ir

namespace brisel::tools {

void merge_ir_checks(std::string_view source, Findings& diagnostics);

// The two halves of merge_ir_checks over a tree the caller has: the
// analysis's findings (those `noqa` silences left out), or nothing when the
// tree has an error or a step fails; then their merge into the list. The
// IR lives only inside the first call.
std::optional<Findings> ir_check_findings(std::string_view source, TSNode root, const NoqaMap& noqa);
// What the analysis may do with the caller's tree. `done`, when given, is
// called once the tree has been read (the analysis then works on the IR
// alone), unless the tree has an error. `wait_alone`, when given, returns
// once no one else reads the tree, and the conversion then takes the tree
// apart as it goes (parser/tree_release.h): the caller may only drop the
// tree afterwards. `spent_ir`, when given, takes the analysed IR once its
// findings are read, so that the caller can drop it (tens of millions of
// instructions on a large text) beside other work; without it the IR goes
// before the call returns.
struct TreeHandover {
  std::function<void()> done;
  std::function<void()> wait_alone;
  std::function<void(ir::IR&&)> spent_ir;
};
// The same before the suppression comments are known: every finding.
std::optional<Findings> ir_check_findings(std::string_view source, TSNode root,
                                                         const TreeHandover& tree = {});
void merge_ir_findings(Findings found, Findings& diagnostics);

}  // namespace brisel::tools
