"""ND recursion as the native modules reach it.

`NDScheduler` is the native scheduler; `NDTopos.instance()` is the value of
an ND operator without operands; `_worker_init` and
`_worker_execute_simple` run in the scheduler's worker processes.
"""

from brisel._kiln import NDScheduler


class NDTopos:
    """The empty topos: one object for the process."""

    _instance = None

    @classmethod
    def instance(cls):
        if cls._instance is None:
            cls._instance = cls()
        return cls._instance

    def __repr__(self):
        return "NDTopos()"


# The worker process's interpreter: the registry that the lambdas it
# receives are rebuilt on, and the context they run in.
_worker_interpreter = None


def _worker_init():
    """Run once in each new worker process: an interpreter of its own,
    whose registry the pickled lambdas are reconstructed with."""
    global _worker_interpreter
    from brisel import _kiln
    from brisel.interpreter import Brisel
    _worker_interpreter = Brisel()
    _kiln.set_global_registry(_worker_interpreter.registry)


def _worker_execute_simple(seed, nd_lambda):
    """The ND result for `seed`, computed in a worker process."""
    return NDScheduler(1, "sequential", False).execute_sync(seed, nd_lambda)


__all__ = ["NDScheduler", "NDTopos"]
