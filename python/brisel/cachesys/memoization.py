"""The `cached` builtin of the standalone host."""

import functools


def standalone_cached(fn):
    """Memoizes `fn` on its positional arguments; calls with unhashable
    arguments are not remembered."""
    memo = {}

    @functools.wraps(fn)
    def wrapper(*args):
        try:
            return memo[args]
        except KeyError:
            result = memo[args] = fn(*args)
            return result
        except TypeError:
            return fn(*args)

    wrapper.cache = memo
    return wrapper
