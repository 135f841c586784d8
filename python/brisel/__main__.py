"""Command line of the stand-in package: `python -m brisel run [OPTIONS]
FILE|-|-c CODE [ARGS...]`, `fmt`, `lint`, `debug`, `repl` (also with no
arguments) and `worker`, the ND worker process that process-mode broadcasts
start. `--help` on the command and on each subcommand says what it takes.

Every command reads its settings through the native ConfigManager, layer
over layer: the defaults, brisel.toml, the environment, then the options of
`run` (-o ITEM, -x vm|ast, --no-color) as the command-line layer.

`run` reads its options by hand, without argparse: its start-up counts in
every short program's time."""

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


USAGE = "usage: python -m brisel [-h] [--version] [COMMAND [ARGS...]]"

HELP = USAGE + """

commands:
  run      run a program: run [OPTIONS] FILE|-|-c CODE [ARGS...]
  repl     the interactive session (also with no command)
  fmt      format files: fmt [--write|--check] FILE...|-
  lint     check files: lint [OPTIONS] FILE...
  debug    debug a program: debug [-b LINE]... FILE|-|-c CODE [ARGS...]
  worker   serve ND tasks (started by process-mode broadcasts)

options:
  -h, --help  show this help and exit
  --version   show the version and exit

'python -m brisel COMMAND --help' shows the options of a command."""

RUN_HELP = """usage: python -m brisel run [OPTIONS] FILE [ARGS...]
       python -m brisel run [OPTIONS] -c CODE [ARGS...]
       python -m brisel run [OPTIONS] - [ARGS...]

Runs a program: the file FILE, the text CODE, or standard input for -.
What follows the program goes to it: import("sys").argv is [FILE, ARGS...]
("-c" or "-" in place of FILE).

options:
  -c CODE     run CODE; the arguments after it go to the program
  -o ITEM     an optimization setting, repeatable (jit, tco:off, level:N, ...)
  -x vm|ast   the executor
  --no-color  no colors in messages
  --          end of the options: the next argument is FILE
  -h, --help  show this help and exit"""


def usage_error(command, text):
    """Reports a command line the command does not take, with where to look
    for the right one; the exit status 2."""
    where = f"python -m brisel {command} --help" if command else "python -m brisel --help"
    print(f"brisel{' ' + command if command else ''}: {text}\nTry '{where}' for more information.",
          file=sys.stderr)
    return 2


def program_options(command, args, valued, flags):
    """Reads the options in front of a program (`run`, `debug`): `valued`
    options take the next argument, `flags` none, `--` ends them, and the
    program is FILE, "-" (standard input) or "-c CODE"; whatever follows it
    is the program's. Gives (options, path, code, rest), options mapping
    each option to the list of its values (True for a flag), path None for
    -c; "help" for -h/--help; or an int, the exit status of a reported
    error."""
    options = {}
    i = 0
    while i < len(args):
        arg = args[i]
        if arg == "--":
            i += 1
            break
        if arg in ("-h", "--help"):
            return "help"
        if arg == "-c" or arg in valued:
            if i + 1 >= len(args):
                return usage_error(command, f"option {arg} needs an argument")
            if arg == "-c":
                return options, None, args[i + 1], args[i + 2:]
            options.setdefault(arg, []).append(args[i + 1])
            i += 2
            continue
        if arg in flags:
            options[arg] = True
            i += 1
            continue
        if arg == "-" or not arg.startswith("-"):
            break
        return usage_error(command, f"unknown option '{arg}'")
    if i >= len(args):
        return usage_error(command, "no program given (FILE, - or -c CODE)")
    return options, args[i], None, args[i + 1:]


def program_source(path, code):
    """(source, name) of the program: CODE named "<string>", standard input
    named "<stdin>", or the file's text and path; None once a failure to
    read it is reported."""
    if path is None:
        return code, "<string>"
    try:
        if path == "-":
            return sys.stdin.read(), "<stdin>"
        with open(path, encoding="utf-8") as f:
            return f.read(), path
    except OSError as e:
        print(f"brisel: cannot read {path}: {e.strerror or e}", file=sys.stderr)
    except UnicodeDecodeError as e:
        print(f"brisel: cannot read {path}: {e}", file=sys.stderr)
    return None


def program_argv(path, rest):
    """The program's argv, as Python gives a script's: its name ("-c" for
    CODE, "-" for standard input), then its arguments."""
    return ["-c" if path is None else path] + list(rest)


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


def _run(args):
    parsed = program_options("run", args, ("-o", "-x"), ("--no-color",))
    if parsed == "help":
        print(RUN_HELP)
        return 0
    if isinstance(parsed, int):
        return parsed
    options, path, code, rest = parsed
    optimizations = options.get("-o", [])
    executor = options["-x"][-1] if "-x" in options else None
    no_color = options.get("--no-color", False)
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
    read = program_source(path, code)
    if read is None:
        return 1
    source, name = read
    argv = program_argv(path, rest)
    if chosen.value == "ast":
        from brisel import commands
        return commands.run_tree(config, source, argv, path if code is None and path != "-" else None)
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
    # Relative imports look beside a program read from a file only.
    if path is not None and path != "-":
        pipeline.set_source_path(path)
    # import("sys") gives the program its argv from this global.
    pipeline.set_global("argv", argv)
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
        from brisel import commands
        print(commands.traceback(pipeline, name, source) + str(e), file=sys.stderr)
        return 1
    except Exception as e:  # the pipeline reports every failure as an exception
        print(str(e), file=sys.stderr)
        return 1
    if result is not None:
        print(result)
    return 0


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


def main(argv=None):
    args = sys.argv[1:] if argv is None else argv
    if args[:1] == ["run"]:
        return _run(args[1:])
    if args[:1] == ["--version"]:
        from brisel._version import __version__
        print(f"brisel {__version__}")
        return 0
    if args[:1] in (["-h"], ["--help"]):
        print(HELP)
        return 0
    if not args:
        args = ["repl"]
    # The other commands live in brisel.commands, which takes this module
    # (whether it runs as __main__ or was imported as brisel.__main__) for
    # the helpers it shares with `run`.
    if args[0] in ("repl", "fmt", "lint", "debug", "worker"):
        from brisel import commands
        return getattr(commands, args[0])(sys.modules[__name__], args[1:])
    if args[0].startswith("-"):
        return usage_error(None, f"unknown option '{args[0]}'")
    return usage_error(None, f"unknown command '{args[0]}'")


def _main_to_pipe():
    """main(), ending quietly when the reader of standard output goes away
    (`lint FILE | head`): no traceback, and no second failure when the
    interpreter flushes standard output at exit; the exit status 1."""
    try:
        status = main()
        sys.stdout.flush()
        return status
    except BrokenPipeError:
        import os
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1


if __name__ == "__main__":
    sys.exit(_main_to_pipe())
