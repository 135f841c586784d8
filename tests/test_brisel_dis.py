"""tools/brisel-dis: the disassembly of a program's code objects, the module's
and its nested functions', from a real run of the tool."""

import pathlib
import subprocess

TOOL = pathlib.Path(__file__).resolve().parent.parent / "tools" / "brisel-dis"


def run(*args, cwd):
    return subprocess.run([str(TOOL), *args], cwd=cwd, capture_output=True, text=True, timeout=120)


def test_disassembles_the_module_and_its_functions(tmp_path):
    (tmp_path / "prog.brs").write_text("double = (x) => { x * 2 }\ndouble(21)\n", encoding="utf-8")
    out = run("prog.brs", cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines.index("=== <module> ===") < lines.index("=== double ===")
    assert any(line.split(":", 1)[-1].split() == ["MakeFunction", "1"] for line in lines)
    assert any(line.split(":", 1)[-1].split() == ["Mul"] for line in lines)

    (tmp_path / "bad.brs").write_text("x = (\n", encoding="utf-8")
    bad = run("bad.brs", cwd=tmp_path)
    assert (bad.returncode, bad.stdout) == (1, "") and "line 1" in bad.stderr
    usage = run(cwd=tmp_path)
    assert (usage.returncode, usage.stderr) == (2, "usage: tools/brisel-dis FILE\n")
