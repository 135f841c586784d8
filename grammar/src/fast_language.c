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
 * - Rows only for a process whose first use is a large source
 *   (brisel_grammar_fast_for): below kRowsFrom bytes the scans of a parse
 *   cost less than writing the rows (measured: about 68 instructions a byte
 *   more for the scans, 0.7M to write the rows: even at 10 KB), and the
 *   rows are 1.1 MB of every short program's peak memory, with 0.4 MB of
 *   generated tables read to write them. The record is then the generated
 *   one under this record's address, for the rest of the process: its
 *   fields must not change once a parser may read them, so a large source
 *   parsed later scans the lists (correct, some 68 instructions a byte
 *   slower).
 */
#include <pthread.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#define tree_sitter_brisel_fast brisel_fast_generated_language
#include "fast/parser.c"
#undef tree_sitter_brisel_fast

#include "grammar/include/brisel_grammar.h"

enum { kRowsFrom = 10240 };

static uint16_t brisel_fast_rows[STATE_COUNT][SYMBOL_COUNT];
static TSLanguage brisel_fast_record;
static pthread_mutex_t brisel_fast_lock = PTHREAD_MUTEX_INITIALIZER;
static atomic_int brisel_fast_ready;

static void brisel_fast_build_rows(void) {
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
}

const TSLanguage *brisel_grammar_fast_for(size_t source_bytes) {
  if (atomic_load_explicit(&brisel_fast_ready, memory_order_acquire)) return &brisel_fast_record;
  pthread_mutex_lock(&brisel_fast_lock);
  if (!atomic_load_explicit(&brisel_fast_ready, memory_order_relaxed)) {
    brisel_fast_record = *brisel_fast_generated_language();
    if (source_bytes >= kRowsFrom) {
      brisel_fast_build_rows();
      brisel_fast_record.large_state_count = STATE_COUNT;
      brisel_fast_record.parse_table = &brisel_fast_rows[0][0];
    }
    atomic_store_explicit(&brisel_fast_ready, 1, memory_order_release);
  }
  pthread_mutex_unlock(&brisel_fast_lock);
  return &brisel_fast_record;
}

const TSLanguage *tree_sitter_brisel_fast(void) { return brisel_grammar_fast_for(SIZE_MAX); }

const TSLanguage *brisel_grammar_fast_generated(void) { return brisel_fast_generated_language(); }
