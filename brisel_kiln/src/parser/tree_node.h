// `TreeNode`: an immutable snapshot of one syntax node and, recursively, of
// all its children (named nodes, anonymous tokens and comments alike). It
// keeps no link to the runtime's tree, so it outlives the parse and may be
// read from any thread.
//
//   PyObject* snap = kiln::parser::build_tree_node(ts_tree_root_node(tree), source);
//   if (!snap) return nullptr;           // the Python error is set
//
// Building, printing and releasing walk the tree with their own stacks, so
// a tree of any depth is safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct _object;
typedef struct _object PyObject;
struct _typeobject;
typedef struct _typeobject PyTypeObject;
struct TSNode;

namespace brisel::kiln::parser {

PyTypeObject* type_object_TreeNode();

// The snapshot of `node` and all its descendants, given the source bytes
// the tree was parsed from: a new reference, or null with the Python error
// raised while creating objects.
PyObject* build_tree_node(const TSNode& node, std::string_view source);

// The s-expression text of a snapshot (a TreeNode object) at an
// indentation depth of two spaces per level.
std::string tree_node_to_sexpr(PyObject* node, std::size_t depth);

// True when `node` or a descendant has the kind `none` (the literal None).
bool contains_none_literal(const TSNode& node);

}  // namespace brisel::kiln::parser
