"""Runs a function on a thread with a small stack of its own, as pool and
embedding threads have: its result comes back, and its exception is raised
on the caller's thread."""

import threading


def on_small_stack(work, stack_bytes):
    outcome = []

    def run():
        try:
            outcome.append((True, work()))
        except BaseException as e:  # handed to the caller below
            outcome.append((False, e))

    old = threading.stack_size(stack_bytes)
    try:
        t = threading.Thread(target=run)
        t.start()
        t.join()
    finally:
        threading.stack_size(old)
    ok, value = outcome[0]
    if not ok:
        raise value
    return value
