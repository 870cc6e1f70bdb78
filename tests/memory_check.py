"""The check behind the memory-flat tests: each call, repeated, leaves the
traced memory where it was."""

import gc
import tracemalloc


def assert_flat(loops, warmup=200, limit=64 * 1024, between=None):
    """``loops``: (call, count) pairs.  Each call runs ``warmup`` times (the
    interpreter's caches and free lists settle), then ``count`` times; the
    traced memory may grow by less than ``limit`` bytes over those.
    ``between()`` runs after each round, e.g. to clear a server's log."""
    tracemalloc.start()
    try:
        for call, count in loops:
            for _ in range(warmup or count):
                call()
            if between:
                between()
            gc.collect()
            before = tracemalloc.get_traced_memory()[0]
            for _ in range(count):
                call()
            if between:
                between()
            gc.collect()
            growth = tracemalloc.get_traced_memory()[0] - before
            assert growth < limit, (call, growth)
    finally:
        tracemalloc.stop()
