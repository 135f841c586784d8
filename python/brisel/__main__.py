"""Command line of the stand-in package: `python -m brisel run [OPTIONS] FILE`,
`python -m brisel fmt [--write] FILE...`, `python -m brisel lint FILE...` and
`python -m brisel repl` (also with no arguments), and `python -m brisel worker`,
the ND worker process that process-mode broadcasts start.

Every command reads its settings through the native ConfigManager, layer
over layer: the defaults, brisel.toml, the environment, then the options of
`run` (-o ITEM, -x vm|ast, --no-color) as the command-line layer."""

import os
import sys


def _exit_code(text):
    """The n of the VM's exit signal, whose text is exactly "exit(n)"; None
    for any other text. (Parsed by hand: `run` imports no more than it needs,
    its start-up counts in every short program's time.)"""
    if not (text.startswith("exit(") and text.endswith(")")):
        return None
    digits = text[5:-1]
    body = digits[1:] if digits.startswith("-") else digits
    return int(digits) if body and body.isdecimal() else None


USAGE = ("usage: python -m brisel [--version] run [-o ITEM]... [-x vm|ast] [--no-color] FILE"
         " | fmt [--write] FILE... | lint FILE... | debug FILE | repl | worker")


def _configuration(kiln, optimizations=(), executor=None, no_color=False):
    """The ConfigManager with its layers applied in their order, or None
    after reporting why the configuration cannot be read."""
    manager = kiln.ConfigManager()
    try:
        manager.load_file()
        manager.load_env()
        if executor is not None:
            manager.apply_cli_executor(executor)
        if no_color:
            manager.apply_cli_no_color()
        manager.apply_cli_optimizations(list(optimizations))
    except (OSError, ValueError) as e:
        print(f"brisel: {e}", file=sys.stderr)
        return None
    return manager


def _run_options(args):
    """(optimizations, executor, no_color, path) of `run`'s arguments, or
    None for arguments it does not take."""
    optimizations, executor, no_color, paths = [], None, False, []
    i = 0
    while i < len(args):
        arg = args[i]
        if arg in ("-o", "-x") and i + 1 < len(args):
            if arg == "-o":
                optimizations.append(args[i + 1])
            else:
                executor = args[i + 1]
            i += 2
            continue
        if arg == "--no-color":
            no_color = True
        elif arg.startswith("-") and arg != "-":
            return None
        else:
            paths.append(arg)
        i += 1
    if len(paths) != 1:
        return None
    return optimizations, executor, no_color, paths[0]


def _run(args):
    options = _run_options(args)
    if options is None:
        print(USAGE, file=sys.stderr)
        return 2
    optimizations, executor, no_color, path = options
    kiln = _native()
    if kiln is None:
        return 2
    _freeze_start_up()
    config = _configuration(kiln, optimizations, executor, no_color)
    if config is None:
        return 2
    chosen = config.get_with_source("executor")
    where = f" (from {chosen.source_detail})" if chosen.source_detail else ""
    if chosen.value not in ("vm", "ast"):
        print(f"brisel: unknown executor {chosen.value!r}{where}: expected vm or ast", file=sys.stderr)
        return 2
    try:
        with open(path, encoding="utf-8") as f:
            source = f.read()
    except OSError as e:
        print(f"brisel: cannot read {path}: {e.strerror}", file=sys.stderr)
        return 1
    if chosen.value == "ast":
        return _run_tree(config, source)
    pipeline_class = getattr(kiln, "Pipeline", None)
    if pipeline_class is None:
        print("brisel: the compile-and-run pipeline is not built yet", file=sys.stderr)
        return 2
    pipeline = pipeline_class()
    try:
        pipeline.set_tco_enabled(config.get("tco"))
        pipeline.set_jit_enabled(config.get("jit"))
        pipeline.set_optimize_enabled(config.get("optimize") != 0)
    except (TypeError, OverflowError) as e:
        print(f"brisel: unusable setting: {e}", file=sys.stderr)
        return 2
    pipeline.set_source_path(path)
    try:
        result = pipeline.execute(source)
    except KeyboardInterrupt:
        print("KeyboardInterrupt", file=sys.stderr)
        return 130
    except RuntimeError as e:
        # A program's exit(n) ends its run with the VM's exit signal, whose
        # text is exactly "exit(n)".
        code = _exit_code(str(e))
        if code is not None:
            return code
        print(_traceback(pipeline, path, source) + str(e), file=sys.stderr)
        return 1
    except Exception as e:  # the pipeline reports every failure as an exception
        print(str(e), file=sys.stderr)
        return 1
    if result is not None:
        print(result)
    return 0


def _run_tree(config, source):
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


def _traceback(pipeline, path, source):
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
    at = list(context.get("call_positions", []))[:len(calls)]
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


def _freeze_start_up():
    """Moves what the interpreter's start-up made (the standard modules,
    the package, the native module's classes) out of the cycle collector's
    sight: those objects live until the process ends, and each full
    collection, the ones at exit above all, would walk all of them again.
    (The collections at exit were a tenth of a short program's run.)

    Called before anything that can come to hold a program's objects is
    made (the configuration, the pipeline and its builtins), so whatever a
    program creates, or keeps alive, is still collected, and finalized, as
    before."""
    import gc
    gc.freeze()


def _native():
    try:
        from brisel import _kiln
    except ImportError as e:
        print(f"brisel: the native module is not built: {e}", file=sys.stderr)
        return None
    return _kiln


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


def _fmt(args):
    write = "--write" in args
    paths = [a for a in args if a != "--write"]
    if not paths:
        print(USAGE, file=sys.stderr)
        return 2
    kiln = _native()
    if kiln is None:
        return 2
    config = _configuration(kiln)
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


def _lint(paths):
    """One line per finding; 1 when any finding is an error or a warning."""
    kiln = _native()
    if kiln is None:
        return 2
    config = _configuration(kiln)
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


def _repl():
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


def _debug(args):
    """The debugger console over one file; its prompts and reports go to
    standard error, the program's own output to standard output."""
    if len(args) != 1:
        print(USAGE, file=sys.stderr)
        return 2
    kiln = _native()
    if kiln is None:
        return 2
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


def _worker(args):
    """The ND worker: tasks on standard input, replies on standard output
    (what the tasks print goes to standard error)."""
    if args:
        print(USAGE, file=sys.stderr)
        return 2
    try:
        from brisel import _ndworker
    except ImportError as e:
        print(f"brisel: the native worker module is not built: {e}", file=sys.stderr)
        return 2
    return _ndworker.serve()


def main(argv=None):
    args = sys.argv[1:] if argv is None else argv
    if not args or args == ["repl"]:
        return _repl()
    if args[:1] == ["--version"]:
        from brisel._version import __version__
        print(f"brisel {__version__}")
        return 0
    if args[:1] == ["run"]:
        return _run(args[1:])
    if args[:1] == ["fmt"]:
        return _fmt(args[1:])
    if args[:1] == ["debug"]:
        return _debug(args[1:])
    if args[:1] == ["worker"]:
        return _worker(args[1:])
    if len(args) >= 2 and args[0] == "lint":
        return _lint(args[1:])
    print(USAGE, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
