// The grammar's constructs parsed with the real tables and scanner, each
// into the tree the transformer expects.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "grammar/tests/grammar_test_support.h"

namespace brisel::grammar_test {
namespace {

// Pins the grammar from single constructs up to whole programs. Three tables pair source text with
// the expected tree for statements, expressions and literals, and a test hands each table to
// expect_trees. SamplePrograms takes longer texts and checks only the kinds of their top-level
// statements, which statement_kinds collects by driving the tree-sitter API itself. RejectedTexts
// covers the opposite case, texts that must not parse. The last two tests also run the fast tables
// and compare spans: with the default parse for valid programs, with the generated record for
// rejected texts.
const TreeCase kStatementCases[] = {
    {"",
     "(source_file)"},
    {"\n\n\n",
     "(source_file)"},
    {"# only\n# comments\n",
     "(source_file (comment) (comment))"},
    // leading blank lines and a trailing ";"
    {"\n\nx;",
     "(identifier)"},
    {"pragma(\"opt\", True, False, 3, optimize.level)",
     "(pragma_stmt (pragma_arg (string)) (pragma_arg (true)) (pragma_arg (false)) (pragma_arg (integer)) (pragma_arg (pragma_qualified namespace: (identifier) attr: (identifier))))"},
    {"struct P implements(T, U) extends(B) { x: int = 1; y\n @dec op +(other) => { x }\n op not in(v): bool => { True }\n m() }",
     "(struct_stmt name: (identifier) (struct_implements (identifier) (identifier)) (struct_extends (identifier)) (struct_field name: (identifier) type: (type_expr (type_atom (identifier))) default: (literal (number (integer)))) (struct_field name: (identifier)) (struct_method (decorator (identifier)) op_symbol: (operator_symbol) (lambda_params (lambda_param name: (identifier))) (block (statement (identifier)))) (struct_method op_symbol: (operator_symbol) (lambda_params (lambda_param name: (identifier))) return_type: (type_expr (type_atom (identifier))) (block (statement (literal (true))))) (struct_method method_name: (identifier)))"},
    // the two clauses in the other order; an empty body
    {"struct Q extends(B) implements(T) { }",
     "(struct_stmt name: (identifier) (struct_extends (identifier)) (struct_implements (identifier)))"},
    {"trait T extends(A, B) { x: int\n m(self) }",
     "(trait_stmt name: (identifier) (trait_extends (identifier) (identifier)) (struct_field name: (identifier) type: (type_expr (type_atom (identifier)))) (struct_method method_name: (identifier) (lambda_params (lambda_param name: (identifier)))))"},
    {"enum Color { Red; Green\n Blue }",
     "(enum_stmt name: (identifier) (enum_variant name: (identifier)) (enum_variant name: (identifier)) (enum_variant name: (identifier)))"},
    {"union Opt[T, U,] { Some(v: T, w,); Nothing\n get(self): T => { v } }",
     "(union_stmt name: (identifier) type_params: (type_params (identifier) (identifier)) (union_variant name: (identifier) (union_field name: (identifier) type: (type_expr (type_atom (identifier)))) (union_field name: (identifier))) (union_variant name: (identifier)) (union_method method_name: (identifier) (lambda_params (lambda_param name: (identifier))) return_type: (type_expr (type_atom (identifier))) (block (statement (identifier)))))"},
    // a member without a body after the variants reads as one more variant
    {"union U { A\n m(self) }",
     "(union_stmt name: (identifier) (union_variant name: (identifier)) (union_variant name: (identifier) (union_field name: (identifier))))"},
    {"f = (x: list[int] | None, g: (int, str,) -> (int) -> bool, d: dict[str, int]) => { x }",
     "(assignment (lvalue (unpack_target (identifier))) (lambda_expr (lambda_params (lambda_param name: (identifier) type: (type_expr (type_atom (identifier) (type_args (type_expr (type_atom (identifier))))) (type_atom (identifier)))) (lambda_param name: (identifier) type: (type_expr (type_atom (function_type (type_expr (type_atom (identifier))) (type_expr (type_atom (identifier))) (type_expr (type_atom (function_type (type_expr (type_atom (identifier))) (type_expr (type_atom (identifier)))))))))) (lambda_param name: (identifier) type: (type_expr (type_atom (identifier) (type_args (type_expr (type_atom (identifier))) (type_expr (type_atom (identifier)))))))) (block (statement (identifier)))))"},
    {"@memo @trace fib = (n) => { n }",
     "(assignment (decorator (identifier)) (decorator (identifier)) (lvalue (unpack_target (identifier))) (lambda_expr (lambda_params (lambda_param name: (identifier))) (block (statement (identifier)))))"},
    // a single-name target is an identifier, not an unpack_sequence
    {"x = 1",
     "(assignment (lvalue (unpack_target (identifier))) (literal (number (integer))))"},
    {"a = b.c = d[0] = 1",
     "(assignment (lvalue (unpack_target (identifier))) (lvalue (setattr (identifier) (getattr attribute: (identifier)))) (lvalue (setattr (identifier) (index (literal (number (integer)))))) (literal (number (integer))))"},
    {"a, b = pair",
     "(assignment (lvalue (unpack_target (unpack_sequence (identifier) (identifier)))) (identifier))"},
    {"a, (b, *c), = pair",
     "(assignment (lvalue (unpack_target (unpack_sequence (identifier) (unpack_tuple (unpack_items (identifier) (variadic_param name: (identifier))))))) (identifier))"},
    {"(a, b) = pair",
     "(assignment (lvalue (unpack_target (unpack_tuple (unpack_items (identifier) (identifier))))) (identifier))"},
    {"while x < 3 { x = x + 1 }",
     "(while_stmt (comparison (identifier) (comp_op) (literal (number (integer)))) (block (statement (assignment (lvalue (unpack_target (identifier))) (additive (identifier) (add_sub_op) (literal (number (integer))))))))"},
    {"for k, v in items { continue }",
     "(for_stmt (unpack_target (unpack_sequence (identifier) (identifier))) (identifier) (block (statement (continue_stmt))))"},
    {"for (k, v) in items { break }",
     "(for_stmt (unpack_target (unpack_tuple (unpack_items (identifier) (identifier)))) (identifier) (block (statement (break_stmt))))"},
    {"return",
     "(return_stmt)"},
    {"return 1",
     "(return_stmt (literal (number (integer))))"},
    {"raise",
     "(raise_stmt)"},
    {"raise E(\"x\")",
     "(raise_stmt value: (call (identifier) (arguments (args (literal (string))))))"},
    {"try { a } except { e: ValueError | KeyError => { b }\n _ => { c } } finally { d }",
     "(try_stmt body: (block (statement (identifier))) (except_block (except_clause binding: (identifier) (except_pattern (except_types (identifier) (identifier))) handler: (block (statement (identifier)))) (except_clause (except_pattern (pattern_wildcard)) handler: (block (statement (identifier))))) (finally_clause body: (block (statement (identifier)))))"},
    {"try { a } finally { d }",
     "(try_stmt body: (block (statement (identifier))) (finally_clause body: (block (statement (identifier)))))"},
    {"with a = open(p), b = g(), { a }",
     "(with_stmt (with_binding name: (identifier) value: (call (identifier) (arguments (args (identifier))))) (with_binding name: (identifier) value: (call (identifier) (arguments))) body: (block (statement (identifier))))"},
};

// The nesting of a tree shows precedence and associativity. `1 - 2 - 3` nests to the left, `2 ** 3
// ** 2` to the right, and `-x ** 2` keeps the exponent inside the unary, while `2 ** -x` allows a
// unary as the right operand. Comparisons do not nest: the chain from `a` to `h` is one node with
// eight operands and seven comp_op nodes, `not in` and `is not` counting as one operator each.
const TreeCase kExpressionCases[] = {
    {"a ?? b ?? c",
     "(null_coalesce (null_coalesce (identifier) (identifier)) (identifier))"},
    {"a ?? b or c and not d",
     "(null_coalesce (identifier) (bool_or (identifier) (bool_and (identifier) (bool_not (identifier)))))"},
    {"a or b or c",
     "(bool_or (bool_or (identifier) (identifier)) (identifier))"},
    {"not not a",
     "(bool_not (bool_not (identifier)))"},
    {"a < b <= c",
     "(comparison (identifier) (comp_op) (identifier) (comp_op) (identifier))"},
    {"a < b <= c != d in e not in f is g is not h",
     "(comparison (identifier) (comp_op) (identifier) (comp_op) (identifier) (comp_op) (identifier) (comp_op) (identifier) (comp_op) (identifier) (comp_op) (identifier) (comp_op) (identifier))"},
    {"a | b ^ c & d << e >> f + g - h * i / j // k % l",
     "(bit_or (identifier) (bit_xor (identifier) (bit_and (identifier) (shift (shift (identifier) (shift_op) (identifier)) (shift_op) (additive (additive (identifier) (add_sub_op) (identifier)) (add_sub_op) (multiplicative (multiplicative (multiplicative (multiplicative (identifier) (mul_div_op) (identifier)) (mul_div_op) (identifier)) (mul_div_op) (identifier)) (mul_div_op) (identifier)))))))"},
    {"1 - 2 - 3",
     "(additive (additive (literal (number (integer))) (add_sub_op) (literal (number (integer)))) (add_sub_op) (literal (number (integer))))"},
    {"2 ** 3 ** 2",
     "(exponent (literal (number (integer))) (exponent (literal (number (integer))) (literal (number (integer)))))"},
    {"-x ** 2",
     "(unary (unary_op) (exponent (identifier) (literal (number (integer)))))"},
    {"2 ** -x",
     "(exponent (literal (number (integer))) (unary (unary_op) (identifier)))"},
    {"+~-x",
     "(unary (unary_op) (unary (unary_op) (unary (unary_op) (identifier))))"},
    {"f()",
     "(call (identifier) (arguments))"},
    {"f(k=1)",
     "(call (identifier) (arguments (kwargs (kwarg key: (identifier) value: (literal (number (integer)))))))"},
    {"f(1, 2, k=3, j=4,)",
     "(call (identifier) (arguments (args_kwargs (literal (number (integer))) (literal (number (integer))) (kwarg key: (identifier) value: (literal (number (integer)))) (kwarg key: (identifier) value: (literal (number (integer)))))))"},
    // a call on a group is a call; on a call result a chained with call_member
    {"(f)(x)",
     "(call (group (identifier)) (arguments (args (identifier))))"},
    {"f(x)(y)",
     "(chained (call (identifier) (arguments (args (identifier)))) (call_member (arguments (args (identifier)))))"},
    {"abs(x)",
     "(call (identifier) (arguments (args (identifier))))"},
    {"a.b.c(1).d[0]",
     "(chained (identifier) (getattr attribute: (identifier)) (callattr method: (identifier) (arguments (args (literal (number (integer)))))) (getattr attribute: (identifier)) (index (literal (number (integer)))))"},
    {"a.b(c)(d)[e]",
     "(chained (identifier) (callattr method: (identifier) (arguments (args (identifier)))) (call_member (arguments (args (identifier)))) (index (identifier)))"},
    {"\"s\".upper()",
     "(chained (literal (string)) (callattr method: (identifier) (arguments)))"},
    {"[1, 2].len()",
     "(chained (bracket_list (collection_items (collection_item (literal (number (integer)))) (collection_item (literal (number (integer)))))) (callattr method: (identifier) (arguments)))"},
    {"{ x }.y",
     "(chained (block (statement (identifier))) (getattr attribute: (identifier)))"},
    {"if a { b }.c",
     "(chained (if_expr condition: (identifier) consequence: (block (statement (identifier)))) (getattr attribute: (identifier)))"},
    {"m[1, 2:3, ::]",
     "(chained (identifier) (index (literal (number (integer))) (slice_range (literal (number (integer))) (literal (number (integer)))) (slice_range)))"},
    {"xs.[1:2]",
     "(chained (identifier) (fullslice (slice_range (literal (number (integer))) (literal (number (integer))))))"},
    {"xs.[::2]",
     "(chained (identifier) (fullslice (slice_range (literal (number (integer))))))"},
    {"xs.[:]",
     "(chained (identifier) (fullslice (slice_range)))"},
    {"xs.[+ 1]",
     "(chained (identifier) (broadcast (broadcast_op (broadcast_binary (bcast_op) (literal (number (integer)))))))"},
    {"xs.[abs]",
     "(chained (identifier) (broadcast (broadcast_op (broadcast_unary (bcast_unary_op)))))"},
    {"xs.[not]",
     "(chained (identifier) (broadcast (broadcast_op (broadcast_unary (bcast_unary_op)))))"},
    {"xs.[-]",
     "(chained (identifier) (broadcast (broadcast_op (broadcast_unary (bcast_unary_op)))))"},
    {"xs.[if > 0]",
     "(chained (identifier) (broadcast (broadcast_op (broadcast_if (broadcast_binary (bcast_op) (literal (number (integer))))))))"},
    {"xs.[if abs]",
     "(chained (identifier) (broadcast (broadcast_op (broadcast_if (broadcast_unary (bcast_unary_op))))))"},
    {"xs.[if ok]",
     "(chained (identifier) (broadcast (broadcast_op (broadcast_if (identifier)))))"},
    {"xs.[~~ (x) => { x }]",
     "(chained (identifier) (broadcast (broadcast_op (broadcast_nd_recursion (lambda_expr (lambda_params (lambda_param name: (identifier))) (block (statement (identifier))))))))"},
    {"xs.[~~ g]",
     "(chained (identifier) (broadcast (broadcast_op (broadcast_nd_recursion (identifier)))))"},
    {"xs.[.[* 2]]",
     "(chained (identifier) (broadcast (broadcast_op (broadcast (broadcast_op (broadcast_binary (bcast_op) (literal (number (integer)))))))))"},
    {"xs.[f]",
     "(chained (identifier) (broadcast (broadcast_op (identifier))))"},
    {"~~(f, n)",
     "(nd_recursion (arguments (args (identifier) (identifier))))"},
    {"~~(n) => { n }",
     "(nd_recursion (lambda_expr (lambda_params (lambda_param name: (identifier))) (block (statement (identifier)))))"},
    {"~>(f, xs)",
     "(nd_map (arguments (args (identifier) (identifier))))"},
    {"~> xs",
     "(nd_map (identifier))"},
    {"(x) => { x }",
     "(lambda_expr (lambda_params (lambda_param name: (identifier))) (block (statement (identifier))))"},
    {"() => { 1 }",
     "(lambda_expr (block (statement (literal (number (integer))))))"},
    {"(*args) => { args }",
     "(lambda_expr (lambda_params (variadic_param name: (identifier))) (block (statement (identifier))))"},
    {"(a, b = 2, *rest): int => { a }",
     "(lambda_expr (lambda_params (lambda_param name: (identifier)) (lambda_param name: (identifier) default: (literal (number (integer)))) (variadic_param name: (identifier))) return_type: (type_expr (type_atom (identifier))) (block (statement (identifier))))"},
    // a parenthesised expression is a group; {} an empty block, not a dict
    {"(x)",
     "(group (identifier))"},
    {"{}",
     "(block)"},
    {"{ a\n b }",
     "(block (statement (identifier)) (statement (identifier)))"},
    {"[]",
     "(bracket_list)"},
    {"[1, *xs,]",
     "(bracket_list (collection_items (collection_item (literal (number (integer)))) (collection_item (collection_spread value: (identifier)))))"},
    {"{a: 1, **d,}",
     "(bracket_dict (bracket_dict_items (colon_pair key: (identifier) value: (literal (number (integer)))) (dict_spread value: (identifier))))"},
    {"list(1, 2)",
     "(list_literal (collection_items (collection_item (literal (number (integer)))) (collection_item (literal (number (integer))))))"},
    {"tuple()",
     "(tuple_literal)"},
    {"tuple(x)",
     "(tuple_literal (collection_items (collection_item (identifier))))"},
    {"set(*xs)",
     "(set_literal (collection_items (collection_item (collection_spread value: (identifier)))))"},
    {"dict()",
     "(dict_literal)"},
    {"dict((1, 2), k=3, **d)",
     "(dict_literal (dict_items (dict_pair key: (literal (number (integer))) value: (literal (number (integer)))) (dict_kwarg key: (identifier) value: (literal (number (integer)))) (dict_spread value: (identifier))))"},
    {"dict(pairs)",
     "(dict_literal (dict_from_iterable (identifier)))"},
    {"dict(pairs, k=1)",
     "(dict_literal (dict_from_iterable (identifier)) (dict_items (dict_kwarg key: (identifier) value: (literal (number (integer))))))"},
    {"if a { 1 } elif b { 2 } elif c { 3 } else { 4 }",
     "(if_expr condition: (identifier) consequence: (block (statement (literal (number (integer))))) (elif_clause condition: (identifier) consequence: (block (statement (literal (number (integer)))))) (elif_clause condition: (identifier) consequence: (block (statement (literal (number (integer)))))) (else_clause body: (block (statement (literal (number (integer)))))))"},
    {"match x { y => { y } }",
     "(match_expr value: (identifier) (match_case (pattern (pattern_or (pattern_var (identifier)))) (block (statement (identifier)))))"},
    {"match v { Color.Red => { 1 }\n P { x, y, } => { 2 }\n Opt.Some { v } if v > 0 => { 3 }\n (a, *rest) | (1, \"s\") => { 4 }\n None => { 5 }\n _ => { 6 } }",
     "(match_expr value: (identifier) (match_case (pattern (pattern_or (pattern_enum enum_name: (identifier) variant_name: (identifier)))) (block (statement (literal (number (integer)))))) (match_case (pattern (pattern_or (pattern_struct struct_name: (identifier) fields: (identifier) fields: (identifier)))) (block (statement (literal (number (integer)))))) (match_case (pattern (pattern_or (pattern_struct struct_name: (identifier) variant_name: (identifier) fields: (identifier)))) guard: (comparison (identifier) (comp_op) (literal (number (integer)))) (block (statement (literal (number (integer)))))) (match_case (pattern (pattern_or (pattern_tuple (pattern_items (pattern_var (identifier)) (pattern_star (identifier)))) (pattern_tuple (pattern_items (pattern_literal (literal (number (integer)))) (pattern_literal (literal (string))))))) (block (statement (literal (number (integer)))))) (match_case (pattern (pattern_or (pattern_literal (literal (none))))) (block (statement (literal (number (integer)))))) (match_case (pattern (pattern_or (pattern_wildcard))) (block (statement (literal (number (integer)))))))"},
};

// Only named nodes appear in a tree, so much of a literal's text leaves no trace. `b'c'` is a bare
// `(bstring)`, and in `b"a\x00"` only the escape shows. Text in an f-string may take several nodes
// in a row: `hi!` gives two fstring_text_double nodes, so one node per run of text cannot be
// assumed. The doubled backslash in `b\\n` puts a backslash and an `n` into the source, which is
// what yields escape_sequence; a single one would put in a real line break.
const TreeCase kLiteralCases[] = {
    {"None; True; False; ~[]",
     "(source_file (statement (literal (none))) (statement (literal (true))) (statement (literal (false))) (statement (literal (nd_empty_topos))))"},
    {"0x1F; 0b101; 0o17; 42; 3.14; .5; 1e10; 2.5E-3; 3j; 1.5J; 2d; 0.1D",
     "(source_file (statement (literal (number (integer)))) (statement (literal (number (integer)))) (statement (literal (number (integer)))) (statement (literal (number (integer)))) (statement (literal (number (float)))) (statement (literal (number (float)))) (statement (literal (number (float)))) (statement (literal (number (float)))) (statement (literal (number (imaginary)))) (statement (literal (number (imaginary)))) (statement (literal (number (decimal)))) (statement (literal (number (decimal)))))"},
    {"-1",
     "(unary (unary_op) (literal (number (integer))))"},
    {"\"a\\\"b\"; 'c'; \"\"\"d\"e\"\"\"; '''f'g'''",
     "(source_file (statement (literal (string))) (statement (literal (string))) (statement (literal (string))) (statement (literal (string))))"},
    {"f\"a{x}b\\n{y=}{z!r}{w:>10}!\"",
     "(literal (fstring (fstring_text_double) (interpolation (identifier)) (fstring_text_double) (escape_sequence) (interpolation (identifier) (fstring_debug)) (interpolation (identifier) (fstring_conversion)) (interpolation (identifier) (format_spec)) (fstring_text_double)))"},
    {"f\"hi!\"",
     "(literal (fstring (fstring_text_double) (fstring_text_double)))"},
    {"f'{x}'; f\"\"\"a\"b{c}\"\"\"; F'''x'y{z!s:0.2f}'''",
     "(source_file (statement (literal (fstring (interpolation (identifier))))) (statement (literal (fstring (fstring_text_long_double) (fstring_text_long_double) (interpolation (identifier))))) (statement (literal (fstring (fstring_text_long_single) (fstring_text_long_single) (interpolation (identifier) (fstring_conversion) (format_spec))))))"},
    {"b\"a\\x00\"; b'c'; b\"\"\"d\"\"\"; B'''e'''",
     "(source_file (statement (literal (bstring (escape_sequence)))) (statement (literal (bstring))) (statement (literal (bstring))) (statement (literal (bstring))))"},
    {"x # trailing comment",
     "(source_file (statement (identifier)) (comment))"},
};

// Some shapes here are easy to break when a rule changes. A chained assignment stays flat: `a =
// b.c = d[0] = 1` is three lvalue nodes followed by the value. A trailing comma in `a, (b, *c), =
// pair` adds no node, and the inner parentheses become an unpack_tuple inside the unpack_sequence.
// Function types nest to the right, so in `(int, str,) -> (int) -> bool` the result is itself a
// function_type. Struct members may be separated by `;` or by a line break.
TEST(GrammarCorpus, StatementsAndDefinitions) { expect_trees(kStatementCases); }

// Several cases differ by very little and guard a choice between rules. `xs.[-]` is a unary
// broadcast but `xs.[+ 1]` a binary one. `~~(f, n)` takes arguments, while `~~(n) => { n }` takes
// a lambda although both open with a parenthesis. `dict((1, 2))` style pairs become dict_pair, but
// `dict(pairs)` becomes dict_from_iterable. A slice bound carries no field name: `xs.[::2]` prints
// a slice_range with one integer, and nothing in that text says that it came after the second
// colon.
TEST(GrammarCorpus, Expressions) { expect_trees(kExpressionCases); }

// The twelve numbers on one line expect four integers, four floats, two imaginaries and two
// decimals, in that order. The suffix decides over the shape: `1.5J` is imaginary and `0.1D`
// decimal although both have a fraction. A sign is not part of a number, so `-1` is a unary around
// the integer 1.
TEST(GrammarCorpus, Literals) { expect_trees(kLiteralCases); }

// Kinds of the top-level statements of a tree, in order.
std::vector<std::string> statement_kinds(const std::string &source, bool *has_error) {
  // Holds copies of the node names as strings, so the result does not depend on the tree or parser
  // that are released before the return.
  std::vector<std::string> kinds;
  TSParser *parser = ts_parser_new();
  // The language has to be set before the parse, since tree-sitter returns no tree from a parser
  // without one.
  ts_parser_set_language(parser, tree_sitter_brisel());
  // The null argument stands for the old tree of an incremental parse, so the text is parsed from
  // scratch. The length is passed explicitly, and the parser does not look for a terminating zero.
  TSTree *tree = ts_parser_parse_string(parser, nullptr, source.data(),
                                        static_cast<uint32_t>(source.size()));
  // A TSNode only refers into its tree and owns nothing, so root and the children taken from it
  // may be used only until ts_tree_delete below.
  TSNode root = ts_tree_root_node(tree);
  *has_error = ts_node_has_error(root);
  // Walks named children only, which leaves out anonymous tokens such as `;` between statements.
  for (uint32_t i = 0; i < ts_node_named_child_count(root); i++) {
    TSNode child = ts_node_named_child(root, i);
    if (std::string(ts_node_type(child)) != "statement") continue;
    // The statement node is a wrapper, and its first named child is the construct itself. For
    // `total = 0` this stores "assignment", not "statement". The call relies on a statement having
    // at least one named child.
    kinds.emplace_back(ts_node_type(ts_node_named_child(child, 0)));
  }
  // Both objects belong to this function and are released by hand, after the last use of a node.
  ts_tree_delete(tree);
  ts_parser_delete(parser);
  return kinds;
}

// Each program goes through the default tables for its statement kinds and error flag, then
// through the fast tables, whose spans must equal those of the default parse. The programs mix
// constructs that the tables above mostly test alone, such as a match inside a union method.
TEST(GrammarCorpus, SamplePrograms) {
  // A raw string, so quotes need no escapes and the line breaks in it are the program's own. The
  // last assignment spans three lines: the breaks before `.map` and `.filter` must be skipped, or
  // the list of kinds would not end with one assignment after the for_stmt. The two structs also
  // cover a member list with a decorator, an operator method and both header clauses, with extends
  // written first.
  const char *shapes = R"brs(# Shapes and their areas
pragma("optimize", 2)

trait Shape {
  area(self): float
}

struct Circle implements(Shape) {
  r: float = 1.0
  area(self): float => { 3.14159 * self.r ** 2 }
}

struct Square extends(Base) implements(Shape) {
  side: float
  @cached
  area(self) => { self.side * self.side }
  op ==(other) => { self.side == other.side }
}

enum Kind { Round; Angular }

union Result[T] {
  Ok(value: T)
  Err(message: str)
  unwrap(self) => {
    match self {
      Result.Ok { value } => { value }
      Result.Err { message } => { raise ValueError(message) }
    }
  }
}

shapes = [Circle(r=2.0), Square(side=3.0)]
total = 0
for s in shapes {
  total = total + s.area()
}
doubled = shapes
  .map((s) => { s.area() * 2 })
  .filter((a) => { a > 1 })
)brs";
  // Written with escapes so that each line ends in CR LF whatever line endings this source file
  // has. The words `elif`, `else`, `except` and `finally` each start a line and must still
  // continue the construct above them. That leaves just two top-level statements, the assignments
  // to `fib` and `safe_div`; the blank line between them adds none.
  const char *control = "fib = (n: int): int => {\r\n"
                        "  if n < 2 { return n }\r\n"
                        "  elif n == 2 { 1 }\r\n"
                        "  else { fib(n - 1) + fib(n - 2) }\r\n"
                        "}\r\n"
                        "\r\n"
                        "safe_div = (a, b = 1, *rest) => {\r\n"
                        "  try {\r\n"
                        "    a / b\r\n"
                        "  }\r\n"
                        "  except {\r\n"
                        "    e: ZeroDivisionError | ValueError => { None }\r\n"
                        "    _ => { raise }\r\n"
                        "  }\r\n"
                        "  finally {\r\n"
                        "    log(f\"divided {a} by {b!r:>4}\")\r\n"
                        "  }\r\n"
                        "}\r\n";
  // Gathers forms that share brackets or operators: `{"a": 1, **overrides}` is a dictionary while
  // the braces after `with` and `for` are blocks, and `xs.[1:-1]` is a slice while `xs.[** 2]` is
  // a broadcast. The with statement has no comma before its body here, unlike the case in
  // kStatementCases, so both spellings are covered. Eleven statements are expected: the with, nine
  // assignments and the while, whose own two assignments lie inside its block and are not counted.
  const char *data = R"brs(with f = open("data.txt"), g = open('out.txt') {
  for i, line in enumerate(f.lines()) {
    if i % 2 == 0 { continue }
    g.write(line)
  }
}

xs = list(1, 2, *more)
squares = xs.[** 2]
evens = xs.[if % 2 == 0]
part = xs.[1:-1]
table = dict(zip(keys, values), extra=1, **defaults)
conf = {"a": 1, **overrides}
tree = ~~(node) => { node }
mapped = ~>(fib, xs)
count = 0
while count < 10 { count = count + 1; x = count ?? 0 }
)brs";
  struct Program {
    const char *source;
    // One name per top-level statement in source order. The comparison is exact, so a statement
    // split in two, or two run together, changes the length and fails.
    std::vector<std::string> kinds;
  };
  // Only the outer kinds are listed, so a different tree inside a statement would not fail the
  // comparison of kinds. Checking inner structure is left to the case tables, and a construct
  // added to a program needs its own case there.
  const Program programs[] = {
      {shapes,
       {"pragma_stmt", "trait_stmt", "struct_stmt", "struct_stmt", "enum_stmt", "union_stmt",
        "assignment", "assignment", "for_stmt", "assignment"}},
      {control, {"assignment", "assignment"}},
      {data,
       {"with_stmt", "assignment", "assignment", "assignment", "assignment", "assignment",
        "assignment", "assignment", "assignment", "assignment", "while_stmt"}},
  };
  for (const Program &p : programs) {
    // Adds the program's text to any failure reported in this pass of the loop, since the messages
    // below do not all include the source.
    SCOPED_TRACE(p.source);
    // Starts at the failing value; statement_kinds overwrites it through the pointer.
    bool has_error = true;
    // This has to stay ahead of the has_error check, because the call inside it is what sets the
    // flag.
    EXPECT_EQ(statement_kinds(p.source, &has_error), p.kinds);
    // The operand after `<<` is evaluated only when the expectation fails, so the extra parse for
    // the message costs nothing on a passing run.
    EXPECT_FALSE(has_error) << parse(p.source).sexp;
    // The second argument is the newline logging flag, off here, and the third replaces the
    // default language with the fast one.
    ParseResult fast = parse(p.source, false, tree_sitter_brisel_fast());
    EXPECT_FALSE(fast.has_error) << fast.sexp;
    // Being free of errors is not enough for the fast tables: they also have to give the same
    // spans as the default parse of the same text.
    EXPECT_EQ(fast.spans, parse(p.source).spans);
  }
}

// Texts the grammar rejects: the tree holds an ERROR (or MISSING) node.
TEST(GrammarCorpus, RejectedTexts) {
  // Many entries sit right beside an accepted form. `(a, b)` fails as an expression, though `(a,
  // b) = pair` is a valid target. A union member without a body passes as `m(self)`, because it
  // can be read as a variant with a field, but `get(self): T` cannot, as its return type fits no
  // variant. `if c { a }\nelse { b }` parses, while three line breaks before the else do not. When
  // a rule is loosened, check that these neighbours still fall on their own sides.
  const char *rejected[] = {
      // a field after a method, in a struct and in a trait
      "struct S { m() => { 1 }\n x }",
      "struct S { m()\n x: int }",
      "trait T { m()\n x }",
      // a variadic parameter that is not the last one
      "(a, *b, c) => { a }",
      "(*a, b) => { a }",
      "struct S { m(*a, b) }",
      // a positional argument after a keyword argument
      "f(a=1, b)",
      "f(k=1, 2, 3)",
      // a union method without a body, a variant after a method
      "union U { A\n get(self): T }",
      "union U { m(self) => { 1 }\n A }",
      // the same clause twice
      "struct S extends(A) extends(B) {}",
      // tuples are written with the keyword
      "(a, b)",
      // a continuation word with nothing to continue
      "x\nelse { b }",
      // a blank line ends the if before its else
      "if c { a }\n\n\nelse { b }",
      "f(1,,2)",
      "x = ",
      "1 = x",
  };
  // The expectations in the loop are non-fatal, so one text that is wrongly accepted does not hide
  // the results for those after it.
  for (const char *source : rejected) {
    ParseResult r = parse(source);
    // On failure the tree is printed next to the escaped source, which shows how the grammar
    // managed to read a text it should refuse.
    EXPECT_TRUE(r.has_error) << testing::PrintToString(std::string(source)) << " -> " << r.sexp;
    // Checks that the printed tree itself shows the problem, not only the flag. The opening
    // parenthesis in the search strings ties the match to the start of a node.
    EXPECT_TRUE(r.sexp.find("(ERROR") != std::string::npos ||
                r.sexp.find("(MISSING") != std::string::npos)
        << r.sexp;
    // The fast tables reject them too (their recovery may differ), and
    // recover alike from the record as the generator wrote it.
    const ParseResult fast = parse(source, false, tree_sitter_brisel_fast());
    // Only the rejection is required to agree with the default tables. Comparing spans with the
    // default parse, as SamplePrograms does, would be too strict here because recovery may
    // legitimately differ.
    EXPECT_TRUE(fast.has_error) << source;
    // Here the fast language is compared with its generated counterpart, so the two must agree on
    // broken input as well, down to the spans that recovery produces.
    EXPECT_EQ(fast.spans, parse(source, false, brisel_grammar_fast_generated()).spans) << source;
  }
  // The three rejections a reader most relies on give ERROR nodes.
  for (const char *source : {"struct S { m() => { 1 }\n x }", "(a, *b, c) => { a }", "f(a=1, b)"})
    EXPECT_NE(parse(source).sexp.find("(ERROR"), std::string::npos) << source;
}

}  // namespace
}  // namespace brisel::grammar_test
