"""The command line's work beyond a successful `run`: the tree-walking
executor, the traceback of a failed run, and the fmt, lint, repl, debug and
worker commands. Kept apart from __main__ so that a run reads no more code
than its own path: every run's start-up counts in a short program's time."""

import os
import sys


# `cli` below is the module of the command line (brisel.__main__): the
# usage text and the configuration and native-module helpers that `run`
# uses too.


def run_tree(config, source, argv, path=None):
    """`run` on the tree-walking executor: the program's statements in
    order, the last one's value printed. Its errors are the package's and
    Python's exceptions, reported as "Type: message"."""
    from brisel.interpreter import Brisel
    try:
        interpreter = Brisel()
        if path is not None:
            interpreter.context.set_source_path(path)
        give_argv(interpreter, argv)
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


def give_argv(interpreter, argv):
    """Gives the program of `interpreter` its argv: import("sys") reads it
    from the globals of the pipeline its `import` comes from, the context's
    own (a run on another thread makes its own from the context's "argv")."""
    interpreter.context.set_program_argv(argv)
    interpreter.context.globals["argv"] = argv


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
    """(path, text) for each file ("-" standard input), text None
    (reported) when it cannot be read. Carriage returns are kept: they are
    part of the source."""
    for path in paths:
        try:
            if path == "-":
                yield path, sys.stdin.buffer.read().decode("utf-8")
                continue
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


FMT_HELP = """usage: python -m brisel fmt [--write | --check] FILE...
       python -m brisel fmt [--check] -

Formats Brisel files with the [format] settings of brisel.toml; without
--write or --check the formatted text goes to standard output. "-" reads the
program from standard input and writes the result to standard output.

options:
  --write     rewrite the files that change, in place
  --check     change nothing; name each file that would change (exit status 1)
  -h, --help  show this help and exit"""


def _split_options(cli, command, args, known):
    """(options, operands) of a command taking the flags in `known`: "-" is
    an operand, "--" makes the rest operands; "help" for -h/--help; an int,
    the exit status, for an unknown option (reported)."""
    options, operands = [], []
    for i, arg in enumerate(args):
        if arg == "--":
            operands += args[i + 1:]
            break
        if arg in ("-h", "--help"):
            return "help"
        if arg.startswith("-") and arg != "-":
            if arg not in known:
                return cli.usage_error(command, f"unknown option '{arg}'")
            options.append(arg)
        else:
            operands.append(arg)
    return options, operands


def fmt(cli, args):
    parsed = _split_options(cli, "fmt", args, ("--write", "--check"))
    if parsed == "help":
        print(FMT_HELP)
        return 0
    if isinstance(parsed, int):
        return parsed
    options, paths = parsed
    write, check = "--write" in options, "--check" in options
    if write and check:
        return cli.usage_error("fmt", "--write and --check do not go together")
    if not paths:
        return cli.usage_error("fmt", "no file given")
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
        if check:
            if text != source:
                print(path)
                status = 1
        elif not write or path == "-":
            sys.stdout.write(text)
        elif text != source:
            try:
                _replace_file(path, text)
            except OSError as e:
                print(f"brisel: cannot write {path}: {e.strerror or e}", file=sys.stderr)
                status = 1
    return status


LINT_HELP = """usage: python -m brisel lint [OPTIONS] FILE...

Checks Brisel files ("-" reads standard input): one line per finding,
"path:line:col: severity [CODE]: message"; exit status 1 when a finding is
an error or a warning. The codes listed under disable in the [lint] table of
brisel.toml are left out.

options:
  --select CODES       report only these codes (comma-separated codes or
                       prefixes, repeatable: --select W1,E)
  --ignore CODES       leave out these codes (codes or prefixes, repeatable)
  --no-ir              without the control-flow lints (W310-W313)
  --format text|json   the findings as lines (text, the default) or as one
                       JSON array of objects
  -h, --help           show this help and exit"""


def _lint_options(cli, args):
    """(select, ignore, check_ir, format, paths) of `lint`'s arguments;
    "help", or an int (the exit status of a reported error)."""
    select, ignore, check_ir, form, paths = [], [], True, "text", []
    i = 0
    while i < len(args):
        arg = args[i]
        name, eq, value = arg.partition("=")
        if arg == "--":
            paths += args[i + 1:]
            break
        if arg in ("-h", "--help"):
            return "help"
        if name in ("--select", "--ignore", "--format"):
            if not eq:
                if i + 1 >= len(args):
                    return cli.usage_error("lint", f"option {name} needs an argument")
                i += 1
                value = args[i]
            if name == "--format":
                if value not in ("text", "json"):
                    return cli.usage_error("lint", f"unknown format '{value}' (text or json)")
                form = value
            else:
                codes = [c.strip().upper() for c in value.split(",") if c.strip()]
                (select if name == "--select" else ignore).extend(codes)
        elif arg == "--no-ir":
            check_ir = False
        elif arg.startswith("-") and arg != "-":
            return cli.usage_error("lint", f"unknown option '{arg}'")
        else:
            paths.append(arg)
        i += 1
    return select, ignore, check_ir, form, paths


def _finding_record(path, d):
    return {"path": path, "line": d.line, "column": d.column, "end_line": d.end_line,
            "end_column": d.end_column, "severity": d.severity.name.lower(), "code": d.code,
            "message": d.message, "suggestion": d.suggestion}


def lint(cli, args):
    """One line per finding (or one JSON array); 1 when any finding is an
    error or a warning."""
    parsed = _lint_options(cli, args)
    if parsed == "help":
        print(LINT_HELP)
        return 0
    if isinstance(parsed, int):
        return parsed
    select, ignore, check_ir, form, paths = parsed
    if not paths:
        return cli.usage_error("lint", "no file given")
    kiln, config = _native_and_configuration(cli)
    if config is None:
        return 2
    ignore = ignore + [c.upper() for c in config.get_lint_disable()]

    def wanted(code):
        return (not select or code.startswith(tuple(select))) and not code.startswith(tuple(ignore))
    # E200 (undefined names) runs only when asked for by name or prefix.
    lint_config = kiln.LintConfig(check_ir=check_ir, check_names=any("E200".startswith(s) for s in select))
    status, records = 0, []
    for path, source in _sources(paths):
        if source is None:
            status = 1
            continue
        for d in kiln.lint_code(source, lint_config):
            if not wanted(d.code):
                continue
            if form == "json":
                records.append(_finding_record(path, d))
            else:
                print(f"{path}:{d.line}:{d.column}: {d.severity.name.lower()} [{d.code}]: {d.message}")
            if d.severity in (kiln.Severity.Error, kiln.Severity.Warning):
                status = 1
    if form == "json":
        import json
        print(json.dumps(records, indent=2, ensure_ascii=False))
    return status


REPL_HELP = """usage: python -m brisel [repl]

The interactive session; it needs a terminal. /help inside lists its
commands.

options:
  -h, --help  show this help and exit"""


def repl(cli, args):
    if args:
        if args[0] in ("-h", "--help"):
            print(REPL_HELP)
            return 0
        return cli.usage_error("repl", f"unknown {'option' if args[0].startswith('-') else 'argument'} '{args[0]}'")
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


DEBUG_HELP = """usage: python -m brisel debug [-b LINE]... FILE [ARGS...]
       python -m brisel debug [-b LINE]... -c CODE [ARGS...]
       python -m brisel debug [-b LINE]... - [ARGS...]

Runs a program under the debugger console, which reads its commands from
standard input (from the terminal when the program came from standard
input) and writes to standard error; 'h' at its prompt lists the commands.
Without -b the console stops before the program's first line.

options:
  -b LINE     stop at line LINE (repeatable)
  -c CODE     debug CODE; the arguments after it go to the program
  --          end of the options: the next argument is FILE
  -h, --help  show this help and exit"""


def _first_line(kiln, interpreter, source):
    """The line of the program's first instruction, parsing and compiling
    it as the console will; None for a program without instructions."""
    interpreter.parse(source)
    table = kiln.Compiler().compile(interpreter.code, "<module>").line_table
    if not table:
        return None
    return source.encode("utf-8")[:table[0]].count(b"\n") + 1


def _console_input_from_terminal():
    """After a program read from standard input, the console's commands come
    from the terminal, when there is one; otherwise standard input stays at
    its end and every pause goes on as after 'c'."""
    try:
        fd = os.open("/dev/tty", os.O_RDONLY)
    except OSError:
        return
    os.dup2(fd, 0)
    os.close(fd)


def debug(cli, args):
    """The debugger console over one program; its prompts and reports go to
    standard error, the program's own output to standard output."""
    parsed = cli.program_options("debug", args, ("-b",), ())
    if parsed == "help":
        print(DEBUG_HELP)
        return 0
    if isinstance(parsed, int):
        return parsed
    options, path, code, rest = parsed
    lines = []
    for text in options.get("-b", []):
        if not (text.isdecimal() and text.isascii() and int(text) > 0):
            return cli.usage_error("debug", f"-b needs a line number, got '{text}'")
        lines.append(int(text))
    kiln = cli._native()
    if kiln is None:
        return 2
    cli._freeze_start_up()
    read = cli.program_source(path, code)
    if read is None:
        return 1
    source, name = read
    if path == "-":
        _console_input_from_terminal()
    try:
        from brisel.interpreter import Brisel
        interpreter = Brisel()
        give_argv(interpreter, cli.program_argv(path, rest))
        if not lines:
            first = _first_line(kiln, interpreter, source)
            lines = [first] if first is not None else []
        return kiln.run_debugger(source, lines, brisel_instance=interpreter, filename=name)
    except KeyboardInterrupt:
        print("KeyboardInterrupt", file=sys.stderr)
        return 130
    except Exception as e:  # a program that does not parse or compile
        print(f"brisel: {e}", file=sys.stderr)
        return 1


WORKER_HELP = """usage: python -m brisel worker

Serves the ND tasks of process-mode broadcasts: tasks on standard input,
replies on standard output. The broadcasts start it; it is not run by hand.

options:
  -h, --help  show this help and exit"""


def worker(cli, args):
    """The ND worker: tasks on standard input, replies on standard output
    (what the tasks print goes to standard error)."""
    if args:
        if args[0] in ("-h", "--help"):
            print(WORKER_HELP)
            return 0
        return cli.usage_error("worker", f"unknown argument '{args[0]}'")
    try:
        from brisel import _ndworker
    except ImportError as e:
        print(f"brisel: the native worker module is not built: {e}", file=sys.stderr)
        return 2
    # A process-mode broadcast starts workers: their start-up and exit
    # count as a run's do (the tasks' objects are made after this).
    cli._freeze_start_up()
    return _ndworker.serve()
