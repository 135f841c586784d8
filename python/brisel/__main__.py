"""Command line of the stand-in package: `python -m brisel run FILE`, `python -m brisel lint FILE...`."""

import re
import sys

from brisel._version import __version__

_EXIT_SIGNAL = re.compile(r"exit\((-?\d+)\)\Z")

USAGE = "usage: python -m brisel [--version] run FILE | lint FILE..."


def _run(path):
    try:
        with open(path, encoding="utf-8") as f:
            source = f.read()
    except OSError as e:
        print(f"brisel: cannot read {path}: {e.strerror}", file=sys.stderr)
        return 1
    try:
        from brisel import _kiln
    except ImportError as e:
        print(f"brisel: the native module is not built: {e}", file=sys.stderr)
        return 2
    pipeline_class = getattr(_kiln, "Pipeline", None)
    if pipeline_class is None:
        print("brisel: the compile-and-run pipeline is not built yet", file=sys.stderr)
        return 2
    pipeline = pipeline_class()
    pipeline.set_source_path(path)
    try:
        result = pipeline.execute(source)
    except RuntimeError as e:
        # A program's exit(n) ends its run with the VM's exit signal, whose
        # text is exactly "exit(n)".
        code = _EXIT_SIGNAL.match(str(e))
        if code:
            return int(code.group(1))
        print(str(e), file=sys.stderr)
        return 1
    except Exception as e:  # the pipeline reports every failure as an exception
        print(str(e), file=sys.stderr)
        return 1
    if result is not None:
        print(result)
    return 0


def _lint(paths):
    """One line per finding; 1 when any finding is an error or a warning."""
    try:
        from brisel import _kiln
    except ImportError as e:
        print(f"brisel: the native module is not built: {e}", file=sys.stderr)
        return 2
    status = 0
    for path in paths:
        try:
            # newline="" keeps carriage returns: they are part of what is linted.
            with open(path, encoding="utf-8", newline="") as f:
                source = f.read()
        except (OSError, UnicodeDecodeError) as e:
            print(f"brisel: cannot read {path}: {getattr(e, 'strerror', None) or e}", file=sys.stderr)
            status = 1
            continue
        for d in _kiln.lint_code(source):
            print(f"{path}:{d.line}:{d.column}: {d.severity.name.lower()} [{d.code}]: {d.message}")
            if d.severity in (_kiln.Severity.Error, _kiln.Severity.Warning):
                status = 1
    return status


def main(argv=None):
    args = sys.argv[1:] if argv is None else argv
    if args[:1] == ["--version"]:
        print(f"brisel {__version__}")
        return 0
    if len(args) == 2 and args[0] == "run":
        return _run(args[1])
    if len(args) >= 2 and args[0] == "lint":
        return _lint(args[1:])
    print(USAGE, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
