"""The unified compiler through the Compiler class: Python IR objects in,
CodeObject out."""

import pytest

import brisel._kiln as kiln

ADD, LOAD_CONST, LOAD_GLOBAL, POP_TOP = 1, 39, 44, 45
CALL, TAIL_CALL, RETURN, HALT = 59, 62, 63, 86
OP_CALL, OP_SET_ATTR, OP_PUSH_PEEK = 61, 23, 49


def compile_ops(node, **kw):
    return kiln.Compiler().compile(node, **kw)


def ops(code):
    return [op for op, _ in code.bytecode]


@pytest.mark.parametrize("ident", [0, 81, 257, -1])
def test_op_ident_outside_the_ir_opcodes(ident):
    with pytest.raises(ValueError, match=f"^Invalid IR opcode: {ident}$"):
        compile_ops(kiln.Op(ident, (1, 2)))


def test_op_add_and_empty_list():
    code = compile_ops(kiln.Op(1, (3, 4.5)))
    assert ops(code) == [LOAD_CONST, LOAD_CONST, ADD, HALT]
    assert code.constants[:2] == (3, 4.5)
    empty = compile_ops([])
    assert empty.bytecode == ((LOAD_CONST, 0), (HALT, 0))
    assert empty.constants == (None,)


def test_op_kwargs_must_be_a_dict():
    with pytest.raises(TypeError, match=r"^'list' object is not an instance of 'PyDict'$"):
        compile_ops(kiln.Op(1, (1, 2), []))


def test_statement_list_pops_between_statements_but_not_after_set_attr():
    obj = kiln.Ref("o")
    set_attr = kiln.Op(OP_SET_ATTR, (obj, "f", 1))
    code = compile_ops([kiln.Ref("a"), set_attr, 2])
    assert ops(code).count(POP_TOP) == 1 and ops(code)[1] == POP_TOP
    last = compile_ops([1, set_attr])
    assert ops(last)[-2:] == [LOAD_CONST, HALT]
    assert last.constants[last.bytecode[-2][1]] is None


def test_same_string_twice_gives_two_constants():
    code = compile_ops(kiln.Op(1, ("s", "s")))
    assert code.constants.count("s") == 2


def test_push_peek_is_not_implemented():
    with pytest.raises(NotImplementedError, match="^UnifiedCompiler: cannot compile IR opcode: "):
        compile_ops(kiln.Op(OP_PUSH_PEEK, ()))


def test_python_call_never_tail_calls():
    call = kiln.Call(kiln.Ref("f"), (1,))
    code = compile_ops(call)
    assert CALL in ops(code) and TAIL_CALL not in ops(code)
    tail = kiln.Op(OP_CALL, (kiln.Ref("f"), 1))
    assert CALL in ops(compile_ops(tail))


def test_ref_and_call_positions():
    class Ref:
        ident = "x"

    with pytest.raises(AttributeError):
        compile_ops(Ref())

    class Call:
        func = kiln.Ref("f")
        args = ()
        kwargs = {}

    assert CALL in ops(compile_ops(Call()))
    Call.kwargs = []
    with pytest.raises(TypeError, match="'list' object is not an instance of 'PyDict'"):
        compile_ops(Call())


def test_identifier_object_is_a_constant_not_a_name():
    ident = kiln.Identifier("x")
    code = compile_ops(ident)
    assert ops(code) == [LOAD_CONST, HALT]
    assert code.constants[0] is ident


def test_compile_names_the_code():
    c = kiln.Compiler()
    assert c.compile([1]).name == "<module>"
    assert c.compile([1], name="main").name == "main"
    with pytest.raises(TypeError) as info:
        c.compile([1], name=3)
    assert "name" in str(info.value.__notes__)
    # Nothing of a previous compile carries over.
    first = c.compile(kiln.Op(1, (7, 8)))
    second = c.compile([9])
    assert 7 not in second.constants and first.constants[:2] == (7, 8)


def test_compile_function_arguments():
    c = kiln.Compiler()
    body = kiln.Op(1, (kiln.Ref("a"), kiln.Ref("b")))
    f = c.compile_function(["a", "b"], body, "f", defaults=[1])
    assert (f.name, f.nargs, f.varnames[:2], f.defaults) == ("f", 2, ("a", "b"), (1,))
    assert ops(f)[-1] == RETURN
    for args, kwargs, arg in [
        (("ab", body, "f"), {}, "params"),
        ((["a", "b"], body, "f"), {"defaults": (1,)}, "defaults"),
        ((["a"], body, 5), {}, "name"),
    ]:
        with pytest.raises(TypeError) as info:
            c.compile_function(*args, **kwargs)
        assert arg in str(getattr(info.value, "__notes__", "")), (arg, info.value)


def test_failed_compile_leaves_the_instance_usable():
    c = kiln.Compiler()
    with pytest.raises(ValueError):
        c.compile(kiln.Op(0))
    assert ops(c.compile([1])) == [LOAD_CONST, HALT]


def test_function_definition_holds_its_code_object():
    body = kiln.Op(1, (kiln.Ref("a"), 1))
    code = compile_ops([kiln.Op(63, ("f", ["a", ("b", 2)], body))])
    (fn,) = [c for c in code.constants if isinstance(c, kiln.CodeObject)]
    assert (fn.name, fn.nargs, fn.varnames[:2], fn.defaults) == ("f", 2, ("a", "b"), (2,))
    assert ops(fn)[-1] == RETURN


def test_assignment_targets_given_as_python_objects():
    store_name, unpack = 43, 81
    one = compile_ops([kiln.Op(64, ((kiln.Ref("x"),), 5, False))])
    assert store_name in ops(one) and one.names == ("x",)
    two = compile_ops([kiln.Op(64, ((kiln.Ref("a"), kiln.Ref("b")), [1, 2], True))])
    assert unpack in ops(two) and two.names == ("a", "b")


def test_parameter_defaults_that_are_not_constants_outlive_their_parameter_list():
    # The defaults are evaluated by the defining code from the parameter
    # entries; those must still be there when it is compiled.
    source = "x = 1\nf = (a = x + 1, b = [x, x * 2], c = (y) => { y }) => { [a, b, c(3)] }\n[f(), 1.5d]"
    first, number = kiln.Pipeline().execute(source)
    assert first == [2, [1, 2], 3] and str(number) == "1.5"
    code = kiln.Compiler().compile(kiln.TreeSitterParser().parse("x = 1\nf = (a = x + 1) => { a }\nf()", 3))
    assert code.name == "<module>"
