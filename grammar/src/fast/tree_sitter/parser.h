/*
 * The header of the fast tables (src/fast/parser.c includes
 * "tree_sitter/parser.h", found here first): the generated header of src/,
 * with one macro compiled otherwise. Written by hand; the generator writes
 * only ../parser.c.
 *
 * ADVANCE_MAP(c1, s1, c2, s2, ...,) moves the lexer to the state paired
 * with the lookahead character. The generated macro scans the pairs in
 * order, and the lexer's start states hold thirty of them before the test
 * for white space and identifiers: every blank and every identifier's first
 * character paid the whole scan. Here the pairs become the cases of a
 * switch (the characters of one map are distinct, as a switch requires:
 * a map with a repeated character would not compile), so the compiler
 * makes a jump table or a search; the move for every character is the same.
 * The case lists below go to 40 pairs (the largest map has 34): a longer
 * map finds no BRISEL_MAP_CASES_n and does not compile either. The argument
 * count includes the empty argument after the generator's trailing comma.
 */
#ifndef BRISEL_FAST_TREE_SITTER_PARSER_H_
#define BRISEL_FAST_TREE_SITTER_PARSER_H_

#include "../../tree_sitter/parser.h"

#undef ADVANCE_MAP
// Used inside the generated lexer function, where lookahead, state and the label next_state are in
// scope. A match jumps out to next_state, so nothing after the map runs for that character.
// Without a match, the break leaves only this inner switch, not the lexer's switch over states,
// and control falls through to the tests that follow the map. The characters become case labels,
// so they must be integer constants.
#define ADVANCE_MAP(...)                                 \
  {                                                      \
    switch (lookahead) {                                 \
      BRISEL_MAP_CASES(__VA_ARGS__)                      \
      default:                                           \
        break;                                           \
    }                                                    \
  }

// Counts its arguments by appending the numbers 81 down to 1 and letting BRISEL_MAP_NARG_ pick the
// 82nd item. Each argument pushes the numbers one place to the right: with 5 arguments, the 82nd
// item is the 77th number of the list, which is 5. An empty argument counts as well, so a map of n
// pairs with its trailing comma gives 2n + 1, which is odd.
#define BRISEL_MAP_NARG(...) BRISEL_MAP_NARG_(__VA_ARGS__, 81, 80, 79, 78, 77, 76, 75, 74, 73, 72, 71, 70, 69, 68, 67, 66, 65, 64, 63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1)
// The 81 named parameters swallow the caller's arguments and the first of the numbers, N receives
// the count, and the rest is discarded. Beyond 81 arguments N would be one of the map's own items
// and not a count. To allow longer maps, extend this parameter list, the number list above and the
// BRISEL_MAP_CASES_n steps together, two at a time.
#define BRISEL_MAP_NARG_(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, _17, _18, _19, _20, _21, _22, _23, _24, _25, _26, _27, _28, _29, _30, _31, _32, _33, _34, _35, _36, _37, _38, _39, _40, _41, _42, _43, _44, _45, _46, _47, _48, _49, _50, _51, _52, _53, _54, _55, _56, _57, _58, _59, _60, _61, _62, _63, _64, _65, _66, _67, _68, _69, _70, _71, _72, _73, _74, _75, _76, _77, _78, _79, _80, _81, N, ...) N
// The extra level is needed because ## pastes its operands unexpanded. Passing through here first
// turns BRISEL_MAP_NARG(...) into its number; pasting directly would glue on the macro's name
// instead.
#define BRISEL_MAP_CAT(a, b) BRISEL_MAP_CAT_(a, b)
#define BRISEL_MAP_CAT_(a, b) a##b
// Picks the step that fits the map's length and calls it with the same arguments. For example,
// ADVANCE_MAP('+', 5, '-', 6,) has five arguments, so this becomes BRISEL_MAP_CASES_5('+', 5, '-',
// 6,).
#define BRISEL_MAP_CASES(...) BRISEL_MAP_CAT(BRISEL_MAP_CASES_, BRISEL_MAP_NARG(__VA_ARGS__))(__VA_ARGS__)
// The end of the chain: it takes the empty argument left after the trailing comma and expands to
// nothing. It accepts exactly one argument, so a chain entered at the wrong length does not
// expand.
#define BRISEL_MAP_CASES_1(end)
// Each step emits the case for the first pair and hands the remaining arguments, two fewer, to the
// step below. The steps need separate names because the preprocessor does not expand a macro again
// inside its own expansion, so one recursive macro would stop after the first pair. The goto ends
// each case, so no case falls through into the next.
#define BRISEL_MAP_CASES_3(c, s, ...) \
  case c:                           \
    state = s;                      \
    goto next_state;                \
    BRISEL_MAP_CASES_1(__VA_ARGS__)
// In the example above, this step emits the case for '+' with state 5 and passes '-', 6 and the
// empty argument to BRISEL_MAP_CASES_3, which emits the case for '-' and ends in
// BRISEL_MAP_CASES_1.
#define BRISEL_MAP_CASES_5(c, s, ...) \
  case c:                           \
    state = s;                      \
    goto next_state;                \
    BRISEL_MAP_CASES_3(__VA_ARGS__)
// From here up the steps differ only in their number and in the step they call. That call must
// name the number two lower: any other would leave the last step with the wrong number of
// arguments.
#define BRISEL_MAP_CASES_7(c, s, ...) \
  case c:                           \
    state = s;                      \
    goto next_state;                \
    BRISEL_MAP_CASES_5(__VA_ARGS__)
#define BRISEL_MAP_CASES_9(c, s, ...) \
  case c:                           \
    state = s;                      \
    goto next_state;                \
    BRISEL_MAP_CASES_7(__VA_ARGS__)
#define BRISEL_MAP_CASES_11(c, s, ...) \
  case c:                           \
    state = s;                      \
    goto next_state;                \
    BRISEL_MAP_CASES_9(__VA_ARGS__)
#define BRISEL_MAP_CASES_13(c, s, ...) \
  case c:                           \
    state = s;                      \
    goto next_state;                \
    BRISEL_MAP_CASES_11(__VA_ARGS__)
#define BRISEL_MAP_CASES_15(c, s, ...) \
  case c:                           \
    state = s;                      \
    goto next_state;                \
    BRISEL_MAP_CASES_13(__VA_ARGS__)
#define BRISEL_MAP_CASES_17(c, s, ...) \
  case c:                           \
    state = s;                      \
    goto next_state;                \
    BRISEL_MAP_CASES_15(__VA_ARGS__)
#define BRISEL_MAP_CASES_19(c, s, ...) \
  case c:                           \
    state = s;                      \
    goto next_state;                \
    BRISEL_MAP_CASES_17(__VA_ARGS__)
#define BRISEL_MAP_CASES_21(c, s, ...) \
  case c:                           \
    state = s;                      \
    goto next_state;                \
    BRISEL_MAP_CASES_19(__VA_ARGS__)
#define BRISEL_MAP_CASES_23(c, s, ...) \
  case c:                           \
    state = s;                      \
    goto next_state;                \
    BRISEL_MAP_CASES_21(__VA_ARGS__)
#define BRISEL_MAP_CASES_25(c, s, ...) \
  case c:                           \
    state = s;                      \
    goto next_state;                \
    BRISEL_MAP_CASES_23(__VA_ARGS__)
#define BRISEL_MAP_CASES_27(c, s, ...) \
  case c:                           \
    state = s;                      \
    goto next_state;                \
    BRISEL_MAP_CASES_25(__VA_ARGS__)
#define BRISEL_MAP_CASES_29(c, s, ...) \
  case c:                           \
    state = s;                      \
    goto next_state;                \
    BRISEL_MAP_CASES_27(__VA_ARGS__)
#define BRISEL_MAP_CASES_31(c, s, ...) \
  case c:                           \
    state = s;                      \
    goto next_state;                \
    BRISEL_MAP_CASES_29(__VA_ARGS__)
#define BRISEL_MAP_CASES_33(c, s, ...) \
  case c:                           \
    state = s;                      \
    goto next_state;                \
    BRISEL_MAP_CASES_31(__VA_ARGS__)
#define BRISEL_MAP_CASES_35(c, s, ...) \
  case c:                           \
    state = s;                      \
    goto next_state;                \
    BRISEL_MAP_CASES_33(__VA_ARGS__)
#define BRISEL_MAP_CASES_37(c, s, ...) \
  case c:                           \
    state = s;                      \
    goto next_state;                \
    BRISEL_MAP_CASES_35(__VA_ARGS__)
#define BRISEL_MAP_CASES_39(c, s, ...) \
  case c:                           \
    state = s;                      \
    goto next_state;                \
    BRISEL_MAP_CASES_37(__VA_ARGS__)
#define BRISEL_MAP_CASES_41(c, s, ...) \
  case c:                           \
    state = s;                      \
    goto next_state;                \
    BRISEL_MAP_CASES_39(__VA_ARGS__)
#define BRISEL_MAP_CASES_43(c, s, ...) \
  case c:                           \
    state = s;                      \
    goto next_state;                \
    BRISEL_MAP_CASES_41(__VA_ARGS__)
#define BRISEL_MAP_CASES_45(c, s, ...) \
  case c:                           \
    state = s;                      \
    goto next_state;                \
    BRISEL_MAP_CASES_43(__VA_ARGS__)
#define BRISEL_MAP_CASES_47(c, s, ...) \
  case c:                           \
    state = s;                      \
    goto next_state;                \
    BRISEL_MAP_CASES_45(__VA_ARGS__)
#define BRISEL_MAP_CASES_49(c, s, ...) \
  case c:                           \
    state = s;                      \
    goto next_state;                \
    BRISEL_MAP_CASES_47(__VA_ARGS__)
#define BRISEL_MAP_CASES_51(c, s, ...) \
  case c:                           \
    state = s;                      \
    goto next_state;                \
    BRISEL_MAP_CASES_49(__VA_ARGS__)
#define BRISEL_MAP_CASES_53(c, s, ...) \
  case c:                           \
    state = s;                      \
    goto next_state;                \
    BRISEL_MAP_CASES_51(__VA_ARGS__)
#define BRISEL_MAP_CASES_55(c, s, ...) \
  case c:                           \
    state = s;                      \
    goto next_state;                \
    BRISEL_MAP_CASES_53(__VA_ARGS__)
#define BRISEL_MAP_CASES_57(c, s, ...) \
  case c:                           \
    state = s;                      \
    goto next_state;                \
    BRISEL_MAP_CASES_55(__VA_ARGS__)
#define BRISEL_MAP_CASES_59(c, s, ...) \
  case c:                           \
    state = s;                      \
    goto next_state;                \
    BRISEL_MAP_CASES_57(__VA_ARGS__)
// The entry point for a map of thirty pairs: 2 * 30 + 1 = 61.
#define BRISEL_MAP_CASES_61(c, s, ...) \
  case c:                           \
    state = s;                      \
    goto next_state;                \
    BRISEL_MAP_CASES_59(__VA_ARGS__)
#define BRISEL_MAP_CASES_63(c, s, ...) \
  case c:                           \
    state = s;                      \
    goto next_state;                \
    BRISEL_MAP_CASES_61(__VA_ARGS__)
#define BRISEL_MAP_CASES_65(c, s, ...) \
  case c:                           \
    state = s;                      \
    goto next_state;                \
    BRISEL_MAP_CASES_63(__VA_ARGS__)
#define BRISEL_MAP_CASES_67(c, s, ...) \
  case c:                           \
    state = s;                      \
    goto next_state;                \
    BRISEL_MAP_CASES_65(__VA_ARGS__)
// Where the largest map enters, with 34 pairs and 69 arguments. The steps after this one leave
// room for six more pairs.
#define BRISEL_MAP_CASES_69(c, s, ...) \
  case c:                           \
    state = s;                      \
    goto next_state;                \
    BRISEL_MAP_CASES_67(__VA_ARGS__)
#define BRISEL_MAP_CASES_71(c, s, ...) \
  case c:                           \
    state = s;                      \
    goto next_state;                \
    BRISEL_MAP_CASES_69(__VA_ARGS__)
#define BRISEL_MAP_CASES_73(c, s, ...) \
  case c:                           \
    state = s;                      \
    goto next_state;                \
    BRISEL_MAP_CASES_71(__VA_ARGS__)
#define BRISEL_MAP_CASES_75(c, s, ...) \
  case c:                           \
    state = s;                      \
    goto next_state;                \
    BRISEL_MAP_CASES_73(__VA_ARGS__)
#define BRISEL_MAP_CASES_77(c, s, ...) \
  case c:                           \
    state = s;                      \
    goto next_state;                \
    BRISEL_MAP_CASES_75(__VA_ARGS__)
#define BRISEL_MAP_CASES_79(c, s, ...) \
  case c:                           \
    state = s;                      \
    goto next_state;                \
    BRISEL_MAP_CASES_77(__VA_ARGS__)
// The top step, for 40 pairs. Its number matches both the last named parameter of BRISEL_MAP_NARG_
// and the first number that BRISEL_MAP_NARG appends; a step added above it has no effect until
// those two lists grow as well.
#define BRISEL_MAP_CASES_81(c, s, ...) \
  case c:                           \
    state = s;                      \
    goto next_state;                \
    BRISEL_MAP_CASES_79(__VA_ARGS__)

#endif  // BRISEL_FAST_TREE_SITTER_PARSER_H_
