# Writes a C file that holds the bytes of the grammar document, so that the
# text the keyword sets are computed from is the very text the tables were
# generated from.
#   cmake -DINPUT=grammar.json -DOUTPUT=brisel_grammar_json.c -P embed_grammar_json.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
# Two hex digits per byte, 32 bytes to a line.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REPEAT "0x[0-9a-f][0-9a-f]," 32 line_pattern)
string(REGEX REPLACE "(${line_pattern})" "\\1\n  " bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"/* Generated from grammar.json at build time; do not edit. */
#include <stddef.h>

static const char brisel_grammar_json_text[${size} + 1] = {
  ${bytes}0x00
};

const char *brisel_grammar_json(void) { return brisel_grammar_json_text; }

size_t brisel_grammar_json_size(void) { return ${size}; }
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
