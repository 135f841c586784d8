"""Did-you-mean suggestions for names that no scope binds."""

import difflib


def suggest_name(name, candidates):
    """The candidates closest to `name`, best first (possibly none)."""
    return difflib.get_close_matches(name, list(candidates), n=3, cutoff=0.6)
