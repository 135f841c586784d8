/*
 * The language record of the fast tables, with every parse state in the
 * runtime's direct table.
 *
 * The generator keeps only the first LARGE_STATE_COUNT states (144 of
 * 1,974) as rows of a table indexed by state and symbol; every other state
 * is a list of (value, symbols) groups that the runtime scans for each
 * action and each goto: some 120 instructions a lookup, two lookups or more
 * per token and per reduction, a tenth of a parse. The record returned here
 * is the generated one but for two fields: every state is a row of one
 * table, built once on first use from the generated tables (the
 * lists' values written into the rows, the rest 0, as the scan finds them),
 * so that a lookup is one load. The values of every lookup are the same,
 * and so are the parses, the trees and their errors; the lists stay in the
 * record, unread (only a state past the row count reads them).
 *
 * Decisions:
 * - Built at first use, not at build time: the 1.1 MB of rows take about
 *   600,000 instructions to write (73,000 list entries; some 0.2 ms, paid
 *   once by a process that parses with the fast tables), where a generated
 *   array would add 1.1 MB to each module's file and a build step to the
 *   grammar.
 * - Only the fast tables: the pipeline parses with them; the reference
 *   tables (formatter, REPL, tools, and the pipeline's error reports) keep
 *   the generator's record.
 * - tree_sitter_brisel_fast() is this record, so that every user of the
 *   fast tables (parsers, and code that compares a node's language) sees
 *   one language; the generated record stays reachable for the tests.
 */
#include <pthread.h>
#include <stdint.h>
#include <string.h>

#define tree_sitter_brisel_fast brisel_fast_generated_language
#include "fast/parser.c"
#undef tree_sitter_brisel_fast

#include "grammar/include/brisel_grammar.h"

static uint16_t brisel_fast_rows[STATE_COUNT][SYMBOL_COUNT];
static TSLanguage brisel_fast_record;
static pthread_once_t brisel_fast_once = PTHREAD_ONCE_INIT;

static void brisel_fast_build(void) {
  const TSLanguage *generated = brisel_fast_generated_language();
  memcpy(brisel_fast_rows, ts_parse_table, sizeof ts_parse_table);
  for (uint32_t state = LARGE_STATE_COUNT; state < STATE_COUNT; state++) {
    uint16_t *row = brisel_fast_rows[state];
    const uint16_t *data = &ts_small_parse_table[ts_small_parse_table_map[state - LARGE_STATE_COUNT]];
    const uint16_t group_count = *data++;
    for (uint16_t g = 0; g < group_count; g++) {
      const uint16_t value = *data++;
      const uint16_t symbol_count = *data++;
      /* The scan returns the first group that lists the symbol (the
       * generator lists each symbol of a state once; no group has the
       * value 0, which is the rows' "nothing"). */
      for (uint16_t k = 0; k < symbol_count; k++, data++) {
        if (row[*data] == 0) row[*data] = value;
      }
    }
  }
  brisel_fast_record = *generated;
  brisel_fast_record.large_state_count = STATE_COUNT;
  brisel_fast_record.parse_table = &brisel_fast_rows[0][0];
}

const TSLanguage *tree_sitter_brisel_fast(void) {
  pthread_once(&brisel_fast_once, brisel_fast_build);
  return &brisel_fast_record;
}

const TSLanguage *brisel_grammar_fast_generated(void) { return brisel_fast_generated_language(); }
