"""The example pipeline, run as the README runs it, for a few frames: every
frame the source writes comes out of the detection node, and the detections
that survive its filters are the shapes that the source drew inside the
include regions."""

import json
import os
import signal
import subprocess
import sys
import time

import cv2
import pytest
from shapely.geometry import Point, Polygon

from servers import FlowServer, wait_for
from tarn_sdk.redis.utils import gen_redis_key_local

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLES = os.path.join(ROOT, "examples")
FRAMES = 40


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    workdir = tmp_path_factory.mktemp("example")
    env = {k: v for k, v in os.environ.items() if k not in ("NODE_RED_HOST", "REDIS_HOST")}
    done = subprocess.run(
        [sys.executable, os.path.join(EXAMPLES, "run_example.py"), "--frames", str(FRAMES),
         "--json", str(workdir / "summary.json"), "--snapshot", str(workdir / "last.png")],
        capture_output=True, text=True, timeout=120, env=env)
    assert done.returncode == 0, done.stdout + done.stderr
    with open(workdir / "summary.json") as f:
        return json.load(f), done.stdout, workdir


def expected_labels(drawn, node, size, margin=0.01):
    """The labels the node should keep in one frame, or None when a shape's
    centre lies too near a region's edge to say."""
    include = [Polygon(r["points"]) for r in node["regions"] if r["include"]]
    exclude = [Polygon(r["points"]) for r in node["regions"] if not r["include"]]
    kept = []
    for shape in drawn:
        left, top, width, height = shape["tlwh"]
        centre = Point((left + width / 2) / size[0], (top + height / 2) / size[1])
        if any(p.exterior.distance(centre) < margin for p in include + exclude):
            return None
        inside = any(p.contains(centre) and not any(p.intersection(e).contains(centre) for e in exclude)
                     for p in include)
        if inside and shape["label"] in node["labels"]:
            kept.append(shape["label"])
    return sorted(kept)


def test_every_frame_comes_through(run):
    summary, stdout, _ = run
    src, det = summary["source"], summary["detection"]
    assert src["frames_written"] == det["frames_read"] == det["frames_written"] == FRAMES
    assert det["errors"] == 0 and src["unanswered"] == 0
    assert "frames: %d written by the source, %d read" % (FRAMES, FRAMES) in stdout
    counts = det["detections"]
    assert counts["detected"] >= counts["after_labels"] >= counts["after_nms"] >= counts["after_roi"] > 0


def test_survivors_are_the_shapes_drawn_inside_the_regions(run):
    summary, _, _ = run
    with open(os.path.join(EXAMPLES, "flow.json")) as f:
        node = next(n for n in json.load(f)["flows"] if n["id"] == "det1")
    size = summary["source"]["frame_size"]
    judged = 0
    for drawn, kept in zip(summary["source"]["truth"], summary["detection"]["kept"]):
        expected = expected_labels(drawn, node, size)
        if expected is None:
            continue
        judged += 1
        assert sorted(k["label"] for k in kept) == expected
        for k in kept:
            # in pixels: the kept candidate may be the one from the grown mask
            truth = next(d["tlwh"] for d in drawn if d["label"] == k["label"])
            box = [k["tlwh"][0] * size[0], k["tlwh"][1] * size[1], k["tlwh"][2] * size[0], k["tlwh"][3] * size[1]]
            assert box == pytest.approx(truth, abs=5)
            assert k["roi_id"] and set(k["roi_id"]) <= {"left", "dock"}
    assert judged > FRAMES // 2


def test_status_and_snapshot(run):
    summary, _, workdir = run
    status = summary["detection"]["status"]
    assert status["id"] == "det1" and status["type"] == "tarn-detect" and status["msg_type"] == "info"
    assert status["frames"] == [FRAMES] and status["last_error"] == [""]
    image = cv2.imread(str(workdir / "last.png"))
    assert image.shape == (360, 640, 3)


@pytest.fixture
def node_services(own_redis, tmp_path):
    """The environment that names the node programs' services: a Redis of
    this test (which it may kill and start again on the same port) and a
    flow server with the example's flow.  The status reporter's link keeps
    trying its fixed broker port on loopback; the nodes do without it."""
    flows = FlowServer()
    with open(os.path.join(EXAMPLES, "flow.json"), "rb") as f:
        flows.serve(body=f.read())
    yield {"NODE_RED_HOST": flows.host, "NODE_RED_PORT": str(flows.port),
           "REDIS_HOST": own_redis.host, "REDIS_PORT": str(own_redis.port), "MQTT_HOST": "127.0.0.1"}
    flows.close()


def test_the_nodes_ride_out_a_redis_restart(own_redis, node_services, tmp_path):
    """Redis killed a second after the first answer and back 5 s later on
    the same port: both node programs wait, reconnect, subscribe again and
    go on, and both end with status 0."""
    summary_path = tmp_path / "summary.json"
    env = dict(os.environ, TARN_LOG_DIR=str(tmp_path / "logs"), **node_services)
    # a group of its own, so that node programs left behind can be ended
    example = subprocess.Popen(
        [sys.executable, os.path.join(EXAMPLES, "run_example.py"), "--frames", "300", "--json", str(summary_path)],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env, start_new_session=True)
    try:
        answers = gen_redis_key_local("det1", 0)
        client = own_redis.client()
        assert wait_for(lambda: example.poll() is not None or client.exists(answers), timeout=30, interval=0.01)
        time.sleep(1.0)
        own_redis.kill()
        time.sleep(5.0)
        own_redis.start()
        output, _ = example.communicate(timeout=60)
    finally:
        if example.poll() is None:
            os.killpg(example.pid, signal.SIGKILL)
            output, _ = example.communicate()
    assert example.returncode == 0, output
    with open(summary_path) as f:
        summary = json.load(f)
    written, answered = summary["source"]["frames_written"], summary["detection"]["frames_written"]
    assert 0 < written < 300  # some frames fell into the outage
    assert answered >= 0.9 * written, output
    with open(tmp_path / "logs" / "EXAMPLE_NOTIFY.log") as f:
        log = f.read()
    for node in ("det1", "vsrc1"):  # each waited on the other's key
        assert "Redis is back; subscribed to %s_notify again" % gen_redis_key_local(node, 0) in log


def test_an_interrupted_detection_node_stops_its_reporter_and_exits(node_services, tmp_path):
    """Whatever ends the node's loop, its status reporter (whose threads
    would keep the process alive) is stopped on the way out."""
    env = dict(os.environ, TARN_LOG_DIR=str(tmp_path / "logs"), NODE_ID="det1", NODE_TYPE="tarn-detect",
               PYTHONPATH=os.pathsep.join(p for p in (EXAMPLES, os.environ.get("PYTHONPATH")) if p), **node_services)
    node = subprocess.Popen([sys.executable, os.path.join(EXAMPLES, "detection_node.py")],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        assert node.stdout.readline() == "ready\n"
        node.send_signal(signal.SIGINT)
        _, errors = node.communicate(timeout=20)
    finally:
        if node.poll() is None:
            node.kill()
            node.communicate()
    assert node.returncode != 0 and "KeyboardInterrupt" in errors
