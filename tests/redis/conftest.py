"""A redis-server of the test's own, which the test may stop, kill and restart.

It keeps an append-only file, so what it stored survives a kill, and
:meth:`OwnRedis.stored_sets` reads the SET commands back from that file in
the order the server executed them.
"""

import os
import shutil
import signal
import socket
import subprocess
import threading
import time

import pytest
import redis

_HOST = "127.0.0.1"


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind((_HOST, 0))
        return sock.getsockname()[1]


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


@pytest.fixture
def own_redis(tmp_path):
    server = OwnRedis(str(tmp_path))
    server.start()
    yield server
    server.close()


class HangupServer:
    """Accepts connections and closes each at once, counting them: a server
    that is there but never serves."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind((_HOST, 0))
        self.sock.listen(128)
        self.port = self.sock.getsockname()[1]
        self.connections = 0
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            conn.close()

    def close(self):
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()
        self._thread.join(5)


@pytest.fixture
def hangup_server():
    server = HangupServer()
    yield server
    server.close()
