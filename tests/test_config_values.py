"""ConfigSource and ConfigValue: the layer a setting came from, with its detail."""

import pytest

import brisel._kiln as kiln

CS = kiln.ConfigSource


@pytest.mark.parametrize("source, text, number", [
    (CS.DEFAULT, "default", 0), (CS.FILE, "file", 1), (CS.ENV, "env", 2), (CS.CLI, "cli", 3),
])
def test_source_faces(source, text, number):
    assert (source.value, str(source), repr(source)) == (text, text, "ConfigSource." + text.upper())
    assert int(source) == number and hash(source) == number


def test_source_equality_and_no_ordering():
    assert CS.FILE == CS.FILE and not (CS.FILE == CS.ENV) and CS.FILE != CS.ENV
    assert not (CS.FILE == 1) and CS.FILE != 1
    with pytest.raises(TypeError):
        CS.FILE < CS.ENV
    with pytest.raises(TypeError):
        CS()


def test_source_variants_are_single_objects():
    v = kiln.ConfigValue(42, CS.ENV, None)
    assert v.source is CS.ENV
    assert kiln.ConfigValue(0, CS.ENV, "X").source is v.source


def test_value_repr_shows_source_and_detail_only():
    v = kiln.ConfigValue(42, CS.CLI, None)
    assert repr(v) == "ConfigValue(source=Cli)"
    v.source_detail = "--theme"
    assert repr(v) == "ConfigValue(source=Cli (--theme))"
    assert repr(kiln.ConfigValue(1, CS.DEFAULT, None)) == "ConfigValue(source=Default)"
    assert repr(kiln.ConfigValue(1, CS.FILE, "/tmp/b.toml")) == "ConfigValue(source=File (/tmp/b.toml))"


def test_value_arguments_and_attributes():
    with pytest.raises(TypeError) as e:
        kiln.ConfigValue(42, "cli", None)
    assert "while processing 'source'" in e.value.__notes__
    with pytest.raises(TypeError) as e:
        kiln.ConfigValue(42, CS.CLI, 5)
    assert "while processing 'source_detail'" in e.value.__notes__
    with pytest.raises(TypeError):
        kiln.ConfigValue(42, CS.CLI)
    v = kiln.ConfigValue(value=[1], source=CS.FILE, source_detail="f")
    with pytest.raises(AttributeError):
        v.source = CS.ENV
    with pytest.raises(TypeError):
        v.source_detail = 3
    assert v.source_detail == "f"
    v.source_detail = None
    v.value = "x"
    assert (v.value, v.source_detail) == ("x", None)
    with pytest.raises(AttributeError):
        del v.value
    # No equality of its own: identity.
    assert kiln.ConfigValue(1, CS.CLI, None) != kiln.ConfigValue(1, CS.CLI, None)
