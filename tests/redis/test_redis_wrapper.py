import os
import socket
import subprocess
import sys

import numpy as np
import orjson
import pytest
import redis

import tarn_sdk
from tarn_sdk.redis import RedisWrapper, TarnRedis

SRC_DIR = os.path.dirname(os.path.dirname(os.path.abspath(tarn_sdk.__file__)))
END = b"end"


@pytest.fixture
def make_wrapper(redis_server, redis_client):
    """``make_wrapper(**kwargs)`` gives a wrapper on the test server (closed
    after the test, before the server is emptied)."""
    made = []

    def make(**kwargs):
        kwargs.setdefault("host", redis_server.host)
        kwargs.setdefault("port", redis_server.port)
        wrapper = RedisWrapper(**kwargs)
        made.append(wrapper)
        return wrapper

    yield make
    for wrapper in made:
        wrapper.close(timeout=5)


@pytest.fixture
def dead_port():
    """A loopback port that refuses connections (bound, never listening)."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    yield sock.getsockname()[1]
    sock.close()


class Notifications:
    """Subscribed to every ``*_notify`` channel from the moment it is made."""

    def __init__(self, client):
        self.client = client
        self.pubsub = client.pubsub()
        self.pubsub.psubscribe("*_notify")
        message = self.pubsub.get_message(timeout=10)
        assert message and message["type"] == "psubscribe"

    def collect(self):
        """(channel, data) of every notification up to now, in order."""
        self.client.publish("zz_end_notify", END)
        received = []
        while True:
            message = self.pubsub.get_message(timeout=10)
            assert message is not None, "notifications stopped after %r" % received[-3:]
            if message["data"] == END:
                return received
            received.append((message["channel"].decode(), message["data"]))

    def close(self):
        self.pubsub.close()


@pytest.fixture
def notifications(redis_client):
    listener = Notifications(redis_client)
    yield listener
    listener.close()


@pytest.fixture
def full_server(redis_client):
    """Make the server refuse every write (out of memory) until released."""
    saved = redis_client.config_get("maxmemory*")

    def release():
        redis_client.config_set("maxmemory", saved["maxmemory"])

    redis_client.config_set("maxmemory-policy", "noeviction")
    redis_client.config_set("maxmemory", "1")
    yield release
    release()
    redis_client.config_set("maxmemory-policy", saved["maxmemory-policy"])


def test_constructor_reads_connection_settings_from_environment(
    monkeypatch, redis_server, redis_client
):
    monkeypatch.setenv("REDIS_HOST", redis_server.host)
    monkeypatch.setenv("REDIS_PORT", str(redis_server.port))
    monkeypatch.setenv("REDIS_DB", "3")
    wrapper = TarnRedis()
    try:
        assert wrapper.thread is False
        assert wrapper.write_data("env-key", "env-value") is True
    finally:
        wrapper.close()
    in_db3 = redis.Redis(host=redis_server.host, port=redis_server.port, db=3)
    assert in_db3.get("env-key") == b"env-value"
    assert redis_client.get("env-key") is None  # not in db 0
    in_db3.close()


def test_one_connection_shared_by_threads(make_wrapper, redis_client, run_threads):
    wrapper = make_wrapper()
    opened_before = redis_client.info("stats")["total_connections_received"]

    def work(i):
        for j in range(25):
            key = "t%d:%d" % (i, j)
            assert wrapper.write_data(key, {"i": i, "j": j})
            assert orjson.loads(wrapper.read_data(key)) == {"i": i, "j": j}

    assert run_threads(work) == []
    opened_after = redis_client.info("stats")["total_connections_received"]
    assert opened_after - opened_before == 1


@pytest.mark.parametrize(
    "data, stored",
    [
        ("plain text é", "plain text é".encode()),
        (b"\x00\xff raw", b"\x00\xff raw"),
        ({"b": 1, "a": [1, 2], 3: "x"}, b'{"b":1,"a":[1,2],"3":"x"}'),
        (
            {"score": np.float32(0.5), "box": np.array([1, 2, 3, 4], dtype=np.int32)},
            b'{"score":0.5,"box":[1,2,3,4]}',
        ),
        ({"strided": np.arange(6).reshape(2, 3)[:, ::2]}, b'{"strided":[[0,2],[3,5]]}'),
        ([1, "two", None], b'[1,"two",null]'),
        (7, b"7"),
    ],
    ids=["str", "bytes", "dict", "numpy", "strided-array", "list", "int"],
)
def test_write_data_stores_text_bytes_and_json(make_wrapper, data, stored):
    wrapper = make_wrapper()
    assert wrapper.write_data("value", data) is True
    assert wrapper.read_data("value") == stored


def test_write_data_expiry(make_wrapper, redis_client):
    wrapper = make_wrapper()
    wrapper.write_data("short", "x", ttl=100)
    wrapper.write_data("shorter", "x", ttl=1.5)
    wrapper.write_data("forever", "x")
    assert 0 < redis_client.ttl("short") <= 100
    assert 0 < redis_client.pttl("shorter") <= 1500
    assert redis_client.ttl("forever") == -1
    wrapper.write_data("short", "y")  # a new value without ttl keeps no expiry
    assert redis_client.ttl("short") == -1


def test_read_and_delete_single_keys(make_wrapper):
    wrapper = make_wrapper()
    assert wrapper.read_data("missing") is None
    wrapper.write_data("there", "x")
    assert wrapper.delete_data("there") is True
    assert wrapper.delete_data("there") is False
    assert wrapper.read_data("there") is None


def test_scan_keys_and_delete_many(make_wrapper, redis_client):
    wrapper = make_wrapper()
    cams = ["cam:%d" % i for i in range(2500)]  # more than one SCAN batch
    redis_client.mset({k: "1" for k in cams})
    redis_client.mset({"other:1": "1", "camera": "1"})

    found = wrapper.scan_keys(pattern="cam:*")
    assert sorted(found) == sorted(cams)
    assert all(type(k) is str for k in found)
    assert wrapper.scan_keys(pattern="nothing:*") == []

    assert wrapper.delete_many(cams + ["cam:missing"]) == 2500
    assert wrapper.delete_many(iter(["camera"])) == 1
    assert wrapper.delete_many([]) == 0
    assert wrapper.scan_keys(pattern="*") == ["other:1"]


def test_write_tarn_data_stores_records_notifies_and_deletes(
    make_wrapper, redis_client, notifications
):
    wrapper = make_wrapper()
    record = {"frame": "abc", "objects": [{"label": "car", "score": 0.9}]}
    old_record = "eyJmcmFtZSI6ICJhYmMifQ=="  # base64 text of the old format

    assert wrapper.write_tarn_data(record, "rec") is True
    assert wrapper.write_tarn_data(old_record, "old") is True
    assert redis_client.get("rec") == orjson.dumps(record)
    assert redis_client.get("old") == old_record.encode()
    assert wrapper.read_tarn_data("rec") == record

    for empty in (None, {}, "", []):
        redis_client.set("gone", "x")
        assert wrapper.write_tarn_data(empty, "gone") is True
        assert redis_client.exists("gone") == 0

    assert notifications.collect() == [("rec_notify", b"1"), ("old_notify", b"1")]


@pytest.mark.parametrize("stored", [None, b"\xff\xfe\x00", b"not json {", b"eyJmcmFtZSI6IDF9"])
def test_read_tarn_data_gives_none_for_anything_but_json(make_wrapper, redis_client, stored):
    if stored is not None:
        redis_client.set("rec", stored)
    assert make_wrapper().read_tarn_data("rec") is None


def test_failed_set_returns_false_and_does_not_notify(
    make_wrapper, redis_client, notifications, full_server, capture_logger
):
    log = capture_logger("REDIS")
    wrapper = make_wrapper()
    assert wrapper.write_tarn_data({"a": 1}, "refused") is False
    assert redis_client.exists("refused") == 0
    assert notifications.collect() == []
    assert [level for level, text in log if "refused" in text] == ["WARNING"]


def test_background_writer_retries_until_the_server_accepts(
    make_wrapper, redis_client, notifications, full_server
):
    wrapper = make_wrapper(thread=True)
    assert wrapper.write_tarn_data({"n": 1}, "first") is True
    assert wrapper.write_tarn_data({"n": 2}, "second") is True
    assert wrapper.flush(timeout=0.3) is False  # still refused
    assert redis_client.exists("first", "second") == 0

    full_server()  # release
    assert wrapper.flush(timeout=30) is True
    assert wrapper.read_tarn_data("first") == {"n": 1}
    assert wrapper.read_tarn_data("second") == {"n": 2}
    assert notifications.collect() == [("first_notify", b"1"), ("second_notify", b"1")]


@pytest.mark.parametrize("finish", ["flush", "close"])
def test_background_writer_keeps_order_and_loses_nothing(
    make_wrapper, redis_client, notifications, finish
):
    wrapper = make_wrapper(thread=True)
    expected = []
    last = {}
    for i in range(1500):
        key = "ord%d" % (i % 7)
        if i % 50 == 49:
            assert wrapper.write_tarn_data(None, key) is True
            last[key] = None
        else:
            assert wrapper.write_tarn_data({"seq": i}, key) is True
            expected.append((key + "_notify", b"1"))
            last[key] = {"seq": i}

    if finish == "flush":
        assert wrapper.flush(timeout=30) is True
    else:
        wrapper.close()
        assert wrapper.write_tarn_data({"seq": -1}, "late") is False

    assert notifications.collect() == expected
    assert {key: wrapper.read_tarn_data(key) for key in last} == last
    assert redis_client.exists("late") == 0


def test_background_writer_stores_the_record_as_it_was_when_accepted(make_wrapper):
    wrapper = make_wrapper(thread=True)
    record = {"objects": ["car"]}
    wrapper.write_tarn_data(record, "snap")
    record["objects"].append("truck")
    assert wrapper.flush(timeout=30) is True
    assert wrapper.read_tarn_data("snap") == {"objects": ["car"]}


EXIT_SCRIPT = """
import sys
from tarn_sdk.redis import RedisWrapper
wrapper = RedisWrapper(host=sys.argv[1], port=int(sys.argv[2]), thread=True)
for i in range(300):
    wrapper.write_tarn_data({"seq": i}, "exit:%d" % i)
# no flush, no close: the exit hook writes what is pending
"""


def test_pending_records_are_written_at_interpreter_exit(redis_server, redis_client):
    result = subprocess.run(
        [sys.executable, "-c", EXIT_SCRIPT, redis_server.host, str(redis_server.port)],
        env=dict(os.environ, PYTHONPATH=SRC_DIR),
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    values = redis_client.mget(["exit:%d" % i for i in range(300)])
    assert [orjson.loads(v)["seq"] if v else None for v in values] == list(range(300))


def test_dead_server_write_tarn_data_returns_false(dead_port, capture_logger):
    log = capture_logger("REDIS")
    wrapper = RedisWrapper(port=dead_port)  # making it contacts nobody
    try:
        assert wrapper.write_tarn_data({"a": 1}, "k") is False
        assert wrapper.write_tarn_data(None, "k") is False
        assert wrapper.read_tarn_data("k") is None
        assert wrapper.delete_many([]) == 0
    finally:
        wrapper.close()
    assert [level for level, _ in log] == ["WARNING", "WARNING"]


@pytest.mark.parametrize(
    "call",
    [
        lambda w: w.read_data("k"),
        lambda w: w.write_data("k", "v"),
        lambda w: w.delete_data("k"),
        lambda w: w.scan_keys(pattern="*"),
        lambda w: w.delete_many(["a", "b"]),
    ],
    ids=["read_data", "write_data", "delete_data", "scan_keys", "delete_many"],
)
def test_dead_server_errors_propagate(dead_port, call):
    wrapper = RedisWrapper(port=dead_port)
    try:
        with pytest.raises(redis.ConnectionError):
            call(wrapper)
    finally:
        wrapper.close()


def test_background_writer_gives_up_on_a_dead_server_only_when_closed(
    dead_port, capture_logger
):
    log = capture_logger("REDIS")
    wrapper = RedisWrapper(port=dead_port, thread=True)
    assert wrapper.write_tarn_data({"a": 1}, "k") is True
    assert wrapper.flush(timeout=0.2) is False
    wrapper.close(timeout=0.2)
    assert wrapper.flush() is True  # nothing left once closed
    assert any("Dropping 1 " in text for level, text in log if level == "WARNING")
