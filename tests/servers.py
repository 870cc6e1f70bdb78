"""Servers of a test's own, which the test may stop, kill and restart on the
same port: mosquitto (`Broker`) and redis-server (`OwnRedis`); and a
Node-RED admin API stand-in (`FlowServer`).

`OwnRedis` keeps an append-only file, so what it stored survives a kill, and
:meth:`OwnRedis.stored_sets` reads the SET commands back from that file in
the order the server executed them.
"""

import collections
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import threading
import time

import pytest
import redis

HOST = "127.0.0.1"
_HOST = HOST


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind((HOST, 0))
        return sock.getsockname()[1]


_free_port = free_port


def wait_for(predicate, timeout=5.0, interval=0.02):
    """Poll ``predicate`` until it is true or ``timeout`` seconds pass;
    return its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


class Broker:
    """mosquitto on a fixed loopback port, stoppable and restartable."""

    def __init__(self, workdir, extra_config=""):
        self.workdir = workdir
        self.extra_config = extra_config
        self.host = HOST
        with socket.socket() as s:
            s.bind((HOST, 0))
            self.port = s.getsockname()[1]
        self.proc = None
        self.starts = 0

    def _accepts(self):
        try:
            with socket.create_connection((HOST, self.port), timeout=0.5):
                return True
        except OSError:
            return False

    def start(self):
        self.starts += 1
        config = os.path.join(self.workdir, "mosquitto.conf")
        with open(config, "w") as f:
            f.write("listener %d %s\npersistence false\nlog_dest stderr\n%s" % (self.port, HOST, self.extra_config))
        log = open(os.path.join(self.workdir, "mosquitto-%d.log" % self.starts), "wb")
        with log:
            self.proc = subprocess.Popen(["mosquitto", "-c", config], stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=subprocess.STDOUT)
        if not wait_for(lambda: self.proc.poll() is not None or self._accepts(), timeout=10):
            pytest.fail("mosquitto did not start on port %d" % self.port)
        assert self.proc.poll() is None, "mosquitto exited; see %s" % self.workdir

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def _parse_commands(data):
    """Commands (lists of bytes) of an append-only file in RESP form."""
    commands = []
    pos = 0
    while pos < len(data):
        assert data[pos : pos + 1] == b"*", "not a command at byte %d" % pos
        end = data.index(b"\r\n", pos)
        count = int(data[pos + 1 : end])
        pos = end + 2
        args = []
        for _ in range(count):
            end = data.index(b"\r\n", pos)
            size = int(data[pos + 1 : end])
            args.append(data[end + 2 : end + 2 + size])
            pos = end + 2 + size + 2
        commands.append(args)
    return commands


class OwnRedis:
    def __init__(self, workdir):
        self.binary = shutil.which("redis-server") or "/usr/bin/redis-server"
        self.workdir = workdir
        self.host = _HOST
        self.port = None
        self.proc = None
        self._clients = []

    def start(self):
        """Start the server (again on the same port after the first time)."""
        attempts = 1 if self.port else 3
        for _ in range(attempts):
            port = self.port or _free_port()
            log = open(os.path.join(self.workdir, "redis-%d.log" % port), "ab")
            self.proc = subprocess.Popen(
                [
                    self.binary,
                    "--port", str(port),
                    "--bind", _HOST,
                    "--save", "",
                    "--appendonly", "yes",
                    # written before each reply (a background fsync may
                    # postpone that with everysec); a kill loses nothing
                    "--appendfsync", "no",
                    "--aof-use-rdb-preamble", "no",
                    "--dir", self.workdir,
                ],
                stdin=subprocess.DEVNULL,
                stdout=log,
                stderr=subprocess.STDOUT,
            )
            log.close()
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and self.proc.poll() is None:
                probe = redis.Redis(host=_HOST, port=port, socket_connect_timeout=0.5)
                try:
                    if probe.ping():
                        self.port = port
                        return
                except redis.RedisError:
                    time.sleep(0.02)
                finally:
                    probe.close()
            self._end()
        pytest.fail("own redis-server did not start", pytrace=False)

    def pause(self):
        self.proc.send_signal(signal.SIGSTOP)

    def resume(self):
        self.proc.send_signal(signal.SIGCONT)

    def kill(self):
        self.proc.kill()
        self.proc.wait()

    def client(self):
        client = redis.Redis(host=self.host, port=self.port)
        self._clients.append(client)
        return client

    def stored_sets(self):
        """(key, value) of every SET the server executed, in order."""
        folder = os.path.join(self.workdir, "appendonlydir")
        with open(os.path.join(folder, "appendonly.aof.manifest")) as manifest:
            names = [line.split()[1] for line in manifest if line.strip()]
        sets = []
        for name in names:
            with open(os.path.join(folder, name), "rb") as f:
                for command in _parse_commands(f.read()):
                    if command[0].upper() == b"SET":
                        sets.append((command[1], command[2]))
        return sets

    def _end(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGCONT)
            self.proc.kill()
            self.proc.wait()

    def close(self):
        for client in self._clients:
            client.close()
        self._end()


Reply = collections.namedtuple("Reply", "status body delay")


class FlowServer:
    """A Node-RED admin API stand-in: a real HTTP server on loopback whose
    replies (status, body, delay) the test sets, and which records what it
    was asked."""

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
