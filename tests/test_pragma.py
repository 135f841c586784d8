"""PragmaType, Pragma records, pragma_directives and PragmaContext."""

import pytest

import brisel._kiln as kiln
from brisel.exc import BriselPragmaError, BriselWeirdError

PT = kiln.PragmaType
DIRECTIVES = ["optimize", "warning", "inline", "pure", "cache", "debug", "tco", "jit",
              "nd_mode", "nd_workers", "nd_memoize", "nd_batch_size"]


def test_type_numbers_and_variants():
    assert PT.NdMode.value == 10 and int(PT.Unknown) == 14
    variants = PT.all_variants()
    assert len(variants) == 13 and 9 not in [v.value for v in variants]
    assert (variants[0], variants[8], variants[-1]) == (PT.Optimize, PT.NdMode, PT.Unknown)
    assert repr(PT.ND_BATCH_SIZE) == str(PT.ND_BATCH_SIZE) == "PragmaType.NdBatchSize"
    assert PT.Warning is PT.WARNING and variants[1] is PT.Warning
    with pytest.raises(TypeError):
        PT()


def test_type_comparisons():
    assert PT.Jit == 8 and PT.Jit == PT.JIT and PT.Jit != 7 and PT.Optimize == True  # noqa: E712
    assert not (PT.Jit == 8.0) and PT.Jit != 8.0 and not (PT.Jit == 2**70)
    with pytest.raises(TypeError):
        PT.Jit < PT.NdMode
    with pytest.raises(TypeError):
        {PT.Jit: 1}


def test_pragma_record():
    p = kiln.Pragma(PT.Optimize, "optimize", 3, {})
    assert p.line is None and repr(p) == "<Pragma optimize=3>"
    assert repr(kiln.Pragma(PT.Jit, "JIT", "all", None, line=4)) == "<Pragma JIT='all'>"
    assert kiln.Pragma(PT.Pure, "pure", "f", None).type is PT.Pure
    with pytest.raises(TypeError):
        kiln.Pragma(8, "jit", True, {})
    with pytest.raises(OverflowError):
        kiln.Pragma(PT.Jit, "jit", True, {}, 2**40)
    p.line = 7
    p.line = None
    with pytest.raises(TypeError):
        p.directive = 1
    with pytest.raises(TypeError):
        p.type = 1
    assert (p.line, p.directive, p.type) == (None, "optimize", PT.Optimize)

    class Loud:
        def __repr__(self):
            raise ValueError("no repr")
    with pytest.raises(ValueError, match="no repr"):
        repr(kiln.Pragma(PT.Unknown, "x", Loud(), None))


def test_pragma_directives_is_a_new_list_each_call():
    names = kiln.pragma_directives()
    assert names == DIRECTIVES
    names.clear()
    assert kiln.pragma_directives() == DIRECTIVES


def add(ctx, kind, value, options=None):
    ctx.add(kiln.Pragma(kind, "as written", value, options))


@pytest.fixture
def ctx():
    return kiln.PragmaContext()


def test_new_context(ctx):
    assert (ctx.optimize_level, ctx.nd_mode, ctx.nd_workers, ctx.nd_batch_size) == (0, "sequential", 0, 0)
    assert ctx.cache_enabled and ctx.tco_enabled
    assert not (ctx.debug_mode or ctx.jit_enabled or ctx.jit_all or ctx.nd_memoize)
    assert (ctx.pragmas, ctx.warnings, ctx.inline_hints, ctx.pure_functions) == ([], {}, {}, set())
    assert ctx.is_warning_enabled("x") and ctx.should_inline("f") == "auto" and not ctx.is_pure("f")


# (kind, value, options, exception, message): each failure leaves the context
# as it was and the record out of `pragmas`.
FAILURES = [
    (PT.Optimize, 4, None, BriselPragmaError, "Optimization level must be 0-3, got 4"),
    (PT.Optimize, -1, None, BriselPragmaError, "Optimization level must be 0-3, got -1"),
    (PT.Optimize, "2", None, BriselPragmaError, "Pragma 'optimize' requires an integer 0-3"),
    (PT.Optimize, 2.0, None, BriselPragmaError, "Pragma 'optimize' requires an integer 0-3"),
    (PT.Tco, 1, None, BriselPragmaError, "Pragma 'tco' requires True or False"),
    (PT.Cache, "yes", None, BriselPragmaError, "Pragma 'cache' requires True or False"),
    (PT.NdMemoize, 0, None, BriselPragmaError, "Pragma 'nd_memoize' requires True or False"),
    (PT.Warning, 1, None, BriselPragmaError, "Pragma 'warning' requires True or False"),
    (PT.Warning, True, None, TypeError, None),
    (PT.Jit, "ALL", None, BriselPragmaError, 'Pragma \'jit\' requires True, False, or "all"'),
    (PT.Jit, 1, None, BriselPragmaError, 'Pragma \'jit\' requires True, False, or "all"'),
    (PT.NdMode, "FIBER", None, ValueError,
     "Unknown ND mode: fiber. Use 'sequential', 'thread', or 'process'"),
    (PT.NdMode, 5, None, TypeError, None),
    (PT.NdWorkers, -2, None, BriselPragmaError, "ND workers must be non-negative, got -2"),
    (PT.NdWorkers, 2**40, None, BriselPragmaError, "Pragma 'nd_workers' requires an integer"),
    (PT.NdBatchSize, -1, None, BriselPragmaError, "ND batch size must be non-negative, got -1"),
    (PT.NdBatchSize, "3", None, BriselPragmaError, "Pragma 'nd_batch_size' requires an integer"),
    (PT.Inline, "sometimes", {}, BriselPragmaError, "Unknown inline hint: sometimes"),
    (PT.Inline, "sometimes", None, TypeError, None),  # options are checked before the hint
    (PT.Inline, 3, {}, TypeError, None),
    (PT.Pure, "f", [], TypeError, None),
    (PT.Pure, 3, {}, TypeError, None),
]


@pytest.mark.parametrize("kind, value, options, exc, message", FAILURES)
def test_failures_change_nothing(ctx, kind, value, options, exc, message):
    before = (ctx.optimize_level, ctx.tco_enabled, ctx.nd_mode, ctx.nd_workers, ctx.jit_enabled,
              dict(ctx.warnings), dict(ctx.inline_hints), set(ctx.pure_functions))
    with pytest.raises(exc) as e:
        add(ctx, kind, value, options)
    if message is not None:
        assert e.value.args == (message,)
    assert exc is not ValueError or type(e.value) is ValueError
    assert ctx.pragmas == []
    assert before == (ctx.optimize_level, ctx.tco_enabled, ctx.nd_mode, ctx.nd_workers, ctx.jit_enabled,
                      dict(ctx.warnings), dict(ctx.inline_hints), set(ctx.pure_functions))


def test_scalar_settings(ctx):
    add(ctx, PT.Optimize, 3)
    add(ctx, PT.Optimize, True)
    add(ctx, PT.Tco, False)
    add(ctx, PT.NdMode, "Thread")
    add(ctx, PT.NdWorkers, 0)
    add(ctx, PT.NdBatchSize, 16)
    add(ctx, PT.Debug, True)
    assert (ctx.optimize_level, ctx.tco_enabled, ctx.nd_mode, ctx.nd_batch_size, ctx.debug_mode) == \
        (1, False, "thread", 16, True)
    add(ctx, PT.Jit, "all")
    assert ctx.jit_enabled and ctx.jit_all
    add(ctx, PT.Jit, True)
    assert ctx.jit_enabled and not ctx.jit_all
    assert [p.type for p in ctx.pragmas] == [PT.Optimize, PT.Optimize, PT.Tco, PT.NdMode, PT.NdWorkers,
                                             PT.NdBatchSize, PT.Debug, PT.Jit, PT.Jit]


def test_records_are_kept_as_given(ctx):
    p = kiln.Pragma(PT.Unknown, "whatever", object(), None)
    ctx.add(p)
    ctx.add(p)
    assert ctx.pragmas[0] is p and ctx.pragmas[1] is p
    ctx.pragmas.clear()
    assert len(ctx.pragmas) == 2
    with pytest.raises(TypeError):
        ctx.add("optimize")


def test_warnings(ctx):
    add(ctx, PT.Warning, False, {})
    assert ctx.warnings == {"all": False} and not ctx.is_warning_enabled("shadow")
    add(ctx, PT.Warning, True, {"name": "shadow", "other": 1})
    assert ctx.is_warning_enabled("shadow") and not ctx.is_warning_enabled("unused")
    add(ctx, PT.Warning, False, {"name": 5})  # not a str: "all"
    ctx.warnings["odd"] = 0  # an entry that is not a bool counts as enabled
    assert ctx.is_warning_enabled("odd") and ctx.warnings["all"] is False


def test_inline_hints(ctx):
    add(ctx, PT.Inline, "ALWAYS", {"function": "f"})
    add(ctx, PT.Inline, "never", {})
    assert ctx.inline_hints == {"f": "always", "__next__": "never"}
    assert ctx.should_inline("f") == "always" and ctx.should_inline("g") == "auto"
    ctx.inline_hints = {"__default__": "never", "h": 3}
    assert ctx.should_inline("g") == "never" and ctx.should_inline("h") == "auto"


def test_pure_functions(ctx):
    add(ctx, PT.Pure, "f", {})
    assert ctx.is_pure("f")
    add(ctx, PT.Pure, "f", {"enable": False})
    assert not ctx.is_pure("f")
    add(ctx, PT.Pure, "f", {"enable": 1})
    assert ctx.pure_functions == {"f"}


def test_options_not_read_may_be_anything(ctx):
    for kind, value in [(PT.Optimize, 2), (PT.Cache, False), (PT.NdMode, "process"), (PT.Unknown, 1)]:
        add(ctx, kind, value, None)
    assert len(ctx.pragmas) == 4


def test_state_stack(ctx):
    with pytest.raises(BriselWeirdError) as e:
        ctx.pop_state()
    assert e.value.args == ("No state to pop",)
    ctx.push_state()
    add(ctx, PT.Tco, False)
    add(ctx, PT.Warning, False, {})
    old = ctx.warnings
    ctx.push_state()
    ctx.warnings = {"x": True}
    ctx.nd_mode = "Banana"
    ctx.pop_state()
    assert ctx.warnings is old and ctx.nd_mode == "sequential"
    ctx.pop_state()
    # In-place changes stay (same dict); assignments and scalars are undone.
    assert ctx.tco_enabled and ctx.warnings == {"all": False} and len(ctx.pragmas) == 2
    with pytest.raises(BriselWeirdError):
        ctx.pop_state()


def test_collection_assignment(ctx):
    ctx.pure_functions = "ab"
    assert ctx.pure_functions == {"a", "b"}
    ctx.pure_functions = 5
    assert ctx.pure_functions == set()
    ctx.pure_functions = ["keep"]
    with pytest.raises(TypeError):
        ctx.pure_functions = [[1]]
    assert ctx.pure_functions == {"keep"}
    ctx.warnings = [("a", 1)]
    assert ctx.warnings == {}
    given = {"w": False}
    ctx.warnings = given
    assert ctx.warnings == given and ctx.warnings is not given


def test_setting_assignment(ctx):
    ctx.nd_mode = "Banana"
    ctx.optimize_level = 9
    ctx.nd_workers = -5
    assert (ctx.nd_mode, ctx.optimize_level, ctx.nd_workers) == ("Banana", 9, -5)
    with pytest.raises(TypeError):
        ctx.debug_mode = 1
    with pytest.raises(OverflowError):
        ctx.optimize_level = 2**31
    with pytest.raises(TypeError):
        ctx.is_pure(3)


def test_python_code_during_add_meets_the_borrow(ctx):
    class Level:
        def __index__(self):
            ctx.optimize_level = 2
            return 1
    with pytest.raises(BriselPragmaError):
        add(ctx, PT.Optimize, Level())
    assert ctx.optimize_level == 0


def test_missing_package_class_ends_in_panic_or_its_error(ctx, monkeypatch):
    import brisel.exc
    monkeypatch.delattr(brisel.exc, "BriselPragmaError")
    # A range error passes the lookup's failure on ...
    with pytest.raises(AttributeError):
        add(ctx, PT.Optimize, 4)
    # ... a kind error ends as an internal error.
    with pytest.raises(BaseException) as e:
        add(ctx, PT.Tco, 1)
    assert type(e.value).__name__ == "PanicException"
    assert ctx.pragmas == []
