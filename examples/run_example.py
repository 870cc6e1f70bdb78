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
"""

import argparse
import contextlib
import http.server
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
STAGES = ("parse", "detect", "filters", "build", "write")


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
    """redis-server, mosquitto and the flow server, for one run."""

    def __init__(self, workdir):
        self.workdir = workdir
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
        log = open(os.path.join(self.workdir, name + ".log"), "wb")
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


def node_env(base, node_id, node_type):
    env = dict(os.environ, **base)
    env.update(NODE_ID=node_id, NODE_TYPE=node_type, PYTHONPATH=os.pathsep.join(
        p for p in (HERE, os.environ.get("PYTHONPATH")) if p))
    env.setdefault("TARN_LOG_LEVEL", "WARNING")
    return env


def run(args, workdir):
    local = not os.environ.get("NODE_RED_HOST") and not os.environ.get("REDIS_HOST")
    services = LocalServices(workdir)
    if local:
        services.start()
    detector = None
    try:
        det_report = os.path.join(workdir, "detection.json")
        src_report = os.path.join(workdir, "source.json")
        det_cmd = [sys.executable, os.path.join(HERE, "detection_node.py"), "--report", det_report]
        if args.snapshot:
            det_cmd += ["--snapshot", os.path.abspath(args.snapshot)]
        detector = subprocess.Popen(det_cmd, stdout=subprocess.PIPE, text=True,
                                    env=node_env(services.env, args.det_id, args.det_type))
        if detector.stdout.readline().strip() != "ready":
            detector.wait()
            raise RuntimeError("the detection node did not start (exit status %s)" % detector.returncode)
        started = time.perf_counter()
        source = subprocess.run(
            [sys.executable, os.path.join(HERE, "video_source.py"), "--frames", str(args.frames),
             "--paced-by", args.det_id, "--report", src_report],
            env=node_env(services.env, args.source_id, args.source_type))
        if detector.wait() or source.returncode:
            raise RuntimeError("a node program failed (source %s, detection %s)"
                               % (source.returncode, detector.returncode))
        elapsed = time.perf_counter() - started
    finally:
        # Interrupted (Ctrl-C) or failed: no node program is left running.
        if detector is not None and detector.poll() is None:
            detector.terminate()
            detector.wait()
        services.stop()
    with open(det_report) as f:
        det = json.load(f)
    with open(src_report) as f:
        src = json.load(f)
    return {"frames": args.frames, "elapsed": elapsed, "source": src, "detection": det}


def print_summary(summary):
    det, src = summary["detection"], summary["source"]
    n = max(det["frames_read"], 1)
    print("frames: %d written by the source, %d read and %d written by the detection node (%d errors)"
          % (src["frames_written"], det["frames_read"], det["frames_written"], det["errors"]))
    print("detections (all frames): %(detected)d candidates, %(after_labels)d after the label filter, "
          "%(after_nms)d after score and overlap suppression, %(after_roi)d inside the regions" % det["detections"])
    print("time per frame: " + ", ".join("%s %.2f ms" % (s, det["seconds"][s] * 1000 / n) for s in STAGES)
          + " (%.1f frames/s end to end)" % (det["frames_read"] / summary["elapsed"]))
    print("last Status record in Redis: %s" % json.dumps(det["status"]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=300)
    parser.add_argument("--snapshot", help="PNG of the last frame with the kept detections and the regions")
    parser.add_argument("--json", help="also write the whole summary to this file")
    parser.add_argument("--det-id", default="det1")
    parser.add_argument("--det-type", default="tarn-detect")
    parser.add_argument("--source-id", default="vsrc1")
    parser.add_argument("--source-type", default="video-feed")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="tarn-example-") as workdir:
        summary = run(args, workdir)
    print_summary(summary)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(summary, f)
    return 0


if __name__ == "__main__":
    sys.exit(main())
