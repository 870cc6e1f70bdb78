"""A Node-RED admin API stand-in: a real HTTP server on loopback whose
replies (status, body, delay) the test sets, and which records what it was
asked."""

import collections
import http.server
import json
import threading
import time

import pytest

Reply = collections.namedtuple("Reply", "status body delay")


class FlowServer:
    def __init__(self):
        self.default = Reply(200, b'{"flows": []}', 0.0)
        self.pending = collections.deque()
        self.requests = []
        self._lock = threading.Lock()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                with server._lock:
                    server.requests.append((self.path, dict(self.headers.items())))
                    reply = server.pending.popleft() if server.pending else server.default
                if reply.delay:
                    time.sleep(reply.delay)
                self.send_response(reply.status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(reply.body)))
                self.end_headers()
                self.wfile.write(reply.body)

            def log_message(self, *args):
                pass

        self._httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._httpd.daemon_threads = True
        self.host, self.port = self._httpd.server_address
        self._thread = threading.Thread(target=self._httpd.serve_forever, args=(0.05,), daemon=True)
        self._thread.start()

    @staticmethod
    def _reply(body=None, status=200, delay=0.0, flows=None):
        if flows is not None:
            body = {"flows": flows}
        if not isinstance(body, bytes):
            body = json.dumps(body).encode()
        return Reply(status, body, delay)

    def serve(self, body=None, status=200, delay=0.0, flows=None):
        """Every request from now on gets this reply."""
        self.pending.clear()
        self.default = self._reply(body, status, delay, flows)

    def then(self, body=None, status=200, delay=0.0, flows=None):
        """The next request not yet answered gets this reply (queued)."""
        self.pending.append(self._reply(body, status, delay, flows))

    def close(self):
        self._httpd.shutdown()
        self._httpd.server_close()


@pytest.fixture
def flow_server():
    server = FlowServer()
    yield server
    server.close()


class FakeClock:
    """Stands in for the flow module's `time`: sleeping advances the clock
    instead of waiting, and each reading finds 10 ms gone, as an attempt
    takes some time; `on_sleep` may act between attempts."""

    def __init__(self, start=1000.0):
        self.now = start
        self.sleeps = []
        self.on_sleep = None

    def time(self):
        self.now += 0.01
        return self.now

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        self.now += seconds
        if self.on_sleep:
            self.on_sleep()


@pytest.fixture
def fake_clock(monkeypatch):
    from tarn_sdk.nodered import flow

    clock = FakeClock()
    monkeypatch.setattr(flow, "time", clock)
    return clock


def make_node(node_id, node_type="function", wires=(), **config):
    node = {"id": node_id, "type": node_type, "name": node_id.upper()}
    node.update(config)
    node["wires"] = [list(port) for port in wires]
    return node


@pytest.fixture
def node():
    return make_node
