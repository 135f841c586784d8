// Converting a tree while taking it apart: the Program of a source file
// whose statements' nodes are released one by one as soon as each is
// converted, so that a large tree's memory goes while its IR comes and the
// two are never whole at once (the linter's IR analysis of a 4 MB text:
// a tree of about 180 MB beside an IR of about 85 MB otherwise).
//
//   // nothing else reads `tree` from here on
//   IrResult ir = transform_taking_apart(ts_tree_root_node(tree), source);
//   ts_tree_delete(tree);   // what is left: the root and its wrappers
//
// Decisions:
// - Only the caller's own tree, read by no one else: a released statement's
//   nodes are gone, and its slot in the tree holds an empty leaf, so the
//   positions of the root's later children, found through the root, would
//   be wrong (the nodes listed before stay right: a node carries its own
//   position). ts_tree_delete then releases the rest as usual.
// - The records are released as the runtime releases them (a count of
//   references each, a block with the child slots in front of the record,
//   a long scanner state of its own) through the tree heap's release for
//   good (tree_memory.h), which hands emptied slabs back to the system.
//   Without the heap (the sanitizer build, test programs) or without the
//   direct reading of records (node_layout.h), nothing is released and the
//   result is the same.
#pragma once

#include <string_view>

#include <tree_sitter/api.h>

#include "brisel_core/src/parser/transform.h"

namespace brisel::parser {

// transform_node of a `source_file` root (any other node: transform_node
// itself), releasing each statement's nodes once converted.
IrResult transform_taking_apart(TSNode root, std::string_view source);

// Releases the nodes of `node`, a node of a tree no one else reads, and
// leaves an empty leaf in its slot; false (and nothing released) when the
// tree heap or the direct reading of records is not in use. For the
// tests and transform_taking_apart.
bool release_node(TSNode node);

}  // namespace brisel::parser
