"""Command line of the stand-in package: `python -m brisel run FILE`."""

import sys

from brisel._version import __version__

USAGE = "usage: python -m brisel [--version] run FILE"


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
    try:
        result = pipeline_class().execute(source)
    except Exception as e:  # the pipeline reports every failure as an exception
        print(str(e), file=sys.stderr)
        return 1
    if result is not None:
        print(result)
    return 0


def main(argv=None):
    args = sys.argv[1:] if argv is None else argv
    if args[:1] == ["--version"]:
        print(f"brisel {__version__}")
        return 0
    if len(args) == 2 and args[0] == "run":
        return _run(args[1])
    print(USAGE, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
