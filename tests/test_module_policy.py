"""ModulePolicy: decisions by import name, the content hash, policy files."""

import re

import pytest

import brisel._kiln as kiln

MP = kiln.ModulePolicy


def test_decisions():
    p = MP("deny", allow=["math"])
    assert [p.check(n) for n in ("math", "math.trig", "mathx", "json")] == [True, True, False, False]
    p = MP("allow", deny=["os.*"])
    assert (p.check("os.path"), p.check("os")) == (False, True)
    assert not MP("allow", ["x"], ["x"]).check("x")


@pytest.mark.parametrize("action", ["Allow", " deny", ""])
def test_invalid_action(action):
    with pytest.raises(ValueError, match=r"^invalid default_action: '%s'$" % action):
        MP(action)


@pytest.mark.parametrize("args, culprit", [
    ((1,), "default_action"), (("allow", "os"), "allow"), (("allow", None), "allow"),
    (("allow", [], [3]), "deny"),
])
def test_argument_types_are_checked_first(args, culprit):
    with pytest.raises(TypeError) as e:
        MP(*args)
    assert f"while processing '{culprit}'" in e.value.__notes__
    # A bad list wins over a bad action: conversion comes first.
    with pytest.raises(TypeError):
        MP("Allow", deny="os")


def test_hash_summary_repr():
    p = MP("allow")
    assert p.policy_hash == "459cb5ed2ff64ce1"  # XXH64 of "default:allow|allow:|deny:"
    assert p.summary() == "default=allow" and repr(p) == "ModulePolicy(default=allow)"
    a, b = MP("allow", deny=("b", "a")), MP("allow", deny=["a", "b"])
    assert a.policy_hash == b.policy_hash
    assert a.summary() == b.summary() == 'default=allow, deny=["a", "b"]'
    assert MP("deny", ["m11"]).policy_hash == "076e9cbfdddcf400"
    with pytest.raises(AttributeError):
        p.policy_hash = "0"


POLICY_FILE = """\
note = "not a profile"

[b]
policy = "deny"
allow = ["math", 3, "json"]

[a]
policy = 1
allow = "math"
deny = ["os"]

[broken]
policy = "Deny"
"""


@pytest.fixture
def policy_file(tmp_path):
    path = tmp_path / "policies.toml"
    path.write_text(POLICY_FILE)
    return path


def test_profiles_of_a_file(policy_file):
    assert MP.list_profiles(policy_file) == ["a", "b", "broken"]
    b = MP.from_file(str(policy_file), "b")
    # Non-string items are dropped.
    assert repr(b) == 'ModulePolicy(default=deny, allow=["json", "math"])'
    # A non-string action reads as allow; a single string is no list.
    assert MP.from_file(policy_file, profile="a").summary() == 'default=allow, deny=["os"]'
    with pytest.raises(ValueError, match=r"^invalid default_action: 'Deny'$"):
        MP.from_file(policy_file, "broken")


def test_missing_profile_lists_only_tables(policy_file, tmp_path):
    with pytest.raises(KeyError) as e:
        MP.from_file(policy_file, "note")
    assert e.value.args[0] == (f"profile 'note' not found in {policy_file} "
                               '(available: ["a", "b", "broken"])')
    empty = tmp_path / "empty.toml"
    empty.write_text("x = 1\n")
    with pytest.raises(KeyError) as e:
        MP.from_file(empty, "x")
    assert e.value.args[0].endswith("(available: [])")
    assert MP.list_profiles(empty) == []


def test_unreadable_and_invalid_files(tmp_path):
    missing = tmp_path / "nope.toml"
    with pytest.raises(FileNotFoundError, match="^" + re.escape(f"{missing}: ")):
        MP.list_profiles(missing)
    with pytest.raises(FileNotFoundError, match="^" + re.escape(f"{tmp_path}: ")):
        MP.from_file(tmp_path, "a")
    latin = tmp_path / "latin.toml"
    latin.write_bytes(b"[a]\nx = \"\xe9\"\n")
    with pytest.raises(FileNotFoundError):
        MP.list_profiles(latin)
    bad = tmp_path / "bad.toml"
    bad.write_text("[a\n")
    with pytest.raises(ValueError, match="^" + re.escape(f"invalid TOML in {bad}: ")):
        MP.from_file(bad, "a")
    with pytest.raises(TypeError):
        MP.list_profiles(bytes(bad))


def test_policy_documentation_does_not_promise_isolation():
    doc = MP.from_file.__doc__
    assert "sandbox" not in doc.lower()
    assert "import name only" in doc
