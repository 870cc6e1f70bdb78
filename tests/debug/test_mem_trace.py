import copy
import gc
import linecache
import logging
import subprocess
import sys
import threading
import tracemalloc
import types
import typing

import pytest

from memory_check import assert_flat

from tarn_sdk import debug as debug_package
from tarn_sdk import logging as tarn_logging
from tarn_sdk.debug import mem_trace
from tarn_sdk.debug.mem_trace import MemTraceManager


class Lines:
    """A logger that keeps what reaches its info method."""

    def __init__(self, truth=True):
        self.lines = []
        self.truth = truth

    def __bool__(self):
        return self.truth

    def info(self, line):
        self.lines.append(line)


@pytest.fixture(autouse=True)
def tracer_off_after():
    was_tracing = tracemalloc.is_tracing()
    yield
    if not was_tracing:
        tracemalloc.stop()


@pytest.fixture
def log():
    return Lines()


@pytest.fixture
def source(tmp_path):
    """A source file whose lines 1 to 4 are known."""
    path = tmp_path / "site.py"
    path.write_text("first = 1\n    second = [2]   \n\n   \n")
    linecache.checkcache(str(path))
    return str(path)


def snapshot(*sites):
    """A tracer snapshot with one trace per (filename, lineno, size)."""
    # a trace carries its total frame count from 3.9 on
    extra = (1,) if sys.version_info >= (3, 9) else ()
    return tracemalloc.Snapshot([(0, size, ((name, line),)) + extra for name, line, size in sites], 1)


def after_header(lines, header):
    i = lines.index(header)
    return [line for line in lines[i + 1:] if not line.endswith("=======================")]


# --- module, class, constructor ------------------------------------------------------------


def test_module_binds_its_imports_and_the_package_exports_the_class():
    assert (mem_trace.copy, mem_trace.gc, mem_trace.linecache, mem_trace.threading, mem_trace.tracemalloc,
            mem_trace.logging) == (copy, gc, linecache, threading, tracemalloc, logging)
    assert mem_trace.Optional is typing.Optional and mem_trace.get_logger is tarn_logging.get_logger
    assert debug_package.MemTraceManager is MemTraceManager and "MemTraceManager" in debug_package.__all__
    assert MemTraceManager.__bases__ == (threading.Thread,)
    assert [k for k in vars(MemTraceManager) if not k.startswith("__") or k == "__init__"] == [
        "__init__", "display_top_trace_scripts", "compare_snapshots", "tracemalloc_check", "stop"]


def test_default_manager_is_inert(log):
    m = MemTraceManager()
    assert list(vars(m))[-5:] == ["logger", "debug", "_limit", "_first_tm_snapshot", "_last_tm_snapshot"]
    assert m.logger is logging.getLogger("tracemalloc") and m.debug is False and m._limit == 10
    assert m._first_tm_snapshot is None and m._last_tm_snapshot is None
    assert not tracemalloc.is_tracing()
    m.logger = log
    assert m.tracemalloc_check() is True and m.tracemalloc_check() is True
    m.stop()
    assert log.lines == [] and not tracemalloc.is_tracing() and m._last_tm_snapshot is None
    assert not m.is_alive() and m.daemon is False and m.name.startswith("Thread-")


def test_a_check_without_debug_is_one_full_collection():
    phases = []

    def watch(phase, info):
        phases.append((phase, info["generation"]))

    gc.callbacks.append(watch)
    try:
        MemTraceManager(logger=Lines()).tracemalloc_check()
    finally:
        gc.callbacks.remove(watch)
    assert phases == [("start", 2), ("stop", 2)]


@pytest.mark.parametrize(
    "kwargs, limit, debug",
    [({"limit": 3}, 3, False), ({"limit": 3.9}, 3, False), ({"limit": True}, 1, False),
     ({"debug": 1}, 10, True), ({"debug": "yes"}, 10, True), ({"debug": None}, 10, False), ({"debug": []}, 10, False)],
)
def test_constructor_converts_limit_and_debug(kwargs, limit, debug):
    m = MemTraceManager(logger=Lines(), **kwargs)
    assert type(m._limit) is int and m._limit == limit and m.debug is debug
    m.stop()


def test_logger_given_is_kept_even_when_false():
    log = Lines(truth=False)
    assert MemTraceManager(logger=log).logger is log


@pytest.mark.parametrize("kwargs, message", [
    ({"limit": "10"}, r"Argument 'limit' has incorrect type \(expected int, got str\)"),
    ({"limit": None}, r"Argument 'limit' has incorrect type \(expected int, got NoneType\)"),
])
def test_constructor_argument_checks(kwargs, message):
    with pytest.raises(TypeError, match=message):
        MemTraceManager(**kwargs)
    assert not tracemalloc.is_tracing()


def test_thread_base_is_initialised_through_the_class_hierarchy(monkeypatch, log):
    # super().__init__(): the module's `threading` is not looked up, and a
    # class between the manager and the thread class takes part
    class Named(threading.Thread):
        def __init__(self):
            super().__init__(name="named")

    class Between(MemTraceManager, Named):
        pass

    monkeypatch.setattr(mem_trace, "threading", None)
    assert Between(logger=log).name == "named"
    assert MemTraceManager(logger=log).name.startswith("Thread-")


def test_starting_the_thread_runs_nothing_and_ends(log):
    m = MemTraceManager(logger=log)
    m.start()
    m.join(5)
    assert not m.is_alive() and log.lines == []


# --- debug mode ----------------------------------------------------------------------------------


def test_debug_manager_traces_reports_and_stops(log):
    m = MemTraceManager(logger=log, debug=True, limit=3)
    assert tracemalloc.is_tracing() and isinstance(m._first_tm_snapshot, tracemalloc.Snapshot)
    first = m._first_tm_snapshot
    assert m._last_tm_snapshot is None
    # allocations on three lines, so that the report has at least three sites
    ballast = [bytearray(512) for _ in range(20)]
    ballast += [bytearray(256) for _ in range(20)]
    ballast += [bytearray(128) for _ in range(20)]

    assert m.tracemalloc_check() is True
    one = log.lines[:]
    del ballast
    last = m._last_tm_snapshot
    assert isinstance(last, tracemalloc.Snapshot) and m._first_tm_snapshot is first
    assert one[0] == "leak.tm - Top 3 lines"
    assert sum(line.startswith("leak.tm -  #") for line in one) == 3
    assert any(line.startswith("leak.tm -  Total allocated size: ") and line.endswith(" KiB") for line in one)
    traced = [line for line in one if line.startswith("leak.tm - get_traced_memory: ")]
    size, peak = traced[0][len("leak.tm - get_traced_memory: "):].split(", ")
    assert int(size) <= int(peak)
    assert "leak.tm - compare with first: =======================" in one
    assert "leak.tm - compare with last: =======================" not in one
    assert len(after_header(one, "leak.tm - compare with first: =======================")) <= 13
    assert [line.split(":")[0] for line in one[-3:]] == [
        "leak.gc - get_count (before)", "leak.gc - collect", "leak.gc - get_count (after)"]
    assert one[-3].endswith(")") and one[-3].count(", ") == 2 and one[-2].split(": ")[1].isdigit()

    del log.lines[:]
    assert m.tracemalloc_check() is True
    assert "leak.tm - compare with last: =======================" in log.lines
    assert log.lines.index("leak.tm - compare with first: =======================") < log.lines.index(
        "leak.tm - compare with last: =======================")
    assert m._last_tm_snapshot is not last

    m.stop()
    assert not tracemalloc.is_tracing()
    assert m._first_tm_snapshot is first and m._last_tm_snapshot is not None


def test_check_after_stop_fails_before_logging_anything(log):
    m = MemTraceManager(logger=log, debug=True)
    m.tracemalloc_check()
    kept = m._last_tm_snapshot
    m.stop()
    del log.lines[:]
    with pytest.raises(RuntimeError):
        m.tracemalloc_check()
    assert log.lines == [] and m._last_tm_snapshot is kept
    # The report methods still work on snapshots already held.
    m.display_top_trace_scripts(kept)
    m.compare_snapshots(kept)
    assert log.lines[0] == "leak.tm - Top 10 lines"


def test_check_calls_the_report_methods_of_the_instance_by_keyword(log):
    calls = []

    class Recording(MemTraceManager):
        def display_top_trace_scripts(self, *args, **kwargs):
            calls.append(("display", args, list(kwargs)))

        def compare_snapshots(self, *args, **kwargs):
            calls.append(("compare", args, list(kwargs)))

    m = Recording(logger=log, debug=True)
    m.tracemalloc_check()
    m.stop()
    assert calls == [("display", (), ["snapshot"]), ("compare", (), ["cur_tm_snapshot"])]
    assert [line.split(":")[0] for line in log.lines] == [
        "leak.tm - get_traced_memory", "leak.gc - get_count (before)", "leak.gc - collect",
        "leak.gc - get_count (after)"]


def test_module_attributes_are_looked_up_at_each_check(monkeypatch, log):
    collected = []
    fake_gc = type("G", (), {"collect": staticmethod(lambda: collected.append(1) or 0)})
    monkeypatch.setattr(mem_trace, "gc", fake_gc)
    MemTraceManager(logger=log).tracemalloc_check()
    assert collected == [1]


# --- the top-sites report -------------------------------------------------------------------


SITES = [("a.py", 1, 2048), ("b.py", 2, 1536), ("c.py", 3, 512), ("d.py", 4, 100)]


@pytest.mark.parametrize(
    "limit, expected",
    [
        (2, ["leak.tm - Top 2 lines", "leak.tm -  #1: a.py:1: 2.00KiB", "leak.tm -  #2: b.py:2: 1.50KiB",
             "leak.tm -  2 other: 0.6 KiB", "leak.tm -  Total allocated size: 4.1 KiB"]),
        (4, ["leak.tm - Top 4 lines", "leak.tm -  #1: a.py:1: 2.00KiB", "leak.tm -  #2: b.py:2: 1.50KiB",
             "leak.tm -  #3: c.py:3: 0.50KiB", "leak.tm -  #4: d.py:4: 0.10KiB",
             "leak.tm -  Total allocated size: 4.1 KiB"]),
        (99, ["leak.tm - Top 99 lines", "leak.tm -  #1: a.py:1: 2.00KiB", "leak.tm -  #2: b.py:2: 1.50KiB",
              "leak.tm -  #3: c.py:3: 0.50KiB", "leak.tm -  #4: d.py:4: 0.10KiB",
              "leak.tm -  Total allocated size: 4.1 KiB"]),
        (0, ["leak.tm - Top 0 lines", "leak.tm -  4 other: 4.1 KiB", "leak.tm -  Total allocated size: 4.1 KiB"]),
        (-1, ["leak.tm - Top -1 lines", "leak.tm -  #1: a.py:1: 2.00KiB", "leak.tm -  #2: b.py:2: 1.50KiB",
              "leak.tm -  #3: c.py:3: 0.50KiB", "leak.tm -  1 other: 0.1 KiB",
              "leak.tm -  Total allocated size: 4.1 KiB"]),
    ],
)
def test_report_lists_the_largest_sites_then_the_rest_and_the_total(log, limit, expected):
    m = MemTraceManager(limit=limit, logger=log)
    assert m.display_top_trace_scripts(snapshot(*SITES)) is None
    assert log.lines == expected


def test_report_leaves_out_import_machinery_and_unknown_frames(log):
    snap = snapshot(("<frozen importlib._bootstrap>", 5, 4096), ("<unknown>", 0, 8192), ("x.py", 7, 512))
    MemTraceManager(logger=log).display_top_trace_scripts(snap)
    assert log.lines == ["leak.tm - Top 10 lines", "leak.tm -  #1: x.py:7: 0.50KiB",
                         "leak.tm -  Total allocated size: 0.5 KiB"]
    assert len(snap.traces) == 3  # the caller's snapshot is not changed


def test_report_filters_are_made_in_the_order_listed(monkeypatch, log):
    made = []

    def Filter(inclusive, pattern):
        made.append(pattern)
        return tracemalloc.Filter(inclusive, pattern)

    monkeypatch.setattr(mem_trace, "tracemalloc", types.SimpleNamespace(Filter=Filter))
    MemTraceManager(logger=log).display_top_trace_scripts(snapshot(("x.py", 7, 512)))
    assert made == ["<frozen importlib._bootstrap>", "<unknown>"]


def test_report_of_nothing(log):
    MemTraceManager(logger=log).display_top_trace_scripts(snapshot(("<unknown>", 0, 10)))
    assert log.lines == ["leak.tm - Top 10 lines", "leak.tm -  Total allocated size: 0.0 KiB"]


def test_site_lines_carry_the_full_file_name_and_the_stripped_source_line(log, source):
    snap = snapshot((source, 2, 1000), (source, 1, 900), (source, 3, 800), (source, 4, 700), (source, 99, 600))
    MemTraceManager(logger=log).display_top_trace_scripts(snap, key_type="lineno")
    assert log.lines[1:4] == ["leak.tm -  #1: %s:2: 0.98KiB" % source, "leak.tm - \tsecond = [2]",
                              "leak.tm -  #2: %s:1: 0.88KiB" % source]
    assert log.lines[4] == "leak.tm - \tfirst = 1"
    # blank, white-space-only and missing lines get no tab line
    assert log.lines[5:] == ["leak.tm -  #3: %s:3: 0.78KiB" % source, "leak.tm -  #4: %s:4: 0.68KiB" % source,
                             "leak.tm -  #5: %s:99: 0.59KiB" % source, "leak.tm -  Total allocated size: 3.9 KiB"]


def test_sizes_are_rounded_like_the_interpreter_rounds(log):
    # 1029 B = 1.0048828125 KiB; 1535 B = 1.4990234375 KiB
    MemTraceManager(limit=1, logger=log).display_top_trace_scripts(snapshot(("a.py", 1, 1535), ("b.py", 1, 1029)))
    assert log.lines[1:] == ["leak.tm -  #1: a.py:1: %.2fKiB" % (1535 / 1024), "leak.tm -  1 other: 1.0 KiB",
                             "leak.tm -  Total allocated size: %.1f KiB" % (2564 / 1024)]


def test_grouping_key_is_handed_to_the_tracer(log):
    snap = snapshot(("a.py", 1, 1024), ("a.py", 2, 1024), ("b.py", 1, 512))
    MemTraceManager(logger=log).display_top_trace_scripts(snapshot=snap, key_type="filename")
    assert log.lines[1:3] == ["leak.tm -  #1: a.py:0: 2.00KiB", "leak.tm -  #2: b.py:0: 0.50KiB"]


@pytest.mark.parametrize("key_type, error", [("module", ValueError), (None, TypeError), (b"lineno", TypeError)])
def test_unknown_grouping_key_fails_before_the_report(log, key_type, error):
    with pytest.raises(error):
        MemTraceManager(logger=log).display_top_trace_scripts(snapshot(*SITES), key_type)
    assert log.lines == []


# --- comparisons --------------------------------------------------------------------------------


def growing(n):
    return snapshot(*[("s%02d.py" % i, i, 100 * (i + 1)) for i in range(n)])


def test_compare_without_debug_logs_nothing_whatever_it_gets(log):
    m = MemTraceManager(logger=log)
    assert m.compare_snapshots(growing(3)) is None
    assert m.compare_snapshots("not a snapshot") is None
    assert log.lines == []


def test_compare_logs_at_most_ten_differences_against_each_held_snapshot(log):
    m = MemTraceManager(limit=1, logger=log)
    m._first_tm_snapshot = snapshot()
    cur = growing(12)
    m.compare_snapshots(cur)
    expected = [str(d) for d in cur.compare_to(m._first_tm_snapshot, "lineno")[:10]]
    assert log.lines == ["leak.tm - compare with first: ======================="] + [
        "leak.tm - compare with first: " + d for d in expected]

    del log.lines[:]
    m._last_tm_snapshot = growing(2)
    m.compare_snapshots(cur_tm_snapshot=cur)
    assert len(log.lines) == 22 and log.lines[11] == "leak.tm - compare with last: ======================="
    assert log.lines[12:] == ["leak.tm - compare with last: " + str(d)
                              for d in cur.compare_to(m._last_tm_snapshot, "lineno")[:10]]


def test_compare_includes_what_the_report_leaves_out(log):
    m = MemTraceManager(logger=log)
    m._first_tm_snapshot = snapshot()
    m.compare_snapshots(snapshot(("<unknown>", 0, 64)))
    assert log.lines[1] == "leak.tm - compare with first: <unknown>:0: size=64 B (+64 B), count=1 (+1), average=64 B"


# --- failures, memory and exit --------------------------------------------------------------------


def test_count_and_sums_come_from_the_builtins_the_module_finds(monkeypatch, log):
    monkeypatch.setattr(mem_trace, "len", lambda stats: 42, raising=False)
    monkeypatch.setattr(mem_trace, "sum", lambda sizes: 1024 * len(list(sizes)), raising=False)
    MemTraceManager(limit=1, logger=log).display_top_trace_scripts(snapshot(*SITES))
    assert log.lines[-2:] == ["leak.tm -  42 other: 3.0 KiB", "leak.tm -  Total allocated size: 4.0 KiB"]


def test_the_logger_is_looked_up_before_its_line_is_built():
    # self.logger.info(<line>): the method is found before the line is built
    class Counting:
        lookups = 0
        lines = []

        @property
        def info(self):
            Counting.lookups += 1
            return Counting.lines.append

    class Stat:
        traceback = [tracemalloc.Frame(("x.py", 1))]

        @property
        def size(self):
            raise RuntimeError("no size")

    class Snap:
        def filter_traces(self, filters):
            return self

        def statistics(self, key_type):
            return [Stat()]

    with pytest.raises(RuntimeError, match="no size"):
        MemTraceManager(logger=Counting()).display_top_trace_scripts(Snap())
    assert (Counting.lookups, Counting.lines) == (2, ["leak.tm - Top 10 lines"])


def test_a_failing_logger_stops_the_report_and_propagates():
    class Broken:
        def info(self, line):
            raise OSError("disk full")

    with pytest.raises(OSError, match="disk full"):
        MemTraceManager(logger=Broken()).display_top_trace_scripts(growing(2))


def test_reports_keep_memory_flat(log):
    m = MemTraceManager(limit=2, logger=log)
    snap, first = growing(6), growing(2)
    m._first_tm_snapshot = m._last_tm_snapshot = first
    base = sys.getrefcount(snap), sys.getrefcount(log)

    def cycle():
        m.display_top_trace_scripts(snap)
        m.compare_snapshots(snap)
        del log.lines[:]

    assert_flat([(cycle, 300)], warmup=1)
    assert (sys.getrefcount(snap), sys.getrefcount(log)) == base


EXIT_PROBE = r"""
import threading, time
from tarn_sdk.debug import MemTraceManager

class Quiet:
    def info(self, line):
        pass

m = MemTraceManager(limit=5, logger=Quiet(), debug=True)

def loop():
    while True:
        m.tracemalloc_check()

threading.Thread(target=loop, daemon=True).start()
time.sleep(0.3)
print("leaving")

class SlowToGo:
    # Keeps the interpreter finalising for a moment after the daemon threads
    # have been stopped, so that a thread dying badly shows in the exit code.
    def __del__(self):
        import time
        time.sleep(0.3)

keep = SlowToGo()
"""


def test_interpreter_exits_cleanly_while_a_daemon_thread_checks():
    out = subprocess.run([sys.executable, "-c", EXIT_PROBE], capture_output=True, text=True, timeout=60)
    assert (out.returncode, out.stdout.strip()) == (0, "leaving"), out.stderr
