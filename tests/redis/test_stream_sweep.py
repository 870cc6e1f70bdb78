import json
import logging
import os
import socket
import subprocess
import sys
import typing

import pytest
import redis

import tarn_sdk
from tarn_sdk.nodered import FlowAPIWrapper
from tarn_sdk.redis import RedisWrapper, clear_stream_redis_keys as exported, stream_sweep, utils
from tarn_sdk.redis.stream_sweep import StreamSweepManager, clear_stream_redis_keys

SRC_DIR = os.path.dirname(os.path.dirname(os.path.abspath(tarn_sdk.__file__)))
EM_DASH_WARNING = "[stream_sweep] node_config has no 'id' \u2014 current node keys will not be collected"


def node(node_id, *ports, **config):
    record = {"id": node_id, "type": "function", "name": node_id.upper()} if node_id is not None else {}
    record.update(config)
    record["wires"] = [list(p) for p in ports]
    return record


def flow_of(*nodes):
    f = FlowAPIWrapper(node_id="x", node_type="y")
    f._nodes = {n["id"]: n for n in nodes}
    return f


class Spy(RedisWrapper):
    """The real wrapper, remembering what the sweep asked of it."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.scans = []
        self.deletes = []

    def scan_keys(self, pattern):
        self.scans.append(pattern)
        return super().scan_keys(pattern)

    def delete_many(self, keys):
        self.deletes.append(sorted(keys))
        return super().delete_many(keys)


@pytest.fixture
def wrapper(redis_server, redis_client):
    w = Spy(host=redis_server.host, port=redis_server.port)
    yield w
    w.close()


@pytest.fixture
def log(capture_logger):
    saved = stream_sweep.logger.level
    stream_sweep.logger.setLevel(logging.DEBUG)
    yield capture_logger("REDIS_STREAM_SWEEP")
    stream_sweep.logger.setLevel(saved)


def store(client, *keys):
    for key in keys:
        client.set(key, b"{}")


def remaining(client):
    return sorted(k.decode() for k in client.keys("*"))


# --- loading -----------------------------------------------------------------

LOGGER_PROBE = r"""
import json
import tarn_sdk.logging as facility
calls = []
real = facility.get_logger
facility.get_logger = lambda *a, **k: calls.append([a, k]) or real(*a, **k)
from tarn_sdk.redis import stream_sweep
import sys
print(json.dumps([calls, stream_sweep.logger.name, "tarn_sdk.redis.utils" in sys.modules]))
"""


def test_module_takes_its_logger_once_by_position():
    out = subprocess.run([sys.executable, "-c", LOGGER_PROBE], capture_output=True, text=True, check=True,
                         env=dict(os.environ, PYTHONPATH=SRC_DIR))
    calls, name, utils_loaded = json.loads(out.stdout)
    assert [c for c in calls if "REDIS_STREAM_SWEEP" in json.dumps(c)] == [[["REDIS_STREAM_SWEEP"], {}]]
    assert name == "REDIS_STREAM_SWEEP" and utils_loaded


def test_module_contents():
    from tarn_sdk import logging as facility

    assert stream_sweep.get_logger is facility.get_logger
    assert stream_sweep.gen_redis_key_local is utils.gen_redis_key_local
    assert (stream_sweep.Any, stream_sweep.Dict, stream_sweep.List, stream_sweep.Set) == (
        typing.Any, typing.Dict, typing.List, typing.Set)
    assert exported is clear_stream_redis_keys and "clear_stream_redis_keys" in tarn_sdk.redis.__all__
    assert [k for k in vars(StreamSweepManager) if callable(getattr(StreamSweepManager, k)) and k in vars(
        StreamSweepManager) and not k.startswith("__") or k == "__init__"] == [
        "__init__", "_discover_downstream_nodes", "_collect_stream_redis_keys", "clear_stream_keys",
        "reset_cleanup_flag"]
    assert StreamSweepManager.__bases__ == (object,)


# --- constructor -------------------------------------------------------------

def test_constructor_stores_references(log):
    config, flow, w = node("a"), flow_of(), object()
    m = StreamSweepManager(w, flow, config, "redis_a_0")
    assert list(vars(m).items()) == [("redis_wrapper", w), ("nodered_flow", flow), ("node_config", config),
                                     ("redis_out_key", "redis_a_0"), ("_keys_cleared", False)]
    assert m.node_config is config and log == []


@pytest.mark.parametrize(
    "args, message",
    [
        ((None, None, None, "k"), "Argument 'node_config' has incorrect type (expected dict, got NoneType)"),
        ((None, None, {}, b"k"), "Argument 'redis_out_key' has incorrect type (expected str, got bytes)"),
        ((None, None, type("D", (dict,), {})(), "k"),
         "Argument 'node_config' has incorrect type (expected dict, got D)"),
    ],
)
def test_constructor_checks_arguments(args, message):
    with pytest.raises(TypeError) as err:
        StreamSweepManager(*args)
    assert str(err.value) == message


# --- the downstream walk --------------------------------------------------------

def walk(nodes, start):
    flow = flow_of(*nodes)
    m = StreamSweepManager(None, flow, flow._nodes.get(start, {}), "out")
    visited = set()
    records = m._discover_downstream_nodes(flow._nodes[start], visited)
    return records, visited, flow


@pytest.mark.parametrize(
    "nodes, start, expected",
    [
        ([node("a", ["b"]), node("b", ["c"]), node("c")], "a", [("b", 0), ("c", 0)]),
        ([node("a")], "a", []),
        ([{"id": "a"}], "a", []),
        ([node("x", ["y"]), node("y", ["x"])], "x", [("y", 0), ("x", 0)]),
        ([node("a", ["ghost", "b"]), node("b")], "a", [("b", 0)]),
        # b is reached over two edges: two records, its own downstream once
        ([node("a", ["b"], ["c"]), node("b", ["d"]), node("c", ["b"]), node("d")], "a",
         [("b", 0), ("d", 0), ("c", 1), ("b", 0)]),
        ([node("a", [], ["b", "c"]), node("b"), node("c", [], [], ["d"]), node("d")], "a",
         [("b", 1), ("c", 1), ("d", 2)]),
    ],
    ids=["chain", "no-wires", "wires-absent", "cycle", "missing-target", "diamond", "ports"],
)
def test_walk_order(nodes, start, expected):
    records, visited, flow = walk(nodes, start)
    assert [(r["node_id"], r["port"]) for r in records] == expected
    for r in records:
        assert list(r) == ["node", "port", "node_id"] and r["node"] is flow._nodes[r["node_id"]]
    assert visited == {start} | {r["node_id"] for r in records}


def test_walk_marks_nodes_without_id_as_none():
    flow = flow_of(node("b"))
    m = StreamSweepManager(None, flow, {}, "out")
    visited = set()
    assert m._discover_downstream_nodes({"wires": [["b"]]}, visited) == [{"node": flow._nodes["b"], "port": 0,
                                                                         "node_id": "b"}]
    assert visited == {None, "b"}
    assert m._discover_downstream_nodes({"wires": [["b"]]}, visited) == []


def test_walk_of_a_long_chain():
    n = 20000
    nodes = [node("n%d" % i, ["n%d" % (i + 1)]) for i in range(n)] + [node("n%d" % n)]
    records, visited, _ = walk(nodes, "n0")
    assert len(records) == n and records[-1]["node_id"] == "n%d" % n and len(visited) == n + 1


def test_walk_steps_go_through_the_instance():
    calls = []

    class Traced(StreamSweepManager):
        def _discover_downstream_nodes(self, node, visited):
            calls.append(node["id"])
            if node["id"] == "c":
                return [{"node_id": "stub"}]
            return super()._discover_downstream_nodes(node, visited)

    flow = flow_of(node("a", ["b"], ["c"]), node("b", ["d"]), node("c", ["d"]), node("d"))
    m = Traced(None, flow, flow._nodes["a"], "out")
    records = m._discover_downstream_nodes(flow._nodes["a"], set())
    assert calls == ["a", "b", "d", "c"]
    assert [r["node_id"] for r in records] == ["b", "d", "c", "stub"]


@pytest.mark.parametrize(
    "nodes, error, message",
    [
        ([node("a", ["b"]), ["not", "a", "dict"]], TypeError, "expected dict, got list"),
        ([{"id": "a", "wires": 5}], TypeError, "'int' object is not iterable"),
        ([{"id": "a", "wires": [7]}], TypeError, "'int' object is not iterable"),
        ([{"id": ["unhashable"], "wires": []}], TypeError, "unhashable type"),
    ],
    ids=["record-not-dict", "wires-not-iterable", "port-not-iterable", "unhashable-id"],
)
def test_walk_errors_reach_the_caller(nodes, error, message):
    flow = FlowAPIWrapper(node_id="x", node_type="y")
    flow._nodes = {"a": nodes[0]}
    if len(nodes) > 1:
        flow._nodes["b"] = nodes[1]
    m = StreamSweepManager(None, flow, {}, "out")
    with pytest.raises(error, match=message):
        m._discover_downstream_nodes(nodes[0], set())


def test_walk_checks_its_arguments():
    m = StreamSweepManager(None, flow_of(), {}, "out")
    with pytest.raises(TypeError, match=r"Argument 'visited' has incorrect type \(expected set, got frozenset\)"):
        m._discover_downstream_nodes({}, frozenset())


# --- sweeping against Redis ---------------------------------------------------------

def test_worked_sweep(wrapper, redis_client, log):
    store(redis_client, "redis_node-a_0", "redis_node-a_1", "redis_node-ab_0", "redis_other_0", "status_node-a")
    flow = flow_of(node("node-a", ["node-b"]), node("node-b"))
    m = StreamSweepManager(wrapper, flow, flow._nodes["node-a"], "redis_node-a_0")
    assert m.clear_stream_keys() is True
    assert log == [
        ("INFO", "Clearing all Redis KV stores for this stream"),
        ("INFO", "[stream_sweep] current_node_id='node-a'"),
        ("INFO", "[stream_sweep] downstream nodes found: ['node-b']"),
        ("INFO", "[stream_sweep] found 2 existing keys: ['redis_node-a_0', 'redis_node-a_1']"),
        ("INFO", "Stream sweep complete: 2/2 keys deleted"),
    ]
    assert sorted(wrapper.scans) == ["redis_node-a_*", "redis_node-b_*"]
    assert remaining(redis_client) == ["redis_node-ab_0", "redis_other_0", "status_node-a"]
    assert m._keys_cleared is True


def test_sweep_runs_once_until_reset(wrapper, redis_client, log):
    flow = flow_of(node("a", ["b"]), node("b"))
    m = StreamSweepManager(wrapper, flow, flow._nodes["a"], "redis_a_0")
    store(redis_client, "redis_b_0")
    assert m.clear_stream_keys() is True
    store(redis_client, "redis_b_0")
    del log[:]
    assert m.clear_stream_keys() is True
    assert log == [("DEBUG", "Redis keys already cleared, skipping")]
    assert len(wrapper.deletes) == 1 and remaining(redis_client) == ["redis_b_0"]
    assert m.reset_cleanup_flag() is None and m._keys_cleared is False
    assert m.clear_stream_keys() is True
    assert len(wrapper.deletes) == 2 and remaining(redis_client) == []
    m._keys_cleared = "yes"  # any true value skips
    assert m.clear_stream_keys() is True and len(wrapper.deletes) == 2


def test_sweep_sees_changes_made_after_construction(wrapper, redis_client):
    flow = flow_of(node("a"), node("b"))
    config = flow._nodes["a"]
    m = StreamSweepManager(wrapper, flow, config, "redis_a_0")
    config["wires"] = [["b"]]
    store(redis_client, "redis_b_3")
    assert m.clear_stream_keys() is True and remaining(redis_client) == []


def test_key_set_holds_each_key_once(wrapper, redis_client, log):
    store(redis_client, "redis_a_0", "redis_a_1")
    flow = flow_of(node("a", ["a", "b"]), node("b", ["a"]))
    m = StreamSweepManager(wrapper, flow, flow._nodes["a"], "redis_a_0")
    keys = m._collect_stream_redis_keys()
    assert sorted(keys) == ["redis_a_0", "redis_a_1"] and isinstance(keys, list)
    assert sorted(wrapper.scans) == ["redis_a_*", "redis_b_*"]
    assert log[1] == ("INFO", "[stream_sweep] downstream nodes found: ['a', 'b', 'a']")
    assert wrapper.deletes == []


def test_output_key_is_swept_even_when_absent(wrapper, redis_client, log):
    m = StreamSweepManager(wrapper, flow_of(), {"type": "x"}, "redis_gone_0")
    assert m.clear_stream_keys() is True
    assert wrapper.scans == [] and wrapper.deletes == [["redis_gone_0"]]
    assert log[1:] == [
        ("INFO", "[stream_sweep] current_node_id=None"),
        ("WARNING", EM_DASH_WARNING),
        ("INFO", "[stream_sweep] downstream nodes found: []"),
        ("INFO", "[stream_sweep] found 1 existing keys: ['redis_gone_0']"),
        ("INFO", "Stream sweep complete: 0/1 keys deleted"),
    ]


def test_node_without_id_still_sweeps_downstream(wrapper, redis_client, log):
    store(redis_client, "redis_b_0", "redis_b_1", "redis_c_0", "redis_keep_0")
    flow = flow_of(node("b"), node("c"))
    m = StreamSweepManager(wrapper, flow, {"id": "", "wires": [["b", "c"]]}, "redis_b_0")
    assert m.clear_stream_keys() is True
    assert ("WARNING", EM_DASH_WARNING) in log
    assert remaining(redis_client) == ["redis_keep_0"]
    assert log[-1] == ("INFO", "Stream sweep complete: 3/3 keys deleted")


@pytest.mark.parametrize("node_id", ["*", "a?", "[ab]", "x\\*"])
def test_glob_characters_in_a_node_id_match_only_that_node(wrapper, redis_client, node_id):
    own = "redis_%s_0" % node_id
    store(redis_client, own, "redis_a_0", "redis_ab_0", "redis_b_0", "redis_x*_0")
    m = StreamSweepManager(wrapper, flow_of(), node(node_id), "redis_none_0")
    assert m.clear_stream_keys() is True
    assert own not in remaining(redis_client)
    assert len(remaining(redis_client)) == 4


NEIGHBOURS = ["cam", "cam_2", "cam_x"]  # each id is the one before it followed by "_" and more


def stream_keys(node_id):
    return [utils.gen_redis_key_local(node_id, port) for port in (0, 1, 12)]


@pytest.mark.parametrize("swept", NEIGHBOURS)
def test_sweep_takes_only_the_stream_keys_of_each_node(wrapper, redis_client, log, swept):
    for node_id in NEIGHBOURS:
        store(redis_client, *stream_keys(node_id))
    # names the scan pattern matches that the key generator never makes
    lookalikes = ["redis_%s_%s" % (swept, tail) for tail in ("", "1a", "-1", "0_", " 1", "\u0663")]
    store(redis_client, *lookalikes)
    flow = flow_of(*(node(n) for n in NEIGHBOURS))
    m = StreamSweepManager(wrapper, flow, flow._nodes[swept], utils.gen_redis_key_local(swept, 0))
    assert m.clear_stream_keys() is True
    others = [key for n in NEIGHBOURS if n != swept for key in stream_keys(n)]
    assert remaining(redis_client) == sorted(others + lookalikes)
    assert log[-2:] == [
        ("INFO", "[stream_sweep] found 3 existing keys: %s" % sorted(stream_keys(swept))),
        ("INFO", "Stream sweep complete: 3/3 keys deleted"),
    ]


class RawNames(Spy):
    """The real wrapper giving key names as the Redis client gives them: bytes."""

    def scan_keys(self, pattern):
        self.scans.append(pattern)
        return list(self.client.scan_iter(match=pattern))


@pytest.mark.parametrize("swept", NEIGHBOURS)
def test_names_as_bytes_of_other_nodes_are_left(redis_server, redis_client, swept):
    others = [key for n in NEIGHBOURS if n != swept for key in stream_keys(n)]
    store(redis_client, *others)
    w = RawNames(host=redis_server.host, port=redis_server.port)
    try:
        flow = flow_of(*(node(n) for n in NEIGHBOURS))
        out = utils.gen_redis_key_local(swept, 0)
        assert StreamSweepManager(w, flow, flow._nodes[swept], out).clear_stream_keys() is True
    finally:
        w.close()
    assert w.deletes == [[out]] and remaining(redis_client) == sorted(others)


@pytest.mark.parametrize("max_ports", [0, 1, 1000, 3.7, True])
def test_max_ports_plays_no_part(wrapper, redis_client, max_ports):
    store(redis_client, *["redis_a_%d" % i for i in range(12)])
    flow = flow_of(node("a"))
    assert StreamSweepManager(wrapper, flow, flow._nodes["a"], "redis_a_0").clear_stream_keys(max_ports) is True
    assert remaining(redis_client) == []


@pytest.mark.parametrize("max_ports", ["10", None, [1]])
def test_max_ports_must_be_a_number(log, max_ports):
    m = StreamSweepManager(None, flow_of(), {}, "out")
    with pytest.raises(TypeError, match="Argument 'max_ports' has incorrect type"):
        m.clear_stream_keys(max_ports=max_ports)
    assert log == []


# --- failures ------------------------------------------------------------------------

@pytest.fixture
def dead_wrapper():
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))  # bound, never listening: connections are refused
    w = Spy(host="127.0.0.1", port=sock.getsockname()[1])
    yield w
    w.close()
    sock.close()


def test_unreachable_redis_fails_the_sweep_and_the_next_call_retries(dead_wrapper, log):
    flow = flow_of(node("a", ["b"]), node("b"))
    m = StreamSweepManager(dead_wrapper, flow, flow._nodes["a"], "redis_a_0")
    assert m.clear_stream_keys() is False
    level, message = log[-1]
    assert level == "ERROR" and message.startswith("Failed to clear Redis keys: ")
    assert "Connection refused" in message or "connecting to 127.0.0.1" in message
    assert dead_wrapper.deletes == [] and m._keys_cleared is False
    scans = len(dead_wrapper.scans)
    assert m.clear_stream_keys() is False and len(dead_wrapper.scans) == 2 * scans


class FailingDelete(Spy):
    def delete_many(self, keys):
        deleted = super().delete_many(keys[:1])
        raise redis.ConnectionError("server went away after %d" % deleted)


def test_failing_delete_keeps_what_was_deleted(redis_server, redis_client, log):
    store(redis_client, "redis_a_0")
    w = FailingDelete(host=redis_server.host, port=redis_server.port)
    try:
        flow = flow_of(node("a"))
        m = StreamSweepManager(w, flow, flow._nodes["a"], "redis_a_0")
        assert m.clear_stream_keys() is False
    finally:
        w.close()
    assert log[-1] == ("ERROR", "Failed to clear Redis keys: server went away after 1")
    assert remaining(redis_client) == [] and m._keys_cleared is False


def test_bad_flow_record_fails_the_sweep(wrapper, log):
    flow = flow_of(node("a", ["b"]))
    flow._nodes["b"] = "not a record"
    m = StreamSweepManager(wrapper, flow, flow._nodes["a"], "redis_a_0")
    assert m.clear_stream_keys() is False
    assert log[-1] == ("ERROR", "Failed to clear Redis keys: Argument 'node' has incorrect type "
                                "(expected dict, got str)")


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_interrupts_pass_through(redis_server, exc, log):
    class Interrupted(Spy):
        def scan_keys(self, pattern):
            raise exc()

    w = Interrupted(host=redis_server.host, port=redis_server.port)
    m = StreamSweepManager(w, flow_of(), node("a"), "redis_a_0")
    with pytest.raises(exc):
        m.clear_stream_keys()
    assert m._keys_cleared is False and all(level != "ERROR" for level, _ in log)


def test_unsortable_keys_fail_in_the_guard(log):
    class Mixed:
        def scan_keys(self, pattern):
            return [b"redis_a_1"]

        def delete_many(self, keys):
            raise AssertionError("not reached")

    m = StreamSweepManager(Mixed(), flow_of(), node("a"), "redis_a_0")
    assert m.clear_stream_keys() is False
    assert log[-1][1].startswith("Failed to clear Redis keys: '<' not supported")


# --- the module function ----------------------------------------------------------------

def test_module_function_sweeps_with_a_new_manager_each_time(wrapper, redis_client, monkeypatch):
    made = []

    class Counted(StreamSweepManager):
        def __init__(self, **kwargs):
            made.append(sorted(kwargs))
            super().__init__(**kwargs)

        def clear_stream_keys(self, **kwargs):
            made.append(kwargs)
            return super().clear_stream_keys(**kwargs)

    monkeypatch.setattr(stream_sweep, "StreamSweepManager", Counted)
    flow = flow_of(node("a"))
    for _ in range(2):
        store(redis_client, "redis_a_0")
        assert clear_stream_redis_keys(wrapper, flow, flow._nodes["a"], "redis_a_0", 3.9) is True
        assert remaining(redis_client) == []
    keywords = ["node_config", "nodered_flow", "redis_out_key", "redis_wrapper"]
    assert made == [keywords, {"max_ports": 3}] * 2


def test_module_function_returns_the_managers_result(monkeypatch):
    class Odd(StreamSweepManager):
        def clear_stream_keys(self, max_ports=10):
            return "odd"

    monkeypatch.setattr(stream_sweep, "StreamSweepManager", Odd)
    assert clear_stream_redis_keys(None, None, {}, "k") == "odd"
    with pytest.raises(TypeError, match="Argument 'redis_out_key'"):
        clear_stream_redis_keys(None, None, {}, None)


# --- memory ------------------------------------------------------------------------------

def test_walks_and_sweeps_keep_memory_flat(redis_server, redis_client):
    import tracemalloc

    class Broken:
        def scan_keys(self, pattern):
            raise ValueError("scan refused")

    flow = flow_of(node("a", ["b", "ghost"], ["c"]), node("b", ["c"]), node("c", ["a"]))
    wrapper = RedisWrapper(host=redis_server.host, port=redis_server.port)  # no Spy: it remembers every call
    good = StreamSweepManager(wrapper, flow, flow._nodes["a"], "redis_a_0")
    bad = StreamSweepManager(Broken(), flow, flow._nodes["a"], "redis_a_0")
    quiet = stream_sweep.logger.level
    stream_sweep.logger.setLevel(logging.CRITICAL)

    def work(walks, sweeps):
        for _ in range(walks):
            good._discover_downstream_nodes(flow._nodes["a"], set())
        for _ in range(sweeps):
            good.reset_cleanup_flag()
            assert good.clear_stream_keys() is True
            assert bad.clear_stream_keys() is False

    try:
        work(1000, 100)
        tracemalloc.start()
        first = tracemalloc.get_traced_memory()[0]
        work(50_000, 1500)
        grown = tracemalloc.get_traced_memory()[0] - first
        tracemalloc.stop()
    finally:
        stream_sweep.logger.setLevel(quiet)
        wrapper.close()
    assert grown < 64 * 1024


def test_two_threads_sweeping_through_one_manager(wrapper, redis_client, run_threads):
    flow = flow_of(node("a", ["b"]), node("b"))
    m = StreamSweepManager(wrapper, flow, flow._nodes["a"], "redis_a_0")

    def work(i):
        for j in range(50):
            store(redis_client, "redis_b_%d" % (i * 100 + j))
            m.reset_cleanup_flag()
            assert m.clear_stream_keys() is True

    assert run_threads(work, 4) == []
    m.reset_cleanup_flag()  # a thread may have skipped after another one's sweep
    assert m.clear_stream_keys() is True and remaining(redis_client) == []
