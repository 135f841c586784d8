// IRNode views and the IR bridge on native trees, on the embedded
// interpreter: views are made only by native code, so the trees here come
// from the IR JSON reader or are built directly.
#include <string>

#include <gtest/gtest.h>

#include "brisel_core/src/ir/json.h"
#include "brisel_kiln/src/ir/from_python.h"
#include "brisel_kiln/src/ir/ir_view.h"
#include "brisel_kiln/src/ir/to_python.h"
#include "brisel_kiln/src/lib/module.h"
#include "brisel_kiln/tests/embedded_python.h"

namespace brisel::kiln::ir {
namespace {

// Callers here use the module without releasing it.
PyObject* kiln_module() { return testing::own_kiln_module(); }

// A new view of the tree that the tagged JSON text describes.
PyObject* view_of(const char* json) {
  // Text that does not parse is recorded as a test failure and gives null, so callers must check
  // the result before using it.
  auto tree = brisel::ir::deserialize_ir_json(json);
  EXPECT_TRUE(tree) << json << ": " << (tree ? "" : tree.error().text());
  if (!tree) return nullptr;
  // The tree is moved into the view, which from here on owns it. The caller gets a new reference
  // to release.
  PyObject* v = ir_node_new(std::move(*tree));
  if (!v) PyErr_Print();
  return v;
}

// Runs `code` with `n` bound to a view of `json` and `k` to the module.
bool check_view(const char* json, const char* code) {
  PyObject* k = kiln_module();
  if (!k) return false;
  PyObject* n = view_of(json);
  if (!n) return false;
  // The script's own assertions decide the result: a failed one makes this false, and the
  // EXPECT_TRUE around the call reports it. The view is released either way.
  bool ok = testing::run_python(code, {{"n", n}, {"k", k}});
  Py_DECREF(n);
  return ok;
}

// Leaves answer every attribute instead of raising: no children gives an empty list or dict, no
// name gives None, and a node without a source position reports -1 for both ends.
TEST(IRNodeView, LeafAttributes) {
  EXPECT_TRUE(check_view(R"({"Int": 5})", R"(
assert (n.kind, n.value, n.args, n.kwargs) == ('Int', 5, [], {})
assert (n.opcode, n.name, n.tail, n.start_byte, n.end_byte) == (None, None, False, -1, -1)
assert repr(n) == 'IRNode(5)'
)"));
  EXPECT_TRUE(check_view(R"({"Bytes": [1, 2]})", "assert n.kind == 'Bytes' and n.value is None"));
  // Decimal and Imaginary values come out as their source text, which keeps the trailing zero of
  // 1.50 that a float would lose.
  EXPECT_TRUE(check_view(R"({"Decimal": "1.50"})", "assert n.value == '1.50' and type(n.value) is str"));
  EXPECT_TRUE(check_view(R"({"Imaginary": "2"})", "assert n.value == '2' and repr(n) == 'IRNode(Imaginary)'"));
  // A Ref carries its identifier in `name`, not in `value`, and its two numbers are the start and
  // end positions.
  EXPECT_TRUE(check_view(R"({"Ref": ["x", 3, 4]})", R"(
assert (n.name, n.start_byte, n.end_byte, n.value) == ('x', 3, 4, None)
assert repr(n) == 'IRNode(ref=x)'
)"));
  EXPECT_TRUE(check_view(R"({"PatternVar": "v"})", "assert n.name == 'v' and n.args == []"));
  EXPECT_TRUE(check_view(R"({"Identifier": "i"})", "assert n.name == 'i' and repr(n) == 'IRNode(id=i)'"));
}

TEST(IRNodeView, OperationsAndCalls) {
  // Keyword arguments keep the order of the JSON text, z before a, and are not sorted. Each read
  // of `args` builds a new list with new child views, so identity cannot be relied on, while the
  // content of both reads is equal.
  EXPECT_TRUE(check_view(
      R"({"Op": {"opcode": "SetLocals", "args": [{"Int": 1}, {"Int": 2}],
                 "kwargs": {"z": {"Int": 1}, "a": {"String": "s"}},
                 "tail": true, "start_byte": 3, "end_byte": 9}})",
      R"(
assert (n.kind, n.opcode, n.tail, n.start_byte, n.end_byte) == ('Op', 'SetLocals', True, 3, 9)
assert [a.value for a in n.args] == [1, 2]
assert list(n.kwargs) == ['z', 'a'] and n.kwargs['a'].value == 's'
assert repr(n) == 'IRNode(SetLocals, 2 args)'
first, second = n.args, n.args
assert first is not second and first[0] is not second[0]
assert [x.to_json() for x in first] == [x.to_json() for x in second]
)"));
  // The called function is child 0 of `args`, ahead of the real arguments: here `args` has two
  // entries while the repr counts one argument. `tail` stays False although the JSON sets it,
  // because the view reports it for Op nodes and not for a Call.
  EXPECT_TRUE(check_view(
      R"({"Call": {"func": {"Ref": ["f", 0, 1]}, "args": [{"Int": 1}], "kwargs": {"k": "None"},
                   "start_byte": 4, "end_byte": 8, "tail": true}})",
      R"(
assert [a.kind for a in n.args] == ['Ref', 'Int'] and n.args[0].name == 'f'
assert n.tail is False and (n.start_byte, n.end_byte) == (4, 8) and n.opcode is None
assert list(n.kwargs) == ['k'] and repr(n) == 'IRNode(Call, 1 args)'
)"));
}

TEST(IRNodeView, ChildrenByVariant) {
  // Dict pairs are not exposed as children; both `args` and `kwargs` are empty even though the
  // node holds an entry.
  EXPECT_TRUE(check_view(R"({"Dict": [[{"Int": 1}, {"Int": 2}]]})",
                         "assert n.args == [] and n.kwargs == {} and repr(n) == 'IRNode(Dict)'"));
  // A Slice gives three children in the order start, stop, step. An absent bound is a None node,
  // so positions stay fixed.
  EXPECT_TRUE(check_view(R"({"Slice": {"start": "None", "stop": {"Int": 2}, "step": "None"}})",
                         "assert [a.kind for a in n.args] == ['None', 'Int', 'None']"));
  EXPECT_TRUE(check_view(R"({"PatternLiteral": {"Int": 3}})", "assert [a.value for a in n.args] == [3]"));
  EXPECT_TRUE(check_view(R"({"PatternOr": ["PatternWildcard", {"PatternVar": "x"}]})",
                         "assert [a.kind for a in n.args] == ['PatternWildcard', 'PatternVar']"));
  EXPECT_TRUE(check_view(R"({"Set": [{"Int": 1}]})", "assert len(n.args) == 1 and repr(n) == 'IRNode(Set)'"));
  // Like Dict, a Broadcast shows no children through `args`, although it holds a target and an
  // operator.
  EXPECT_TRUE(check_view(
      R"({"Broadcast": {"target": {"Int": 1}, "operator": {"String": "+"}, "broadcast_type": "If"}})",
      "assert n.args == [] and repr(n) == 'IRNode(Broadcast)'"));
  EXPECT_TRUE(check_view(R"({"Program": [{"Int": 1}, {"Int": 2}, "None"]})",
                         "assert repr(n) == 'IRNode(Program, 3 stmts)' and len(n.args) == 3"));
  EXPECT_TRUE(check_view(R"({"List": []})", "assert repr(n) == 'IRNode(List, 0 items)'"));
  EXPECT_TRUE(check_view(R"({"Tuple": [{"Int": 1}]})", "assert repr(n) == 'IRNode(Tuple, 1 items)'"));
}

TEST(IRNodeView, LiteralReprs) {
  struct Case {
    const char* json;
    const char* repr;
  };
  const Case cases[] = {
      {R"({"Float": 2.0})", "IRNode(2)"},
      {R"({"Float": 0.1})", "IRNode(0.1)"},
      {R"({"Float": -0.0})", "IRNode(-0)"},
      {R"({"Float": 1.5e-7})", "IRNode(0.00000015)"},
      {R"({"Float": 1e300})", nullptr},
      {R"({"Bool": false})", "IRNode(false)"},
      {R"("None")", "IRNode(None)"},
      {R"({"String": "a\"b\\c\td'\u001b\u00e9"})", R"(IRNode("a\"b\\c\td'\u{1b}é"))"},
      {R"({"Op": {"opcode": "Add", "args": [{"Int": 1}, {"Int": 2}], "kwargs": {}, "tail": false,
               "start_byte": 0, "end_byte": 0}})",
       "IRNode(Add, 2 args)"},
      {R"("PatternWildcard")", "IRNode(PatternWildcard)"},
  };
  PyObject* k = kiln_module();
  ASSERT_TRUE(k);
  for (const Case& c : cases) {
    PyObject* n = view_of(c.json);
    ASSERT_TRUE(n);
    PyObject* r = PyObject_Repr(n);
    ASSERT_TRUE(r);
    std::string text = PyUnicode_AsUTF8(r);
    // A null `repr` marks the 1e300 case, whose expected text is built here: a 1 followed by 300
    // zeros.
    if (c.repr) EXPECT_EQ(text, c.repr) << c.json;
    else EXPECT_EQ(text, "IRNode(1" + std::string(300, '0') + ")");
    Py_DECREF(r);
    Py_DECREF(n);
  }
}

TEST(IRNodeView, TextFormsAndCopies) {
  // Two JSON forms are compared. The compact one writes literals bare, drops `tail` and folds the
  // positions into `pos`, so 1 and 4 become [1, 4]. The tagged one from `ir_to_json` keeps
  // `start_byte` and can be read back, giving an Op whose arguments are plain Python values.
  EXPECT_TRUE(check_view(
      R"({"Op": {"opcode": "Add", "args": [{"Int": 1}, {"List": [{"Float": 1.5}]}], "kwargs": {},
                 "tail": false, "start_byte": 1, "end_byte": 4}})",
      R"(
import json
assert str(n) == n.to_json() == k.ir_to_json_compact_pretty(n)
assert json.loads(n.to_json()) == {'op': 'Add', 'args': [1, {'list': [1.5]}], 'kwargs': {}, 'pos': [1, 4]}
assert k.ir_to_json_compact_pretty(obj=n) == str(n)
# a view converts to a copy of its tree, also inside other containers
doc = json.loads(k.ir_to_json([n, (n,)]))
assert doc['List'][0] == json.loads(k.ir_to_json(n)) == doc['List'][1]['Tuple'][0]
assert doc['List'][0]['Op']['start_byte'] == 1
back = k.ir_from_json(k.ir_to_json(n))
assert type(back) is k.Op and back.args == (1, [1.5])
assert type(n).__module__ == 'builtins' and type(n).__doc__.startswith('Read-only wrapper')
try:
    type(n)()
except TypeError:
    pass
else:
    raise AssertionError('IRNode is callable')
import pickle
try:
    pickle.dumps(n)
except TypeError:
    pass
else:
    raise AssertionError('IRNode pickles')
)"));
}

TEST(IRNodeView, ListOfViews) {
  PyObject* k = kiln_module();
  ASSERT_TRUE(k);
  brisel::ir::Nodes stmts;
  stmts.push_back(brisel::ir::Int{1});
  stmts.push_back(brisel::ir::Ref{"x", 0, 1});
  // The nodes are moved out of `stmts`, and each becomes its own view in a new list that the
  // caller releases.
  PyObject* list = ir_node_list(std::move(stmts));
  ASSERT_TRUE(list);
  EXPECT_TRUE(testing::run_python("assert [repr(v) for v in views] == ['IRNode(1)', 'IRNode(ref=x)']",
                                  {{"views", list}}));
  Py_DECREF(list);
}

// Deep native trees convert both ways without recursion on the C stack.
TEST(IRBridge, DeepTreesConvertIteratively) {
  PyObject* k = kiln_module();
  ASSERT_TRUE(k);
  // At this depth a function that calls itself once per level would risk exhausting the C stack,
  // and the Python script below also has to walk the result with a loop.
  constexpr int kDepth = 100000;
  brisel::ir::IR tree = brisel::ir::Int{7};
  for (int i = 0; i < kDepth; ++i) {
    // Levels alternate so that both node kinds are covered: even steps wrap in a List, odd ones in
    // a Neg operation. The last step is 99999, so the outermost node is an operation.
    if (i % 2) tree = brisel::ir::Op(brisel::ir::IROpCode::Neg, brisel::ir::nodes(std::move(tree)));
    else tree = brisel::ir::List{brisel::ir::nodes(std::move(tree))};
  }
  // The view gets a clone because the original is still needed, first for the comparison and then
  // for the conversion to Python.
  PyObject* view = ir_node_new(brisel::ir::ir_clone(tree));
  ASSERT_TRUE(view);
  auto copy = python_to_ir(view);
  ASSERT_TRUE(copy);
  EXPECT_TRUE(brisel::ir::ir_eq(*copy, tree));
  Py_DECREF(view);

  // This consumes `tree`, so every comparison with it has to come earlier. The stream operand is
  // evaluated only when the assertion fails, which is when the Python error gets printed.
  PyObject* py = ir_to_python(std::move(tree));
  ASSERT_TRUE(py) << (PyErr_Print(), "");
  EXPECT_TRUE(testing::run_python(R"(
depth, cur = 0, obj
while not isinstance(cur, int):
    cur = cur[0] if isinstance(cur, list) else cur.args[0]
    depth += 1
assert (depth, cur) == (100000, 7)
)", {{"obj", py}}));
  // The way back starts from ordinary lists and Op objects instead of a view, so it takes a
  // different input than the conversion above.
  auto again = python_to_ir(py);
  ASSERT_TRUE(again) << (PyErr_Print(), "");
  Py_DECREF(py);
}

// Values outside the range of a double are accepted, not refused: 1e400 gives infinity and 1e-400
// gives zero.
TEST(IRBridge, FloatLiteralTexts) {
  EXPECT_EQ(parse_float_literal("2.5"), 2.5);
  EXPECT_EQ(parse_float_literal("+1e3"), 1000.0);
  EXPECT_EQ(parse_float_literal("-inf"), -HUGE_VAL);
  EXPECT_EQ(parse_float_literal("1e400"), HUGE_VAL);
  EXPECT_EQ(parse_float_literal("1e-400"), 0.0);
  // The reason is preset to the other value, so the check passes only if the parser really writes
  // it. The loop below does the same the other way round.
  FloatTextError why = FloatTextError::Invalid;
  EXPECT_FALSE(parse_float_literal("", &why));
  EXPECT_EQ(why, FloatTextError::Empty);
  // The whole text must be a number, with at most one sign and no surrounding space. Python's own
  // `float()` would accept " 1" and "1_0"; this parser does not.
  for (const char* bad : {"+", "--1", "1.5x", " 1", "0x10", "1_0"}) {
    why = FloatTextError::Empty;
    EXPECT_FALSE(parse_float_literal(bad, &why)) << bad;
    EXPECT_EQ(why, FloatTextError::Invalid) << bad;
  }
}

}  // namespace
}  // namespace brisel::kiln::ir
