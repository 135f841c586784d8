"""Command line of the stand-in package: `python -m brisel run [OPTIONS] FILE`,
`python -m brisel fmt [--write] FILE...`, `python -m brisel lint FILE...` and
`python -m brisel repl` (also with no arguments), and `python -m brisel worker`,
the ND worker process that process-mode broadcasts start.

Every command reads its settings through the native ConfigManager, layer
over layer: the defaults, brisel.toml, the environment, then the options of
`run` (-o ITEM, -x vm|ast, --no-color) as the command-line layer."""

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
        from brisel import commands
        return commands.run_tree(config, source, path)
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
        from brisel import commands
        print(commands.traceback(pipeline, path, source) + str(e), file=sys.stderr)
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
    # The other commands live in brisel.commands, which takes this module
    # (whether it runs as __main__ or was imported as brisel.__main__) for
    # the helpers it shares with `run`.
    cli = sys.modules[__name__]
    if not args or args == ["repl"]:
        from brisel import commands
        return commands.repl()
    if args[:1] in (["fmt"], ["debug"], ["worker"]) or (len(args) >= 2 and args[0] == "lint"):
        from brisel import commands
        return getattr(commands, args[0])(cli, args[1:])
    print(USAGE, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
