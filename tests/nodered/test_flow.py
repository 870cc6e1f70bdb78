import json
import os
import subprocess
import sys
import types

import socket
import time

import pytest

from memory_check import assert_flat

from tarn_sdk.nodered import TarnFlow, flow
from tarn_sdk.nodered.flow import FlowAPIWrapper


@pytest.fixture
def log(capture_logger):
    return capture_logger("FLOW")


def client_for(server, **kwargs):
    return FlowAPIWrapper(host=server.host, port=server.port, **kwargs)


def loaded(nodes, node_id="", node_type=""):
    """A client whose table holds `nodes`, as a load would leave it."""
    f = FlowAPIWrapper(node_id=node_id, node_type=node_type)
    f._nodes = {n["id"]: n for n in nodes}
    return f


# --- loading the module ------------------------------------------------------

LOAD_PROBE = r"""
import json, os, sys
from tarn_sdk.nodered import flow
os.environ["NODE_RED_HOST"] = "changed.after.load"
f = flow.FlowAPIWrapper()
print(json.dumps({"url": f.url, "default": flow.FlowAPIWrapper.__init__.__defaults__[0],
                  "node_id": f.node_id, "node_type": f.node_type}))
"""


@pytest.mark.parametrize(
    "env, url",
    [
        ({}, "http://127.0.0.1:1880"),
        ({"NODE_RED_HOST": "nodered.local"}, "http://nodered.local:1880"),
        ({"NODE_RED_HOST": ""}, "http://:1880"),
    ],
)
def test_host_default_is_read_once_at_load(env, url):
    clean = {k: v for k, v in os.environ.items() if k not in ("NODE_RED_HOST", "NODE_ID", "NODE_TYPE")}
    clean.update(env, NODE_ID="638acaf9.bf6014", NODE_TYPE="object-detection")
    out = subprocess.run([sys.executable, "-c", LOAD_PROBE], env=clean, capture_output=True, text=True, check=True)
    got = json.loads(out.stdout)
    assert got["url"] == url
    assert got["default"] == env.get("NODE_RED_HOST", "127.0.0.1")
    assert (got["node_id"], got["node_type"]) == ("638acaf9.bf6014", "object-detection")


def test_module_binds_its_imports_and_logger():
    import logging
    import typing

    import requests

    from tarn_sdk import constants
    from tarn_sdk import logging as tarn_logging

    assert flow.os is os and flow.requests is requests and flow.time.__name__ == "time"
    assert flow.Optional is typing.Optional and flow.Union is typing.Union
    assert flow.Module is constants.Module and flow.get_logger is tarn_logging.get_logger
    assert isinstance(flow.logger, logging.Logger) and flow.logger.name == "FLOW"
    assert TarnFlow is FlowAPIWrapper
    assert [k for k in vars(FlowAPIWrapper) if not k.startswith("__") or k == "__init__"] == [
        "__init__", "_load_flow", "parse_flow", "seek_prev_nodes", "seek_next_nodes", "seek_video_feed"]
    assert FlowAPIWrapper.__bases__ == (object,)
    assert "node_id" in FlowAPIWrapper.__doc__ and "1880" in FlowAPIWrapper.__doc__


def test_help_tells_what_each_method_gives():
    import pydoc

    text = pydoc.render_doc(FlowAPIWrapper, renderer=pydoc.plaintext)
    for name in ["_load_flow", "parse_flow", "seek_prev_nodes", "seek_next_nodes", "seek_video_feed"]:
        assert getattr(FlowAPIWrapper, name).__doc__, name
    # the shape of the flow summary
    summary = FlowAPIWrapper.parse_flow.__doc__
    assert all('"%s"' % key in summary and '"%s"' % key in text
               for key in ["cur_node", "prev_nodes", "next_nodes", "vid_fed", "flow", "port"])


# --- constructor -------------------------------------------------------------

@pytest.mark.parametrize(
    "kwargs, url, node_id, node_type",
    [
        ({}, "http://127.0.0.1:1880", "env-id", "env-type"),
        ({"host": "10.0.0.5", "port": 1881}, "http://10.0.0.5:1881", "env-id", "env-type"),
        ({"port": 1880.9}, "http://127.0.0.1:1880", "env-id", "env-type"),
        ({"port": True}, "http://127.0.0.1:1", "env-id", "env-type"),
        ({"port": None}, "http://127.0.0.1:1880", "env-id", "env-type"),
        ({"node_id": "", "node_type": None}, "http://127.0.0.1:1880", "env-id", "env-type"),
        ({"node_id": "638acaf9.bf6014", "node_type": "object-detection"}, "http://127.0.0.1:1880",
         "638acaf9.bf6014", "object-detection"),
    ],
)
def test_constructor_attributes(monkeypatch, log, kwargs, url, node_id, node_type):
    monkeypatch.setattr(flow, "NODE_ID", "env-id")
    monkeypatch.setattr(flow, "NODE_TYPE", "env-type")
    f = FlowAPIWrapper(**kwargs)
    assert list(vars(f).items()) == [
        ("url", url), ("_nodes", {}), ("_visited_node_ids", []), ("node_id", node_id), ("node_type", node_type)]
    assert log == []


def test_constructor_positional_and_fresh_containers():
    a = FlowAPIWrapper("h", 1, "i", "t")
    b = FlowAPIWrapper("h", 1, "i", "t")
    assert (a.url, a.node_id, a.node_type) == ("http://h:1", "i", "t")
    assert a._nodes is not b._nodes and a._visited_node_ids is not b._visited_node_ids


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"host": None}, "Argument 'host' has incorrect type (expected str, got NoneType)"),
        ({"port": "1880"}, "Argument 'port' has incorrect type (expected int, got str)"),
        # the port is converted before the other arguments are checked
        ({"host": None, "port": "1880"}, "Argument 'port' has incorrect type (expected int, got str)"),
        ({"node_id": 5}, "Argument 'node_id' has incorrect type (expected str, got int)"),
        ({"node_type": b"x"}, "Argument 'node_type' has incorrect type (expected str, got bytes)"),
        ({"host": type("Host", (str,), {})("h")}, "Argument 'host' has incorrect type (expected str, got Host)"),
        ({"hots": "x"}, "%s() got an unexpected keyword argument 'hots'" % (
            "FlowAPIWrapper.__init__" if sys.version_info >= (3, 10) else "__init__")),
    ],
)
def test_constructor_refuses_before_setting_anything(kwargs, message):
    f = FlowAPIWrapper.__new__(FlowAPIWrapper)
    with pytest.raises(TypeError) as err:
        f.__init__(**kwargs)
    assert str(err.value) == message
    assert vars(f) == {}


def test_constructor_too_many_arguments():
    with pytest.raises(TypeError, match=r"takes from 1 to 5 positional arguments but 6 were given"):
        FlowAPIWrapper("h", 1, "i", "t", "extra")


@pytest.mark.parametrize("port, error", [(float("nan"), ValueError), (float("inf"), OverflowError)])
def test_constructor_unconvertible_port(port, error):
    with pytest.raises(error):
        FlowAPIWrapper(port=port)


# --- download with retry -----------------------------------------------------

def test_load_requests_flows_with_api_header(flow_server, node, log):
    flow_server.serve(flows=[node("a"), node("b")])
    f = client_for(flow_server)
    assert f._load_flow() is True
    assert list(f._nodes) == ["a", "b"]
    path, headers = flow_server.requests[-1]
    assert path == "/flows"
    assert headers["Node-RED-API-Version"] == "v2"
    assert log == []


def test_default_client_requests_loopback_1880(monkeypatch):
    seen = []

    class Requests:
        @staticmethod
        def get(url, **kwargs):
            seen.append((url, kwargs))
            raise ConnectionError("refused")

    monkeypatch.setattr(flow, "requests", Requests)
    assert FlowAPIWrapper()._load_flow(0) is False
    assert seen == [("http://127.0.0.1:1880/flows", {"headers": {"Node-RED-API-Version": "v2"}, "timeout": 1.0})]


@pytest.mark.parametrize("timeout, bounds", [
    # what is left until the deadline (each clock reading finds 10 ms gone), at least 1 s
    (3, [3.0, 1.98, 1.0, 1.0]),
    (0, [1.0]),
    (10 ** 400, [None, None, None]),  # too far away for a float: no limit
])
def test_each_request_is_bounded_by_the_time_left(monkeypatch, fake_clock, timeout, bounds):
    seen = []

    class Requests:
        @staticmethod
        def get(url, **kwargs):
            seen.append(kwargs["timeout"])
            if len(seen) == 3 and timeout == 10 ** 400:
                raise KeyboardInterrupt  # the deadline itself is never reached
            raise ConnectionError("refused")

    monkeypatch.setattr(flow, "requests", Requests)
    try:
        assert FlowAPIWrapper()._load_flow(timeout) is False
    except KeyboardInterrupt:
        pass
    assert seen == [b if b is None else pytest.approx(b) for b in bounds]


def test_requests_is_looked_up_before_the_bound_is_worked_out(monkeypatch):
    # requests.get(url, ..., timeout=<from the clock>): the callee first, so a
    # clock reading that rebinds `requests` does not change this call
    used = []

    class Reply:
        def json(self):
            return {"flows": []}

    def client(name):
        return types.SimpleNamespace(get=lambda url, **kwargs: used.append(name) or Reply())

    class Reading:
        def __float__(self):
            flow.requests = client("rebound")
            return 1000.0

    monkeypatch.setattr(flow, "requests", client("first"))
    monkeypatch.setattr(flow, "time", types.SimpleNamespace(time=Reading, sleep=lambda seconds: None))
    assert FlowAPIWrapper()._load_flow(5) is True
    assert used == ["first"]


def test_a_server_that_never_answers_does_not_hold_past_the_deadline(log):
    # accepts the connection (the kernel's backlog does) and never answers
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(8)
    try:
        f = FlowAPIWrapper(host="127.0.0.1", port=silent.getsockname()[1])
        started = time.monotonic()
        assert f._load_flow(2) is False
        assert time.monotonic() - started < 6
    finally:
        silent.close()
    assert log[-1] == ("ERROR", "Failed to download flow in 2 sec, exiting...")


def test_load_replaces_table_whole_keeping_flow_order(flow_server, node):
    f = client_for(flow_server)
    flow_server.serve(flows=[node("a"), node("b"), node("c")])
    assert f._load_flow()
    first = f._nodes
    flow_server.serve(flows=[node("b"), node("d")])
    assert f._load_flow()
    assert list(f._nodes) == ["b", "d"] and f._nodes is not first


def test_repeated_id_keeps_first_position_and_last_record(flow_server, node):
    records = [node("x"), node("dup", "first"), node("y"), node("dup", "last")]
    flow_server.serve(flows=records)
    f = client_for(flow_server)
    assert f._load_flow()
    assert list(f._nodes) == ["x", "dup", "y"]
    assert f._nodes["dup"]["type"] == "last"


def test_status_code_is_not_looked_at(flow_server, node):
    flow_server.serve(flows=[node("a")], status=500)
    f = client_for(flow_server)
    assert f._load_flow() is True and list(f._nodes) == ["a"]


def test_empty_flow_loads(flow_server):
    flow_server.serve(flows=[])
    f = client_for(flow_server)
    assert f._load_flow() is True and f._nodes == {}


@pytest.mark.parametrize("body", [b"[1, 2]", b"null", b"<html>not found</html>"])
def test_failed_attempts_are_logged_and_retried(flow_server, fake_clock, node, log, body):
    flow_server.serve(flows=[node("a")])
    for _ in range(3):
        flow_server.then(body, status=404)
    f = client_for(flow_server)
    assert f._load_flow(10) is True
    assert len(flow_server.requests) == 4
    assert fake_clock.sleeps == [1, 1, 1]
    assert [level for level, _ in log] == ["ERROR"] * 3
    assert all(msg.startswith("Failed to parse flow - ") and len(msg) > 23 for _, msg in log)


def test_gives_up_after_first_failure_past_the_deadline(flow_server, fake_clock, log):
    flow_server.serve(b"[]")
    f = client_for(flow_server)
    f._nodes = {"kept": {}}
    assert f._load_flow(3) is False
    # attempts end about 0, 1, 2 and 3 s after the start; the fourth is past 3 s
    assert len(flow_server.requests) == 4 and fake_clock.sleeps == [1, 1, 1]
    assert log[-1] == ("ERROR", "Failed to download flow in 3 sec, exiting...")
    assert [m for _, m in log[:-1]] == ["Failed to parse flow - 'list' object has no attribute 'get'"] * 4
    assert f._nodes == {"kept": {}}


@pytest.mark.parametrize("timeout, shown", [(0, "0"), (-5, "-5"), (2.7, "2")])
def test_small_timeouts(flow_server, fake_clock, log, timeout, shown):
    flow_server.serve(b"null")
    f = client_for(flow_server)
    fake_clock.on_sleep = lambda: setattr(fake_clock, "now", fake_clock.now + 0.9)
    result = f._load_flow(timeout)
    assert result is False
    assert log[-1] == ("ERROR", "Failed to download flow in %s sec, exiting..." % shown)
    if timeout <= 0:
        assert fake_clock.sleeps == [] and len(log) == 2


def test_connection_refused_is_a_failed_attempt(fake_clock, log, flow_server):
    f = FlowAPIWrapper(host="127.0.0.1", port=flow_server.port)
    flow_server.close()
    assert f._load_flow(0) is False
    assert log[0][1].startswith("Failed to parse flow - ") and len(log) == 2


def test_url_is_read_at_every_attempt(flow_server, fake_clock, node):
    flow_server.serve(flows=[node("a")])
    f = FlowAPIWrapper(host="127.0.0.1", port=1)  # nothing listens there
    fake_clock.on_sleep = lambda: setattr(f, "url", "http://%s:%d" % (flow_server.host, flow_server.port))
    assert f._load_flow(5) is True and list(f._nodes) == ["a"]


def test_slow_success_after_deadline_still_counts(flow_server, node):
    flow_server.serve(flows=[node("a")], delay=0.2)
    f = client_for(flow_server)
    assert f._load_flow(0) is True


def test_failure_after_success_keeps_earlier_table(flow_server, node):
    flow_server.serve(flows=[node("a")])
    f = client_for(flow_server)
    assert f._load_flow()
    table = f._nodes
    flow_server.serve(b"oops")
    assert f._load_flow(0) is False
    assert f._nodes is table


@pytest.mark.parametrize(
    "body, error",
    [
        ({}, TypeError),  # no "flows": None is not iterable
        ({"flows": None}, TypeError),
        ({"flows": [{"type": "x"}]}, KeyError),
        ({"flows": [5]}, TypeError),
    ],
)
def test_malformed_flow_raises_at_once(flow_server, fake_clock, log, body, error):
    flow_server.serve(body)
    f = client_for(flow_server)
    f._nodes = {"kept": {}}
    with pytest.raises(error):
        f._load_flow()
    assert len(flow_server.requests) == 1 and fake_clock.sleeps == [] and log == []
    assert f._nodes == {"kept": {}}


def test_reply_is_asked_for_flows_by_key_alone(monkeypatch, node):
    class Reply(dict):
        # a mapping whose get takes the key and nothing else
        def get(self, key):
            return dict.get(self, key)

    class Requests:
        @staticmethod
        def get(url, **kwargs):
            return types.SimpleNamespace(json=lambda: Reply(flows=[node("a")]))

    monkeypatch.setattr(flow, "requests", Requests)
    f = FlowAPIWrapper()
    assert f._load_flow(0) is True and list(f._nodes) == ["a"]


# Eight daemon threads retry a download when the main script ends; the value
# that each case names lets go of the interpreter lock inside the kit's
# arithmetic on it, and so does the release of every clock reading: threads
# woken during the interpreter's shut-down are ended right there.
EXIT_IN_ARITHMETIC = r"""
import sys, threading, time, types
from tarn_sdk.nodered import flow

where = sys.argv[1]

def nap():
    time.sleep(0.0005)

class Reading:
    def __init__(self, t):
        self.t = t
    def __del__(self):
        nap()
    def __float__(self):
        if where == "float(clock)":
            nap()
        return self.t
    def __sub__(self, other):
        return Span(self.t - float(other))
    def __gt__(self, other):
        if where == "elapsed >":
            nap()
        return False

class Span(Reading):
    pass

class Url(str):
    def __add__(self, other):
        nap()
        return str(self) + other

class Refused:
    @staticmethod
    def get(url, **kwargs):
        raise ConnectionError("refused")

flow.requests = Refused
flow.time = types.SimpleNamespace(time=lambda: Reading(time.time()), sleep=lambda s: None)
flow.logger.disabled = True

def retry():
    f = flow.FlowAPIWrapper(port=1)
    if where == "url +":
        f.url = Url(f.url)
    f._load_flow(10 ** 9)

for _ in range(8):
    threading.Thread(target=retry, daemon=True).start()
time.sleep(0.2)
print("main done")
"""


@pytest.mark.parametrize("where", ["url +", "elapsed >", "float(clock)"])
def test_daemon_threads_inside_the_retry_arithmetic_at_exit(where):
    for _ in range(6):
        out = subprocess.run([sys.executable, "-c", EXIT_IN_ARITHMETIC, where],
                             capture_output=True, text=True, timeout=60)
        assert (out.returncode, out.stdout) == (0, "main done\n"), out.stderr[-2000:]


def test_interrupts_are_not_retried(monkeypatch, fake_clock):
    def get(url, headers, timeout):
        raise KeyboardInterrupt

    monkeypatch.setattr(flow, "requests", types.SimpleNamespace(get=get))
    with pytest.raises(KeyboardInterrupt):
        FlowAPIWrapper()._load_flow()
    assert fake_clock.sleeps == []


@pytest.mark.parametrize("timeout", [None, "300"])
def test_load_timeout_must_be_a_number(timeout):
    with pytest.raises(TypeError, match="Argument 'timeout' has incorrect type"):
        FlowAPIWrapper()._load_flow(timeout)


# --- flow summary ------------------------------------------------------------

@pytest.fixture
def pipeline(node):
    """video-feed --port 1--> region-of-interest --> object-detection (this node) --> video-view"""
    return [
        node("vf", "video-feed", [[], ["roi"]], video_source_info={"uri": "rtsp://cam"}),
        node("roi", "region-of-interest", [["od"]]),
        node("od", "object-detection", [["view"]], devices=["CPU"], framework="openvino"),
        node("view", "video-view", []),
    ]


def test_parse_flow_summary(flow_server, pipeline, log):
    flow_server.serve(flows=pipeline)
    f = client_for(flow_server, node_id="od", node_type="object-detection")
    f._visited_node_ids = ["stale"]
    summary = f.parse_flow()

    nodes = f._nodes
    assert list(summary) == ["cur_node", "prev_nodes", "next_nodes", "vid_fed"]
    assert summary["cur_node"] is nodes["od"]
    assert summary["cur_node"]["devices"] == ["CPU"] and summary["cur_node"]["framework"] == "openvino"
    assert summary["prev_nodes"] == [{"node": nodes["roi"], "port": 0}]
    assert summary["prev_nodes"][0]["node"] is nodes["roi"]
    assert summary["next_nodes"] == [{"node": nodes["view"], "port": 0}]
    assert list(summary["vid_fed"]) == ["flow", "port"]
    assert summary["vid_fed"]["flow"] is nodes["vf"] and summary["vid_fed"]["port"] == 1
    assert summary["vid_fed"]["flow"]["video_source_info"] == {"uri": "rtsp://cam"}
    assert f._visited_node_ids == ["od", "roi"]
    assert log == [
        ("INFO", "Node info: " + str(nodes["od"])),
        ("INFO", "Previous nodes - " + str(summary["prev_nodes"])),
        ("INFO", "Next nodes - " + str(summary["next_nodes"])),
        ("INFO", "vid-fed node - " + str(nodes["vf"]) + ", 1"),
    ]
    # an unchanged flow gives an equal summary, and only the second walk's ids
    assert f.parse_flow() == summary
    assert f._visited_node_ids == ["od", "roi"]


def test_parse_flow_type_mismatch(flow_server, pipeline, log):
    flow_server.serve(flows=pipeline)
    f = client_for(flow_server, node_id="od", node_type="video-view")
    assert f.parse_flow() is None
    assert log == [("ERROR", "Could not to find node(video-view) with id(od), exiting...")]
    assert "od" in f._nodes


def test_parse_flow_unknown_node_id(flow_server, pipeline, log):
    flow_server.serve(flows=pipeline)
    f = client_for(flow_server, node_id="nope", node_type="x")
    with pytest.raises(KeyError, match="nope"):
        f.parse_flow()
    assert log == [] and "od" in f._nodes


def test_parse_flow_node_without_type(flow_server, log):
    flow_server.serve(flows=[{"id": "od", "wires": []}])
    f = client_for(flow_server, node_id="od", node_type="x")
    with pytest.raises(KeyError, match="type"):
        f.parse_flow()


def test_parse_flow_dangling_wire(flow_server, node, log):
    flow_server.serve(flows=[node("od", "object-detection", [["ghost"]])])
    f = client_for(flow_server, node_id="od", node_type="object-detection")
    with pytest.raises(KeyError, match="ghost"):
        f.parse_flow()
    assert [m.split(" ")[0] for _, m in log] == ["Node", "Previous"]


def test_parse_flow_without_source(flow_server, node, log):
    flow_server.serve(flows=[node("od", "object-detection")])
    f = client_for(flow_server, node_id="od", node_type="object-detection")
    summary = f.parse_flow()
    assert summary["vid_fed"] == {"flow": None, "port": None}
    assert log[-1] == ("INFO", "vid-fed node - None, None")


def test_parse_flow_load_failure(flow_server, fake_clock, log):
    flow_server.serve(b"[]")
    f = client_for(flow_server, node_id="od", node_type="x")
    f._visited_node_ids = ["stale"]
    assert f.parse_flow() is None
    assert f._visited_node_ids == []
    assert all(m.startswith("Failed to") for _, m in log)


def test_parse_flow_calls_through_the_instance(flow_server, pipeline):
    calls = []

    class Traced(FlowAPIWrapper):
        def _load_flow(self, timeout=300):
            calls.append(("load", timeout))
            return super()._load_flow(timeout)

        def seek_prev_nodes(self, cur_node):
            calls.append(("prev", cur_node["id"]))
            return super().seek_prev_nodes(cur_node)

    flow_server.serve(flows=pipeline)
    t = Traced(host=flow_server.host, port=flow_server.port, node_id="od", node_type="object-detection")
    assert t.parse_flow()["vid_fed"]["port"] == 1
    assert calls[0] == ("load", 300)
    assert ("prev", "od") in calls and ("prev", "roi") in calls


# --- wire walks --------------------------------------------------------------

def test_two_ports_to_the_same_node(node):
    f = loaded([node("vf", "video-feed", [["cur"], [], ["cur"]]), node("cur")])
    cur = f._nodes["cur"]
    assert f.seek_prev_nodes(cur) == [{"node": f._nodes["vf"], "port": 0}, {"node": f._nodes["vf"], "port": 2}]
    assert f.seek_video_feed(cur) == (f._nodes["vf"], 0)


def test_target_listed_twice_in_one_port(node):
    f = loaded([node("a", wires=[["b", "b"]]), node("b")])
    assert f.seek_prev_nodes(f._nodes["b"]) == [{"node": f._nodes["a"], "port": 0}]
    assert f.seek_next_nodes(f._nodes["a"]) == [{"node": f._nodes["b"], "port": 0}] * 2


def test_dangling_wire_only_breaks_the_outgoing_walk(node):
    f = loaded([node("a", wires=[["ghost"]]), node("b", wires=[["a"]])])
    with pytest.raises(KeyError, match="ghost"):
        f.seek_next_nodes(f._nodes["a"])
    assert f.seek_prev_nodes(f._nodes["a"]) == [{"node": f._nodes["b"], "port": 0}]
    assert f.seek_prev_nodes(f._nodes["b"]) == []


def test_ancestry_of_an_earlier_predecessor_wins(node):
    f = loaded([
        node("A", wires=[["cur"]]),
        node("S", "video-feed", [["cur"]]),
        node("T", "vf-usb-camera", [[], ["A"]]),
        node("cur"),
    ])
    assert f.seek_video_feed(f._nodes["cur"]) == (f._nodes["T"], 1)


@pytest.mark.parametrize("source_type", ["video-feed", "vf-video-file", "vf-usb-camera", "vf-ip-camera"])
def test_each_video_source_type(node, source_type):
    f = loaded([node("s", source_type, [["cur"]]), node("cur")])
    assert f.seek_video_feed(f._nodes["cur"]) == (f._nodes["s"], 0)


def test_cycle_without_source_ends(node):
    f = loaded([node("x", wires=[["y", "cur"]]), node("y", wires=[["x"]]), node("cur")])
    assert f.seek_video_feed(f._nodes["cur"]) == (None, None)
    assert sorted(f._visited_node_ids) == ["cur", "x", "y"]


def test_predecessor_without_predecessors_is_passed_over(node):
    f = loaded([node("lonely", wires=[["cur"]]), node("cur")])
    assert f.seek_video_feed(f._nodes["cur"]) == (None, None)
    assert f._visited_node_ids == ["cur"]


def test_repeated_walk_without_reset(node):
    f = loaded([node("src", "video-feed", [["A"]]), node("A", wires=[["cur"]]), node("cur")])
    cur = f._nodes["cur"]
    assert f.seek_video_feed(cur) == (f._nodes["src"], 0)
    assert f.seek_video_feed(cur) == (None, None)
    assert f._visited_node_ids == ["cur", "A", "cur"]


def test_direct_source_found_even_when_visited(node):
    f = loaded([node("src", "video-feed", [["cur"]]), node("cur")])
    f._visited_node_ids = ["src", "cur"]
    assert f.seek_video_feed(f._nodes["cur"]) == (f._nodes["src"], 0)


def test_walks_before_any_load(node):
    f = FlowAPIWrapper()
    assert f.seek_prev_nodes(node("a")) == []
    assert f.seek_video_feed(node("a")) == (None, None)
    assert f.seek_next_nodes(node("a")) == []
    with pytest.raises(KeyError):
        f.seek_next_nodes(node("a", wires=[["b"]]))


def test_walk_gaps(node):
    f = loaded([node("p", wires=[["cur"]])])
    # a node without "id": its predecessors are looked for as None, and the
    # walk upstream fails once they are listed
    assert f.seek_prev_nodes({"wires": []}) == []
    with pytest.raises(KeyError):
        f.seek_video_feed({"wires": []})
    f._nodes["p"] = {"id": "p", "wires": [["cur"]]}  # a predecessor without type
    with pytest.raises(KeyError, match="type"):
        f.seek_video_feed(node("cur"))


@pytest.mark.parametrize("method", ["seek_prev_nodes", "seek_next_nodes", "seek_video_feed"])
@pytest.mark.parametrize("value", [None, [], "cur", type("D", (dict,), {})(id="x")])
def test_walks_take_exactly_a_dict(method, value):
    f = FlowAPIWrapper()
    with pytest.raises(TypeError, match="Argument 'cur_node' has incorrect type"):
        getattr(f, method)(value)
    assert f._visited_node_ids == []


def test_source_types_are_read_from_the_module_at_each_check(monkeypatch, node):
    kinds = types.SimpleNamespace(
        **{name: types.SimpleNamespace(type="camera-%d" % i)
           for i, name in enumerate(["VideoFeed", "VFVideoFile", "VFUsbCamera", "VFIpCamera"])})
    f = loaded([node("s", "camera-3", [["cur"]]), node("old", "video-feed", [["cur"]]), node("cur")])
    monkeypatch.setattr(flow, "Module", kinds)
    assert f.seek_video_feed(f._nodes["cur"]) == (f._nodes["s"], 0)


def test_attributes_are_read_in_the_order_python_reads_them(node):
    # self._nodes[self.node_id] reads the table before the id, and
    # self._visited_node_ids.append(cur_node["id"]) the list before the id
    seen = []

    class Recorded(FlowAPIWrapper):
        def __getattribute__(self, name):
            if name in ("_nodes", "node_id", "node_type", "_visited_node_ids"):
                seen.append(name)
            return super().__getattribute__(name)

        def _load_flow(self, timeout=300):
            self._nodes = {n["id"]: n for n in nodes}
            return True

    nodes = [node("s", "video-feed", [["a"]]), node("a", wires=[["c"]]), node("c")]
    assert Recorded(node_id="c", node_type="function").parse_flow()["vid_fed"]["port"] == 0
    assert seen == ["_nodes", "node_id", "node_type", "_nodes", "node_id",
                    "_nodes",  # predecessors of c
                    "_nodes",  # successors of c
                    "_nodes", "_visited_node_ids",  # the walk from c
                    "_nodes", "_visited_node_ids",  # a passes over, a is not listed
                    "_nodes", "_visited_node_ids"]  # the walk from a, which finds s

    f = FlowAPIWrapper()
    del f._visited_node_ids
    with pytest.raises(AttributeError, match="_visited_node_ids"):
        f.seek_video_feed({"wires": []})


def test_overrides_are_used_by_the_walk(node):
    class OnlyFirst(FlowAPIWrapper):
        def seek_prev_nodes(self, cur_node):
            return FlowAPIWrapper.seek_prev_nodes(self, cur_node)[:1]

    f = OnlyFirst()
    f._nodes = {n["id"]: n for n in [node("a", wires=[["cur"]]), node("s", "video-feed", [["cur"]]), node("cur")]}
    assert f.seek_video_feed(f._nodes["cur"]) == (None, None)


def test_deep_chain_does_not_crash(node):
    depth = sys.getrecursionlimit() * 2
    nodes = [node("n0", "video-feed", [["n1"]])]
    nodes += [node("n%d" % i, wires=[["n%d" % (i + 1)]]) for i in range(1, depth)]
    nodes.append(node("n%d" % depth))
    f = loaded(nodes)
    # the interpreter's recursion limit ends the walk, or (where only the C
    # stack bounds kit functions, as from 3.13) the walk reaches the source
    try:
        found = f.seek_video_feed(f._nodes["n%d" % depth])
    except RecursionError:
        pass
    else:
        assert found == (nodes[0], 0)
    # a chain within the limit is walked to its source
    short = loaded(nodes[:50] + [node("n50")])
    assert short.seek_video_feed(short._nodes["n50"]) == (nodes[0], 0)


def test_flow_walks_keep_memory_flat(flow_server, pipeline, monkeypatch):
    import logging

    quiet = logging.getLogger("flow-test-quiet")
    quiet.disabled = True
    monkeypatch.setattr(flow, "logger", quiet)
    flow_server.serve(flows=pipeline)
    f = client_for(flow_server, node_id="od", node_type="object-detection")
    f.parse_flow()
    cur = f._nodes["od"]

    def video():
        f.seek_video_feed(cur)
        f._visited_node_ids.clear()

    loops = [
        (lambda: f.seek_prev_nodes(cur), 100_000),
        (lambda: f.seek_next_nodes(cur), 100_000),
        (video, 100_000),
        (lambda: FlowAPIWrapper("h", 1880.5, "", None), 100_000),
        (lambda: (f.parse_flow(), flow_server.requests.clear()), 300),  # the server keeps a request log
    ]
    assert_flat(loops)
