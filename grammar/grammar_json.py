#!/usr/bin/env python3
"""Turns brisel.rules into grammar.json, the parser generator's document.

    grammar_json.py [RULES [OUT]]       write OUT (default: grammar.json beside this script)
    grammar_json.py --check [RULES [OUT]]  exit 1 if OUT is not exactly what RULES gives
    grammar_json.py --fast RULES OUT    write the document of the fast tables: the
                                        language named NAME_fast, with the rules
                                        of the %inline lines inlined

The JSON has the shape the generator itself writes for a grammar: the same
node objects (SEQ, CHOICE, REPEAT, FIELD, PREC, ...) with their keys in the
same order, the top-level keys in the generator's order, two-space
indentation and a final line feed. Standard library only.
"""

import json
import os
import re
import sys

SCHEMA = "https://tree-sitter.github.io/tree-sitter/assets/schemas/grammar.schema.json"


class RulesError(Exception):
    pass


_TOKEN_RE = re.compile(
    r"""\s*(?:
        (?P<string>"(?:[^"\\]|\\.)*")
      | (?P<number>-?\d+)
      | (?P<func>token\.immediate|token|prec\.left|prec\.right|prec\.dynamic|prec)\s*(?=\()
      | (?P<name>[A-Za-z_][A-Za-z0-9_]*)
      | (?P<punct>[()|?*+:,])
    )""",
    re.VERBOSE,
)


def _lex(text, where):
    pos, out = 0, []
    text = text.rstrip()
    while pos < len(text):
        m = _TOKEN_RE.match(text, pos)
        if not m or m.end() == pos:
            raise RulesError(f"{where}: cannot read {text[pos:pos + 20]!r}")
        kind = m.lastgroup
        out.append((kind, m.group(kind)))
        pos = m.end()
    out.append(("end", ""))
    return out


def _decode(lit, where):
    try:
        return json.loads(lit)
    except json.JSONDecodeError as e:
        raise RulesError(f"{where}: bad string literal {lit}: {e}") from None


class _Parser:
    """Recursive descent over one rule body.

    alt   := seq ('|' seq)*
    seq   := unit+
    unit  := NAME ':' unit | atom ('?' | '*' | '+')*
    atom  := STRING | 'regex' STRING | NAME | '(' alt ')'
           | token(alt) | token.immediate(alt) | prec*(NUMBER ',' alt)
    """

    def __init__(self, tokens, where):
        self.t, self.i, self.where = tokens, 0, where

    def peek(self, k=0):
        return self.t[self.i + k]

    def take(self, kind=None, value=None):
        tok = self.t[self.i]
        if (kind and tok[0] != kind) or (value is not None and tok[1] != value):
            want = value if value is not None else kind
            raise RulesError(f"{self.where}: expected {want}, found {tok[1] or 'end of rule'!r}")
        self.i += 1
        return tok

    def starts_unit(self):
        kind, val = self.peek()
        return kind in ("string", "name", "func") or (kind == "punct" and val == "(")

    def alt(self):
        members = [self.seq()]
        while self.peek() == ("punct", "|"):
            self.take()
            members.append(self.seq())
        return members[0] if len(members) == 1 else {"type": "CHOICE", "members": members}

    def seq(self):
        if not self.starts_unit():
            raise RulesError(f"{self.where}: expected a term, found {self.peek()[1] or 'end of rule'!r}")
        members = []
        while self.starts_unit():
            members.append(self.unit())
        return members[0] if len(members) == 1 else {"type": "SEQ", "members": members}

    def unit(self):
        if self.peek()[0] == "name" and self.peek(1) == ("punct", ":"):
            name = self.take()[1]
            self.take()
            return {"type": "FIELD", "name": name, "content": self.unit()}
        node = self.atom()
        while self.peek()[0] == "punct" and self.peek()[1] in "?*+":
            op = self.take()[1]
            if op == "?":
                node = {"type": "CHOICE", "members": [node, {"type": "BLANK"}]}
            else:
                node = {"type": "REPEAT" if op == "*" else "REPEAT1", "content": node}
        return node

    def atom(self):
        kind, val = self.take()
        if kind == "string":
            return {"type": "STRING", "value": _decode(val, self.where)}
        if kind == "name":
            if val == "regex" and self.peek()[0] == "string":
                return {"type": "PATTERN", "value": _decode(self.take()[1], self.where)}
            return {"type": "SYMBOL", "name": val}
        if kind == "punct" and val == "(":
            node = self.alt()
            self.take("punct", ")")
            return node
        if kind == "func":
            self.take("punct", "(")
            if val.startswith("prec"):
                value = int(self.take("number")[1])
                self.take("punct", ",")
                types = {"prec": "PREC", "prec.left": "PREC_LEFT",
                         "prec.right": "PREC_RIGHT", "prec.dynamic": "PREC_DYNAMIC"}
                node = {"type": types[val], "value": value, "content": self.alt()}
            else:
                node = {"type": "TOKEN" if val == "token" else "IMMEDIATE_TOKEN",
                        "content": self.alt()}
            self.take("punct", ")")
            return node
        raise RulesError(f"{self.where}: unexpected {val!r}")


def _parse_body(text, where):
    p = _Parser(_lex(text, where), where)
    node = p.alt()
    p.take("end")
    return node


def _symbol_refs(node, out):
    if node.get("type") == "SYMBOL":
        out.add(node["name"])
    for m in node.get("members", ()):
        _symbol_refs(m, out)
    if "content" in node:
        _symbol_refs(node["content"], out)


def convert(text, fast=False):
    """The grammar document (a dict) for the text of a rules file; with
    `fast`, that of the fast tables (the %inline rules inlined, the name
    given the suffix _fast)."""
    name = word = None
    extras, externals, conflicts, inline = [], [], [], []
    rules = {}
    for lineno, line in enumerate(text.splitlines(), 1):
        where = f"line {lineno}"
        stripped = line.strip()
        if not stripped or stripped.startswith("#"):
            continue
        if stripped.startswith("%"):
            key, _, rest = stripped.partition(" ")
            rest = rest.strip()
            if key == "%name":
                name = rest
            elif key == "%word":
                word = rest
            elif key == "%extras":
                p = _Parser(_lex(rest, where), where)
                while p.peek()[0] != "end":
                    extras.append(p.atom())
            elif key == "%externals":
                externals.extend({"type": "SYMBOL", "name": n} for n in rest.split())
            elif key == "%conflict":
                conflicts.append(rest.split())
            elif key == "%inline":
                inline.extend(rest.split())
            else:
                raise RulesError(f"{where}: unknown setting {key}")
            continue
        rule, sep, body = stripped.partition(" ::= ")
        if not sep or not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", rule):
            raise RulesError(f"{where}: expected 'name ::= body'")
        if rule in rules:
            raise RulesError(f"{where}: rule {rule} defined twice")
        rules[rule] = _parse_body(body, f"{where} ({rule})")
    if not name or not rules:
        raise RulesError("no %name or no rules")

    known = set(rules) | {e["name"] for e in externals}
    for rule, body in rules.items():
        refs = set()
        _symbol_refs(body, refs)
        for ref in sorted(refs - known):
            raise RulesError(f"rule {rule} refers to unknown rule {ref}")
    for group in conflicts:
        for ref in group:
            if ref not in rules:
                raise RulesError(f"conflict set names unknown rule {ref}")
    for ref in inline:
        if ref not in rules or not ref.startswith("_"):
            raise RulesError(f"inline set names {ref}, which is no hidden rule")

    doc = {"$schema": SCHEMA, "name": name + "_fast" if fast else name}
    if word:
        doc["word"] = word
    doc["rules"] = rules
    doc["extras"] = extras
    doc["conflicts"] = conflicts
    doc["precedences"] = []
    doc["externals"] = externals
    doc["inline"] = inline if fast else []
    doc["supertypes"] = []
    doc["reserved"] = {}
    return doc


def render(doc):
    return json.dumps(doc, indent=2) + "\n"


def main(argv):
    check = fast = False
    if argv and argv[0] == "--check":
        check, argv = True, argv[1:]
    elif argv and argv[0] == "--fast":
        fast, argv = True, argv[1:]
    here = os.path.dirname(os.path.abspath(__file__))
    src = argv[0] if len(argv) > 0 else os.path.join(here, "brisel.rules")
    dst = argv[1] if len(argv) > 1 else os.path.join(here, "grammar.json")
    with open(src, encoding="utf-8") as f:
        try:
            text = render(convert(f.read(), fast))
        except RulesError as e:
            print(f"{src}: {e}", file=sys.stderr)
            return 1
    if check:
        try:
            with open(dst, encoding="utf-8", newline="") as f:
                same = f.read() == text
        except FileNotFoundError:
            same = False
        if not same:
            print(f"{dst} is not the output of {os.path.basename(src)}; "
                  f"run {os.path.basename(__file__)}", file=sys.stderr)
            return 1
        return 0
    tmp = dst + ".tmp"
    with open(tmp, "w", encoding="utf-8", newline="") as f:
        f.write(text)
    os.replace(tmp, dst)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
