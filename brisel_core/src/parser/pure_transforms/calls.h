// Calls, member chains (attribute access, method calls, calls of a chain's
// value, indexing, slicing, broadcasts), slices, and the import and pragma
// statements that are built on calls.
#pragma once

#include <string_view>
#include <utility>

#include "brisel_core/src/parser/utils.h"

namespace brisel::parser {

struct CallArguments {
  ir::Nodes args;
  ir::KwMap kwargs;
};

IrResult transform_call(TSNode node, std::string_view source);
PResult<CallArguments> transform_arguments(TSNode node, std::string_view source);
IrResult transform_chained(TSNode node, std::string_view source);
// The key of an `index` member: one element as is, several as a Tuple.
IrResult transform_index(TSNode node, std::string_view source);
IrResult transform_slice_range(TSNode node, std::string_view source);
IrResult transform_fullslice(TSNode node, std::string_view source);

// Applies one member of a postfix chain to the IR built so far. `applied`
// is false for a member that carries nothing usable (a `getattr` without
// its name, a `fullslice` without its range): the chain goes on without it.
struct MemberStep {
  ir::IR current;
  bool applied;
};
PResult<MemberStep> apply_member(ir::IR current, TSNode member, std::string_view source);

// A `statement`: the bare import statement, otherwise the fallback.
IrResult transform_statement(TSNode node, std::string_view source);
IrResult transform_pragma_stmt(TSNode node, std::string_view source);
IrResult transform_pragma_qualified(TSNode node, std::string_view source);

}  // namespace brisel::parser
