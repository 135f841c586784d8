/* The Brisel language for the tree-sitter runtime: the generated parse
 * tables with their newline scanner, and the text of the grammar document
 * they were generated from. */
#ifndef BRISEL_GRAMMAR_H
#define BRISEL_GRAMMAR_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TSLanguage TSLanguage;

/* The constant language record; install it on a parser with
 * ts_parser_set_language. Shared by all threads. */
const TSLanguage *tree_sitter_brisel(void);

/* The fast tables: the same rules with the expression levels inlined, so a
 * parse makes about a third of the reductions and its tree no hidden node
 * per level. Their trees without errors are those of tree_sitter_brisel()
 * node for node (kinds, fields, spans), but their symbol numbers differ and
 * their error recovery does too: a tree with an error is reported from a
 * parse with tree_sitter_brisel(). */
const TSLanguage *tree_sitter_brisel_fast(void);

/* The fast tables' record as the generator wrote it, with most states as
 * lists that the runtime scans; tree_sitter_brisel_fast() is the same
 * record with every state a row of one table (src/fast_language.c). For
 * the tests. */
const TSLanguage *brisel_grammar_fast_generated(void);

/* tree_sitter_brisel_fast() for a first parse of `source_bytes` bytes: the
 * process's first use decides whether the record has its rows, which pay
 * for themselves on large sources only (a short program's parse scans the
 * lists and its memory keeps no rows). The same record whatever the
 * answer, with the same lookups; later calls give it as it stands. */
const TSLanguage *brisel_grammar_fast_for(size_t source_bytes);

/* The grammar document (grammar.json) byte for byte: brisel_grammar_json_size()
 * bytes, followed by a NUL that is not counted. */
const char *brisel_grammar_json(void);
size_t brisel_grammar_json_size(void);

#ifdef __cplusplus
}
#endif

#endif
