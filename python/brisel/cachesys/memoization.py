"""The `cached` builtin of the standalone host."""


def standalone_cached(fn):
    """Memoizes `fn` on its positional arguments; calls with unhashable
    arguments are not remembered."""
    # functools (and collections behind it) is imported at the first use:
    # every pipeline takes this module for its builtins.
    import functools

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
