// The native form of a code body: the Python IR of a function body (or of a
// module statement) read once into a tree of plain records, so that running
// it again reads no IR object, no attribute and no operand tuple.
//
// The hot node kinds have records of their own (constants, names, the
// two-operand operators, calls, if, blocks, while, for over a name, return,
// assignment to a name); every other IR object becomes a Generic node,
// which runs the object through exec_stmt as before, so its whole subtree
// keeps the ordinary road. A node's run gives the same value, error and
// failing position exec_stmt gives for its IR object.
//
// `return`, `break` and `continue` of native nodes travel as a null result
// with no Python error set and the pending unwind in the Run; the body's
// root turns what reaches it back into the signal exec_stmt would have
// raised (a return of the body's own function ends the call with its value).
//
//   PyObject* v = run_compiled_body(r, body_node, returned);  // compiled once, cached
//   PyObject* w = exec_compiled(r, statement);                // compiled for this run
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "brisel_kiln/src/core/registry/dispatch_table.h"
#include "brisel_kiln/src/core/registry/globals_watch.h"
#include "brisel_kiln/src/core/registry/operator_table.h"
#include "brisel_kiln/src/core/scope/name_set.h"

namespace brisel::kiln::core::registry {

struct Registry;

enum class NodeKind : std::uint8_t {
  Const,     // value
  Name,      // name, text, name_id
  Binary,    // direct; kids a, b
  Fold,      // op; kids a, b (a two-operand arithmetic or bitwise operation)
  Compare,   // compare (Py_LT...); kids a, b
  Not,       // kids value
  Logic,     // stop (true: `or`); kids operands
  Identity,  // stop (true: `is not`); kids operands, the first two compared
  GetItem,   // kids object, index
  GetAttr,   // kids object, name
  SetItem,   // kids object, index, value
  SetAttr,   // kids object, name, value
  Call,      // kids callee, arguments...; tail
  If,        // kids (condition, branch)...; then else when has_else
  Block,     // kids statements; scoped
  While,     // kids condition, body
  For,       // kids iterable, body; name, text; frameless; or args the target pattern
  Return,    // kids value, or none
  Break,
  Continue,
  SetLocal,  // kids value; name, text
  Assign,    // kids value; args the target, value the value's IR object; unpack
  ListLit,   // kids items
  TupleLit,  // kids items
  SetLit,    // kids items
  DictLit,   // kids key, value, key, value...
  Handler,   // handler over args (its operands take the ordinary road)
  Generic,   // source through exec_stmt
};

struct NativeNode {
  NodeKind kind = NodeKind::Generic;
  bool tail = false;       // Call: the front end's tail mark
  bool has_else = false;   // If
  bool scoped = false;     // Block: the statements run in a frame of their own
  bool branch = false;     // Block: an if branch's body (no frame, no position)
  bool stop = false;       // Logic: the truth that ends the walk
  bool unpack = false;     // Assign: a one-name target takes a one-item value's item
  Operator op = Operator::add;  // Fold
  int compare = 0;              // Compare
  bool frameless = false;  // For: the loop name saved and put back instead of a frame
  std::int64_t start_byte = -1;  // where a failure of this node is reported
  PyObject* source = nullptr;    // the IR object (owned)
  PyObject* value = nullptr;     // Const: the value; Name, For, SetLocal: the name as a str; Assign (owned)
  PyObject* args = nullptr;      // Handler: the operand tuple; For, Assign: the target (owned)
  std::string text;              // Name, For, SetLocal: the name
  NameId name_id = 0;            // of text, in the scope's name table
  mutable NameSlot slot;         // Name: where the scope last had it; SetLocal, For: where it last stored in place
  mutable AbsentName absent;     // SetLocal: the globals last seen without the name
  DirectFn direct = nullptr;     // Binary
  Handler handler = nullptr;     // Handler
  std::vector<std::unique_ptr<NativeNode>> kids;

  NativeNode() = default;
  NativeNode(const NativeNode&) = delete;
  NativeNode& operator=(const NativeNode&) = delete;
  ~NativeNode();
};

// One compiled body, shared by the cache and the runs in progress (the
// interpreter lock guards the count).
struct NativeBody {
  std::unique_ptr<NativeNode> root;
  PyObject* key = nullptr;  // the IR object it was made from (owned)
  std::size_t holders = 0;

  ~NativeBody();
};

// A body's holder for the length of a run.
class BodyHold {
 public:
  explicit BodyHold(NativeBody* b) : b_(b) { ++b_->holders; }
  BodyHold(const BodyHold&) = delete;
  BodyHold& operator=(const BodyHold&) = delete;
  ~BodyHold();

 private:
  NativeBody* b_;
};

// The compiled bodies of one registry, by the IR object they came from.
class NativeCache {
 public:
  NativeCache() = default;
  NativeCache(const NativeCache&) = delete;
  NativeCache& operator=(const NativeCache&) = delete;
  ~NativeCache() { clear(); }

  NativeBody* find(PyObject* key) const {
    auto it = bodies_.find(key);
    return it == bodies_.end() ? nullptr : it->second;
  }
  void insert(NativeBody* body);
  int traverse(visitproc visit, void* arg) const;
  void clear();

 private:
  std::unordered_map<PyObject*, NativeBody*> bodies_;
};

// `node` compiled for `r` (a new body, held by nobody yet), or null with
// the Python error set.
NativeBody* compile_native_body(const Registry& r, PyObject* node);

// The cached body of `node`, compiled on its first use; null with the
// Python error set.
NativeBody* native_body_of(const Registry& r, PyObject* node);

// Runs `body` (an IR object) as a function body through its cached
// native form: its value, or null with the error set; `returned` tells
// that a `return` of the body gave the value.
PyObject* run_compiled_body(const Registry& r, PyObject* body, bool& returned);

// Runs `node` (a statement of the module, compiled for this run only) as
// exec_stmt would.
PyObject* exec_compiled(const Registry& r, PyObject* node);

}  // namespace brisel::kiln::core::registry
