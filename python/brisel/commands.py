"""The command line's work beyond a successful `run`: the tree-walking
executor, the traceback of a failed run, and the fmt, lint, repl, debug and
worker commands. Kept apart from __main__ so that a run reads no more code
than its own path: every run's start-up counts in a short program's time."""

import os
import sys


# `cli` below is the module of the command line (brisel.__main__): the
# usage text and the configuration and native-module helpers that `run`
# uses too.


def run_tree(config, source):
    """`run` on the tree-walking executor: the program's statements in
    order, the last one's value printed. Its errors are the package's and
    Python's exceptions, reported as "Type: message"."""
    from brisel.interpreter import Brisel
    try:
        interpreter = Brisel()
        interpreter.context.tco_enabled = config.get("tco")
        interpreter.parse(source, optimize=config.get("optimize") != 0)
    except (TypeError, OverflowError) as e:
        print(f"brisel: unusable setting: {e}", file=sys.stderr)
        return 2
    except Exception as e:  # the front end reports every failure as an exception
        print(str(e), file=sys.stderr)
        return 1
    try:
        result = interpreter.execute_tree()
    except KeyboardInterrupt:
        print("KeyboardInterrupt", file=sys.stderr)
        return 130
    except SystemExit as e:
        return e.code if isinstance(e.code, int) else 1
    except Exception as e:
        print(f"{type(e).__name__}: {e}", file=sys.stderr)
        return 1
    if result is not None:
        print(result)
    return 0


def traceback(pipeline, path, source):
    """The calls in progress when the run failed, outermost first, as lines
    to print above the error: empty for an error outside any function. Each
    frame shows the line it was running: the line of the call it made, and
    for the innermost the error's own. Runs of one line are cut short as
    Python does."""
    context = pipeline.get_last_error_context()
    calls = context["call_stack"] if context else []
    if not calls:
        return ""
    # Where each frame stood, outermost (the module) first.
    at = pipeline._last_error_call_positions()[:len(calls)]
    at = at + [None] * (len(calls) - len(at)) + [context["start_byte"]]
    import bisect
    import re
    data = source.encode("utf-8")
    starts = [0] + [m.end() for m in re.finditer(b"\n", data)]

    def where(byte):
        return "" if byte is None else f"line {bisect.bisect_right(starts, byte)}, "
    frames = [f'  File "{path}", {where(b)}in {name}\n' for name, b in zip(["<module>"] + list(calls), at)]
    out, i = ["Traceback (most recent call last):\n"], 0
    while i < len(frames):
        j = i
        while j < len(frames) and frames[j] == frames[i]:
            j += 1
        out += frames[i:min(j, i + 3)]
        if j - i > 3:
            out.append(f"  [Previous line repeated {j - i - 3} more times]\n")
        i = j
    return "".join(out)


def _sources(paths):
    """(path, text) for each file, text None (reported) when it cannot be
    read. newline="" keeps carriage returns: they are part of the source."""
    for path in paths:
        try:
            with open(path, encoding="utf-8", newline="") as f:
                yield path, f.read()
        except (OSError, UnicodeDecodeError) as e:
            print(f"brisel: cannot read {path}: {getattr(e, 'strerror', None) or e}", file=sys.stderr)
            yield path, None


def _replace_file(path, text):
    """Writes `text` to `path` through a new file in the same directory and a
    rename, so the file is never seen half written; its mode is kept."""
    directory = os.path.dirname(os.path.abspath(path))
    mode = os.stat(path).st_mode & 0o7777
    import tempfile
    fd, tmp = tempfile.mkstemp(dir=directory, prefix="." + os.path.basename(path) + ".", suffix=".tmp")
    try:
        with os.fdopen(fd, "w", encoding="utf-8", newline="") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(tmp, mode)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def _native_and_configuration(cli):
    """The native module and the configuration a command runs with, its
    start-up frozen out of the collector; (None, None) once a failure to
    get either is reported."""
    kiln = cli._native()
    if kiln is None:
        return None, None
    cli._freeze_start_up()
    config = cli._configuration(kiln)
    return (kiln, config) if config is not None else (None, None)


def fmt(cli, args):
    write = "--write" in args
    paths = [a for a in args if a != "--write"]
    if not paths:
        print(cli.USAGE, file=sys.stderr)
        return 2
    kiln, config = _native_and_configuration(cli)
    if config is None:
        return 2
    try:
        format_config = config.get_format_config()
    except (TypeError, OverflowError) as e:
        print(f"brisel: unusable format setting: {e}", file=sys.stderr)
        return 2
    status = 0
    for path, source in _sources(paths):
        if source is None:
            status = 1
            continue
        # A file that does not parse is reported and left as it is.
        try:
            kiln.TreeSitterParser().parse(source, 0)
        except SyntaxError as e:
            print(f"{path}: {e}", file=sys.stderr)
            status = 1
            continue
        try:
            text = kiln.format_code(source, format_config)
        except RuntimeError as e:
            print(f"{path}: {e}", file=sys.stderr)
            status = 1
            continue
        if not write:
            sys.stdout.write(text)
        elif text != source:
            try:
                _replace_file(path, text)
            except OSError as e:
                print(f"brisel: cannot write {path}: {e.strerror or e}", file=sys.stderr)
                status = 1
    return status


def lint(cli, paths):
    """One line per finding; 1 when any finding is an error or a warning."""
    kiln, config = _native_and_configuration(cli)
    if config is None:
        return 2
    lint_config = kiln.LintConfig(disabled_codes=config.get_lint_disable())
    status = 0
    for path, source in _sources(paths):
        if source is None:
            status = 1
            continue
        for d in kiln.lint_code(source, lint_config):
            print(f"{path}:{d.line}:{d.column}: {d.severity.name.lower()} [{d.code}]: {d.message}")
            if d.severity in (kiln.Severity.Error, kiln.Severity.Warning):
                status = 1
    return status


def repl():
    try:
        from brisel import _repl as repl
    except ImportError as e:
        print(f"brisel: the REPL module is not built: {e}", file=sys.stderr)
        return 2
    try:
        return repl.run_repl()
    except RuntimeError as e:
        print(f"brisel: {e}", file=sys.stderr)
        return 1


def debug(cli, args):
    """The debugger console over one file; its prompts and reports go to
    standard error, the program's own output to standard output."""
    if len(args) != 1:
        print(cli.USAGE, file=sys.stderr)
        return 2
    kiln = cli._native()
    if kiln is None:
        return 2
    cli._freeze_start_up()
    path = args[0]
    try:
        with open(path, encoding="utf-8") as f:
            source = f.read()
    except (OSError, UnicodeDecodeError) as e:
        print(f"brisel: cannot read {path}: {getattr(e, 'strerror', None) or e}", file=sys.stderr)
        return 1
    try:
        return kiln.run_debugger(source, [], filename=path)
    except KeyboardInterrupt:
        print("KeyboardInterrupt", file=sys.stderr)
        return 130
    except Exception as e:  # a program that does not parse or compile
        print(f"brisel: {e}", file=sys.stderr)
        return 1


def worker(cli, args):
    """The ND worker: tasks on standard input, replies on standard output
    (what the tasks print goes to standard error)."""
    if args:
        print(cli.USAGE, file=sys.stderr)
        return 2
    try:
        from brisel import _ndworker
    except ImportError as e:
        print(f"brisel: the native worker module is not built: {e}", file=sys.stderr)
        return 2
    # A process-mode broadcast starts workers: their start-up and exit
    # count as a run's do (the tasks' objects are made after this).
    cli._freeze_start_up()
    return _ndworker.serve()
