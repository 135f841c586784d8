/* placeholder so the grammar library has a source before the tables land */
int brisel_grammar_placeholder(void) { return 0; }
