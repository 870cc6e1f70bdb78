"""The example pipeline, run as the README runs it, for a few frames: every
frame the source writes comes out of the detection node, and the detections
that survive its filters are the shapes that the source drew inside the
include regions.  Then its node programs against a Redis that restarts, dies,
freezes or is not there yet, against a peer that dies, and told to stop: each
ends by itself in bounded time, saying why in one log line, with its report
and the exit status that tells why, never with a traceback."""

import json
import os
import select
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

# The programs' exit statuses (examples/node_exit.py)
REDIS_LOST, PEER_SILENT = 3, 4
# The waits the programs are given here: a few seconds each, and the one for
# the peer shorter than the one for Redis, so that an outage taken for a
# silent peer ends the program with the wrong status.
REDIS_TIMEOUT = "4"
PEER_TIMEOUT = "2"
# How long a program that must end by itself gets, many times its waits: the
# machine may be loaded.
BOUND = 60.0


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
    this test (which it may kill, pause and start again on the same port)
    and a flow server with the example's flow.  The status reporter's link
    keeps trying its fixed broker port on loopback; the nodes do without
    it."""
    flows = FlowServer()
    with open(os.path.join(EXAMPLES, "flow.json"), "rb") as f:
        flows.serve(body=f.read())
    yield {"NODE_RED_HOST": flows.host, "NODE_RED_PORT": str(flows.port),
           "REDIS_HOST": own_redis.host, "REDIS_PORT": str(own_redis.port), "MQTT_HOST": "127.0.0.1"}
    flows.close()


# Started with SIGINT ignored, as a background job of a non-interactive shell
# starts a program (and this suite's own children, when it is started so).
AS_BACKGROUND_JOB = [sys.executable, "-c", "import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_IGN); "
                     "os.execv(sys.executable, [sys.executable] + sys.argv[1:])"]


class Program:
    """A node program of the example, run by a test in a process group of
    its own, logging into a directory of its own."""

    KINDS = {"det1": ("detection_node.py", "tarn-detect", "EXAMPLE_DETECT"),
             "vsrc1": ("video_source.py", "video-feed", "EXAMPLE_SOURCE")}

    def __init__(self, node_id, services, tmp_path, *options):
        script, node_type, self.logger = self.KINDS[node_id]
        self.node_id = node_id
        self.logs = tmp_path / node_id
        self.report_path = tmp_path / (node_id + ".json")
        env = dict(os.environ, TARN_LOG_DIR=str(self.logs), TARN_LOG_LEVEL="WARNING", NODE_ID=node_id,
                   NODE_TYPE=node_type, **services)
        env["PYTHONPATH"] = os.pathsep.join(p for p in (EXAMPLES, os.environ.get("PYTHONPATH")) if p)
        self.proc = subprocess.Popen(
            AS_BACKGROUND_JOB + [os.path.join(EXAMPLES, script), "--report", str(self.report_path)] + list(options),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env, start_new_session=True)
        self.output = self.errors = None

    def ready(self, timeout=BOUND):
        """Wait for the detection node's "ready" (subscribed to its source)."""
        assert select.select([self.proc.stdout], [], [], timeout)[0], "no ready in %g s" % timeout
        assert self.proc.stdout.readline() == "ready\n", self.finish()

    def finish(self, timeout=BOUND):
        """Its exit status, once it has ended by itself within ``timeout``."""
        self.output, self.errors = self.proc.communicate(timeout=timeout)
        return self.proc.returncode

    def log(self):
        path = self.logs / (self.logger + ".log")
        return path.read_text() if path.exists() else ""

    def report(self):
        with open(self.report_path) as f:
            return json.load(f)

    def end(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.communicate()

    def assert_ended(self, status, line):
        """Ended with ``status``, having said why in one line that holds
        ``line``, with its report and without a traceback."""
        assert self.proc.returncode == status, (self.log(), self.errors)
        said = [entry for entry in self.log().splitlines() if "giving up" in entry or "stopped by" in entry]
        assert len(said) == 1 and line in said[0], said
        assert self.report()["exit_status"] == status
        assert "Traceback" not in self.errors, self.errors


@pytest.fixture
def programs(node_services, tmp_path):
    """``programs(node_id, *options)`` starts a node program against the
    test's services; whatever is left running at the end is killed."""
    started = []

    def start(node_id, *options):
        program = Program(node_id, node_services, tmp_path, *options)
        started.append(program)
        return program

    yield start
    for program in started:
        program.end()


def running_pipeline(programs, own_redis, frames=300):
    """Both programs, with short waits, once the first answer is stored."""
    det = programs("det1", "--redis-timeout", REDIS_TIMEOUT, "--idle-timeout", PEER_TIMEOUT)
    det.ready()
    src = programs("vsrc1", "--frames", str(frames), "--redis-timeout", REDIS_TIMEOUT,
                   "--answer-timeout", PEER_TIMEOUT)
    client = own_redis.client()
    assert wait_for(lambda: src.proc.poll() is not None or client.exists(gen_redis_key_local("det1", 0)),
                    timeout=BOUND, interval=0.01)
    assert src.proc.poll() is None
    return det, src


@pytest.mark.parametrize("restarts, outage", [(1, 5.0), (2, 3.0)])
def test_the_nodes_ride_out_redis_restarts(own_redis, node_services, tmp_path, restarts, outage):
    """Redis killed a second after answers flow and back a few seconds
    later on the same port, once or twice: both node programs wait,
    reconnect, subscribe again and go on, and the run ends with status 0."""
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
        for _ in range(restarts):
            answer = client.get(answers)
            # answers flow (again)
            assert wait_for(lambda: example.poll() is not None or client.get(answers) != answer, timeout=30,
                            interval=0.01)
            time.sleep(1.0)
            assert example.poll() is None
            own_redis.kill()
            time.sleep(outage)
            own_redis.start()
            client = own_redis.client()
        output, _ = example.communicate(timeout=90)
    finally:
        if example.poll() is None:
            os.killpg(example.pid, signal.SIGKILL)
            output, _ = example.communicate()
    assert example.returncode == 0, output
    with open(summary_path) as f:
        summary = json.load(f)
    written, answered = summary["source"]["frames_written"], summary["detection"]["frames_written"]
    assert 0 < written < 300  # some frames fell into the outages
    assert answered >= 0.9 * written, output
    for node in ("det1", "vsrc1"):  # each waited on the other's key, in its own log directory
        with open(tmp_path / "logs" / node / "EXAMPLE_NOTIFY.log") as f:
            log = f.read()
        other = "vsrc1" if node == "det1" else "det1"
        # A subscription finds out about an outage only when the node next
        # waits on it, which a node still busy with earlier records may not
        # do before Redis is back: at least one outage is seen and mended.
        assert "Redis is back; subscribed to %s_notify again" % gen_redis_key_local(other, 0) in log


@pytest.mark.parametrize("fault", ["killed", "frozen"])
def test_a_lost_redis_ends_both_programs(own_redis, programs, fault):
    """Redis killed for good, or frozen (SIGSTOP) past the programs' wait:
    each gives up once Redis has not answered for --redis-timeout, even
    though its wait for the other node is shorter (an outage is not a silent
    peer).  Frozen, it says so while Redis is still stopped; the detection
    node's status reporter, inside a call to the frozen server, lets the
    process end once Redis resumes."""
    det, src = running_pipeline(programs, own_redis)
    if fault == "killed":
        own_redis.kill()
    else:
        own_redis.pause()
    try:
        assert src.finish() == REDIS_LOST, (src.log(), src.errors)
        assert wait_for(lambda: "giving up" in det.log(), timeout=BOUND), det.log()
    finally:
        if fault == "frozen":
            own_redis.resume()
    det.finish()
    for program in (src, det):
        program.assert_ended(REDIS_LOST, "has not answered for")
    assert 0 < src.report()["frames_written"] < 300
    assert 0 < det.report()["frames_read"] < 300


@pytest.mark.parametrize("comes_back", [False, True], ids=["never", "late"])
def test_a_redis_away_at_the_start_is_waited_for(own_redis, programs, comes_back):
    """Both programs started while Redis is down: they wait for it, and run
    once it comes; when it does not come, they give up as they would in an
    outage (no traceback from the first subscription)."""
    own_redis.kill()
    det = programs("det1", "--redis-timeout", "20" if comes_back else REDIS_TIMEOUT)
    src = programs("vsrc1", "--frames", "10", "--redis-timeout", "20" if comes_back else REDIS_TIMEOUT)
    if comes_back:
        time.sleep(2.0)
        own_redis.start()
        assert src.finish() == det.finish() == 0, (src.log(), det.log(), src.errors, det.errors)
        assert src.report()["frames_drawn"] == 10 and det.report()["frames_written"] > 0
    else:
        assert src.finish() == det.finish() == REDIS_LOST
        for program in (src, det):
            program.assert_ended(REDIS_LOST, "has not answered for")
        assert det.output == ""  # never ready


@pytest.mark.parametrize("victim, line", [("det1", "det1 has not answered for"),
                                          ("vsrc1", "no record from vsrc1 for")])
def test_the_program_left_alone_gives_up(own_redis, programs, victim, line):
    """One node program killed while frames flow: the other stops waiting
    for it once --answer-timeout (source) or --idle-timeout (detection
    node) has passed while Redis answered."""
    det, src = running_pipeline(programs, own_redis)
    dead, alone = (det, src) if victim == "det1" else (src, det)
    dead.end()
    assert alone.finish() == PEER_SILENT
    alone.assert_ended(PEER_SILENT, line)


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
@pytest.mark.parametrize("node_id", ["det1", "vsrc1"])
def test_a_stop_signal_ends_a_program_cleanly(own_redis, programs, node_id, signum):
    """SIGINT or SIGTERM, even to a program that was started with SIGINT
    ignored: it ends by itself with 128 + the signal's number, having
    stopped what it started (the detection node's status reporter, whose
    threads would keep the process alive)."""
    program = programs(node_id, "--frames", "300") if node_id == "vsrc1" else programs(node_id)
    if node_id == "det1":
        program.ready()
    else:  # alone, it waits for answers to its first frame
        client = own_redis.client()
        assert wait_for(lambda: program.proc.poll() is not None or client.exists(gen_redis_key_local("vsrc1", 0)),
                        timeout=BOUND, interval=0.01)
    program.proc.send_signal(signum)
    assert program.finish(timeout=20) == 128 + signum
    program.assert_ended(128 + signum, "stopped by %s" % signal.Signals(signum).name)


@pytest.mark.parametrize("case", ["not in the flow", "no Redis"])
def test_the_runner_says_why_a_node_did_not_start(own_redis, node_services, tmp_path, case):
    """A detection node that fails before it is ready: the runner names it
    and its exit status, shows its last log lines and where its logs are,
    and exits 1, without a traceback."""
    options = ["--frames", "10"]
    if case == "not in the flow":
        options += ["--det-id", "nosuch"]
        status, line = "1 (could not set itself up)", "this node is not in the flow (KeyError: 'nosuch')"
    else:
        own_redis.kill()
        options += ["--redis-timeout", "2"]
        status, line = "3 (Redis lost)", "has not answered for"
    env = dict(os.environ, TARN_LOG_DIR=str(tmp_path / "logs"), **node_services)
    done = subprocess.run([sys.executable, os.path.join(EXAMPLES, "run_example.py")] + options,
                          capture_output=True, text=True, env=env, timeout=BOUND)
    assert done.returncode == 1, done.stdout + done.stderr
    told = done.stderr.splitlines()
    assert told[0] == "run_example.py: the detection node did not start: exit status %s" % status
    assert "  its last log lines:" in told and any(line in entry for entry in told), told
    logs = str(tmp_path / "logs" / ("nosuch" if case == "not in the flow" else "det1"))
    assert told[-1] == "  its logs: %s" % logs
    assert os.path.exists(os.path.join(logs, "EXAMPLE_DETECT.log"))
    assert "Traceback" not in done.stdout + done.stderr
