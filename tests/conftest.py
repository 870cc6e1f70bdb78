"""Shared fixtures: real Redis and MQTT servers on free loopback ports.

The servers are session-scoped and start only when a test asks for them.
"""

import collections
import logging
import os
import shutil
import socket
import subprocess
import time

import pytest
import redis

from servers import Broker, OwnRedis

ServiceAddress = collections.namedtuple("ServiceAddress", "host port")

_HOST = "127.0.0.1"
_START_TIMEOUT = 10.0
_START_ATTEMPTS = 3  # a free port can be taken between picking and binding


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind((_HOST, 0))
        return sock.getsockname()[1]


def _find_binary(name, fallback):
    path = shutil.which(name) or (fallback if os.access(fallback, os.X_OK) else None)
    if path is None:
        pytest.fail(
            "%s is not installed (looked on PATH and at %s); the tests need it"
            % (name, fallback),
            pytrace=False,
        )
    return path


def _stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def _start_service(name, workdir, make_command, is_ready):
    """Start a server on a free port; return (process, port).

    ``make_command(port, log_path)`` gives the argv, ``is_ready(port)`` says
    whether the server answers.  Fails the test run when it never does.
    """
    log_path = None
    for attempt in range(_START_ATTEMPTS):
        port = _free_port()
        log_path = os.path.join(workdir, "%s-%d.log" % (name, attempt))
        with open(log_path, "wb") as log:
            proc = subprocess.Popen(
                make_command(port, log_path),
                cwd=workdir,
                stdin=subprocess.DEVNULL,
                stdout=log,
                stderr=subprocess.STDOUT,
            )
        deadline = time.monotonic() + _START_TIMEOUT
        while time.monotonic() < deadline and proc.poll() is None:
            if is_ready(port):
                return proc, port
            time.sleep(0.02)
        _stop(proc)
    with open(log_path, "rb") as log:
        output = log.read().decode("utf-8", "replace")
    pytest.fail("%s did not start; its output:\n%s" % (name, output), pytrace=False)


def _redis_ready(port):
    client = redis.Redis(host=_HOST, port=port, socket_connect_timeout=0.5)
    try:
        return client.ping()
    except redis.RedisError:
        return False
    finally:
        client.close()


def _accepts_tcp(port):
    try:
        with socket.create_connection((_HOST, port), timeout=0.5):
            return True
    except OSError:
        return False


@pytest.fixture(scope="session")
def redis_server(tmp_path_factory):
    """A redis-server of its own, without persistence."""
    binary = _find_binary("redis-server", "/usr/bin/redis-server")
    workdir = str(tmp_path_factory.mktemp("redis"))

    def command(port, _log_path):
        return [
            binary,
            "--port", str(port),
            "--bind", _HOST,
            "--save", "",
            "--appendonly", "no",
            "--dir", workdir,
        ]

    proc, port = _start_service("redis-server", workdir, command, _redis_ready)
    yield ServiceAddress(_HOST, port)
    _stop(proc)


@pytest.fixture(scope="session")
def mqtt_broker(tmp_path_factory):
    """A mosquitto broker of its own, anonymous, without persistence."""
    binary = _find_binary("mosquitto", "/usr/sbin/mosquitto")
    workdir = str(tmp_path_factory.mktemp("mosquitto"))

    def command(port, log_path):
        config = os.path.join(workdir, "mosquitto-%d.conf" % port)
        with open(config, "w") as f:
            f.write(
                "listener %d %s\n"
                "allow_anonymous true\n"
                "persistence false\n"
                "log_dest stderr\n" % (port, _HOST)
            )
        return [binary, "-c", config]

    proc, port = _start_service("mosquitto", workdir, command, _accepts_tcp)
    yield ServiceAddress(_HOST, port)
    _stop(proc)


@pytest.fixture
def redis_client(redis_server):
    """A redis.Redis on the test server; every db is emptied afterwards."""
    client = redis.Redis(host=redis_server.host, port=redis_server.port)
    yield client
    client.flushall()
    client.close()


class _ListHandler(logging.Handler):
    def __init__(self, records):
        super().__init__(logging.NOTSET)
        self.records = records

    def emit(self, record):
        self.records.append((record.levelname, record.getMessage()))


@pytest.fixture
def capture_logger():
    """``capture_logger(name)`` attaches a handler to that logger and returns
    the list of (levelname, message) pairs it receives during the test.

    Needed because the package's loggers do not propagate to the root logger
    that caplog listens on.
    """
    attached = []

    def attach(name):
        records = []
        handler = _ListHandler(records)
        logger = logging.getLogger(name)
        logger.addHandler(handler)
        attached.append((logger, handler))
        return records

    yield attach
    for logger, handler in attached:
        logger.removeHandler(handler)


@pytest.fixture
def run_threads():
    """``run_threads(work, count)`` runs ``work(i)`` on ``count`` threads at
    once, waits for all, and returns the exceptions they raised."""
    import threading

    def run(work, count=8):
        errors = []

        def guarded(i):
            try:
                work(i)
            except Exception as exc:  # reported to the caller
                errors.append(exc)

        threads = [threading.Thread(target=guarded, args=(i,)) for i in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return errors

    return run


@pytest.fixture
def own_broker(tmp_path):
    """``own_broker(extra_config=..., start=True)``: a mosquitto of this
    test, on a port of its own, which the test may stop and start again."""
    brokers = []

    def make(extra_config="allow_anonymous true\n", start=True):
        broker = Broker(str(tmp_path), extra_config)
        if start:
            broker.start()
        brokers.append(broker)
        return broker

    yield make
    for broker in brokers:
        broker.stop()


@pytest.fixture
def own_redis(tmp_path):
    """A started redis-server of this test, which it may pause, kill and
    start again on the same port (what it stored survives)."""
    server = OwnRedis(str(tmp_path))
    server.start()
    yield server
    server.close()
