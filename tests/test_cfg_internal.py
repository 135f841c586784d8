"""With BRISEL_CFG_INTERNAL on, the semantic stage sends every program through
the control-flow graph and back; every program of the corpus must give the
same result (or the same error) as without it. The switch is read once per
process, so each setting runs in a process of its own."""

import json
import os
import subprocess
import sys
from pathlib import Path

PROGRAMS = Path(__file__).parent / "programs"

RUNNER = r"""
import json, sys
from pathlib import Path
import brisel._kiln as kiln
out = {}
root = Path(sys.argv[1])
for path in sorted(root.rglob("*.brs")):
    name = str(path.relative_to(root))
    try:
        out[name] = "value: " + repr(kiln.Pipeline().execute(path.read_text(encoding="utf-8")))
    except Exception as e:
        out[name] = f"{type(e).__name__}: {e}"
print(json.dumps(out))
"""


def outcomes(switch):
    env = dict(os.environ)
    env.pop("BRISEL_CFG_INTERNAL", None)
    if switch is not None:
        env["BRISEL_CFG_INTERNAL"] = switch
    done = subprocess.run([sys.executable, "-c", RUNNER, str(PROGRAMS)], env=env,
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def test_corpus_gives_the_same_results_through_the_graph():
    plain = outcomes(None)
    through_graph = outcomes("1")
    assert len(plain) == len(list(PROGRAMS.rglob("*.brs"))) > 0
    differ = {name: (plain[name], through_graph[name]) for name in plain if plain[name] != through_graph[name]}
    assert differ == {}


STATEMENT_COUNTS = r"""
import json, sys
import brisel._kiln as kiln
p = kiln.Pipeline()
p.set_optimize_enabled(False)
print(json.dumps([len(p.parse_to_ir(source)) for source in json.loads(sys.argv[1])]))
"""


def test_dead_stores_leave_the_prepared_program():
    cases = {
        "x = 1\nx = 2\nx": 2,
        "x = 1\nprint(x)\nx = 2": 3,
        "x = 1\ny = 5\nx = 3\nx": 3,
        "x = 1": 1,
        "x = 1\ny = x\nx = 2\ny = 3\n[x, y]": 3,
        "match v { 1 => { x = 1\nx = 2 } }": 1,
    }
    env = dict(os.environ, BRISEL_CFG_INTERNAL="1")
    done = subprocess.run([sys.executable, "-c", STATEMENT_COUNTS, json.dumps(list(cases))], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert dict(zip(cases, json.loads(done.stdout))) == cases
