"""The runtime entry points that generated code calls, through ctypes on the
built extension modules: _kiln and _repl export all five under their plain
names, the system plugin its own copies of three."""

import ctypes
import struct
import threading

import pytest

import brisel._kiln as kiln
import brisel._repl as repl
import brisel.brisel_sys as brisel_sys

INT = 0x7FF8000000000000
ALL_ONES = 0xFFFFFFFFFFFFFFFF


def bits(d):
    return struct.unpack("<Q", struct.pack("<d", d))[0]


u64, i64 = ctypes.c_uint64, ctypes.c_int64
SIGNATURES = {
    "brisel_unbox_int": (i64, [u64]),
    "brisel_unbox_float": (ctypes.c_double, [u64]),
    "brisel_call_builtin": (u64, [u64, u64, u64, u64]),
    "memo_lookup": (i64, [u64, u64]),
    "memo_store": (None, [u64, u64, i64]),
}
UNBOXING = ("brisel_unbox_int", "brisel_unbox_float")


def entry_points(module):
    """The entry points the module's image exports, found by name in it."""
    lib = ctypes.CDLL(module.__file__)
    fns = {}
    for name, (res, args) in SIGNATURES.items():
        try:
            fn = getattr(lib, name)
        except AttributeError:
            continue
        fn.restype, fn.argtypes = res, args
        fns[name] = fn
    return fns


@pytest.fixture(scope="module", params=[kiln, repl, brisel_sys], ids=["_kiln", "_repl", "brisel_sys"])
def rt(request):
    fns = entry_points(request.param)
    # brisel_sys carries no code that unboxes: it exports the other three.
    assert set(SIGNATURES) - set(fns) == (set(UNBOXING) if request.param is brisel_sys else set())
    return fns


def test_unboxing(rt):
    if "brisel_unbox_int" not in rt:
        pytest.skip("the image exports no unboxing")
    unbox_int, unbox_float = rt["brisel_unbox_int"], rt["brisel_unbox_float"]
    cases = [
        (0x7FF87FFFFFFFFFFF, -1),  # Int -1
        (INT | 5, 5),
        (INT | (1 << 46), -(1 << 46)),  # the most negative payload
        (0x7FF9000000000000, 0),  # Nil
        (bits(2.5), 0),  # a float
        (ALL_ONES, -1),  # the failure marker stays -1
    ]
    for word, want in cases:
        assert unbox_int(word) == want, hex(word)
    assert unbox_float(bits(2.5)) == 2.5
    assert unbox_float(INT | 5) == 0.0
    assert unbox_float(ALL_ONES) == 0.0


def test_call_builtin(rt):
    call = rt["brisel_call_builtin"]
    assert call(0, INT | 3, 0, 1) == bits(3.0)
    assert call(0, 0x7FF87FFFFFFFFFFD, INT | 9, 2) == bits(-3.0)
    assert call(0x100, INT | 3, 0, 1) == bits(3.0)  # only the low 8 bits name the builtin
    assert call(1, INT | 3, 0, 1) == ALL_ONES


def test_memo_table_is_per_thread(rt):
    lookup, store = rt["memo_lookup"], rt["memo_store"]
    k1 = 0xB715E1_0000  # far from the ids compiled functions draw
    seen = []
    t = threading.Thread(target=lambda: seen.append(lookup(k1, 2)))
    t.start()
    t.join()
    assert seen == [-1]  # a fresh thread starts empty
    assert lookup(k1, 2) == -1
    store(k1, 2, 42)
    assert lookup(k1, 2) == 42
    t = threading.Thread(target=lambda: seen.append(lookup(k1, 2)))
    t.start()
    t.join()
    assert seen == [-1, -1]
    store(k1, 2, 7)
    assert lookup(k1, 2) == 7
    assert lookup(k1, 3) == -1
