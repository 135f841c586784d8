"""The cache classes: key texts, the memory and disk caches, the compilation
cache adapter and memoization, against real files in a temporary directory."""

import os
import pickle
import subprocess
import sys
import time

import pytest

import brisel._kiln as kiln
import brisel._version
import brisel.utils

T = kiln.CacheType


def key(content="x = 1", cache_type=T.AST, **kw):
    return kiln.CacheKey(content, cache_type, **kw)


# ---- types, keys, entries ----------------------------------------------------------

def test_cache_type_members():
    assert int(T.RESULT) == 4 and T.RESULT.value == "result"
    assert str(T.AST) == "ast" and repr(T.AST) == "CacheType.AST" and hash(T.SOURCE) == 1
    assert not (T.SOURCE < T.AST) and not (T.AST > T.SOURCE) and not (T.SOURCE <= T.SOURCE)
    assert T.SOURCE == T.SOURCE and T.SOURCE != T.AST and T.SOURCE != 1
    it = iter(T.RESULT)
    assert list(it) == [T.SOURCE, T.AST, T.BYTECODE, T.RESULT]
    assert next(it, "end") == "end"
    assert not hasattr(kiln, "CacheTypeIterator")
    assert key().cache_type is T.AST


@pytest.mark.parametrize("args, kwargs, name", [
    (("x", "ast"), {}, "cache_type"),
    (("x", T.AST), {"optimize": 1}, "optimize"),
    (("x", T.AST), {"module_policy_hash": None}, "module_policy_hash"),
    ((None, T.AST), {}, "content"),
])
def test_cache_key_refuses_wrong_types(args, kwargs, name):
    with pytest.raises(TypeError) as e:
        kiln.CacheKey(*args, **kwargs)
    assert name in "".join(getattr(e.value, "__notes__", []))


def test_key_text_from_the_build_stamp_and_fields(monkeypatch):
    seen = []
    monkeypatch.setattr(brisel.utils, "compute_signature", lambda text: seen.append(text) or "sig")
    k = key("a|b:c")
    assert k.to_string() == "brisel:ast:sig"
    assert seen == [f"{brisel._version.__lang_id__}:{brisel._version.__version__}:0000-00-00-00:00:00"
                    "|a|b:c|ast|true|true|"]
    monkeypatch.setattr(brisel._version, "_get_build_date", lambda: 5)
    with pytest.raises(TypeError):
        k.to_string()


def test_equal_keys_share_a_text_and_optimize_changes_it():
    a, b = key(), key()
    assert a.to_string() == b.to_string()
    b.optimize = False
    assert a.to_string() != b.to_string()


def test_reprs_show_thirty_bytes_quoted():
    assert repr(key("a" * 100)) == f'CacheKey(content="{"a" * 30}", cache_type=Ast, optimize=true, tco_enabled=true)'
    assert repr(key('"\\\t\x01é\u0301')) == (
        'CacheKey(content="\\"\\\\\\t\\u{1}é\\u{301}", cache_type=Ast, optimize=true, tco_enabled=true)')
    assert repr(kiln.CacheEntry("k", 1, T.BYTECODE)) == 'CacheEntry(key="k", cache_type=Bytecode)'
    assert repr(key("é" * 20)).count("é") == 15  # cut back to a character boundary


def test_entry_metadata_and_deletion():
    a, b = kiln.CacheEntry("k", None, T.AST), kiln.CacheEntry("k", None, T.AST)
    assert a.metadata == {} and a.metadata is not b.metadata
    d = {"x": 1}
    assert kiln.CacheEntry("k", 1, T.AST, d).metadata is d
    with pytest.raises(TypeError):
        a.metadata = None
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del a.value


# ---- memory cache -------------------------------------------------------------------

def test_memory_cache_evicts_the_first_inserted():
    c = kiln.MemoryCache(2)
    A, B, C = key("A"), key("B"), key("C")
    c.set(A, 1)
    c.set(B, 2)
    assert c.get(A).value == 1
    c.set(B, 3)  # a replacement keeps its place and evicts nothing
    c.set(C, 4)
    assert (c.exists(A), c.exists(B), c.exists(C)) == (False, True, True)
    zero = kiln.MemoryCache(0)
    zero.set(A, 1)
    zero.set(B, 2)
    assert zero.stats()["size"] == 1 and zero.exists(B)


def test_memory_cache_counts_and_identity():
    c = kiln.MemoryCache()
    assert c.stats() == {"backend": "memory", "size": 0, "max_size": None, "hits": 0, "misses": 0,
                         "hit_rate": "0.0%"}
    value, meta = object(), {"m": 1}
    c.set(key(), value, meta)
    for _ in range(3):
        assert c.get(key("other")) is None
    e = c.get(key())
    assert e.value is value and e.metadata is meta and c.get(key()) is not e
    c.exists(key())
    assert (c.hits, c.misses, c.stats()["hit_rate"]) == (2, 3, "40.0%")
    assert c.delete(key()) is True and c.delete(key()) is False
    with pytest.raises(TypeError):
        c.set(key(), 1, 5)
    c.clear()
    assert (c.hits, c.misses, c.stats()["size"]) == (0, 0, 0)


def test_memory_cache_key_text_failure_changes_nothing(monkeypatch):
    c = kiln.MemoryCache(1)
    c.set(key("A"), 1)

    def boom(text):
        raise ValueError("no signature")
    monkeypatch.setattr(brisel.utils, "compute_signature", boom)
    with pytest.raises(ValueError, match="no signature"):
        c.set(key("B"), 2)
    monkeypatch.undo()
    assert c.exists(key("A")) and (c.hits, c.misses) == (0, 0)


def test_memory_cache_refuses_reentrant_use(monkeypatch):
    c = kiln.MemoryCache()
    monkeypatch.setattr(brisel.utils, "compute_signature", lambda text: c.stats() and "s")
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        c.get(key())


# ---- disk cache -------------------------------------------------------------------------

@pytest.fixture
def disk(tmp_path):
    return kiln.DiskCache(str(tmp_path / "a" / "b"))


def entry_path(cache, k):
    return os.path.join(cache.directory, k.to_string().replace(":", "_"))


def test_disk_round_trip_and_layout(disk, tmp_path):
    assert oct(os.stat(disk.directory).st_mode & 0o777) == "0o700"
    assert disk.directory == str(tmp_path / "a" / "b")
    disk.set(key(), [1, 2], {"m": 1})
    path = entry_path(disk, key())
    with open(path, "rb") as f:
        stored = pickle.load(f)
    assert list(stored) == ["key", "value", "cache_type", "metadata", "created_at", "accessed_at"]
    assert stored["key"] == key().to_string() and stored["cache_type"] == "ast"
    e = disk.get(key())
    assert (e.value, e.metadata, e.cache_type, e.key) == ([1, 2], {"m": 1}, T.AST, key().to_string())
    assert disk.exists(key()) and disk.delete(key()) and not disk.delete(key())
    assert [n for n in os.listdir(disk.directory)] == []


def test_disk_misses_are_traced(disk, capfd, monkeypatch):
    monkeypatch.setenv("BRISEL_CACHE_DEBUG", "")
    assert disk.get(key()) is None
    assert capfd.readouterr().err == f"[cache] MISS {key().to_string()}\n"
    with open(entry_path(disk, key()), "wb") as f:
        f.write(b"not a pickle")
    assert disk.get(key()) is None
    assert capfd.readouterr().err == f"[cache] MISS (corrupt) {key().to_string()}\n"
    assert not os.path.exists(entry_path(disk, key()))
    monkeypatch.delenv("BRISEL_CACHE_DEBUG")
    disk.get(key())
    assert capfd.readouterr().err == "" and disk.misses == 3


def test_disk_expiry_and_access_refresh(tmp_path, capfd, monkeypatch):
    expiring = kiln.DiskCache(str(tmp_path), ttl_seconds=0)
    expiring.set(key(), 1)
    monkeypatch.setenv("BRISEL_CACHE_DEBUG", "1")
    assert expiring.get(key()) is None
    assert "MISS (expired)" in capfd.readouterr().err and not os.path.exists(entry_path(expiring, key()))

    cache = kiln.DiskCache(str(tmp_path))
    path = entry_path(cache, key())
    for age, rewritten in [(59, False), (60, True)]:
        # Early in a second, so the cache reads the same second as `now`.
        while time.time() % 1 > 0.3:
            time.sleep(0.05)
        now = int(time.time())
        record = {"key": key().to_string(), "value": 1, "cache_type": "ast", "metadata": {},
                  "created_at": now, "accessed_at": now - age}
        with open(path, "wb") as f:
            pickle.dump(record, f)
        assert cache.get(key()).value == 1
        with open(path, "rb") as f:
            accessed = pickle.load(f)["accessed_at"]
        assert (accessed != now - age) == rewritten


@pytest.mark.parametrize("record", [
    lambda k: [1, 2],
    lambda k: {"key": "brisel:ast:other", "value": 1, "cache_type": "ast", "metadata": {}},
    lambda k: {"value": 1, "cache_type": "ast", "metadata": {}},
    lambda k: {"key": None, "value": 1, "cache_type": "ast", "metadata": {}},
    lambda k: {"key": k, "value": 1, "cache_type": 3, "metadata": {}},
    lambda k: {"key": k, "value": 1, "cache_type": "ast", "metadata": []},
])
def test_disk_corrupt_files_are_removed(disk, record):
    with open(entry_path(disk, key()), "wb") as f:
        pickle.dump(record(key().to_string()), f)
    assert disk.get(key()) is None and not os.path.exists(entry_path(disk, key()))


def test_disk_unknown_type_name_reads_as_source(disk):
    with open(entry_path(disk, key()), "wb") as f:
        pickle.dump({"key": key().to_string(), "value": 1, "cache_type": "weird", "metadata": {}}, f)
    assert disk.get(key()).cache_type is T.SOURCE


def test_disk_never_unpickles_a_file_others_could_write(disk, tmp_path):
    marker = tmp_path / "ran"

    class Evil:
        def __reduce__(self):
            return (open, (str(marker), "w"))
    with open(entry_path(disk, key()), "wb") as f:
        pickle.dump({"key": key().to_string(), "value": Evil(), "cache_type": "ast", "metadata": {}}, f)
    os.chmod(entry_path(disk, key()), 0o666)
    assert disk.get(key()) is None
    assert disk.prune() == 0
    assert not marker.exists() and os.path.exists(entry_path(disk, key()))


def test_disk_reads_no_fifo_or_link_under_an_entry_name(disk, tmp_path):
    """A FIFO planted as an entry is a miss at once (no blocking open); a link is not followed."""
    os.mkfifo(entry_path(disk, key()))
    assert disk.get(key()) is None
    assert disk.prune() == 0
    target = tmp_path / "elsewhere"
    with open(target, "wb") as f:
        pickle.dump({"key": key("L").to_string(), "value": 1, "cache_type": "ast", "metadata": {}}, f)
    os.symlink(target, entry_path(disk, key("L")))
    assert disk.get(key("L")) is None and target.exists()


@pytest.mark.parametrize("mode", [0o777, 0o770, 0o1777])
def test_disk_refuses_a_directory_others_may_write(tmp_path, mode):
    shared = tmp_path / "shared"
    shared.mkdir()
    os.chmod(shared, mode)
    with pytest.raises(PermissionError, match="not private to this user"):
        kiln.DiskCache(str(shared))
    os.chmod(shared, 0o755)
    assert kiln.DiskCache(str(shared)).directory == str(shared)


def test_disk_prune_leaves_a_fresh_temporary_file_of_another_writer(tmp_path):
    cache = kiln.DiskCache(str(tmp_path), max_size_bytes=0)
    partial = tmp_path / (os.path.basename(entry_path(cache, key())) + ".4242-1.tmp")
    partial.write_bytes(b"\x80")  # half written by another process
    assert cache.prune() == 0 and partial.exists()
    old = time.time() - 120
    os.utime(partial, (old, old))
    assert cache.prune() == 1 and not partial.exists()


def test_disk_size_limit_and_stats(tmp_path):
    (tmp_path / "foreign.txt").write_text("keep")
    (tmp_path / "brisel_dir").mkdir()
    none = kiln.DiskCache(str(tmp_path), max_size_bytes=0)
    none.set(key(), 1)
    assert [n for n in os.listdir(tmp_path) if n.startswith("brisel_")] == ["brisel_dir"]

    cache = kiln.DiskCache(str(tmp_path))
    s = cache.stats()
    assert list(s) == ["backend", "directory", "size", "volume_bytes", "volume_mb", "max_size_mb",
                       "ttl_seconds", "hits", "misses", "hit_rate"]
    assert (s["size"], s["volume_mb"], s["max_size_mb"], s["hit_rate"]) == (0, "0.00", None, "0.0%")
    (tmp_path / "brisel_big").write_bytes(b"\0" * 1048576)
    assert cache.stats()["volume_mb"] == "1.00"
    cache.set(key("A"), 1)
    cache.get(key("A"))
    cache.get(key("B"))
    cache.get(key("B"))
    assert cache.stats()["hit_rate"] == "33.3%"
    cache.clear()
    assert sorted(os.listdir(tmp_path)) == ["brisel_dir", "foreign.txt"]
    assert (cache.hits, cache.misses) == (0, 0)


def test_disk_prune_evicts_least_recently_accessed(tmp_path):
    cache = kiln.DiskCache(str(tmp_path))
    now = int(time.time())
    for name, accessed in [("old", now - 100), ("new", now)]:
        k = key(name)
        with open(entry_path(cache, k), "wb") as f:
            pickle.dump({"key": k.to_string(), "value": "x" * 200, "cache_type": "ast", "metadata": {},
                         "created_at": now, "accessed_at": accessed}, f)
    (tmp_path / "brisel_junk").write_bytes(b"junk")
    size = os.path.getsize(entry_path(cache, key("new")))
    limited = kiln.DiskCache(str(tmp_path), max_size_bytes=size)
    assert limited.prune() == 2  # the unreadable file and the older entry
    assert limited.exists(key("new")) and not limited.exists(key("old"))


def test_disk_file_names_map_keys_one_to_one(monkeypatch, tmp_path):
    cache = kiln.DiskCache(str(tmp_path))
    monkeypatch.setattr(brisel.utils, "compute_signature", lambda text: "../a:b_" + text[-6:])
    cache.set(key("p"), 1)
    names = os.listdir(tmp_path)
    assert len(names) == 1 and "/" not in names[0] and names[0].startswith("brisel_ast_")
    assert cache.get(key("p")).value == 1


def test_disk_argument_errors(tmp_path):
    with pytest.raises(TypeError):
        kiln.DiskCache(str(tmp_path).encode())
    with pytest.raises(OverflowError):
        kiln.DiskCache(str(tmp_path), ttl_seconds=-1)
    with pytest.raises(TypeError):
        kiln.DiskCache(str(tmp_path)).set(key(), 1, [])
    with pytest.raises((pickle.PicklingError, AttributeError)):
        kiln.DiskCache(str(tmp_path)).set(key(), lambda: 1)
    assert kiln.DiskCache(tmp_path).directory == str(tmp_path)


def test_disk_cache_shared_by_processes(tmp_path):
    """Entries one process writes are read by another."""
    code = ("import brisel._kiln as k, sys\n"
            "c = k.DiskCache(sys.argv[1])\n"
            "c.set(k.CacheKey('shared', k.CacheType.BYTECODE), {'n': 1})\n")
    subprocess.run([sys.executable, "-c", code, str(tmp_path)], check=True, env=os.environ.copy())
    assert kiln.DiskCache(str(tmp_path)).get(key("shared", T.BYTECODE)).value == {"n": 1}


# ---- compilation cache adapter ---------------------------------------------------------------

class Recorder:
    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        def method(*args):
            self.calls.append((name, args))
            return {} if name == "stats" else None
        return method


def test_adapter_keys_by_stage_and_options():
    c = kiln.BriselCache()
    assert repr(c) == "BriselCache(backend=MemoryCache, source=true, ast=true, bytecode=true)"
    c.set_parsed("src", "TREE")
    assert c.get_parsed("src") == "TREE"
    assert c.get_bytecode("src") is None and c.get_parsed("src", optimize=False) is None
    c.set_bytecode("src", "CODE", False, False)
    assert c.get_bytecode("src", False, False) == "CODE"
    c.invalidate_all("src")
    assert c.get_parsed("src") is None and c.get_bytecode("src", False, False) is None
    stats = c.stats()
    assert list(stats)[-1] == "cache_config"
    assert stats["cache_config"] == {"cache_source": True, "cache_ast": True, "cache_bytecode": True}


def test_adapter_switches_and_backend_calls():
    rec = Recorder()
    c = kiln.BriselCache(rec, cache_ast=False)
    assert c.get_parsed("s") is None and c.set_parsed("s", 1) is None and rec.calls == []
    with pytest.raises(TypeError):
        c.set_parsed("s", 1, metadata=[])
    c.invalidate_all("s")
    assert [n for n, _ in rec.calls] == ["delete"] * 16
    assert [(a[0].cache_type, a[0].optimize, a[0].tco_enabled) for _, a in rec.calls[:4]] == [
        (T.SOURCE, True, True), (T.SOURCE, True, False), (T.SOURCE, False, True), (T.SOURCE, False, False)]
    assert repr(c) == "BriselCache(backend=Recorder, source=true, ast=false, bytecode=true)"


def test_adapter_checks_backend_results():
    class Bad:
        def get(self, key):
            return 5

        def stats(self):
            return []
    c = kiln.BriselCache(Bad())
    with pytest.raises(TypeError):
        c.get_bytecode("s")
    with pytest.raises(TypeError):
        c.stats()


def test_adapter_over_a_disk_cache(tmp_path):
    c = kiln.BriselCache(kiln.DiskCache(str(tmp_path)))
    code = kiln.Compiler().compile(kiln.TreeSitterParser().parse("x = 1\nx + 1", 3))
    c.set_bytecode("x = 1\nx + 1", code)
    again = kiln.BriselCache(kiln.DiskCache(str(tmp_path))).get_bytecode("x = 1\nx + 1")
    assert type(again) is type(code) and again.bytecode == code.bytecode


# ---- memoization -------------------------------------------------------------------------------

def test_memoization_call_texts():
    m = kiln.Memoization()
    result = object()
    m.set("f", (1, "a"), {"y": 2, "x": [1]}, result)
    assert m.get("f", (1, "a"), {"x": [1], "y": 2}) is result
    assert m.get("g", (1, "a"), {"x": [1], "y": 2}) is None
    m.set("f", (1,), {}, "pos")
    assert m.get("f", (), {"x": 1}) is None and m.get("f", (1,), {}) == "pos"
    m.set("k", [1, 2], None, "none")
    entry = m.get_entry("k", (), {})
    assert entry.value == "none" and entry.metadata == {"func_name": "k", "args_count": 0, "kwargs_keys": []}
    assert repr(m) == "Memoization(backend=MemoryCache, enabled=true)"


def test_memoization_disable_and_invalidate():
    backend = kiln.MemoryCache()
    m = kiln.Memoization(backend)
    m.set("f", (1,), {}, None)
    assert m.get("f", (1,), {}) is None and m.get_entry("f", (1,), {}).value is None
    m.disable()
    misses = backend.misses
    assert m.get("f", (2,), {}) is None and backend.misses == misses
    m.set("f", (3,), {}, 3)
    assert m.stats()["enabled"] is False
    m.enable()
    assert m.get("f", (3,), {}) is None
    m.set("f", (1,), {}, 1)
    assert m.invalidate("f") == 1 and m.invalidate("f") == 0
    m.set("g", (1,), {}, 1)
    assert m.invalidate_key("g", (1,), {}) is True and m.invalidate("g") == 0
    backend.set(kiln.CacheKey("other", T.AST), 1)
    m.set("h", (), {}, 1)
    assert m.invalidate() == 2 and backend.stats()["size"] == 0
    with pytest.raises(TypeError):
        kiln.Memoization(kiln.DiskCache)
    with pytest.raises(TypeError):
        m.get(5, (), {})


def test_memoization_repr_errors_are_the_callers():
    class Loud:
        def __repr__(self):
            raise ValueError("no repr")
    m = kiln.Memoization()
    with pytest.raises(ValueError, match="no repr"):
        m.set("f", (Loud(),), {}, 1)
    assert m.stats()["size"] == 0
