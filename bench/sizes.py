"""The size constants of every bench program, in one table for the bench and
the tests: the text as the program's files write it, what a small copy
writes instead (the tests run every program at that size on both executors)
and what a large copy writes (`./dev bench --size large`: about four times
the work along the dimension a program's data grows in, so that a cost that
grows faster than the data, or memory that is never given back, shows in
the ratios and the peak memory of the two sizes).

Every occurrence of a text is replaced. A copy whose file does not write a
text of its table (a Lua twin that spells its loop `for i = 1, n`) is not
made, and that runtime has no figure at that size.
"""

# name -> [(as written, small, large)]
SIZES = {
    "binary_trees": [("max_depth = 15", "max_depth = 6", "max_depth = 17")],
    "broadcast": [("range(200000)", "range(2000)", "range(800000)"), ("range(60)", "range(3)", "range(60)")],
    "closure_list": [("sample(200000, r)", "sample(2000, r)", "sample(800000, r)")],
    "closure_turns": [("range(2000000)", "range(2000)", "range(8000000)"),
                      ("range(60000)", "range(60)", "range(240000)")],
    "closures": [("range(800000)", "range(800)", "range(3200000)")],
    "deltablue": [("range(200)", "range(2)", "range(200)"),
                  ("chain_test(100)", "chain_test(100)", "chain_test(400)"),
                  ("projection_test(100)", "projection_test(100)", "projection_test(400)")],
    "dict_records": [("range(300)", "range(3)", "range(300)"),
                     ("make_records(1000,", "make_records(100,", "make_records(4000,")],
    "dicts": [("range(2400)", "range(3)", "range(9600)")],
    "dicts_top": [("range(2400)", "range(3)", "range(9600)")],
    "dlist": [("range(180)", "range(2)", "range(180)"), ("build(10000)", "build(500)", "build(40000)")],
    "fannkuch_redux": [("range(150)", "range(1)", "range(20)"), ("fannkuch(7)", "fannkuch(6)", "fannkuch(8)")],
    "fasta": [("n = 400000", "n = 1000", "n = 1600000")],
    "fib": [("fib(35)", "fib(15)", "fib(38)")],
    "fib_top": [("fib(35)", "fib(15)", "fib(38)")],
    "higher_order": [("range(2000)", "range(5)", "range(2000)"), ("range(200)", "range(200)", "range(800)")],
    "json_walk": [("range(120)", "range(2)", "range(120)"), ("range(400)", "range(40)", "range(1600)")],
    "loops": [("range(9000)", "range(30)", "range(36000)"), ("range(1000)", "range(100)", "range(1000)")],
    "loops_top": [("range(9000)", "range(30)", "range(36000)"), ("range(1000)", "range(100)", "range(1000)")],
    "mandelbrot": [("mandelbrot(700, 50)", "mandelbrot(30, 50)", "mandelbrot(1400, 50)")],
    "mandelbrot_top": [("size = 700", "size = 30", "size = 1400")],
    "nbody": [("range(300)", "range(2)", "range(1200)"),
              ("advance(bodies, 0.01, 1000)", "advance(bodies, 0.01, 50)", "advance(bodies, 0.01, 1000)")],
    "richards": [("range(30)", "range(1)", "range(30)"), ("run_once(10000)", "run_once(300)", "run_once(40000)")],
    "sorted_key": [("numbers(300000,", "numbers(3000,", "numbers(1200000,")],
    "spectral_norm": [("n = 400", "n = 30", "n = 800")],
    "string_build": [("range(30)", "range(2)", "range(30)"), ("build(300000 +", "build(3000 +", "build(1200000 +")],
    "strings": [("range(200)", "range(3)", "range(200)"), ("range(20000)", "range(500)", "range(80000)")],
    "struct_pairs": [("range(400000)", "range(2000)", "range(1600000)")],
    "structs": [("range(960000)", "range(2000)", "range(3840000)")],
    "structs_top": [("range(960000)", "range(2000)", "range(3840000)")],
    "word_freq": [("range(7)", "range(1)", "range(7)"), ("make_lines(20000)", "make_lines(300)", "make_lines(80000)")],
    "jit/loops": [("range(72000)", "range(30)", "range(288000)"), ("range(1000)", "range(100)", "range(1000)")],
    "jit/mandelbrot": [("mandelbrot(1000, 300)", "mandelbrot(20, 300)", "mandelbrot(2000, 300)")],
    "jit/mandelbrot_and": [("mandelbrot(1000, 300)", "mandelbrot(20, 300)", "mandelbrot(2000, 300)")],
    "jit/nbody": [("5000000, 0.01", "500, 0.01", "20000000, 0.01")],
    "jit/spectral_norm": [("n = 2400", "n = 30", "n = 4800")],
    # Still past 2^23 at the small size, where the products pass 47 bits.
    "jit/wide_ints": [("range(90000000)", "range(8388000, 8390000)", "range(360000000)")],
}

SMALL, LARGE = 1, 2


def resize(text, entries, which):
    """`text` with each size constant of `entries` replaced by its form at
    `which` (SMALL or LARGE), or None when `text` does not write one of them."""
    for entry in entries:
        if entry[0] not in text:
            return None
        text = text.replace(entry[0], entry[which])
    return text
