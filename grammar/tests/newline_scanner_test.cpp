// The newline scanner: where a line break ends a statement, where it is
// white space, and which bytes each _newline token takes (as the parser's
// log reports them: the token with the white space skipped before it).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "grammar/tests/grammar_test_support.h"

namespace brisel::grammar_test {
namespace {

// Checks line-break handling from two sides. The table pairs source texts with the trees they must
// give: a break taken as a separator shows up as two statements, one skipped as white space leaves
// a single construct. TokenExtent then parses with newline logging on and compares token sizes,
// which the trees cannot show because _newline has no node in them. A program of one statement is
// written as that statement's own tree, so `x\n` expects `(identifier)`, while two statements
// bring the `(source_file ...)` wrapper.
const TreeCase kNewlineCases[] = {
    {"x\ny",
     "(source_file (statement (identifier)) (statement (identifier)))"},
    {"x; y",
     "(source_file (statement (identifier)) (statement (identifier)))"},
    {"x\n",
     "(identifier)"},
    {"x;",
     "(identifier)"},
    {"x\n;\ny",
     "(source_file (statement (identifier)) (statement (identifier)))"},
    {"x;;y",
     "(source_file (statement (identifier)) (statement (identifier)))"},
    {"if c { a }\nelse { b }",
     "(if_expr condition: (identifier) consequence: (block (statement (identifier))) (else_clause body: (block (statement (identifier)))))"},
    {"if c { a }\n  elif d { b }\nelse { e }",
     "(if_expr condition: (identifier) consequence: (block (statement (identifier))) (elif_clause condition: (identifier) consequence: (block (statement (identifier)))) (else_clause body: (block (statement (identifier)))))"},
    {"if c { a }\r\nelse { b }",
     "(if_expr condition: (identifier) consequence: (block (statement (identifier))) (else_clause body: (block (statement (identifier)))))"},
    {"if c {a}\nelse{b}",
     "(if_expr condition: (identifier) consequence: (block (statement (identifier))) (else_clause body: (block (statement (identifier)))))"},
    {"if c { a } # note\nelse { b }",
     "(if_expr condition: (identifier) consequence: (block (statement (identifier))) (comment) (else_clause body: (block (statement (identifier)))))"},
    {"try { a }\nexcept { _ => { b } }\nfinally { c }",
     "(try_stmt body: (block (statement (identifier))) (except_block (except_clause (except_pattern (pattern_wildcard)) handler: (block (statement (identifier))))) (finally_clause body: (block (statement (identifier)))))"},
    {"try { a }\nfinally { c }",
     "(try_stmt body: (block (statement (identifier))) (finally_clause body: (block (statement (identifier)))))"},
    {"x\n   .m()\n   .n",
     "(chained (identifier) (callattr method: (identifier) (arguments)) (getattr attribute: (identifier)))"},
    {"x\n\t.[+ 1]",
     "(chained (identifier) (broadcast (broadcast_op (broadcast_binary (bcast_op) (literal (number (integer)))))))"},
    {"x\nelsewhere",
     "(source_file (statement (identifier)) (statement (identifier)))"},
    {"x\nElse",
     "(source_file (statement (identifier)) (statement (identifier)))"},
    {"x\nfinally2",
     "(source_file (statement (identifier)) (statement (identifier)))"},
    {"x\nelse_",
     "(source_file (statement (identifier)) (statement (identifier)))"},
    {"x\nel",  // prefixes of the continuation words
     "(source_file (statement (identifier)) (statement (identifier)))"},
    {"x\nexcep",
     "(source_file (statement (identifier)) (statement (identifier)))"},
    {"x\nfinal = 1",
     "(source_file (statement (identifier)) (statement (assignment (lvalue (unpack_target (identifier))) (literal (number (integer))))))"},
    {"a # c\nb",
     "(source_file (statement (identifier)) (comment) (statement (identifier)))"},
    {"a\n+ b",
     "(source_file (statement (identifier)) (statement (unary (unary_op) (identifier))))"},
    {"f(\n a,\n b\n)",
     "(call (identifier) (arguments (args (identifier) (identifier))))"},
    {"xs[\n 1\n]",
     "(chained (identifier) (index (literal (number (integer)))))"},
    {"[\n1,\n2\n]",
     "(bracket_list (collection_items (collection_item (literal (number (integer)))) (collection_item (literal (number (integer))))))"},
    {"(\nx\n)",
     "(group (identifier))"},
    {"dict(\n k=1\n)",
     "(dict_literal (dict_items (dict_kwarg key: (identifier) value: (literal (number (integer))))))"},
    {"{a:\n 1,\n b: 2}",
     "(bracket_dict (bracket_dict_items (colon_pair key: (identifier) value: (literal (number (integer)))) (colon_pair key: (identifier) value: (literal (number (integer))))))"},
    {"a +\n b",
     "(additive (identifier) (add_sub_op) (identifier))"},
    {"xs.[\n+ 1\n]",
     "(chained (identifier) (broadcast (broadcast_op (broadcast_binary (bcast_op) (literal (number (integer)))))))"},
    {"{\n\n}",
     "(block)"},
    {"f = (x) => {\n  y = x * 2\n  y\n}",
     "(assignment (lvalue (unpack_target (identifier))) (lambda_expr (lambda_params (lambda_param name: (identifier))) (block (statement (assignment (lvalue (unpack_target (identifier))) (multiplicative (identifier) (mul_div_op) (literal (number (integer)))))) (statement (identifier)))))"},
    {"struct S {\n x\n y: int\n m() => {1}\n}",
     "(struct_stmt name: (identifier) (struct_field name: (identifier)) (struct_field name: (identifier) type: (type_expr (type_atom (identifier)))) (struct_method method_name: (identifier) (block (statement (literal (number (integer)))))))"},
};


// Many cases work as near misses of each other. `else` on the next line continues an if, but
// `elsewhere`, `else_`, `Else` and the prefix `el` start a new statement, so the scanner has to
// match the whole word and its case. Likewise `a +\n b` is one sum, because the operator still
// lacks its right side, while `a\n+ b` is two statements, the second a unary plus. A leading `.`
// does continue the line before it.
TEST(NewlineScanner, SeparatesStatementsOnlyWhereTheLineEnds) { expect_trees(kNewlineCases); }

// Sizes matter because a token takes at most a pair of bytes in these cases. In `x\r\r\ny` the
// first CR stands alone and the second joins the LF, giving {1, 2}, whereas three LFs split as {2,
// 1}.
TEST(NewlineScanner, TokenExtent) {
  struct Case {
    const char *source;
    // One entry for each _newline token, in source order. An empty list means that the parse must
    // log no such token, either because there is no break or because it was skipped as white
    // space.
    std::vector<unsigned> sizes;
  };
  // `x\n` expects one token although its tree equals that of plain `x`, so only this table tells
  // the two apart. `x \t \ny` gives 4: three blanks and the LF.
  const Case cases[] = {
      {"x\ny", {1}},
      {"x\r\ny", {2}},        // CR LF is one token
      {"x\n\n\ny", {2, 1}},  // LF LF is one token, the third LF another
      {"x\r\r\ny", {1, 2}},
      {"x\n  y", {1}},        // the look at the next line does not extend the token
      {"x \t \ny", {4}},      // logged sizes count the skipped blanks before it too
      {"x\n", {1}},
      {"x", {}},              // end of input
      {"x  \t", {}},
      {"if c { a }\nelse { b }", {}},
      {"x\n  .m()", {}},
      {"f(a,\n b)", {}},       // not valid inside arguments
  };
  for (const Case &c : cases) {
    ParseResult r = parse(c.source, /*log_newlines=*/true);
    // Matching sizes alone could come from a parse that recovered from an error, so the text must
    // also parse without one.
    EXPECT_FALSE(r.has_error) << r.sexp;
    // PrintToString writes CR, LF and tab as escapes, which keeps the failing case readable. The
    // std::string wrapper makes it print the text alone, without the pointer value it adds for a
    // `const char *`.
    EXPECT_EQ(r.newline_sizes, c.sizes) << testing::PrintToString(std::string(c.source));
  }
}

}  // namespace
}  // namespace brisel::grammar_test
