// Raising a struct instance in the tree-walking executor: an instance whose
// type's resolution order holds a builtin kind is raised as the package's
// runtime error carrying that order, and handlers match it by those names.
#include <gtest/gtest.h>

#include "brisel_kiln/src/vm/structs/struct_type_object.h"
#include "brisel_kiln/tests/embedded_python.h"

namespace brisel::kiln::vm {
namespace {

// The resolution order is stored as the caller gives it, so each caller must list the type's own
// name itself. The caller owns the returned reference.
PyObject* struct_type(const char* name, std::vector<std::string> fields, std::vector<std::string> mro) {
  StructTypeState t;
  t.name = name;
  t.field_names = std::move(fields);
  t.mro = std::move(mro);
  return make_struct_type(std::move(t));
}

TEST(RegistryRaise, ExceptionStructsCarryTheirResolutionOrder) {
  ASSERT_TRUE(testing::own_kiln_module());
  // MyError and Bare have a builtin exception name in their order, while Plain lists only itself
  // and so takes the other path in the script.
  PyObject* my_error = struct_type("MyError", {"message"}, {"MyError", "ValueError", "Exception"});
  PyObject* bare = struct_type("Bare", {}, {"Bare", "Exception"});
  PyObject* plain = struct_type("Plain", {"x"}, {"Plain"});
  ASSERT_TRUE(my_error && bare && plain);
  // MyError's text comes from its message, Bare has no fields and gives an empty string, and Plain
  // falls back to the instance's own str with no _struct_mro. In handled, the first three kinds
  // are in MyError's order, so the handler runs and returns e, which equals "bad". RuntimeError is
  // not in that order, so the error escapes the try node and the result is None.
  EXPECT_TRUE(testing::run_python(R"py(
import brisel.exc
from brisel import _kiln as kiln
from brisel.semantic.opcode import OpCode as O

class Ctx(kiln.ContextBase):
    pass

reg = kiln.Registry(Ctx())

def raised(value):
    try:
        reg.exec_stmt(kiln.Op(O.OP_RAISE, (value,)))
    except brisel.exc.BriselRuntimeError as e:
        return e
    raise AssertionError("nothing raised")

e = raised(MyError("bad"))
assert str(e) == "bad" and e._struct_mro == ["MyError", "ValueError", "Exception"]
assert str(raised(Bare())) == "" and raised(Bare())._struct_mro == ["Bare", "Exception"]
p = raised(Plain(1))
assert str(p) == str(Plain(1)) and not hasattr(p, "_struct_mro")

def handled(kinds):
    node = kiln.Op(O.OP_TRY, (kiln.Op(O.OP_RAISE, (MyError("bad"),)), [(kinds, "e", kiln.Ref("e"))], None))
    try:
        return reg.exec_stmt(node)
    except brisel.exc.BriselRuntimeError:
        return None

assert [handled([k]) for k in ("MyError", "ValueError", "Exception", "RuntimeError")] == ["bad"] * 3 + [None]
)py",
                                  {{"MyError", my_error}, {"Bare", bare}, {"Plain", plain}}));
  // The script only borrowed the types, so the test still owns these references.
  Py_DECREF(my_error);
  Py_DECREF(bare);
  Py_DECREF(plain);
}

}  // namespace
}  // namespace brisel::kiln::vm
