"""A module body may run more than once in a process (``del sys.modules[...]``
and import again, ``importlib.reload``), as a Python module's may.  Objects
made by every run stay in use afterwards, side by side with those of the
latest run, and give the same answers.  Each extension module is imported
21 times over in a fresh interpreter, so that a crash shows as an exit
status."""

import subprocess
import sys
import textwrap

import pytest

SCRIPT = r"""
import importlib, socket, sys, tempfile, types

name = sys.argv[1]

def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port

NODES = {
    "a": {"id": "a", "type": "video-feed", "name": "A", "wires": [["b"]]},
    "b": {"id": "b", "type": "det", "name": "B", "wires": [["c"]]},
    "c": {"id": "c", "type": "view", "name": "C", "wires": []},
}

def make(m):
    if name == "tarn_sdk.nodered.flow":
        w = m.FlowAPIWrapper(node_id="b", node_type="det")
        w._nodes = NODES
        return w
    if name == "tarn_sdk.redis.tarn_data":
        return m.TarnData(0, NODES["b"], NODES["a"], 0)
    if name == "tarn_sdk.redis.stream_sweep":
        flow = types.SimpleNamespace(_nodes=NODES)
        return m.StreamSweepManager(None, flow, NODES["a"], "redis_a_0")
    if name == "tarn_sdk.detection.object":
        return m.Detection(1, "car", 0.9, [0.1, 0.1, 0.2, 0.2])
    if name == "tarn_sdk.detection.box_cull":
        return m
    if name == "tarn_sdk.detection.arch_sniff":
        return m
    if name == "tarn_sdk.roi.roi_filter":
        region = {"roi_id": 1, "label": "r", "include": True,
                  "points": [[0, 0], [0.5, 0], [0.5, 0.5], [0, 0.5]]}
        return m.RoiFilter([region], (100, 100))
    if name == "tarn_sdk.mqtt.mqtt_link":
        link = m.MqttLink(port=closed_port(), subscribe_topics=["t"])
        link.stop()
        link.join()
        return link
    if name == "tarn_sdk.status.status_cache":
        return m.StatusCaching(node_id="n", node_name="N", node_type="t", log_interval=5)
    if name == "tarn_sdk.model.fetch":
        return m
    if name == "tarn_sdk.logging.log_tags":
        return m.LogTagsGenerator("node-1234567890", 0)
    if name == "tarn_sdk.structures.dropq":
        return m.DropQueue(2)
    if name == "tarn_sdk.debug.mem_trace":
        return m.MemTraceManager(limit=3)
    if name == "tarn_sdk.redis._frametext":
        return m
    if name == "tarn_sdk._testcore":
        return m.Probe(3)
    raise SystemExit("no case for " + name)

def use(m, o):
    if name == "tarn_sdk.nodered.flow":
        return [e["node"]["id"] for e in o.seek_next_nodes(NODES["b"])]
    if name == "tarn_sdk.redis.tarn_data":
        record = o.create_tarn_data(result=[1])
        o.parse_tarn_data(dict(record, frame=None))
        return (record["meta"]["source"]["source_key"], o.meta.to_dict()["module"]["id"])
    if name == "tarn_sdk.redis.stream_sweep":
        return [e["node_id"] for e in o._discover_downstream_nodes(NODES["a"], set())]
    if name == "tarn_sdk.detection.object":
        return (o.to_dict()["score"], [d.label for d in m.filter_labels([o], ["car"])])
    if name == "tarn_sdk.detection.box_cull":
        return o.non_max_suppression_cv([[0, 0, 10, 10], [1, 1, 10, 10], [50, 50, 5, 5]], [0.9, 0.8, 0.7])
    if name == "tarn_sdk.detection.arch_sniff":
        return o.detect_model_architecture("yolov3_tiny")
    if name == "tarn_sdk.roi.roi_filter":
        item = types.SimpleNamespace(tlwh=[0.1, 0.1, 0.1, 0.1], info={})
        return [dict(i.info) for i in o.filter_in_roi([item])]
    if name == "tarn_sdk.mqtt.mqtt_link":
        o._on_message(None, None, types.SimpleNamespace(topic="t", payload=b'{"source_key": "k"}'))
        return sorted(map(str, o.get_last_published_msg()))
    if name == "tarn_sdk.status.status_cache":
        o.update_status_info({"frames": 3}, 1)
        o.update_error_info("boom")
        # (the time stamps are whole seconds, which may tick between runs)
        return [{k: v for k, v in buf.items() if k != "ts"} for buf in (o._status_buf, o._error_buf)]
    if name == "tarn_sdk.model.fetch":
        with tempfile.TemporaryDirectory() as d:
            open(d + "/model.onnx", "wb").close()
            return o.check_model_type(d)
    if name == "tarn_sdk.logging.log_tags":
        return o.format_log_with_id("m", "t")
    if name == "tarn_sdk.structures.dropq":
        for i in range(3):
            o.put(i)
        return o.drain_fast(10)
    if name == "tarn_sdk.debug.mem_trace":
        o.stop()
        return o._limit
    if name == "tarn_sdk.redis._frametext":
        return o.b85decode(o.b85encode(b"frame text"))
    if name == "tarn_sdk._testcore":
        return (o.get(), m.describe(1, "x"))

runs = []
answers = set()
for i in range(21):
    sys.modules.pop(name, None)
    m = importlib.import_module(name)
    if i % 5 == 4:
        m = importlib.reload(m)
    runs.append((m, make(m)))
    # every object so far, the older ones after the module body ran again
    answers |= {repr(use(m, o)) for m, o in runs}
print(len(answers), answers.pop())
"""

MODULES = [
    "tarn_sdk.nodered.flow",
    "tarn_sdk.redis.tarn_data",
    "tarn_sdk.redis.stream_sweep",
    "tarn_sdk.detection.object",
    "tarn_sdk.detection.box_cull",
    "tarn_sdk.detection.arch_sniff",
    "tarn_sdk.roi.roi_filter",
    "tarn_sdk.mqtt.mqtt_link",
    "tarn_sdk.status.status_cache",
    "tarn_sdk.model.fetch",
    "tarn_sdk.logging.log_tags",
    "tarn_sdk.structures.dropq",
    "tarn_sdk.debug.mem_trace",
    "tarn_sdk.redis._frametext",
    "tarn_sdk._testcore",
]


@pytest.mark.parametrize("name", MODULES)
def test_module_body_runs_again_and_old_objects_still_work(name):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(SCRIPT), name],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    count, answer = done.stdout.strip().split(" ", 1)
    assert count == "1", done.stdout  # one answer, whichever run made the object
