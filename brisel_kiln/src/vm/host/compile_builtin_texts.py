"""Writes a C++ file holding the marshalled code of each builtin text of
builtin_table.cpp, compiled here as run_builtin_text would compile it at run
time (file name "<string>", no inherited flags), so that starting the
interpreter unmarshals the code instead of parsing and compiling the texts.
The build runs it with the interpreter the modules are built for: the
marshal format is that interpreter's.

  python compile_builtin_texts.py builtin_table.cpp OUTPUT.cpp
"""
import marshal
import re
import sys

# Each text with the mode it is compiled in (run_builtin_text runs the
# modules; the identity text is an expression).
TEXTS = [("kFoldText", "exec"), ("kSpreadText", "exec"), ("kLoaderText", "exec"), ("kIdentityText", "eval")]
START = {"exec": "Py_file_input", "eval": "Py_eval_input"}


def main(source_path, output_path):
    with open(source_path, encoding="utf-8") as f:
        source = f.read()
    out = ["// Generated from builtin_table.cpp at build time; do not edit.",
           "#define PY_SSIZE_T_CLEAN",
           "#include <Python.h>",
           "",
           '#include "brisel_kiln/src/vm/host/builtin_table.h"',
           "",
           "namespace brisel::kiln::vm {",
           "namespace {"]
    for name, mode in TEXTS:
        m = re.search(r'const char\* const %s = R"PY\((.*?)\)PY";' % name, source, re.S)
        if not m:
            sys.exit(f"compile_builtin_texts: no text {name} in {source_path}")
        text = m.group(1)
        code = compile(text, "<string>", mode, dont_inherit=True)
        data = marshal.dumps(code)
        lines = [", ".join(str(b) for b in data[i:i + 24]) for i in range(0, len(data), 24)]
        out.append(f"const unsigned char {name}Code[{len(data)}] = {{")
        out += ["    " + line + "," for line in lines]
        out.append("};")
    out.append("}  // namespace")
    out.append("")
    out.append("const BuiltinTextCode kBuiltinTextCode[] = {")
    for name, mode in TEXTS:
        out.append(f"    {{&{name}, {START[mode]}, {name}Code, sizeof {name}Code}},")
    out.append("    {nullptr, 0, nullptr, 0},")
    out.append("};")
    out.append("")
    out.append("}  // namespace brisel::kiln::vm")
    text = "\n".join(out) + "\n"
    try:
        with open(output_path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(output_path, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
