"""A model service stand-in: a real HTTP server on loopback that plays both
the model-URL service and the archive storage.  Each path gets the reply the
test sets (status, body, headers, an announced length that may lie, delays
before the reply or in the middle of the body); every request is recorded.
Also a fake clock for the retry window and the model store."""

import collections
import http.server
import threading

import pytest

Reply = collections.namedtuple("Reply", "status body headers length delay stall_after")


class ModelServer:
    def __init__(self):
        self.routes = {}
        self.requests = []
        self._lock = threading.Lock()
        self._release = threading.Event()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            # HTTP/1.0: the connection closes after each reply, so a body
            # without Content-Length ends where the connection does
            def do_GET(self):
                path = self.path.split("?")[0]
                with server._lock:
                    server.requests.append((self.path, dict(self.headers.items())))
                    reply = server.routes.get(path)
                if reply is None:
                    reply = Reply(404, b"not found", {}, "auto", 0.0, None)
                if reply.delay:
                    server._release.wait(reply.delay)
                self.send_response(reply.status)
                for name, value in reply.headers.items():
                    self.send_header(name, value)
                if reply.length == "auto":
                    self.send_header("Content-Length", str(len(reply.body)))
                elif reply.length is not None:
                    self.send_header("Content-Length", str(reply.length))
                self.end_headers()
                try:
                    if reply.stall_after is None:
                        self.wfile.write(reply.body)
                    else:
                        self.wfile.write(reply.body[: reply.stall_after])
                        self.wfile.flush()
                        server._release.wait(30)
                except (BrokenPipeError, ConnectionResetError):
                    pass

            def log_message(self, *args):
                pass

        self._httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._httpd.daemon_threads = True
        self.host, self.port = self._httpd.server_address
        self.base = "http://%s:%d" % (self.host, self.port)
        self._thread = threading.Thread(target=self._httpd.serve_forever, args=(0.05,), daemon=True)
        self._thread.start()

    def serve(self, path, body=b"", status=200, headers=None, length="auto", delay=0.0, stall_after=None):
        """Every request for `path` gets this reply; returns the path's URL.
        `length` is "auto" (the body's), None (no header) or the number to
        announce."""
        if isinstance(body, str):
            body = body.encode()
        self.routes[path] = Reply(status, body, dict(headers or {}), length, delay, stall_after)
        return self.base + path

    def paths(self):
        return [p for p, _ in self.requests]

    def close(self):
        self._release.set()
        self._httpd.shutdown()
        self._httpd.server_close()


@pytest.fixture
def model_server():
    server = ModelServer()
    yield server
    server.close()


@pytest.fixture
def elsewhere():
    """A second server, on another port: another origin than model_server."""
    server = ModelServer()
    yield server
    server.close()


class FakeClock:
    """Stands in for the fetch module's `time`: sleeping advances the clock
    instead of waiting, and every reading finds 10 ms gone."""

    def __init__(self, start=5000.0):
        self.now = start
        self.start = start
        self.sleeps = []

    def time(self):
        self.now += 0.01
        return self.now

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        self.now += seconds


@pytest.fixture
def fake_clock(monkeypatch):
    from tarn_sdk.model import fetch

    clock = FakeClock()
    monkeypatch.setattr(fetch, "time", clock)
    return clock


@pytest.fixture
def store(tmp_path, monkeypatch):
    """The module's model store, inside a sandbox whose other contents the
    tests can check for writes outside the store."""
    from tarn_sdk.model import fetch

    sandbox = tmp_path / "sandbox"
    (sandbox / "store").mkdir(parents=True)
    (sandbox / "outside_dir").mkdir()
    (sandbox / "outside.txt").write_text("outside")
    monkeypatch.setattr(fetch, "BASE_MODEL_DIR", str(sandbox / "store"))
    return sandbox / "store"


@pytest.fixture
def quiet_logger(monkeypatch):
    import logging

    from tarn_sdk.model import fetch

    quiet = logging.getLogger("fetch-test-quiet")
    quiet.disabled = True
    monkeypatch.setattr(fetch, "logger", quiet)
    return quiet
