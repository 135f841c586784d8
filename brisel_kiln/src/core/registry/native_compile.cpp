// Reading the Python IR into native nodes. A node gets a record of its own
// only where its run is certain to be the one exec_stmt gives: an Op of
// exactly the native class whose record reads, its operands of the shapes
// the handler expects. Everything else, malformed operands included (their
// handler reports them), becomes a Generic node.
#include <string_view>

#include "brisel_core/src/parser/utils.h"
#include "brisel_kiln/src/bind/deferred.h"
#include "brisel_kiln/src/core/registry/bindings.h"
#include "brisel_kiln/src/core/registry/handlers.h"
#include "brisel_kiln/src/core/registry/names.h"
#include "brisel_kiln/src/core/registry/native_tree.h"
#include "brisel_kiln/src/core/registry/registry.h"
#include "brisel_kiln/src/core/scope/name_set.h"
#include "brisel_kiln/src/ir/py_nodes.h"

namespace brisel::kiln::core::registry {
namespace native_compile_detail {

using Node = std::unique_ptr<NativeNode>;

Node generic(PyObject* obj) {
  Node n = std::make_unique<NativeNode>();
  n->kind = NodeKind::Generic;
  n->source = Py_NewRef(obj);
  return n;
}

void intern(Owned& text) {
  PyObject* raw = text.release();
  PyUnicode_InternInPlace(&raw);
  text = Owned(raw);
}

void set_name(NativeNode& n, PyObject* name) {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name, &size);
  n.text.assign(text, static_cast<std::size_t>(size));
  n.name_id = intern_name(n.text);
  n.value = Py_NewRef(name);
}

// Whether exec_stmt takes `obj` for a plain value (kind_of's rule: by the
// exact name of its type).
bool is_plain_value(PyObject* obj) {
  std::string_view name = type_name_view(obj);
  return name != "Op" && name != "Ref" && name != "Call" && name != "Broadcast";
}

// The opcode of an exact Op whose record reads; none otherwise.
std::optional<std::int32_t> exact_op_ident(PyObject* obj) {
  if (!Py_IS_TYPE(obj, ir::type_object_Op())) return std::nullopt;
  auto record = ir::borrow_op_record(obj);
  if (!record) return std::nullopt;
  return record->ident;
}

// The handlers whose work on a fixed pair of operands is one operator of
// the registry's table (fold_binary_op) or one comparison (chain).
struct FoldRow {
  Handler handler;
  Operator op;
};
constexpr FoldRow kFolds[] = {
    {add_impl, Operator::add},         {sub_impl, Operator::sub},       {mul_impl, Operator::mul},
    {truediv_impl, Operator::truediv}, {floordiv_impl, Operator::floordiv}, {mod_impl, Operator::mod},
    {pow_impl, Operator::pow},         {bit_or_impl, Operator::or_},    {bit_xor_impl, Operator::xor_},
    {bit_and_impl, Operator::and_},    {lshift_impl, Operator::lshift}, {rshift_impl, Operator::rshift},
};
struct CompareRow {
  Handler handler;
  int code;
};
constexpr CompareRow kCompares[] = {
    {lt_impl, Py_LT}, {le_impl, Py_LE}, {gt_impl, Py_GT}, {ge_impl, Py_GE}, {eq_impl, Py_EQ}, {ne_impl, Py_NE},
};
// Handlers that evaluate their first N operands by position.
struct PositionalRow {
  Handler handler;
  NodeKind kind;
  Py_ssize_t count;
};
constexpr PositionalRow kPositional[] = {
    {getitem_impl, NodeKind::GetItem, 2},
    {getattr_impl, NodeKind::GetAttr, 2},
    {setitem_impl, NodeKind::SetItem, 3},
    {setattr_impl, NodeKind::SetAttr, 3},
};

// The operands of `args` as Operands reads them, when they cannot change
// while they are evaluated (no list): false otherwise.
bool fixed_operands(PyObject* args, std::vector<PyObject*>& out) {
  const Py_ssize_t n = PyTuple_GET_SIZE(args);
  if (n == 0) return true;
  PyObject* first = PyTuple_GET_ITEM(args, 0);
  if (PyList_Check(first)) return false;
  if (PyTuple_Check(first) && n == 1) {
    const Py_ssize_t inner = PyTuple_GET_SIZE(first);
    if (inner >= 2) {
      for (Py_ssize_t i = 0; i < inner; ++i) out.push_back(PyTuple_GET_ITEM(first, i));
    } else if (inner == 1 && !PyTuple_Check(PyTuple_GET_ITEM(first, 0))) {
      out.push_back(PyTuple_GET_ITEM(first, 0));
    } else {
      out.push_back(first);
    }
    return true;
  }
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(PyTuple_GET_ITEM(args, i));
  return true;
}

class Compiler {
 public:
  explicit Compiler(const Registry& r) : r_(r) {}

  // Null only with the Python error set (no memory).
  Node node(PyObject* obj);

 private:
  Node op(PyObject* obj);
  Node name(PyObject* obj);
  Node branch(PyObject* obj);
  Node if_node(PyObject* obj, PyObject* args);
  Node for_node(PyObject* obj, PyObject* args);
  Node set_local(PyObject* obj, PyObject* args);
  Node handler_node(Handler handler, PyObject* args);
  bool is(std::int32_t ident, OpName name) const { return ident == r_.opcodes[name]; }
  bool add(NativeNode& parent, PyObject* child) {
    Node kid = node(child);
    if (!kid) return false;
    parent.kids.push_back(std::move(kid));
    return true;
  }

  static constexpr std::size_t kMaxDepth = 400;
  // What compiling one more level must leave of the stack.
  static constexpr std::size_t kStackReserve = std::size_t{128} << 10;
  const Registry& r_;
  std::size_t depth_ = 0;
};

Node Compiler::node(PyObject* obj) {
  struct Level {
    explicit Level(std::size_t& d) : d_(d) { ++d_; }
    ~Level() { --d_; }
    std::size_t& d_;
  } level(depth_);
  // A subtree nested deeper keeps the ordinary road, which moves to fresh
  // stack segments as it goes down; the native tree stays shallow enough to
  // be built, run and freed by recursion.
  if (depth_ > kMaxDepth || brisel::parser::stack_too_deep(kStackReserve)) return generic(obj);
  if (Py_IS_TYPE(obj, ir::type_object_Op())) return op(obj);
  if (Py_IS_TYPE(obj, ir::type_object_Ref())) return name(obj);
  if (!is_plain_value(obj)) return generic(obj);
  Node n = std::make_unique<NativeNode>();
  n->kind = NodeKind::Const;
  n->value = Py_NewRef(obj);
  return n;
}

Node Compiler::name(PyObject* obj) {
  Owned text;
  if (auto ref = ir::borrow_ref_name(obj)) {
    text = Owned(PyUnicode_FromStringAndSize(ref.name().data(), static_cast<Py_ssize_t>(ref.name().size())));
    if (!text) return nullptr;
  }
  // `_` is the context's last result, read as resolve_ident_impl reads it.
  if (!text || PyUnicode_EqualToUTF8(text.get(), "_")) return generic(obj);
  intern(text);
  Node n = std::make_unique<NativeNode>();
  n->kind = NodeKind::Name;
  n->source = Py_NewRef(obj);
  set_name(*n, text.get());
  // A failing name is reported where the Ref says it starts.
  if (Owned start{PyObject_GetAttr(obj, names()->start_byte)}) {
    long long v = PyLong_Check(start.get()) ? PyLong_AsLongLong(start.get()) : -1;
    if (v == -1) PyErr_Clear();
    n->start_byte = v;
  } else {
    PyErr_Clear();
  }
  return n;
}

Node Compiler::op(PyObject* obj) {
  std::int32_t ident = 0;
  Owned args;
  Owned kwargs;
  bool tail = false;
  std::int64_t start = -1;
  {
    auto record = ir::borrow_op_record(obj);
    if (!record) return generic(obj);
    ident = record->ident;
    args = Owned(Py_NewRef(record->args));
    kwargs = Owned(Py_NewRef(record->kwargs));
    tail = record->tail;
    start = record->start_byte;
  }
  if (!PyTuple_Check(args.get())) return generic(obj);
  const Slot* slot = r_.dispatch.find(ident);
  if (!slot) return generic(obj);
  const Py_ssize_t count = PyTuple_GET_SIZE(args.get());
  Node n;
  if (slot->direct && kwargs.get() == Py_None && count == 2) {
    n = std::make_unique<NativeNode>();
    n->kind = NodeKind::Binary;
    n->direct = slot->direct;
    if (!add(*n, PyTuple_GET_ITEM(args.get(), 0)) || !add(*n, PyTuple_GET_ITEM(args.get(), 1))) return nullptr;
  } else if (slot->call) {
    const bool no_keywords =
        kwargs.get() == Py_None || (PyDict_CheckExact(kwargs.get()) && PyDict_GET_SIZE(kwargs.get()) == 0);
    if (!no_keywords || count == 0) return generic(obj);
    n = std::make_unique<NativeNode>();
    n->kind = NodeKind::Call;
    n->tail = tail;
    for (Py_ssize_t i = 0; i < count; ++i) {
      if (!add(*n, PyTuple_GET_ITEM(args.get(), i))) return nullptr;
    }
  } else if (slot->handler && count >= slot->min_args) {
    if (is(ident, OpName::OP_IF)) {
      n = if_node(obj, args.get());
    } else if (is(ident, OpName::OP_BLOCK)) {
      n = std::make_unique<NativeNode>();
      n->kind = NodeKind::Block;
      n->scoped = block_needs_scope(r_, args.get());
      for (Py_ssize_t i = 0; i < count; ++i) {
        if (!add(*n, PyTuple_GET_ITEM(args.get(), i))) return nullptr;
      }
    } else if (is(ident, OpName::OP_WHILE) && count >= 2) {
      n = std::make_unique<NativeNode>();
      n->kind = NodeKind::While;
      if (!add(*n, PyTuple_GET_ITEM(args.get(), 0)) || !add(*n, PyTuple_GET_ITEM(args.get(), 1))) return nullptr;
    } else if (is(ident, OpName::OP_FOR) && count >= 3) {
      n = for_node(obj, args.get());
    } else if (is(ident, OpName::OP_RETURN)) {
      n = std::make_unique<NativeNode>();
      n->kind = NodeKind::Return;
      if (count >= 1 && !add(*n, PyTuple_GET_ITEM(args.get(), 0))) return nullptr;
    } else if (is(ident, OpName::OP_BREAK) || is(ident, OpName::OP_CONTINUE)) {
      n = std::make_unique<NativeNode>();
      n->kind = is(ident, OpName::OP_BREAK) ? NodeKind::Break : NodeKind::Continue;
    } else if (is(ident, OpName::SET_LOCALS)) {
      n = set_local(obj, args.get());
    } else {
      n = handler_node(slot->handler, args.get());
    }
  } else {
    return generic(obj);
  }
  if (!n) return nullptr;
  if (n->kind != NodeKind::Generic) {
    n->source = Py_NewRef(obj);
    n->start_byte = start;
  }
  return n;
}

// The operators, comparisons, `not`, `and`, `or` and the item and
// attribute operations with their operands as native nodes; any other
// handler over its operand tuple.
Node Compiler::handler_node(Handler handler, PyObject* args) {
  Node n = std::make_unique<NativeNode>();
  std::vector<PyObject*> operands;
  const bool fixed = fixed_operands(args, operands);
  auto add_all = [&](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      if (!add(*n, operands[i])) return false;
    }
    return true;
  };
  if (fixed && operands.size() == 2) {
    for (const FoldRow& row : kFolds) {
      if (row.handler != handler) continue;
      n->kind = NodeKind::Fold;
      n->op = row.op;
      return add_all(2) ? std::move(n) : nullptr;
    }
    for (const CompareRow& row : kCompares) {
      if (row.handler != handler) continue;
      n->kind = NodeKind::Compare;
      n->compare = row.code;
      return add_all(2) ? std::move(n) : nullptr;
    }
  }
  if (fixed && operands.size() >= 2 && (handler == is_impl || handler == is_not_impl)) {
    n->kind = NodeKind::Identity;
    n->stop = handler == is_not_impl;
    return add_all(operands.size()) ? std::move(n) : nullptr;
  }
  if (fixed && (handler == bool_and_impl || handler == bool_or_impl)) {
    n->kind = NodeKind::Logic;
    n->stop = handler == bool_or_impl;
    return add_all(operands.size()) ? std::move(n) : nullptr;
  }
  const Py_ssize_t count = PyTuple_GET_SIZE(args);
  const NodeKind literal = handler == list_literal_impl    ? NodeKind::ListLit
                           : handler == tuple_literal_impl ? NodeKind::TupleLit
                           : handler == set_literal_impl   ? NodeKind::SetLit
                           : handler == dict_literal_impl  ? NodeKind::DictLit
                                                           : NodeKind::Generic;
  if (literal != NodeKind::Generic) {
    n->kind = literal;
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyObject* item = PyTuple_GET_ITEM(args, i);
      if (literal != NodeKind::DictLit) {
        if (!add(*n, item)) return nullptr;
        continue;
      }
      // What is not a (key, value) pair is passed over.
      if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) continue;
      if (!add(*n, PyTuple_GET_ITEM(item, 0)) || !add(*n, PyTuple_GET_ITEM(item, 1))) return nullptr;
    }
    return n;
  }
  if (handler == bool_not_impl && count >= 1) {
    n->kind = NodeKind::Not;
    return add(*n, PyTuple_GET_ITEM(args, 0)) ? std::move(n) : nullptr;
  }
  for (const PositionalRow& row : kPositional) {
    if (row.handler != handler || count < row.count) continue;
    n->kind = row.kind;
    for (Py_ssize_t i = 0; i < row.count; ++i) {
      if (!add(*n, PyTuple_GET_ITEM(args, i))) return nullptr;
    }
    return n;
  }
  n->kind = NodeKind::Handler;
  n->handler = handler;
  n->args = Py_NewRef(args);
  return n;
}

// An if branch's body: a block of exactly the native class runs its
// statements in the enclosing frame, without a position of its own.
Node Compiler::branch(PyObject* obj) {
  auto ident = exact_op_ident(obj);
  if (!ident || !is(*ident, OpName::OP_BLOCK)) return node(obj);
  Owned args;
  if (auto record = ir::borrow_op_record(obj)) args = Owned(Py_NewRef(record->args));
  if (!args || !PyTuple_Check(args.get())) return generic(obj);
  Node n = std::make_unique<NativeNode>();
  n->kind = NodeKind::Block;
  n->branch = true;
  n->source = Py_NewRef(obj);
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args.get()); ++i) {
    if (!add(*n, PyTuple_GET_ITEM(args.get(), i))) return nullptr;
  }
  return n;
}

Node Compiler::if_node(PyObject* obj, PyObject* args) {
  const Py_ssize_t count = PyTuple_GET_SIZE(args);
  PyObject* branches = count >= 1 ? PyTuple_GET_ITEM(args, 0) : nullptr;
  if (!branches || !PyTuple_CheckExact(branches)) return generic(obj);
  PyObject* else_block = count >= 2 ? PyTuple_GET_ITEM(args, 1) : Py_None;
  // A body of another class named "Op" is told a block by its attributes
  // at each run: the whole if keeps the ordinary road.
  auto plain_body = [](PyObject* body) { return Py_IS_TYPE(body, ir::type_object_Op()) || type_name_view(body) != "Op"; };
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(branches); ++i) {
    PyObject* b = PyTuple_GET_ITEM(branches, i);
    if (!PyTuple_Check(b) || PyTuple_GET_SIZE(b) < 2 || !plain_body(PyTuple_GET_ITEM(b, 1))) return generic(obj);
  }
  if (else_block != Py_None && !plain_body(else_block)) return generic(obj);
  Node n = std::make_unique<NativeNode>();
  n->kind = NodeKind::If;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(branches); ++i) {
    PyObject* b = PyTuple_GET_ITEM(branches, i);
    if (!add(*n, PyTuple_GET_ITEM(b, 0))) return nullptr;
    Node body = branch(PyTuple_GET_ITEM(b, 1));
    if (!body) return nullptr;
    n->kids.push_back(std::move(body));
  }
  if (else_block != Py_None) {
    Node body = branch(else_block);
    if (!body) return nullptr;
    n->kids.push_back(std::move(body));
    n->has_else = true;
  }
  return n;
}

Node Compiler::for_node(PyObject* obj, PyObject* args) {
  PyObject* target = PyTuple_GET_ITEM(args, 0);
  PyObject* body = PyTuple_GET_ITEM(args, 2);
  std::string_view kind = type_name_view(target);
  Node n = std::make_unique<NativeNode>();
  n->kind = NodeKind::For;
  if (kind == "Ref" || kind == "Lvalue") {
    Owned name(loop_target_name(target));
    if (!name) {
      PyErr_Clear();
      return generic(obj);
    }
    set_name(*n, name.get());
    n->frameless = !loop_body_needs_scope(r_, body);
  } else {
    // A pattern: its names are bound in the loop's frame each turn.
    n->args = Py_NewRef(target);
  }
  if (!add(*n, PyTuple_GET_ITEM(args, 1)) || !add(*n, body)) return nullptr;
  return n;
}

// An assignment to one name (a Ref of exactly the native class, alone or
// in a one-item tuple) of a value that is no lambda: the let-rec binding
// has nothing to do.
Node Compiler::set_local(PyObject* obj, PyObject* args) {
  const Py_ssize_t count = PyTuple_GET_SIZE(args);
  if (count < 2) return generic(obj);
  PyObject* target = PyTuple_GET_ITEM(args, 0);
  PyObject* value_node = PyTuple_GET_ITEM(args, 1);
  const bool unpack = count >= 3 && PyTuple_GET_ITEM(args, 2) == Py_True;
  PyObject* lone = PyTuple_CheckExact(target) && PyTuple_GET_SIZE(target) == 1 ? PyTuple_GET_ITEM(target, 0) : target;
  auto value_ident = exact_op_ident(value_node);
  const bool no_lambda = value_ident ? !is(*value_ident, OpName::OP_LAMBDA)
                                     : Py_IS_TYPE(value_node, ir::type_object_Ref()) || is_plain_value(value_node);
  Owned text;
  if (no_lambda && !(unpack && PyTuple_Check(target)) && Py_IS_TYPE(lone, ir::type_object_Ref())) {
    if (auto ref = ir::borrow_ref_name(lone)) {
      text = Owned(PyUnicode_FromStringAndSize(ref.name().data(), static_cast<Py_ssize_t>(ref.name().size())));
      if (!text) return nullptr;
    }
  }
  if (!text) {
    // Any other target, or a lambda bound let-rec: the value evaluated
    // here, its binding as the handler makes it.
    Node n = std::make_unique<NativeNode>();
    n->kind = NodeKind::Assign;
    n->args = Py_NewRef(target);
    n->value = Py_NewRef(value_node);
    n->unpack = unpack;
    if (!add(*n, value_node)) return nullptr;
    return n;
  }
  intern(text);
  Node n = std::make_unique<NativeNode>();
  n->kind = NodeKind::SetLocal;
  set_name(*n, text.get());
  if (!add(*n, value_node)) return nullptr;
  return n;
}

}  // namespace native_compile_detail

NativeNode::~NativeNode() {
  bind::release_object(source);
  bind::release_object(value);
  bind::release_object(args);
}

NativeBody::~NativeBody() { bind::release_object(key); }

BodyHold::~BodyHold() {
  if (--b_->holders == 0) delete b_;
}

void NativeCache::insert(NativeBody* body) {
  ++body->holders;
  bodies_.emplace(body->key, body);
}

int NativeCache::traverse(visitproc visit, void* arg) const {
  for (const auto& [key, body] : bodies_) Py_VISIT(key);
  return 0;
}

void NativeCache::clear() {
  // Taken out first: releasing a body may run a finaliser that reaches the
  // cache again.
  std::unordered_map<PyObject*, NativeBody*> old;
  old.swap(bodies_);
  for (auto& [key, body] : old) {
    if (--body->holders == 0) delete body;
  }
}

NativeBody* compile_native_body(const Registry& r, PyObject* node) {
  if (!names()) return nullptr;
  native_compile_detail::Compiler compiler(r);
  auto root = compiler.node(node);
  if (!root) return nullptr;
  auto* body = new NativeBody;
  body->root = std::move(root);
  body->key = Py_NewRef(node);
  return body;
}

NativeBody* native_body_of(const Registry& r, PyObject* node) {
  if (auto cache = r.native_cache.try_borrow()) {
    if (*cache) {
      if (NativeBody* hit = (*cache)->find(node)) return hit;
    }
  }
  NativeBody* body = compile_native_body(r, node);
  if (!body) return nullptr;
  if (auto cache = r.native_cache.try_borrow_mut()) {
    if (!*cache) *cache = std::make_unique<NativeCache>();
    // Compiling runs no program code, but a finaliser may have cached the
    // same body meanwhile.
    if (NativeBody* hit = (*cache)->find(node)) {
      delete body;
      return hit;
    }
    (*cache)->insert(body);
    return body;
  }
  return body;  // the caller's hold is then its only one
}

}  // namespace brisel::kiln::core::registry
