"""Runtime utilities against their standard-library or plain Python counterparts.

Run: python bench/bench_utils.py [--quick]

Prints, side by side:
- DropQueue.put per item against queue.Queue.put (same capacity, never full),
  and drain_fast(64) per item against get_nowait, with their ratios;
- LogTagsGenerator.generate_error_id per call against a Python twin;
- 4 producers and 1 drain_fast(64) consumer sharing one queue for 2 s: items
  per second moved to the consumer and dropped, for DropQueue and for a Python
  twin of it.  All five threads share the interpreter lock, so the consumer
  moves at most about one queue-full per turn it gets; the figures depend on
  the capacity as much as on the queue.
"""

import queue
import sys
import threading
import time
import timeit

from tarn_sdk.logging.log_tags import LogTagsGenerator
from tarn_sdk.structures.dropq import DropQueue


class PyDropQueue(queue.Queue):
    """DropQueue written in Python, for comparison."""

    def __init__(self, batch_size, debug=False):
        super().__init__(maxsize=batch_size)
        self.debug = debug

    def put(self, item, block=True, timeout=None):
        with self.mutex:
            if self._qsize() == self.maxsize:
                self._get()
                if self.unfinished_tasks > 0:
                    self.unfinished_tasks -= 1
            self._put(item)
            self.unfinished_tasks += 1
            self.not_empty.notify()

    def drain_fast(self, max_items, *, dest_factory=list, adjust_unfinished=True):
        with self.mutex:
            n = min(len(self.queue), max_items) if max_items > 0 else 0
            items = [self.queue.popleft() for _ in range(n)]
            result = items if dest_factory is list else dest_factory(items)
            if adjust_unfinished and self.unfinished_tasks:
                self.unfinished_tasks = max(self.unfinished_tasks - n, 0)
                if self.unfinished_tasks == 0:
                    self.all_tasks_done.notify_all()
            return result


class PyLogTags:
    def __init__(self, node_id, source_idx):
        self.node_id = node_id
        self.source_idx = source_idx
        self._session_id = None
        self._error_counter = 0
        self._event_counter = 0
        self._lock = threading.Lock()

    def generate_error_id(self, error_type="GEN"):
        with self._lock:
            self._error_counter += 1
            count = self._error_counter
        return f"ERR-{error_type}-{self.node_id[:8]}-{self.source_idx}-{count}"


def best(fn, number, repeat=5):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def put_cost(make, capacity, number):
    times = []
    for _ in range(5):
        put = make(capacity).put
        start = time.perf_counter()
        for i in range(number):
            put(i)
        times.append((time.perf_counter() - start) / number)
    return min(times)


def drain_cost(q, number, batch):
    def fill():
        q.queue.extend(range(number))
        q.unfinished_tasks = number

    times = []
    for _ in range(5):
        fill()
        start = time.perf_counter()
        while q.drain_fast(batch):
            pass
        times.append((time.perf_counter() - start) / number)
    return min(times)


def get_nowait_cost(q, number):
    times = []
    for _ in range(5):
        q.queue.extend(range(number))
        q.unfinished_tasks = number
        get = q.get_nowait
        start = time.perf_counter()
        for _ in range(number):
            get()
        times.append((time.perf_counter() - start) / number)
    return min(times)


def threaded(make, seconds, producers=4, capacity=256, batch=64):
    q = make(capacity)
    stop = threading.Event()
    put = [0] * producers
    moved = [0]

    def produce(p):
        n = 0
        qput = q.put
        while not stop.is_set():
            for _ in range(100):
                qput(n)
                n += 1
        put[p] = n

    def consume():
        drain = q.drain_fast
        while not stop.is_set():
            got = drain(batch)
            moved[0] += len(got)
            if not got:
                time.sleep(0.0001)
        moved[0] += len(drain(capacity))

    threads = [threading.Thread(target=produce, args=(p,)) for p in range(producers)]
    threads.append(threading.Thread(target=consume))
    start = time.perf_counter()
    for t in threads:
        t.start()
    time.sleep(seconds)
    stop.set()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - start
    dropped = sum(put) - moved[0] - q.qsize()
    return moved[0] / elapsed, dropped / elapsed


def main():
    quick = "--quick" in sys.argv
    number = 20_000 if quick else 200_000
    seconds = 0.5 if quick else 2.0
    cap = number * 2

    rows = []
    kit_put = put_cost(DropQueue, cap, number)
    std_put = put_cost(queue.Queue, cap, number)
    rows.append(("DropQueue.put vs queue.Queue.put (per item)", kit_put, std_put))
    kit_drain = drain_cost(DropQueue(cap), number, 64)
    std_get = get_nowait_cost(queue.Queue(cap), number)
    rows.append(("drain_fast(64) vs get_nowait (per item)", kit_drain, std_get))
    rows.append(("put + drain_fast(64) vs put + get_nowait", kit_put + kit_drain, std_put + std_get))
    py_put = put_cost(PyDropQueue, cap, number)
    rows.append(("DropQueue.put vs Python twin (per item)", kit_put, py_put))
    py_drain = drain_cost(PyDropQueue(cap), number, 64)
    rows.append(("drain_fast(64) vs Python twin (per item)", kit_drain, py_drain))

    kit_tags = LogTagsGenerator("abcdef1234567890", 2)
    py_tags = PyLogTags("abcdef1234567890", 2)
    calls = number * 2
    rows.append(("generate_error_id() vs Python twin", best(kit_tags.generate_error_id, calls),
                 best(py_tags.generate_error_id, calls)))

    print("%-46s %12s %12s %8s" % ("case", "kit", "other", "ratio"))
    for title, kit, other in rows:
        print("%-46s %9.1f ns %9.1f ns %8.2f" % (title, kit * 1e9, other * 1e9, kit / other))
    print("targets: put and drain_fast(64) per item at most 0.5 x queue.Queue; generate_error_id at most 300 ns")

    print()
    print("%-46s %14s %14s" % ("4 producers, 1 drain_fast(64) consumer", "moved/s", "dropped/s"))
    for capacity in (256, 4096):
        for name, make in (("DropQueue", DropQueue), ("Python twin", PyDropQueue)):
            moved, dropped = threaded(make, seconds, capacity=capacity)
            print("%-46s %14.0f %14.0f" % ("%s (capacity %d, %.1f s)" % (name, capacity, seconds), moved, dropped))


if __name__ == "__main__":
    main()
