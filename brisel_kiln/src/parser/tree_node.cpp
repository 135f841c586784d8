#include "brisel_kiln/src/parser/tree_node.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tree_sitter/api.h>

#include "brisel_core/src/common/text.h"
#include "brisel_core/src/ir/display.h"
#include "brisel_kiln/src/bind/bind.h"

namespace brisel::kiln::parser {
namespace tree_node_detail {

// Children handed to the release loop of the outermost snapshot being
// dropped on this thread; null when none is being dropped.
thread_local std::vector<PyObject*>* release_queue = nullptr;

// Drops the references in `children`. Releasing a child may drop its own
// children in turn; those are queued to the outermost call instead of
// recursing, so a chain of any length is released in a loop.
void release_children(std::vector<PyObject*>& children) {
  if (children.empty()) return;
  if (release_queue) {
    release_queue->insert(release_queue->end(), children.begin(), children.end());
    children.clear();
    return;
  }
  std::vector<PyObject*> work = std::move(children);
  children.clear();
  release_queue = &work;
  while (!work.empty()) {
    PyObject* child = work.back();
    work.pop_back();
    bind::release_object(child);
  }
  release_queue = nullptr;
}

// A snapshot keeps no copy of its text: all snapshots of one parse share
// the source bytes, and a node's text is sliced from them when it is read.
// Copying each node's text would make a tree's size grow with depth times
// length (every enclosing node repeating its contents).
struct TreeNodeState {
  std::string_view kind;  // the language's symbol name, static
  std::uint64_t start_byte = 0;
  std::uint64_t end_byte = 0;
  std::uint64_t start_row = 0;
  std::uint64_t start_col = 0;
  std::uint64_t end_row = 0;
  std::uint64_t end_col = 0;
  std::shared_ptr<const std::string> source;
  std::vector<PyObject*> children;  // owned references to TreeNode objects

  // The source bytes of the node, or the empty text when they are not
  // valid UTF-8.
  std::string_view text() const {
    if (!source || end_byte <= start_byte || end_byte > source->size()) return {};
    const std::string_view bytes(source->data() + start_byte, end_byte - start_byte);
    return is_valid_utf8(bytes) ? bytes : std::string_view();
  }

  TreeNodeState() = default;
  TreeNodeState(TreeNodeState&&) noexcept = default;
  TreeNodeState& operator=(TreeNodeState&&) = delete;
  ~TreeNodeState() { release_children(children); }
};

extern const bind::ClassSpec tree_node_spec;
bind::TypeCell tree_node_cell;

TreeNodeState snapshot_fields(const TSNode& node, const std::shared_ptr<const std::string>& source) {
  TreeNodeState s;
  s.kind = ts_node_type(node);
  s.source = source;
  s.start_byte = ts_node_start_byte(node);
  s.end_byte = ts_node_end_byte(node);
  const TSPoint start = ts_node_start_point(node);
  const TSPoint end = ts_node_end_point(node);
  s.start_row = start.row;
  s.start_col = start.column;
  s.end_row = end.row;
  s.end_col = end.column;
  return s;
}

const TreeNodeState& state(PyObject* node) { return bind::state_of<TreeNodeState>(node); }

PyObject* text_to_py(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* get_kind(PyObject* self) {
  auto s = bind::borrow<TreeNodeState>(self);
  return s ? text_to_py(s->kind) : nullptr;
}

PyObject* get_text(PyObject* self) {
  auto s = bind::borrow<TreeNodeState>(self);
  return s ? text_to_py(s->text()) : nullptr;
}

template <std::uint64_t TreeNodeState::*M>
PyObject* get_u64(PyObject* self) {
  auto s = bind::borrow<TreeNodeState>(self);
  return s ? PyLong_FromUnsignedLongLong((*s).*M) : nullptr;
}

PyObject* get_children(PyObject* self) {
  auto s = bind::borrow<TreeNodeState>(self);
  if (!s) return nullptr;
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(s->children.size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < s->children.size(); ++i)
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), Py_NewRef(s->children[i]));
  return list;
}

PyObject* pretty(PyObject* self, PyObject*) {
  auto s = bind::borrow<TreeNodeState>(self);
  if (!s) return nullptr;
  return text_to_py(tree_node_to_sexpr(self, 0));
}

PyObject* repr(PyObject* self) {
  auto s = bind::borrow<TreeNodeState>(self);
  if (!s) return nullptr;
  std::string text = "<TreeNode " + std::string(s->kind) + " " + std::to_string(s->start_byte) + ".." +
                     std::to_string(s->end_byte) + ">";
  return text_to_py(text);
}

const bind::ClassItem tree_node_items[] = {
    bind::getter("kind", get_kind),
    bind::getter("start_byte", get_u64<&TreeNodeState::start_byte>),
    bind::getter("end_byte", get_u64<&TreeNodeState::end_byte>),
    bind::getter("start_row", get_u64<&TreeNodeState::start_row>),
    bind::getter("start_col", get_u64<&TreeNodeState::start_col>),
    bind::getter("end_row", get_u64<&TreeNodeState::end_row>),
    bind::getter("end_col", get_u64<&TreeNodeState::end_col>),
    bind::getter("text", get_text),
    bind::getter("children", get_children),
    bind::method("pretty", pretty),
    bind::slot(Py_tp_repr, repr),
};

const bind::ClassSpec tree_node_spec = {
    .name = "TreeNode",
    .doc = "A Python-accessible representation of a tree-sitter Node",
    .layout = bind::layout_of<TreeNodeState>(),
    .declared_items = tree_node_items,
};

// One node of the s-expression walk: the snapshot and how many of its
// children have been written.
struct SexprFrame {
  PyObject* node;
  std::size_t depth;
  std::size_t next = 0;
};

void append_leaf_text(std::string& out, std::string_view text) {
  if (text.empty() || text.size() >= 40) return;
  out += " \"";
  if (text.find('\n') != std::string_view::npos) brisel::ir::append_debug_text(out, text);
  else out += text;
  out += '"';
}

}  // namespace tree_node_detail

PyTypeObject* type_object_TreeNode() {
  return bind::get_type_object(tree_node_detail::tree_node_cell, tree_node_detail::tree_node_spec);
}

PyObject* build_tree_node(const TSNode& node, std::string_view source) {
  using tree_node_detail::TreeNodeState;
  PyTypeObject* type = type_object_TreeNode();
  if (!type) return nullptr;
  // Pre-order walk with a cursor; `open` holds the nodes whose children are
  // still being built, innermost last. On an error the open states drop the
  // children built so far.
  const auto shared = std::make_shared<const std::string>(source);
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  std::vector<TreeNodeState> open;
  open.push_back(tree_node_detail::snapshot_fields(node, shared));
  PyObject* result = nullptr;
  for (;;) {
    if (ts_tree_cursor_goto_first_child(&cursor)) {
      open.push_back(tree_node_detail::snapshot_fields(ts_tree_cursor_current_node(&cursor), shared));
      continue;
    }
    // The innermost open node is complete: make its object, hand it to its
    // parent, then go on with the next sibling or finish the parent.
    bool failed = false;
    for (;;) {
      PyObject* made = bind::new_instance(type, tree_node_detail::tree_node_spec, std::move(open.back()));
      open.pop_back();
      if (!made) {
        failed = true;
        break;
      }
      if (open.empty()) {
        result = made;
        break;
      }
      open.back().children.push_back(made);
      if (ts_tree_cursor_goto_next_sibling(&cursor)) {
        open.push_back(tree_node_detail::snapshot_fields(ts_tree_cursor_current_node(&cursor), shared));
        break;
      }
      ts_tree_cursor_goto_parent(&cursor);
    }
    if (failed || result) break;
  }
  ts_tree_cursor_delete(&cursor);
  return result;
}

std::string tree_node_to_sexpr(PyObject* node, std::size_t depth) {
  using tree_node_detail::SexprFrame;
  using tree_node_detail::state;
  std::string out;
  std::vector<SexprFrame> stack;
  auto open = [&](PyObject* n, std::size_t d) {
    out.append(2 * d, ' ');
    out += '(';
    out += state(n).kind;
    stack.push_back({n, d});
  };
  open(node, depth);
  while (!stack.empty()) {
    SexprFrame& f = stack.back();
    const auto& s = state(f.node);
    if (s.children.empty()) {
      tree_node_detail::append_leaf_text(out, s.text());
      out += ')';
      stack.pop_back();
      continue;
    }
    if (f.next < s.children.size()) {
      PyObject* child = s.children[f.next++];
      const std::size_t d = f.depth + 1;
      out += '\n';
      open(child, d);  // may move the stack: `f` is not used after this
      continue;
    }
    out += '\n';
    out.append(2 * f.depth, ' ');
    out += ')';
    stack.pop_back();
  }
  return out;
}

bool contains_none_literal(const TSNode& node) {
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  bool found = false;
  for (;;) {
    if (std::strcmp(ts_node_type(ts_tree_cursor_current_node(&cursor)), "none") == 0) {
      found = true;
      break;
    }
    if (ts_tree_cursor_goto_first_child(&cursor)) continue;
    bool moved = false;
    while (!moved) {
      if (ts_tree_cursor_goto_next_sibling(&cursor)) moved = true;
      else if (!ts_tree_cursor_goto_parent(&cursor)) break;
    }
    if (!moved) break;
  }
  ts_tree_cursor_delete(&cursor);
  return found;
}

}  // namespace brisel::kiln::parser
