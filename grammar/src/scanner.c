/*
 * The external scanner of the Brisel grammar: it makes the one external
 * token, _newline, the line break that ends a statement.
 *
 * The parse tables ask for _newline only where a statement may end or begin
 * (between the statements of a file or a block, and at their start);
 * everywhere else a line break is white space for the generated lexer. Even
 * where _newline is valid, a line break does not end the statement when the
 * next line continues it: a line starting with "." (a member access or
 * method call on the expression above), or with one of the words that go on
 * after a closing brace: else, elif, except and finally.
 *
 * The scanner keeps no state, so every scan decides from the characters
 * ahead alone and any number of parsers may share it.
 */
#include "tree_sitter/parser.h"

enum brisel_scanner_token { BRISEL_TOKEN_NEWLINE = 0 };

void *tree_sitter_brisel_external_scanner_create(void) { return NULL; }

void tree_sitter_brisel_external_scanner_destroy(void *payload) { (void)payload; }

unsigned tree_sitter_brisel_external_scanner_serialize(void *payload, char *buffer) {
  (void)payload;
  (void)buffer;
  return 0;
}

void tree_sitter_brisel_external_scanner_deserialize(void *payload, const char *buffer,
                                                     unsigned length) {
  (void)payload;
  (void)buffer;
  (void)length;
}

static bool brisel_scanner_is_word_char(int32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '_';
}

static bool brisel_scanner_is_blank(int32_t c) { return c == ' ' || c == '\t'; }

/* The words that may begin the line after a block and still belong to the
 * construct of that block. None is a prefix of another. */
static const char *const brisel_scanner_continuations[] = {"else", "elif", "except", "finally"};
enum { BRISEL_CONTINUATION_COUNT = sizeof brisel_scanner_continuations / sizeof brisel_scanner_continuations[0] };

/* Whether the text at the lookahead starts with a whole continuation word
 * ("elsewhere" does not). The word is read only as far as it may still be
 * one: most lines start with another character, which decides alone. */
static bool brisel_scanner_reads_continuation(TSLexer *lexer) {
  unsigned candidates = (1u << BRISEL_CONTINUATION_COUNT) - 1; /* the words that match so far */
  for (unsigned length = 0;; length++) {
    const int32_t c = lexer->lookahead;
    unsigned next = 0;
    for (unsigned i = 0; i < BRISEL_CONTINUATION_COUNT; i++) {
      if (!(candidates >> i & 1)) continue;
      const char expected = brisel_scanner_continuations[i][length];
      if (expected == '\0') {
        if (!brisel_scanner_is_word_char(c)) return true;
      } else if (c == expected) {
        next |= 1u << i;
      }
    }
    if (next == 0) return false;
    candidates = next;
    lexer->advance(lexer, false);
  }
}

bool tree_sitter_brisel_external_scanner_scan(void *payload, TSLexer *lexer,
                                              const bool *valid_symbols) {
  (void)payload;
  if (!valid_symbols[BRISEL_TOKEN_NEWLINE]) return false;

  while (brisel_scanner_is_blank(lexer->lookahead)) lexer->advance(lexer, true);
  if (lexer->lookahead != '\n' && lexer->lookahead != '\r') return false;

  /* CR LF is one line break; LF LF is taken as one token too. */
  lexer->advance(lexer, false);
  if (lexer->lookahead == '\n') lexer->advance(lexer, false);
  lexer->result_symbol = BRISEL_TOKEN_NEWLINE;
  lexer->mark_end(lexer);

  /* Peek at the next line without extending the token: its end is marked.
   * These characters are not skipped, since a skip would move the token's
   * start past its end. */
  while (brisel_scanner_is_blank(lexer->lookahead)) lexer->advance(lexer, false);
  if (lexer->lookahead == '.') return false;
  return !brisel_scanner_reads_continuation(lexer);
}

/* The fast tables (src/fast/parser.c) name their scanner after their own
 * language; it is this one. */
void *tree_sitter_brisel_fast_external_scanner_create(void) {
  return tree_sitter_brisel_external_scanner_create();
}

void tree_sitter_brisel_fast_external_scanner_destroy(void *payload) {
  tree_sitter_brisel_external_scanner_destroy(payload);
}

unsigned tree_sitter_brisel_fast_external_scanner_serialize(void *payload, char *buffer) {
  return tree_sitter_brisel_external_scanner_serialize(payload, buffer);
}

void tree_sitter_brisel_fast_external_scanner_deserialize(void *payload, const char *buffer,
                                                          unsigned length) {
  tree_sitter_brisel_external_scanner_deserialize(payload, buffer, length);
}

bool tree_sitter_brisel_fast_external_scanner_scan(void *payload, TSLexer *lexer,
                                                   const bool *valid_symbols) {
  return tree_sitter_brisel_external_scanner_scan(payload, lexer, valid_symbols);
}
