"""A server that is there but never serves, for the Redis wrapper's tests."""

import socket
import threading

import pytest

_HOST = "127.0.0.1"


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
