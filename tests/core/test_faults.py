"""The binding layer under faults that end a process rather than raise:
threads ended while inside a kit call at interpreter exit, and recursion
deeper than the C stack holds.  Each case runs in its own interpreter, so a
crash shows as an exit status instead of taking the test run down."""

import subprocess
import sys
import textwrap

import pytest


def run(script, *args, timeout=120):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(script), *map(str, args)],
        capture_output=True, text=True, timeout=timeout,
    )


# Four daemon threads sit inside a kit call, waking up every half millisecond,
# when the main script ends: some of them wake up while the interpreter is
# being torn down, which is when it ends them.
EXIT_WHILE_INSIDE = """
    import socket, sys, threading, time, types
    from tarn_sdk import _testcore
    from tarn_sdk.nodered import flow

    what = sys.argv[1]
    if what == "sleep":
        def body(_):
            while True:
                time.sleep(0.0005)
        target = lambda: _testcore.apply(body, None)
    elif what == "lock":
        lock = threading.Lock()
        lock.acquire()
        def body(_):
            while True:
                lock.acquire(True, 0.0005)
        target = lambda: _testcore.apply(body, None)
    elif what == "released":
        # waiting in C++ with the interpreter lock released
        target = lambda: _testcore.idle(0.0005, 10 ** 9)
    else:
        # in the pause between two failed downloads of the flow
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        port = closed.getsockname()[1]
        closed.close()
        flow.time = types.SimpleNamespace(time=time.time, sleep=lambda s: time.sleep(0.0005))
        target = lambda: flow.FlowAPIWrapper(port=port)._load_flow(300)
    for _ in range(4):
        threading.Thread(target=target, daemon=True).start()
    time.sleep(0.2)
    print("main done")
"""


@pytest.mark.parametrize("inside", ["sleep", "lock", "released", "flow pause"])
def test_daemon_thread_inside_a_kit_call_at_exit(inside):
    for _ in range(5):
        done = run(EXIT_WHILE_INSIDE, inside.split()[0])
        assert (done.returncode, done.stdout) == (0, "main done\n"), done.stderr[-2000:]


# walk() run on the main thread, or on a thread with a stack of sys.argv[3]
# KiB; appended to the scripts below.
WALK_ON_MAIN_OR_THREAD = """
    if sys.argv[3] == "main":
        walk()
    else:
        threading.stack_size(int(sys.argv[3]) * 1024)
        t = threading.Thread(target=walk)
        t.start()
        t.join()
"""


DEEP = """
    import sys, threading
    sys.setrecursionlimit(int(sys.argv[2]))
    from tarn_sdk import _testcore
    from tarn_sdk.nodered.flow import FlowAPIWrapper

    class Indexed(FlowAPIWrapper):
        # The walk itself as shipped; only the lookup of a node's upstream
        # edge is indexed, so that long chains stay quick to walk.
        def seek_prev_nodes(self, cur_node):
            prev = self.prev.get(cur_node["id"])
            return [{"node": self._nodes[prev], "port": 0}] if prev else []

    def chain(n):
        w = Indexed(node_id="n0", node_type="t")
        w._nodes = {"n%d" % i: {"id": "n%d" % i, "type": "video-feed" if i == n - 1 else "t",
                                "wires": [["n%d" % (i - 1)]] if i else []} for i in range(n)}
        w.prev = {"n%d" % i: "n%d" % (i + 1) for i in range(n - 1)}
        return w

    def nested(n):
        return _testcore.apply(nested, n - 1) if n else "bottom"

    def walk():
        n = int(sys.argv[1])
        try:
            print("nested", nested(n))
        except RecursionError as e:
            print("nested RecursionError", e)
        w = chain(n)
        try:
            print("chain", w.seek_video_feed(w._nodes["n0"])[0]["id"])
        except RecursionError as e:
            print("chain RecursionError", e)
"""


@pytest.mark.parametrize("depth, limit, where", [
    (500, 10000, "main"),  # shallow: a result
    (150, 200, "main"),  # kit calls count against the recursion limit, as Python functions do
    (10000, 100000, "main"),
    (100000, 1000000, "main"),
    (100000, 1000000, "512"),  # a thread with a small stack
])
def test_deep_recursion_through_kit_calls_never_overflows(depth, limit, where):
    done = run(DEEP + WALK_ON_MAIN_OR_THREAD, depth, limit, where)
    assert done.returncode == 0, done.stderr[-2000:]
    lines = done.stdout.splitlines()
    if depth == 500 and sys.version_info[:2] == (3, 12):
        # each level two C levels (the kit call, the Python function it
        # calls), and more than the 1500 that 3.12 allows in all
        assert lines[0].startswith("nested RecursionError maximum recursion depth exceeded")
        assert lines[1] == "chain n499"
    elif depth == 500:
        assert lines == ["nested bottom", "chain n499"]
    elif depth == 150:
        # 150 nested levels are 300 calls; the chain's walk is 150 deep
        assert lines[0].startswith("nested RecursionError maximum recursion depth exceeded")
        assert lines[1] == "chain n149"
    else:
        # raised by a kit call, or by the Python code it calls when the count
        # it was given runs out first
        assert len(lines) == 2
        assert lines[0].startswith("nested RecursionError maximum recursion depth exceeded")
        assert lines[1].startswith("chain RecursionError maximum recursion depth exceeded")


# A value whose release lets go of the interpreter lock (a __del__ that
# sleeps) and that always differs, so every update replaces the one before:
# the last reference to the old value goes with a kit object's destructor.
EXIT_IN_RELEASE = """
    import threading, time
    from tarn_sdk.redis.tarn_data import MetaSource

    class V:
        def __del__(self):
            time.sleep(0.0005)
        def __ne__(self, other):
            return True

    def loop():
        m = MetaSource()
        while True:
            m.update({"x": V()})

    for _ in range(4):
        threading.Thread(target=loop, daemon=True).start()
    time.sleep(0.2)
    print("main done")
"""


def test_daemon_thread_releasing_a_value_at_exit():
    for _ in range(20):
        done = run(EXIT_IN_RELEASE)
        assert (done.returncode, done.stdout) == (0, "main done\n"), done.stderr[-2000:]


# Reads of an instance attribute while the interpreter is in the middle of
# replacing it, or while a key of the dictionary being searched replaces the
# dictionary, give what the interpreter's own attribute read gives.
REPLACED_WHILE_READ = """
    import weakref
    from tarn_sdk.redis.tarn_data import Meta, TarnData

    t = TarnData(0, {"id": "n0", "type": "t"})
    t.__dict__ = dict(t.__dict__)  # a dictionary of its own
    for _ in range(100):
        t.create_tarn_data()

    # A weak reference callback run by the release of the old value.
    seen = []
    def callback(ref):
        seen.append(t.create_tarn_data()["meta"]["module"]["id"])

    def store(value):
        t.meta = value

    refs = []
    for i in range(20):
        new = Meta({"id": "m%d" % i, "type": "t"}, 0, None, None, None)
        refs.append(weakref.ref(t.meta, callback))
        store(new)
        del new
    print(" ".join(seen))

    # A key whose comparison replaces the instance dictionary mid-lookup.
    class Evil(str):
        def __hash__(self):
            return hash("meta")
        def __eq__(self, other):
            if type(other) is str and other == "meta":
                t.__dict__ = {"meta": None}
            return False
        __ne__ = str.__ne__

    d = dict(t.__dict__)
    d[Evil("zz")] = 1
    t.__dict__ = d
    print(t.create_tarn_data()["meta"]["module"]["id"])
"""


def test_attribute_read_while_it_is_being_replaced():
    done = run(REPLACED_WHILE_READ)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.splitlines() == [" ".join("m%d" % i for i in range(20)), "m19"]


# Daemon threads inside the kit's calls into OpenCV at exit.  OpenCV lets go
# of the interpreter lock and takes it back in C++ code of its own, where a
# thread ended at shut-down would abort the process.
EXIT_IN_OPENCV = """
    import sys, threading, time
    import numpy as np

    what = sys.argv[1]
    rng = np.random.default_rng(1)
    if what == "str_to_img":
        from tarn_sdk.redis.utils import img_to_str, str_to_img
        text = img_to_str(rng.integers(0, 255, (240, 320, 3), dtype=np.uint8))
        step = lambda: str_to_img(text)
    elif what == "img_to_str":
        from tarn_sdk.redis.utils import img_to_str
        image = rng.integers(0, 255, (240, 320, 3), dtype=np.uint8)
        step = lambda: img_to_str(image)
    elif what == "non_max_suppression_cv":
        from tarn_sdk.detection.box_cull import non_max_suppression_cv
        boxes = [[float(v) for v in row] for row in rng.uniform(0, 300, (2000, 4))]
        scores = [float(s) for s in rng.uniform(0, 1, 2000)]
        step = lambda: non_max_suppression_cv(boxes, scores, 0.1, 0.5)
    elif what == "filter_iou_threshold":
        from tarn_sdk.detection.object import Detection, filter_iou_threshold
        detections = [Detection(score=s, tlwh=b) for s, b in zip(rng.uniform(0, 1, 2000), rng.uniform(0, 0.3, (2000, 4)))]
        step = lambda: filter_iou_threshold(detections, 0.1, 0.5, (1920, 1080))
    def loop():
        while True:
            step()

    for _ in range(4):
        threading.Thread(target=loop, daemon=True).start()
    time.sleep(0.3)
    print("main done")
"""


@pytest.mark.parametrize("inside", ["str_to_img", "img_to_str", "non_max_suppression_cv", "filter_iou_threshold"])
def test_daemon_thread_inside_opencv_at_exit(inside):
    for _ in range(10):
        done = run(EXIT_IN_OPENCV, inside)
        assert (done.returncode, done.stdout) == (0, "main done\n"), done.stderr[-2000:]


# Recursion through kit calls stopped deep down (by the recursion limit, the
# count of C levels or the stack guard); the code that handles the
# RecursionError there, and the code that handles it some levels up (a
# hundred where there are enough, past the 50 levels that 3.8 lets handlers
# go beyond its limit), then recurse in C themselves (the repr of a list
# nested 9000 deep).  However little stack the kit calls left, that code
# ends in RecursionError or its result, never beyond the stack, and on 3.8
# and 3.9 never beyond the levels the interpreter allows code that handles a
# RecursionError.  (Where the count ran out, the code at the bottom cannot
# even report what it saw: only the code some levels up does.)  The levels
# run through a merge that calls the received object's items(), or through
# a plain kit call.
HANDLED_DEEP_DOWN = """
    import sys, threading
    sys.setrecursionlimit(int(sys.argv[1]))
    from tarn_sdk import _testcore
    from tarn_sdk.redis.tarn_data import MetaSource

    x = []
    for _ in range(9000):
        x = [x]
    source = MetaSource()
    bottom = []

    class Info:
        depth = 0

        def items(self):
            Info.depth += 1
            here = Info.depth
            try:
                if sys.argv[2] == "merge":
                    source.update(Info())
                else:
                    _testcore.apply(lambda info: info.items(), Info())
            except RecursionError:
                if not bottom:
                    bottom.append(here)
                    try:
                        repr(x)
                    except RecursionError:
                        pass
                elif here == (bottom[0] - 100 if bottom[0] > 150 else bottom[0] // 2):
                    try:
                        print(len(repr(x)))
                    except RecursionError:
                        print("RecursionError")
                raise
            return {}.items()

    def walk():
        try:
            Info().items()
        except RecursionError:
            print("done")
"""


@pytest.mark.parametrize("how", ["merge", "apply"])
@pytest.mark.parametrize("limit, where", [
    (20000, "main"),
    (100000, "main"),
    (3000, "512"),  # threads with small stacks (KiB)
    (20000, "256"),
    (100000, "256"),
    (1000, "64"),
    (20000, "64"),
    (100000, "64"),
])
def test_code_handling_a_deep_recursion_error_keeps_within_the_stack(how, limit, where):
    done = run(HANDLED_DEEP_DOWN + WALK_ON_MAIN_OR_THREAD, limit, how, where)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.splitlines() in (["RecursionError", "done"], ["18002", "done"])
