"""The recursion room of code that a kit function calls back: the same as
when a Python function calls it, on the main thread and on threads with
small stacks.  Each case runs one script in a fresh interpreter, calling
back through a kit function (_testcore.apply), and where the Python twin of
that function (a Python function that does the same) keeps within the stack,
runs it again through the twin: both must print the same (or, for depths,
within a tenth of each other).  A run that ends in a crash shows as its exit
status."""

import subprocess
import sys
import textwrap

import pytest


PRELUDE = """
    import json, sys, threading
    from tarn_sdk import _testcore

    def python_apply(fn, value):
        return fn(value)

    apply = _testcore.apply if sys.argv[1] == "kit" else python_apply

    def nest(n):
        x = []
        for _ in range(n):
            x = [x]
        return x

    def on(where, fn):
        # fn() on the main thread, or on a thread with a stack of `where` KiB
        if where == "main":
            fn()
        else:
            threading.stack_size(int(where) * 1024)
            t = threading.Thread(target=fn)
            t.start()
            t.join()
"""


def outputs(script, *args):
    """What the script prints through the kit and through the Python twin."""
    seen = []
    for via in ("kit", "python"):
        done = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(PRELUDE + script), via, *map(str, args)],
            capture_output=True, text=True, timeout=300,
        )
        assert done.returncode == 0, (via, done.stderr[-2000:])
        seen.append(done.stdout)
    return seen


# The deepest nesting json.dumps encodes from a callback, up to a top.  On a
# thread of 256 KiB the top is the recursion limit: beyond it the C levels
# that 3.13 allows run off such a stack under plain Python too.
JSON_DEPTH = """
    def encodes(depth):
        try:
            json.dumps(nest(depth))
            return True
        except RecursionError:
            return False

    def deepest(top):
        lo, hi = 0, top + 1
        while hi - lo > 1:
            mid = (lo + hi) // 2
            if encodes(mid):
                lo = mid
            else:
                hi = mid
        return lo

    top = int(sys.argv[3]) if sys.argv[3] != "limit" else sys.getrecursionlimit()
    on(sys.argv[2], lambda: print(apply(deepest, top)))
"""


@pytest.mark.parametrize("where, top", [("main", 20000), ("256", "limit")])
def test_json_nesting_from_a_callback_as_from_python(where, top):
    kit, python = map(int, outputs(JSON_DEPTH, where, top))
    assert python > 900
    assert abs(kit - python) <= python // 10, (kit, python)


# Kit calls nested through the Python function each calls back count as the
# Python twin's calls do: as deep, at the default limit.
NESTED = """
    def nested(n):
        return apply(nested, n - 1) if n else "bottom"

    def reaches(n):
        try:
            return nested(n) == "bottom"
        except RecursionError:
            return False

    print(reaches(470), max(n for n in range(0, 1001, 10) if reaches(n)))
"""


def test_nested_calls_back_as_deep_as_from_python():
    kit, python = outputs(NESTED)
    assert kit == python
    assert python.split()[0] == "True"


# On a thread of 64 KiB, code called back meets a RecursionError (or not) and
# then, in its except clause, recurses a hundred levels: what it prints is
# what it prints when a Python function calls it back, and neither run ends
# in "Cannot recover from stack overflow" (3.8 and 3.9 abort 50 levels past
# the limit until the depth falls back below its last 50 levels).  Past the
# limit by json.dumps of a deep list up to 3.10 (where the encoder's levels
# count against the limit), by a Python function recursing from 3.11 on
# (where its frames take no C stack).
FALLBACK = """
    sys.setrecursionlimit(int(sys.argv[2]))

    def down(n):
        return down(n + 1)

    def deep():
        if sys.version_info < (3, 11):
            json.dumps(nest(100000))
        else:
            down(0)

    def callback(what):
        try:
            return len(json.dumps(nest(60))) if what == "short" else deep()
        except RecursionError:
            return "fallback %d" % len(repr(nest(100)))

    on("64", lambda: print(apply(callback, sys.argv[3])))
"""


@pytest.mark.parametrize("limit, what, printed", [
    (1000, "short", "122"),  # a short encoding, as from Python
    (400, "deep", "fallback 202"),  # past the limit, as from Python
])
def test_fallback_after_a_recursion_error_as_from_python(limit, what, printed):
    kit, python = outputs(FALLBACK, limit, what)
    assert kit == python == printed + "\n"


# Recursion through kit calls until a RecursionError, on threads with small
# stacks, where the code at every level handles it with a 100-deep repr and
# passes it on.  The room a kit call takes off never leaves the code it
# calls in the interpreter's last 50 levels, so 3.8 and 3.9 never abort.
# (There is no Python twin: up to 3.10 its own frames overflow such stacks.)
EVERY_LEVEL = """
    sys.setrecursionlimit(int(sys.argv[3]))
    short = nest(100)
    seen = []

    def level(n):
        try:
            return apply(level, n + 1)
        except RecursionError:
            try:
                seen.append(len(repr(short)))
            except RecursionError:
                seen.append(None)
            raise

    def walk():
        try:
            level(0)
        except RecursionError:
            print(len(seen) > 1, set(seen) <= {202, None})

    on(sys.argv[2], walk)
"""


@pytest.mark.parametrize("limit", [1000, 20000])
@pytest.mark.parametrize("where", ["64", "256"])
def test_every_level_handling_a_recursion_error_recovers(where, limit):
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(PRELUDE + EVERY_LEVEL), "kit", where, str(limit)],
        capture_output=True, text=True, timeout=300,
    )
    assert (done.returncode, done.stdout) == (0, "True True\n"), done.stderr[-2000:]
