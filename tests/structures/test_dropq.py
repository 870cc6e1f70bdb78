import collections
import logging
import queue
import subprocess
import sys
import threading
import time
import typing

import pytest

from memory_check import assert_flat

from tarn_sdk import logging as tarn_logging
from tarn_sdk.structures import dropq
from tarn_sdk.structures.dropq import DropQueue


def filled(capacity, items, **kwargs):
    q = DropQueue(capacity, **kwargs)
    for item in items:
        q.put(item)
    return q


def taken(q):
    out = []
    while True:
        try:
            out.append(q.get_nowait())
        except queue.Empty:
            return out


def in_thread(target, *args):
    t = threading.Thread(target=target, args=args, daemon=True)
    t.start()
    return t


@pytest.fixture
def drop_log():
    """The "RQ: " logger with its handlers swapped for a list of messages."""
    logger = tarn_logging.get_logger("RQ: ")
    saved = logger.handlers[:]
    records = []

    class Collect(logging.Handler):
        def emit(self, record):
            records.append((record.levelname, record.getMessage()))

    for h in saved:
        logger.removeHandler(h)
    handler = Collect()
    logger.addHandler(handler)
    yield records
    logger.removeHandler(handler)
    for h in saved:
        logger.addHandler(h)


# --- the module and the class -----------------------------------------------------


def test_module_binds_its_imports_and_defines_one_queue_class():
    assert dropq.queue is queue and dropq.typing is typing
    assert dropq.get_logger is tarn_logging.get_logger
    assert not hasattr(dropq, "logger")
    assert DropQueue.__bases__ == (queue.Queue,)
    assert [k for k in vars(DropQueue) if not k.startswith("__") or k == "__init__"] == [
        "__init__", "put", "drain_fast"]
    assert DropQueue.drain_fast.__kwdefaults__["dest_factory"] is list


def test_new_queue_is_an_empty_base_queue_of_that_capacity():
    q = DropQueue(5)
    assert isinstance(q, queue.Queue) and q.maxsize == 5
    assert q.empty() and q.qsize() == 0 and not q.full() and q.unfinished_tasks == 0
    assert isinstance(q.mutex, type(threading.Lock()))
    assert q.not_empty._lock is q.mutex and q.all_tasks_done._lock is q.mutex
    assert q.debug is False and not hasattr(q, "logger")
    q.extra = 1  # an ordinary instance
    assert vars(q)["extra"] == 1


def test_base_is_initialised_through_the_class_hierarchy_not_the_module_attribute(monkeypatch):
    # super().__init__(maxsize=...): a class between DropQueue and queue.Queue
    # takes part, and rebinding the module's `queue` changes nothing
    class Sized(queue.Queue):
        def __init__(self, maxsize=0):
            self.asked = maxsize
            super().__init__(maxsize)

    class Between(DropQueue, Sized):
        pass

    monkeypatch.setattr(dropq, "queue", None)
    q = Between(3)
    assert (q.asked, q.maxsize) == (3, 3)
    for i in range(4):
        q.put(i)
    assert taken(q) == [1, 2, 3]
    # a subclass that took the method over under the same name
    Again = type("Again", (DropQueue,), {"__init__": DropQueue.__init__})
    assert Again(2).maxsize == 2
    with pytest.raises(TypeError, match=r"super\(type, obj\): obj must be an instance or subtype of type"):
        DropQueue.__init__(queue.Queue(), 2)


@pytest.mark.parametrize("debug", [1, "yes", [0]])
def test_debug_keeps_the_value_given_and_takes_the_logger(debug):
    q = DropQueue(batch_size=2, debug=debug)
    assert q.debug is debug
    assert q.logger is logging.getLogger("RQ: ")


@pytest.mark.parametrize("debug", [0, "", None, []])
def test_false_debug_takes_no_logger(debug):
    q = DropQueue(2, debug)
    assert q.debug is debug and "logger" not in vars(q)


@pytest.mark.parametrize("batch_size, maxsize", [(3.9, 3), (True, 1), (2**70, 2**70)])
def test_capacity_is_truncated_to_an_integer(batch_size, maxsize):
    q = DropQueue(batch_size)
    assert q.maxsize == maxsize and type(q.maxsize) is int


@pytest.mark.parametrize("batch_size", [0, -1, 0.99, -(2**70), False])
def test_capacity_below_one_is_refused(batch_size):
    with pytest.raises(ValueError, match="batch_size must be at least 1"):
        DropQueue(batch_size)


@pytest.mark.parametrize("batch_size, got", [("3", "str"), (None, "NoneType"), (3j, "complex")])
def test_capacity_must_be_a_number(batch_size, got):
    with pytest.raises(TypeError, match=r"Argument 'batch_size' has incorrect type \(expected int, got %s\)" % got):
        DropQueue(batch_size)


# --- put, get and the drop of the oldest ------------------------------------------


@pytest.mark.parametrize(
    "capacity, puts, left",
    [
        (5, [1, 2, 3], [1, 2, 3]),
        (3, [1, 2, 3, 4], [2, 3, 4]),
        (4, range(10), [6, 7, 8, 9]),
        (1, range(5), [4]),
        (5, range(5), [0, 1, 2, 3, 4]),  # exactly full drops nothing
    ],
)
def test_put_keeps_the_most_recent_items_in_order(capacity, puts, left):
    q = filled(capacity, puts)
    assert q.qsize() == len(left) and q.full() == (len(left) == capacity)
    assert taken(q) == left
    q.put(42)
    assert q.get_nowait() == 42


def test_get_nowait_on_empty_raises_the_queue_empty_error():
    q = filled(2, [1])
    q.get_nowait()
    with pytest.raises(queue.Empty):
        q.get_nowait()
    with pytest.raises(queue.Empty):
        q.get(timeout=0.01)


def test_put_never_waits_whatever_block_and_timeout_say():
    q = filled(2, [1, 2])
    started = time.monotonic()
    q.put(3, True, None)
    q.put(4, block=True, timeout=5)
    q.put_nowait(5)  # the base's put_nowait goes through this put
    assert time.monotonic() - started < 1
    assert taken(q) == [4, 5]


def test_put_wakes_a_consumer_blocked_in_get():
    q = DropQueue(3)
    got = []
    t = in_thread(lambda: got.append(q.get(timeout=5)))
    time.sleep(0.05)
    q.put("item")
    t.join(5)
    assert got == ["item"]


@pytest.mark.parametrize("cls", [DropQueue, queue.Queue])
def test_put_notifies_a_replaced_condition_as_the_base_queue_does(cls):
    # Nobody waits on it, and its lock is not the one put holds.
    q = cls(2)
    q.not_empty = threading.Condition(threading.Lock())
    with pytest.raises(RuntimeError, match="cannot notify on un-acquired lock"):
        q.put(1)


def test_drain_fast_notifies_a_replaced_condition_over_another_lock():
    q = filled(2, [1])
    q.all_tasks_done = threading.Condition(threading.Lock())
    with pytest.raises(RuntimeError, match="cannot notify on un-acquired lock"):
        q.drain_fast(1)


class BadTruth:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


def test_put_argument_errors_come_before_the_queue_changes():
    q = filled(1, ["old"])
    with pytest.raises(ZeroDivisionError):
        q.put("new", BadTruth())
    with pytest.raises(TypeError, match=r"Argument 'timeout' has incorrect type \(expected float, got str\)"):
        q.put("new", True, "soon")
    q.put("x", timeout=2)  # any real number
    q.put("y", timeout=None)
    assert taken(q) == ["y"] and not q.mutex.locked()


# --- unfinished tasks and join ----------------------------------------------------


def joined(q, timeout=5):
    t = in_thread(q.join)
    t.join(timeout)
    return not t.is_alive()


def test_each_stored_item_counts_once_and_a_dropped_one_counts_as_done():
    q = filled(2, range(5))
    assert q.unfinished_tasks == 2
    for _ in range(2):
        q.get_nowait()
        q.task_done()
    assert q.unfinished_tasks == 0 and joined(q)
    with pytest.raises(ValueError):
        q.task_done()


def test_join_waits_for_every_taken_item_to_be_done():
    q = filled(3, "abc")
    q.get()
    q.get()
    t = in_thread(q.join)
    time.sleep(0.05)
    assert t.is_alive()
    q.task_done()
    q.drain_fast(5)  # takes "c" and counts it done
    assert q.unfinished_tasks == 1
    q.task_done()
    t.join(5)
    assert not t.is_alive()


# --- drain_fast ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "capacity, puts, max_items, result, left",
    [
        (5, [10, 20, 30], 10, [10, 20, 30], 0),
        (5, [1, 2, 3, 4, 5], 3, [1, 2, 3], 2),
        (5, [], 10, [], 0),
        (5, [1, 2, 3], 0, [], 3),
        (5, [1, 2, 3], -4, [], 3),
        (10, range(10), 10, list(range(10)), 0),
        (10, range(20), 10, list(range(10, 20)), 0),
        (5, [1, 2, 3], 2.9, [1, 2], 1),
        (5, [1, 2, 3], 2**80, [1, 2, 3], 0),
        (5, [1, 2, 3], -(2**80), [], 3),
    ],
)
def test_drain_fast_takes_the_oldest_items_in_order(capacity, puts, max_items, result, left):
    q = filled(capacity, puts)
    out = q.drain_fast(max_items)
    assert type(out) is list and out == result
    assert q.qsize() == left and q.unfinished_tasks == left


def test_drain_fast_matches_what_get_nowait_would_give():
    a, b = filled(10, range(20)), filled(10, range(20))
    assert a.drain_fast(10) == taken(b) == list(range(10, 20))


class TaggedList(list):
    pass


@pytest.mark.parametrize(
    "factory, expected",
    [(tuple, (1, 2, 3)), (TaggedList, TaggedList([1, 2, 3])), (lambda items: len(items), 3), (list, [1, 2, 3])],
)
def test_dest_factory_makes_the_result(factory, expected):
    q = filled(5, [1, 2, 3])
    out = q.drain_fast(3, dest_factory=factory)
    assert out == expected and type(out) is type(expected)


def test_length_of_the_store_comes_from_the_len_the_module_finds(monkeypatch):
    q = filled(5, [1, 2, 3, 4])
    assert q.drain_fast(1) == [1]  # the interpreter's own len: taken directly
    seen = []

    def short(store):
        seen.append(list(store))
        return 2

    monkeypatch.setattr(dropq, "len", short, raising=False)
    assert q.drain_fast(10) == [2, 3] and seen == [[2, 3, 4]]


# An item taken from a store that runs code of its own, code that looks at
# every list there is: none of them may be caught half built.
NOSY_STORE = r"""
import collections, gc
from tarn_sdk.structures.dropq import DropQueue

class Nosy(collections.deque):
    def popleft(self):
        for o in gc.get_objects():
            if type(o) is list and len(o) == 5:
                o[-1]
        return super().popleft()

q = DropQueue(10)
q.queue = Nosy()
for i in range(5):
    q.put(i)
print(q.drain_fast(5))
"""


def test_drain_from_a_store_with_its_own_popleft():
    out = subprocess.run([sys.executable, "-c", NOSY_STORE], capture_output=True, text=True, timeout=60)
    assert (out.returncode, out.stdout) == (0, "[0, 1, 2, 3, 4]\n"), out.stderr[-2000:]


def test_dest_factory_runs_once_under_the_lock_even_for_nothing():
    q = DropQueue(5)
    calls = []

    def factory(items):
        calls.append((list(items), q.mutex.locked()))
        return "made"

    assert q.drain_fast(4, dest_factory=factory) == "made"
    assert calls == [([], True)] and not q.mutex.locked()


def test_failing_dest_factory_loses_the_batch_and_releases_the_lock():
    q = filled(5, [1, 2, 3])

    def factory(items):
        raise KeyError("no")

    with pytest.raises(KeyError):
        q.drain_fast(2, dest_factory=factory)
    assert not q.mutex.locked()
    assert q.unfinished_tasks == 3  # not adjusted: the caller never saw the items
    assert taken(q) == [3]


def test_without_adjust_the_caller_marks_each_taken_item_done():
    q = filled(5, [1, 2, 3])
    assert q.drain_fast(2, adjust_unfinished=0) == [1, 2]
    assert q.unfinished_tasks == 3
    q.task_done()
    q.task_done()
    assert q.unfinished_tasks == 1


def test_drain_fast_wakes_joiners_when_the_count_reaches_zero():
    q = filled(5, [1, 2])
    t = in_thread(q.join)
    time.sleep(0.05)
    assert t.is_alive()
    assert q.drain_fast(10) == [1, 2]
    t.join(5)
    assert not t.is_alive() and q.unfinished_tasks == 0


def test_drain_fast_stops_the_count_at_zero():
    # task_done called for items nobody took leaves the count below the
    # number stored; draining them must not push it negative.
    q = filled(5, [1, 2, 3])
    q.task_done()
    q.task_done()
    assert q.drain_fast(3) == [1, 2, 3]
    assert q.unfinished_tasks == 0 and joined(q)


def test_drain_fast_checks_max_items():
    q = filled(5, [1])
    with pytest.raises(TypeError, match=r"Argument 'max_items' has incorrect type \(expected int, got str\)"):
        q.drain_fast("2")
    with pytest.raises(TypeError, match="keyword-only|positional"):
        q.drain_fast(2, tuple)
    assert q.qsize() == 1 and not q.mutex.locked()


# --- debug mode and failures under the lock -------------------------------------


def test_debug_queue_logs_each_drop_and_nothing_else(drop_log):
    q = filled(2, range(2), debug=True)
    assert drop_log == []
    q.put(2)
    q.put(3)
    assert drop_log == [("WARNING", "Throwing away element")] * 2
    q.drain_fast(1)
    q.put(4)
    assert len(drop_log) == 2 and taken(q) == [3, 4]


def test_debug_switched_on_later_without_a_logger_fails_the_drop_cleanly():
    q = filled(2, ["a", "b"])
    q.debug = True
    with pytest.raises(AttributeError):
        q.put("c")
    assert not q.mutex.locked() and q.unfinished_tasks == 2
    assert taken(q) == ["a", "b"]


class Recording(DropQueue):
    """Storage methods overridden: put must go through them."""

    def __init__(self, batch_size):
        super().__init__(batch_size)
        self.calls = []

    def _qsize(self):
        self.calls.append("qsize")
        return len(self.queue)

    def _put(self, item):
        self.calls.append("put")
        self.queue.append(item * 10)

    def _get(self):
        self.calls.append("get")
        return self.queue.popleft()


def test_put_goes_through_the_storage_methods_of_the_instance():
    q = Recording(2)
    for i in range(3):
        q.put(i)
    assert q.calls == ["qsize", "put", "qsize", "put", "qsize", "get", "put"]
    assert list(q.queue) == [10, 20]


def test_storage_methods_set_on_the_instance_take_effect():
    q = filled(2, [1, 2])
    q._put = lambda item: q.queue.appendleft(item)
    q._get = lambda: q.queue.pop()
    q.put(3)  # full: drops from the right, stores at the left
    assert list(q.queue) == [3, 1]


def test_an_error_inside_put_releases_the_lock():
    class Broken(DropQueue):
        def _put(self, item):
            raise RuntimeError("store failed")

    q = Broken(3)
    with pytest.raises(RuntimeError, match="store failed"):
        q.put(1)
    assert not q.mutex.locked() and q.unfinished_tasks == 0


def test_put_reads_the_store_afresh_after_running_code():
    # the test of `debug` runs code that replaces the store: the drop and the
    # store then work on the new one, as self._get() and self._put() would
    q = filled(2, [1, 2])

    class Swap:
        def __bool__(self):
            q.queue = collections.deque(["new1", "new2"])
            return False

    q.debug = Swap()
    q.put(3)
    assert list(q.queue) == ["new2", 3]


def test_replaced_capacity_is_read_at_each_put():
    q = filled(3, [1, 2])
    q.maxsize = 2
    q.put(3)
    assert list(q.queue) == [2, 3]


# --- threads ---------------------------------------------------------------------------


def test_four_producers_fill_the_queue_exactly_to_capacity(run_threads):
    q = DropQueue(100)
    assert run_threads(lambda i: [q.put(i * 1000 + n) for n in range(50)], count=4) == []
    assert q.qsize() == 100 and q.unfinished_tasks == 100
    assert len(set(q.drain_fast(200))) == 100


def test_drain_while_producing_yields_only_values_put():
    q = DropQueue(50)
    done = threading.Event()
    got = []

    def produce():
        for i in range(500):
            q.put(i)
        done.set()

    t = in_thread(produce)
    while not (done.is_set() and q.empty()):
        got.extend(q.drain_fast(10))
    t.join(5)
    assert got and set(got) <= set(range(500)) and got == sorted(got)


def test_many_producers_and_consumers_lose_or_repeat_nothing(drop_log):
    """8 producers and 2 consumers (get and drain_fast) for about 5 s on a
    small debug queue, whose drop warnings count what was thrown away."""
    capacity = 16
    q = DropQueue(capacity, debug=True)
    stop = threading.Event()
    produced = [0] * 8
    received = [[], []]
    errors = []
    peak = [0]

    def produce(p):
        n = 0
        while not stop.is_set():
            q.put((p, n))
            n += 1
            if n % 64 == 0:
                time.sleep(0)  # let the consumers in now and then
        produced[p] = n

    def watch(size):
        if size > capacity:
            errors.append("qsize %d above capacity" % size)
        peak[0] = max(peak[0], size)

    def consume_get():
        while True:
            try:
                item = q.get(timeout=0.2)
            except queue.Empty:
                if stop.is_set():
                    return
                continue
            received[0].append(item)
            watch(q.qsize())
            q.task_done()

    def consume_drain():
        while not (stop.is_set() and q.empty()):
            batch = q.drain_fast(8)
            received[1].extend(batch)
            watch(q.qsize())
            if not batch:
                time.sleep(0.0005)

    threads = [in_thread(produce, p) for p in range(8)] + [in_thread(consume_get), in_thread(consume_drain)]
    time.sleep(5)
    stop.set()
    for t in threads:
        t.join(10)
    assert not any(t.is_alive() for t in threads)

    delivered = received[0] + received[1]
    assert errors == [] and 0 < peak[0] <= capacity
    assert len(delivered) == len(set(delivered)), "an item was taken twice"
    counts = collections.Counter(p for p, _ in delivered)
    for p in range(8):
        assert all(n < produced[p] for pp, n in delivered if pp == p)
    for stream in received:  # each consumer sees every producer's items in order
        for p in range(8):
            seq = [n for pp, n in stream if pp == p]
            assert seq == sorted(seq)
    assert q.empty() and sum(produced) == len(delivered) + len(drop_log)
    assert sum(counts.values()) == len(delivered) and len(delivered) > 0 and len(drop_log) > 0
    assert q.unfinished_tasks == 0 and joined(q)


def test_queue_use_keeps_memory_flat():
    q = DropQueue(64)
    payload = object()

    def cycle():
        for i in range(200):
            q.put(payload)
            q.put_nowait(i)
        q.drain_fast(60, dest_factory=tuple)
        for _ in taken(q):
            q.task_done()
        assert q.unfinished_tasks == 0

    base = sys.getrefcount(payload)
    assert_flat([(cycle, 300)], warmup=1)
    assert sys.getrefcount(payload) == base


EXIT_PROBE = r"""
import threading, time
from tarn_sdk.structures.dropq import DropQueue
q = DropQueue(4, debug=False)

def produce():
    i = 0
    while True:
        q.put(i)
        i += 1

def consume():
    while True:
        q.drain_fast(3, dest_factory=lambda items: [x for x in items])

for target in [produce] * 4 + [consume] * 2:
    threading.Thread(target=target, daemon=True).start()
time.sleep(0.2)
print("leaving")

class SlowToGo:
    # Keeps the interpreter finalising for a moment after the daemon threads
    # have been stopped, so that a thread dying badly shows in the exit code.
    def __del__(self):
        import time
        time.sleep(0.3)

keep = SlowToGo()
"""


def test_interpreter_exits_cleanly_with_daemon_threads_inside_the_queue():
    for _ in range(3):
        out = subprocess.run([sys.executable, "-c", EXIT_PROBE], capture_output=True, text=True, timeout=60)
        assert (out.returncode, out.stdout.strip()) == (0, "leaving"), out.stderr
