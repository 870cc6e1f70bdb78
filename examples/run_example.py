"""Runs the example pipeline: a video source and a detection node, each a
node program of its own, for a number of frames, then prints a summary.

With neither NODE_RED_HOST nor REDIS_HOST set it brings its own services and
stops them afterwards: a local redis-server, a local mosquitto on port 1883
(the status reporter's broker port; an MQTT broker already answering there
is used as it is) and a small HTTP server that serves examples/flow.json as
the Node-RED admin API.  Otherwise the node programs use the services that
the environment names (NODE_RED_HOST, NODE_RED_PORT, REDIS_HOST, REDIS_PORT,
MQTT_HOST), with a flow into which examples/flow.json was imported.

    python examples/run_example.py [--frames 300] [--snapshot last.png]

Each node program logs into a directory of its own, <logs>/<node id>, where
<logs> is $TARN_LOG_DIR or else a new directory in the temporary directory
(removed after a run that succeeded); what a node prints goes to
console.txt there.  When a node program fails, the runner says which, with
its exit status, its last log lines and where its logs are, and exits 1.
"""

import argparse
import contextlib
import http.server
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

from node_exit import Stopped, meaning, seconds, stop_on_signals

HERE = os.path.dirname(os.path.abspath(__file__))
STAGES = ("parse", "detect", "filters", "build", "write")
# A log line of the kit's format begins with its time.
LOG_LINE = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} ")
SHOWN_LINES = 8


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def answers(port):
    with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", port), timeout=0.2):
        return True
    return False


def wait_until(check, what, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            raise RuntimeError("%s did not start" % what)
        time.sleep(0.05)


def find(binary):
    path = shutil.which(binary) or shutil.which(binary, path="/usr/sbin:/usr/local/sbin")
    if not path:
        raise RuntimeError("%s is not installed (see the README's setup)" % binary)
    return path


class LocalServices:
    """redis-server, mosquitto and the flow server, for one run; the
    servers' output goes to ``logs``."""

    def __init__(self, workdir, logs):
        self.workdir = workdir
        self.logs = logs
        self.processes = []
        self.httpd = None
        self.env = {}

    def start(self):
        redis_port = free_port()
        self.spawn([find("redis-server"), "--port", str(redis_port), "--bind", "127.0.0.1",
                    "--save", "", "--appendonly", "no", "--dir", self.workdir], "redis")
        wait_until(lambda: answers(redis_port), "redis-server")
        if not answers(1883):
            conf = os.path.join(self.workdir, "mosquitto.conf")
            with open(conf, "w") as f:
                f.write("listener 1883 127.0.0.1\nallow_anonymous true\npersistence false\n")
            self.spawn([find("mosquitto"), "-c", conf], "mosquitto")
            wait_until(lambda: answers(1883), "mosquitto")

        with open(os.path.join(HERE, "flow.json"), "rb") as f:
            flow = f.read()

        class AdminApi(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                found = self.path == "/flows"
                self.send_response(200 if found else 404)
                self.send_header("Content-Type", "application/json")
                self.end_headers()
                self.wfile.write(flow if found else b"{}")

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), AdminApi)
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()
        self.env = {"NODE_RED_HOST": "127.0.0.1", "NODE_RED_PORT": str(self.httpd.server_address[1]),
                    "REDIS_HOST": "127.0.0.1", "REDIS_PORT": str(redis_port), "MQTT_HOST": "127.0.0.1"}

    def spawn(self, argv, name):
        with open(os.path.join(self.logs, name + ".log"), "ab") as log:
            self.processes.append(subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, cwd=self.workdir))

    def stop(self):
        if self.httpd:
            self.httpd.shutdown()
            self.httpd.server_close()
        for proc in reversed(self.processes):
            proc.terminate()
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


class NodeFailed(Exception):
    """A node program did not do its job (its exit status says why)."""

    def __init__(self, *nodes):
        super().__init__(", ".join(node.name for node in nodes))
        self.nodes = nodes


class Node:
    """A node program running as a process of its own, logging into its
    own directory."""

    def __init__(self, name, node_id, node_type, argv, services_env, logs):
        self.name = name
        self.logs = os.path.join(logs, node_id)
        os.makedirs(self.logs, exist_ok=True)
        env = dict(os.environ, **services_env)
        env.update(NODE_ID=node_id, NODE_TYPE=node_type, TARN_LOG_DIR=self.logs, PYTHONPATH=os.pathsep.join(
            p for p in (HERE, os.environ.get("PYTHONPATH")) if p))
        env.setdefault("TARN_LOG_LEVEL", "WARNING")
        with open(os.path.join(self.logs, "console.txt"), "ab") as console:
            self.proc = subprocess.Popen([sys.executable] + argv, stdout=subprocess.PIPE, stderr=console,
                                         text=True, env=env)

    @property
    def failed(self):
        return self.proc.returncode != 0

    def end(self, timeout):
        """Wait up to ``timeout`` seconds, then stop it (SIGTERM, then SIGKILL)."""
        if self.proc.poll() is None:
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.terminate()
                try:
                    self.proc.wait(10)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
        self.proc.stdout.close()

    def last_lines(self, count=SHOWN_LINES):
        """The last ``count`` lines of its log files, in time order, and the
        end of what it printed."""
        entries = []
        for name in sorted(os.listdir(self.logs)):
            if not name.endswith(".log"):
                continue
            with open(os.path.join(self.logs, name), errors="replace") as f:
                for line in f:
                    line = line.rstrip("\n")
                    if LOG_LINE.match(line) or not entries:
                        entries.append([line])
                    else:  # the rest of a message of several lines
                        entries[-1].append(line)
        entries.sort(key=lambda entry: entry[0][:23])
        lines = [line for entry in entries[-count:] for line in entry]
        with open(os.path.join(self.logs, "console.txt"), errors="replace") as f:
            printed = f.read().splitlines()
        return lines, printed[-count:]

    def explain(self, what):
        """Why it failed: exit status, last log lines, where the logs are."""
        status = self.proc.returncode
        out = ["run_example.py: the %s %s: exit status %s (%s)" % (self.name, what, status, meaning(status))]
        lines, printed = self.last_lines()
        if lines:
            out.append("  its last log lines:")
            out += ["    " + line for line in lines]
        if printed:
            out.append("  the end of what it printed:")
            out += ["    " + line for line in printed]
        out.append("  its logs: %s" % self.logs)
        return "\n".join(out)


def run(args, workdir, logs):
    local = not os.environ.get("NODE_RED_HOST") and not os.environ.get("REDIS_HOST")
    services = LocalServices(workdir, logs)
    detector = source = None
    try:
        if local:
            services.start()
        det_report = os.path.join(workdir, "detection.json")
        src_report = os.path.join(workdir, "source.json")
        det_cmd = [os.path.join(HERE, "detection_node.py"), "--report", det_report,
                   "--redis-timeout", str(args.redis_timeout), "--idle-timeout", str(args.idle_timeout)]
        if args.snapshot:
            det_cmd += ["--snapshot", os.path.abspath(args.snapshot)]
        detector = Node("detection node", args.det_id, args.det_type, det_cmd, services.env, logs)
        # It says "ready" once subscribed to its source's records (it may
        # first wait for Redis, up to its --redis-timeout).
        if detector.proc.stdout.readline().strip() != "ready":
            detector.end(10)
            print(detector.explain("did not start"), file=sys.stderr)
            raise NodeFailed(detector)
        started = time.perf_counter()
        source = Node("video source", args.source_id, args.source_type,
                      [os.path.join(HERE, "video_source.py"), "--frames", str(args.frames),
                       "--paced-by", args.det_id, "--report", src_report,
                       "--redis-timeout", str(args.redis_timeout), "--answer-timeout", str(args.answer_timeout)],
                      services.env, logs)
        source.proc.wait()
        # The detection node ends on the source's last record, or by itself
        # once nothing comes or Redis stays away.
        detector.end(args.idle_timeout + args.redis_timeout + 60)
        elapsed = time.perf_counter() - started
        failed = [node for node in (source, detector) if node.failed]
        for node in failed:
            print(node.explain("failed"), file=sys.stderr)
        if failed:
            with contextlib.suppress(OSError, ValueError, KeyError):
                print(frames_line(read_json(det_report), read_json(src_report)), file=sys.stderr)
            raise NodeFailed(*failed)
    finally:
        # Interrupted or failed: no node program is left running.
        for node in (source, detector):
            if node is not None:
                node.end(0)
        services.stop()
    return {"frames": args.frames, "elapsed": elapsed, "source": read_json(src_report),
            "detection": read_json(det_report)}


def read_json(path):
    with open(path) as f:
        return json.load(f)


def frames_line(det, src):
    return ("frames: %d written by the source, %d read and %d written by the detection node (%d errors)"
            % (src["frames_written"], det["frames_read"], det["frames_written"], det["errors"]))


def print_summary(summary):
    det, src = summary["detection"], summary["source"]
    n = max(det["frames_read"], 1)
    print(frames_line(det, src))
    print("detections (all frames): %(detected)d candidates, %(after_labels)d after the label filter, "
          "%(after_nms)d after score and overlap suppression, %(after_roi)d inside the regions" % det["detections"])
    print("time per frame: " + ", ".join("%s %.2f ms" % (s, det["seconds"][s] * 1000 / n) for s in STAGES)
          + " (%.1f frames/s end to end)" % (det["frames_read"] / summary["elapsed"]))
    print("last Status record in Redis: %s" % json.dumps(det["status"]))


def main():
    stop_on_signals()
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=300)
    parser.add_argument("--snapshot", help="PNG of the last frame with the kept detections and the regions")
    parser.add_argument("--json", help="also write the whole summary to this file")
    parser.add_argument("--det-id", default="det1")
    parser.add_argument("--det-type", default="tarn-detect")
    parser.add_argument("--source-id", default="vsrc1")
    parser.add_argument("--source-type", default="video-feed")
    parser.add_argument("--redis-timeout", type=seconds, default=30.0,
                        help="each node gives up once Redis has not answered for this long (default 30 s)")
    parser.add_argument("--answer-timeout", type=seconds, default=10.0,
                        help="the source gives up once the detection node has not answered for this long "
                             "(default 10 s)")
    parser.add_argument("--idle-timeout", type=seconds, default=10.0,
                        help="the detection node gives up once no record has come for this long (default 10 s)")
    args = parser.parse_args()
    logs = os.environ.get("TARN_LOG_DIR")
    own_logs = not logs
    if own_logs:
        logs = tempfile.mkdtemp(prefix="tarn-example-logs-")
    os.makedirs(logs, exist_ok=True)
    try:
        with tempfile.TemporaryDirectory(prefix="tarn-example-") as workdir:
            summary = run(args, workdir, logs)
    except NodeFailed:
        return 1
    except RuntimeError as exc:  # a service that did not start
        print("run_example.py: %s (logs: %s)" % (exc, logs), file=sys.stderr)
        return 1
    except Stopped as stop:
        print("run_example.py: stopped by %s" % stop, file=sys.stderr)
        return stop.status
    if own_logs:
        shutil.rmtree(logs, ignore_errors=True)
    print_summary(summary)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(summary, f)
    return 0


if __name__ == "__main__":
    sys.exit(main())
