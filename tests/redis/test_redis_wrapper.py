import os
import socket
import subprocess
import sys
import threading
import time

import numpy as np
import orjson
import pytest
import redis

import tarn_sdk
import tarn_sdk.redis.redis_wrapper as redis_wrapper
from tarn_sdk.redis import RedisWrapper, TarnRedis

SRC_DIR = os.path.dirname(os.path.dirname(os.path.abspath(tarn_sdk.__file__)))
END = b"end"


class Label(str):
    pass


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
        ({Label("car"): {True: 0.5, None: [1.5]}}, b'{"car":{"true":0.5,"null":[1.5]}}'),
    ],
    ids=["str", "bytes", "dict", "numpy", "strided-array", "list", "int", "odd-keys"],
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


def test_background_writer_drops_records_the_server_refuses_and_goes_on(
    make_wrapper, redis_client, notifications, full_server, capture_logger
):
    log = capture_logger("REDIS")
    wrapper = make_wrapper(thread=True)
    assert wrapper.write_tarn_data({"n": 1}, "first") is True
    assert wrapper.write_tarn_data({"n": 2}, "second") is True
    assert wrapper.flush(timeout=10) is True
    assert wrapper.dropped == 2
    assert redis_client.exists("first", "second") == 0
    errors = [text for level, text in log if level == "ERROR"]
    assert len(errors) == 2 and "'first'" in errors[0] and "dropped" in errors[0]

    full_server()  # release
    assert wrapper.write_tarn_data({"n": 3}, "third") is True
    assert wrapper.flush(timeout=10) is True
    assert wrapper.read_tarn_data("third") == {"n": 3}
    assert wrapper.dropped == 2
    assert notifications.collect() == [("third_notify", b"1")]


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
    assert wrapper.dropped == 1
    assert any("Dropping 1 " in text for level, text in log if level == "WARNING")


# -- keys and notification ----------------------------------------------------


@pytest.mark.parametrize("thread", [False, True], ids=["direct", "thread"])
def test_record_keys_are_text_or_bytes(make_wrapper, redis_client, notifications, thread):
    wrapper = make_wrapper(thread=thread)
    assert wrapper.write_tarn_data({"k": "text"}, "text-key") is True
    assert wrapper.write_tarn_data({"k": "bytes"}, b"bytes-key") is True
    for key in (7, 1.5, None, bytearray(b"ba"), memoryview(b"mv"), ("t",)):
        with pytest.raises(TypeError, match="str or bytes"):
            wrapper.write_tarn_data({"k": "bad"}, key)
    assert wrapper.flush(timeout=10) is True
    assert wrapper.dropped == 0
    assert wrapper.read_tarn_data("text-key") == {"k": "text"}
    assert wrapper.read_tarn_data(b"bytes-key") == {"k": "bytes"}
    assert notifications.collect() == [("text-key_notify", b"1"), ("bytes-key_notify", b"1")]


def test_write_data_notifies_after_each_successful_set(
    make_wrapper, redis_client, notifications, full_server
):
    wrapper = make_wrapper()
    with pytest.raises(redis.ResponseError):
        wrapper.write_data("refused", "x")  # a failed SET notifies nothing
    full_server()  # release
    assert wrapper.write_data("status", {"state": "up"}, ttl=60) is True
    assert wrapper.write_data(b"raw", "x") is True
    assert wrapper.write_data(42, "x") is True  # the client takes numbers as keys
    assert notifications.collect() == [
        ("status_notify", b"1"),
        ("raw_notify", b"1"),
        ("42_notify", b"1"),
    ]


# -- the background writer under faults --------------------------------------


@pytest.mark.parametrize("delete", ["delete_data", "delete_many"])
def test_delete_waits_for_the_records_accepted_before_it(own_redis, delete):
    wrapper = RedisWrapper(host=own_redis.host, port=own_redis.port, thread=True)
    keys = ["del%d" % i for i in range(10)]
    try:
        own_redis.kill()  # the records wait in the writer, which pauses
        for i in range(100):
            assert wrapper.write_tarn_data({"seq": i}, keys[i % 10]) is True
        time.sleep(0.4)
        own_redis.start()
        if delete == "delete_data":
            assert all(wrapper.delete_data(key) for key in keys)
        else:
            assert wrapper.delete_many(keys) == 10
        assert wrapper.flush(timeout=10) is True
    finally:
        wrapper.close(timeout=5)
    assert own_redis.client().exists(*keys) == 0
    assert wrapper.dropped == 0


def test_delete_gives_up_when_the_writer_cannot_catch_up(dead_port, monkeypatch):
    monkeypatch.setattr(redis_wrapper, "_DELETE_WAIT", 0.3)
    wrapper = RedisWrapper(port=dead_port, thread=True)
    try:
        wrapper.write_tarn_data({"a": 1}, "k")
        with pytest.raises(redis.TimeoutError):
            wrapper.delete_data("k")
        with pytest.raises(redis.TimeoutError):
            wrapper.delete_many(["k"])
    finally:
        wrapper.close(timeout=0)
    assert wrapper.dropped == 1


def test_new_records_do_not_cut_the_retry_pause_short(hangup_server):
    wrapper = RedisWrapper(port=hangup_server.port, thread=True)
    try:
        for i in range(250):  # 100 records a second for 2.5 s
            wrapper.write_tarn_data({"seq": i}, "k%d" % i)
            time.sleep(0.01)
        tries = hangup_server.connections
    finally:
        wrapper.close(timeout=0)
    # Pauses of 50, 100, 200, 400, 800 ms, 1 s ...: about 7 tries in 2.5 s,
    # each a command and a check whether the server answers at all.
    assert tries <= 2 * 9, tries
    assert wrapper.dropped == 250


def test_writer_outlives_any_number_of_failed_tries(hangup_server, monkeypatch):
    monkeypatch.setattr(redis_wrapper, "_RETRY_FIRST_PAUSE", 1e-6)
    monkeypatch.setattr(redis_wrapper, "_RETRY_MAX_PAUSE", 1e-5)
    wrapper = RedisWrapper(port=hangup_server.port, thread=True)
    try:
        wrapper.write_tarn_data({"a": 1}, "k")
        deadline = time.monotonic() + 10
        while hangup_server.connections < 2 * 1500 and time.monotonic() < deadline:
            time.sleep(0.05)
        before = hangup_server.connections
        assert before >= 2 * 1500  # more than 1 025 failed tries
        time.sleep(0.2)
        assert hangup_server.connections > before  # still trying
    finally:
        wrapper.close(timeout=0)
    assert wrapper.dropped == 1
    assert redis_wrapper._retry_pause(10**9) == redis_wrapper._RETRY_MAX_PAUSE


FAULT_RECORDS = 10000


def _check_all_stored_in_order(own_redis, dropped, accepted):
    """The sequence numbers of the stored records, checked to be in order and
    to add up with the dropped ones to the accepted ones."""
    sets = own_redis.stored_sets()
    seqs = [orjson.loads(value)["seq"] for key, value in sets if key.startswith(b"f:")]
    # a command cut off by the fault may have been executed and then retried
    in_order = [s for i, s in enumerate(seqs) if i == 0 or s != seqs[i - 1]]
    assert in_order == sorted(set(in_order)), "records stored out of order"
    stored = len(in_order)
    assert stored + dropped == accepted
    return in_order


@pytest.mark.parametrize("fault", ["stop", "kill"])
def test_background_writer_rides_out_a_stopped_or_restarted_server(own_redis, fault):
    wrapper = RedisWrapper(host=own_redis.host, port=own_redis.port, thread=True)
    accepted = 0
    try:
        for i in range(FAULT_RECORDS):
            if i == 3000:
                own_redis.pause() if fault == "stop" else own_redis.kill()
            if i == 6000:
                time.sleep(0.5)
                own_redis.resume() if fault == "stop" else own_redis.start()
            accepted += wrapper.write_tarn_data({"seq": i}, "f:%d" % i)
        assert wrapper.flush(timeout=30) is True
    finally:
        wrapper.close(timeout=5)
    assert accepted == FAULT_RECORDS
    assert _check_all_stored_in_order(own_redis, wrapper.dropped, accepted) == list(range(accepted))
    assert wrapper.dropped == 0


def _oversized(client):
    client.config_set("proto-max-bulk-len", "1mb")  # the least it takes
    return "f:500", {"seq": 500, "frame": "x" * (2 << 20)}


def _forbidden_key(client):
    client.execute_command("ACL", "SETUSER", "default", "resetkeys", "~f:*")
    return "forbidden", {"seq": 500}


def _unencodable_key(client):
    return "f:\udc80", {"seq": 500}


@pytest.mark.parametrize(
    "poison", [_oversized, _forbidden_key, _unencodable_key], ids=lambda f: f.__name__[1:]
)
def test_a_refused_record_does_not_hold_up_the_ones_behind_it(
    own_redis, capture_logger, poison
):
    log = capture_logger("REDIS")
    key, record = poison(own_redis.client())
    wrapper = RedisWrapper(host=own_redis.host, port=own_redis.port, thread=True)
    try:
        for i in range(1000):
            if i == 500:
                assert wrapper.write_tarn_data(record, key) is True
            else:
                assert wrapper.write_tarn_data({"seq": i}, "f:%d" % i) is True
        assert wrapper.flush(timeout=15) is True
    finally:
        wrapper.close(timeout=5)
    assert wrapper.dropped == 1
    assert _check_all_stored_in_order(own_redis, wrapper.dropped, 1000) == [
        i for i in range(1000) if i != 500
    ]
    assert [level for level, text in log if repr(key) in text][-1] == "ERROR"


HUNG_EXIT_SCRIPT = """
import atexit, os, signal, sys
report = {}
atexit.register(lambda: print("dropped", report["wrapper"].dropped))  # runs last
from tarn_sdk.redis import RedisWrapper
wrapper = report["wrapper"] = RedisWrapper(port=int(sys.argv[1]), thread=True)
for i in range(50):
    wrapper.write_tarn_data({"seq": i}, "f:%d" % i)
assert wrapper.flush(timeout=10)
os.kill(int(sys.argv[2]), signal.SIGSTOP)  # the server hangs
for i in range(50, 150):
    wrapper.write_tarn_data({"seq": i}, "f:%d" % i)
"""


def test_records_given_up_at_exit_on_a_hung_server_are_counted_and_warned(own_redis):
    result = subprocess.run(
        [sys.executable, "-c", HUNG_EXIT_SCRIPT, str(own_redis.port), str(own_redis.proc.pid)],
        env=dict(os.environ, PYTHONPATH=SRC_DIR, TARN_LOG_LEVEL="INFO"),  # log to stderr
        capture_output=True,
        text=True,
        timeout=30,
    )
    own_redis.kill()  # never wakes up: what it holds unexecuted is lost
    assert result.returncode == 0, result.stderr
    dropped = int(result.stdout.split()[-1])
    stored = _check_all_stored_in_order(own_redis, dropped, 150)
    assert stored == list(range(50))
    assert dropped == 100
    assert "WARNING [REDIS] Dropping 100 Redis records" in result.stderr


def test_background_writer_memory_stays_flat(make_wrapper):
    import tracemalloc

    wrapper = make_wrapper(thread=True)
    record = {"frame": "x" * 1000, "objects": [{"label": "car"}]}

    def round_of_records():
        for i in range(200):
            wrapper.write_tarn_data(record, "mem%d" % (i % 5))
        wrapper.delete_many(["mem%d" % i for i in range(5)])
        assert wrapper.flush(timeout=30) is True

    tracemalloc.start()
    try:
        for _ in range(3):
            round_of_records()
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(15):
            round_of_records()
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert grown < 50_000, grown  # 3 000 records of 1 kB went through


# -- SET, then its notification ------------------------------------------------


def _command_calls(client):
    """Successful calls per command since the last CONFIG RESETSTAT."""
    return {
        name[len("cmdstat_"):]: stats["calls"] - stats.get("failed_calls", 0)
        for name, stats in client.info("commandstats").items()
    }


WRITES = {
    "write_tarn_data": lambda w, key: w.write_tarn_data({"key": key}, key),
    "write_data": lambda w, key: w.write_data(key, {"key": key}, ttl=60),
    "thread": lambda w, key: w.write_tarn_data({"key": key}, key),
}


@pytest.mark.parametrize("write", sorted(WRITES))
def test_a_record_is_announced_once_and_is_there_when_announced(
    make_wrapper, redis_server, redis_client, write
):
    # A reader that fetches each record the moment it hears of it, as a
    # downstream node does.
    wrapper = make_wrapper(thread=write == "thread")
    keys = ["one%d" % i for i in range(20)]
    listener = Notifications(redis_client)
    reader = redis.Redis(host=redis_server.host, port=redis_server.port)
    heard = []

    def read_what_is_announced():
        while True:
            message = listener.pubsub.get_message(timeout=10)
            if message is None or message["data"] == END:
                return
            channel = message["channel"].decode()
            heard.append((channel, message["data"], reader.get(channel[: -len("_notify")])))

    thread = threading.Thread(target=read_what_is_announced)
    thread.start()
    try:
        for key in keys:
            assert WRITES[write](wrapper, key) is True
        assert wrapper.flush(timeout=10) is True
        redis_client.publish("zz_end_notify", END)
    finally:
        thread.join(30)
        listener.close()
        reader.close()
    assert heard == [(key + "_notify", b"1", orjson.dumps({"key": key})) for key in keys]
    if write == "write_data":
        assert 0 < redis_client.ttl(keys[-1]) <= 60


@pytest.mark.parametrize("thread", [False, True], ids=["direct", "thread"])
def test_a_large_record_is_stored_whole(make_wrapper, redis_client, notifications, thread):
    # more than a socket takes at once
    record = {"frame": "0123456789abcdefghijklmnopqrstuvwxyz" * (1 << 18), "seq": 1}
    wrapper = make_wrapper(thread=thread)
    assert wrapper.write_tarn_data(record, "large") is True
    assert wrapper.write_tarn_data({"seq": 2}, "small") is True
    assert wrapper.flush(timeout=30) is True
    assert redis_client.get("large") == orjson.dumps(record)
    assert wrapper.read_tarn_data("small") == {"seq": 2}
    assert notifications.collect() == [("large_notify", b"1"), ("small_notify", b"1")]


def test_an_interrupt_before_the_reply_leaves_none_for_the_next_command(
    make_wrapper, redis_client, notifications
):
    # An interrupt (signal handlers run between any two steps) lands once
    # the SET is sent and before its reply is read, while the server is slow
    # to answer: the connection must not go back to the pool with the reply
    # still to come, or the next command takes it for its own.
    wrapper = make_wrapper()
    assert wrapper.write_data("warm", "x") is True
    redis_client.set("probe", "probe value")
    read_response = redis.Connection.read_response.__code__

    def interrupt_at_the_first_reply(frame, event, arg):
        if event == "call" and frame.f_code is read_response:
            raise KeyboardInterrupt
        return None

    redis_client.execute_command("CLIENT", "PAUSE", 500, "ALL")
    sys.settrace(interrupt_at_the_first_reply)
    try:
        with pytest.raises(KeyboardInterrupt):
            wrapper.write_data("rec", "v")
    finally:
        sys.settrace(None)

    assert wrapper.read_data("probe") == b"probe value"
    assert wrapper.write_data("after", "y") is True
    assert redis_client.get("after") == b"y"
    # the dropped connection's SET may or may not have run; whether it did
    # was never known, so it is not announced
    assert notifications.collect() == [("warm_notify", b"1"), ("after_notify", b"1")]


@pytest.mark.parametrize("ttl", [0, -5, 0.0001, 10**17])
def test_an_expiry_the_server_refuses_notifies_nobody(make_wrapper, redis_client, notifications, ttl):
    wrapper = make_wrapper()
    args = ("PX", 0) if ttl == 0.0001 else ("EX", ttl)
    with pytest.raises(redis.ResponseError) as expected:
        redis_client.execute_command("SET", "k", "x", *args)
    with pytest.raises(type(expected.value)) as info:
        wrapper.write_data("k", "x", ttl=ttl)
    assert str(info.value) == str(expected.value)
    assert wrapper.write_data("k", "y", ttl=10**11) is True  # far, but accepted
    assert redis_client.get("k") == b"y"
    assert notifications.collect() == [("k_notify", b"1")]


@pytest.fixture
def admin(own_redis):
    """A client of an administrator of the test's own server, whose default
    user (the wrapper's) the test may restrict."""
    own_redis.client().execute_command("ACL", "SETUSER", "admin", "on", ">admin", "~*", "&*", "+@all")
    client = redis.Redis(host=own_redis.host, port=own_redis.port, username="admin", password="admin")
    yield client
    client.close()


def _restrict_default_user(admin, *rules):
    admin.execute_command("ACL", "SETUSER", "default", "reset", "on", "nopass", "~*", "&*", "+@all", *rules)


def _plain_set_error(own_redis, make_set):
    """The exception a plain SET from the default user gets now."""
    client = redis.Redis(host=own_redis.host, port=own_redis.port)
    try:
        with pytest.raises(redis.RedisError) as info:
            make_set(client)
        return info.value
    finally:
        client.close()


def _two_wrappers(own_redis, admin, change, when):
    """A direct and a background wrapper on the test's own server, with
    ``change(admin)`` made before they connect, or once both have stored a
    record (their connection stays)."""
    if when == "before-connecting":
        change(admin)
    direct = RedisWrapper(host=own_redis.host, port=own_redis.port)
    background = RedisWrapper(host=own_redis.host, port=own_redis.port, thread=True)
    if when == "while-connected":
        assert direct.write_tarn_data({"warm": 1}, "warm-direct") is True
        assert background.write_tarn_data({"warm": 1}, "warm-background") is True
        assert background.flush(timeout=10) is True
        change(admin)
    return direct, background


def _fill(admin):
    admin.config_set("maxmemory-policy", "noeviction")
    admin.config_set("maxmemory", "1")


def _replica_of_nobody(admin):
    # a replica refuses writes whether or not its primary is reachable
    with socket.socket() as unused:
        unused.bind(("127.0.0.1", 0))
        port = unused.getsockname()[1]
    admin.execute_command("REPLICAOF", "127.0.0.1", port)


REFUSALS = {
    # the default user may run transactions and publish, but not SET
    "acl-no-set": lambda admin: _restrict_default_user(admin, "-set"),
    # nor MULTI: a server that refuses it runs the commands behind it one by one
    "acl-no-set-no-multi": lambda admin: _restrict_default_user(admin, "-multi", "-set"),
    "acl-no-set-no-transactions": lambda admin: _restrict_default_user(admin, "-set", "-@transaction"),
    "acl-key-forbidden": lambda admin: _restrict_default_user(admin, "resetkeys", "~other:*"),
    "out-of-memory": _fill,
    "out-of-memory-no-multi": lambda admin: (_restrict_default_user(admin, "-multi"), _fill(admin)),
    "read-only-replica": _replica_of_nobody,
}


@pytest.mark.parametrize("when", ["before-connecting", "while-connected"])
@pytest.mark.parametrize("refusal", sorted(REFUSALS))
def test_a_refused_set_reports_the_servers_error_and_notifies_nobody(
    own_redis, admin, capture_logger, refusal, when
):
    log = capture_logger("REDIS")
    direct, background = _two_wrappers(own_redis, admin, REFUSALS[refusal], when)
    expected = _plain_set_error(own_redis, lambda c: c.set("k", b'{"a":1}'))
    listener = Notifications(admin)
    try:
        for _ in range(2):  # the connection is still good after a refusal
            with pytest.raises(type(expected)) as info:
                direct.write_data("k", {"a": 1})
            assert str(info.value) == str(expected)
            assert direct.write_tarn_data({"a": 1}, "k") is False
            assert background.write_tarn_data({"a": 1}, "k") is True
        assert background.flush(timeout=10) is True
        assert background.dropped == 2
        assert listener.collect() == []
    finally:
        direct.close()
        background.close()
        listener.close()
    assert admin.exists("k") == 0
    warnings = [text for level, text in log if level == "WARNING"]
    assert warnings == ["Redis SET of 'k' failed: %s: %s" % (type(expected).__name__, expected)] * 2
    errors = [text for level, text in log if level == "ERROR"]
    assert len(errors) == 2 and all(type(expected).__name__ in text for text in errors)


@pytest.mark.parametrize("when", ["before-connecting", "while-connected"])
@pytest.mark.parametrize(
    "rules",
    [
        [],
        ["-multi"],
        ["-exec"],
        ["-exec", "-discard"],  # MULTI taken, but no way out of it but a refused EXEC
        ["-@transaction"],
        ["resetchannels"],  # the notification is refused, not the record
        ["resetchannels", "-@transaction"],
    ],
    ids=["all", "no-multi", "no-exec", "multi-only", "no-transactions", "no-publish",
         "no-publish-no-transactions"],
)
def test_records_are_stored_and_read_whatever_else_the_server_refuses_the_user(
    own_redis, admin, capture_logger, rules, when
):
    log = capture_logger("REDIS")
    direct, background = _two_wrappers(
        own_redis, admin, lambda admin: _restrict_default_user(admin, *rules), when
    )
    listener = Notifications(admin)
    admin.config_resetstat()
    try:
        for i in range(5):
            assert direct.write_tarn_data({"i": i}, "direct") is True
            assert direct.write_data("data", {"i": i}, ttl=100) is True
            assert background.write_tarn_data({"i": i}, "background") is True
        assert background.flush(timeout=10) is True
        notified = listener.collect()
        read = [
            direct.read_tarn_data("direct"),
            orjson.loads(direct.read_data("data")),
            background.read_tarn_data("background"),
        ]
        assert sorted(background.scan_keys(pattern="d*")) == ["data", "direct"]
    finally:
        direct.close()
        background.close()
        listener.close()
    assert background.dropped == 0
    assert read == [{"i": 4}] * 3
    assert 0 < admin.ttl("data") <= 100
    if "resetchannels" in rules:
        assert notified == []
    else:
        assert sorted(notified) == sorted(
            [("direct_notify", b"1"), ("data_notify", b"1"), ("background_notify", b"1")] * 5
        )
    assert _command_calls(admin)["set"] == 15  # each record stored once
    assert [text for level, text in log if level in ("WARNING", "ERROR")] == []


@pytest.mark.parametrize(
    "setting", [("proto-max-bulk-len", "1mb"), ("client-query-buffer-limit", "1mb")]
)
def test_a_record_the_server_hangs_up_on_is_neither_stored_nor_announced(
    own_redis, capture_logger, setting
):
    log = capture_logger("REDIS")
    client = own_redis.client()
    client.config_set(*setting)
    listener = Notifications(client)
    wrapper = RedisWrapper(host=own_redis.host, port=own_redis.port)
    try:
        assert wrapper.write_tarn_data({"frame": "x" * (2 << 20)}, "large") is False
        assert wrapper.write_tarn_data({"seq": 1}, "small") is True
        notified = listener.collect()
    finally:
        wrapper.close()
        listener.close()
    assert client.exists("large") == 0
    assert orjson.loads(client.get("small")) == {"seq": 1}
    assert notified == [("small_notify", b"1")]
    assert [level for level, text in log if "'large'" in text] == ["WARNING"]


# -- the background writer's bound -------------------------------------------


RECORD_PAD = "x" * 10_000  # a record of about 10 kB


def _outage_records(wrapper, first, count, pad=RECORD_PAD):
    for i in range(first, first + count):
        assert wrapper.write_tarn_data({"seq": i, "pad": pad}, "f:%d" % i) is True


@pytest.mark.parametrize(
    "fault, bound, drops",
    [
        ("stop", 200_000, True),
        ("kill", 200_000, True),
        ("kill", 8_000_000, False),  # 500 records of 10 kB fit: nothing is lost
    ],
    ids=["stopped", "killed", "killed-under-bound"],
)
def test_backlog_through_an_outage_is_bounded(own_redis, capture_logger, fault, bound, drops):
    import tracemalloc

    log = capture_logger("REDIS")
    wrapper = RedisWrapper(host=own_redis.host, port=own_redis.port, thread=True, max_queued_bytes=bound)
    tracemalloc.start()
    try:
        _outage_records(wrapper, 0, 20, pad="")
        assert wrapper.flush(timeout=10) is True
        own_redis.pause() if fault == "stop" else own_redis.kill()
        held_before = tracemalloc.get_traced_memory()[0]
        _outage_records(wrapper, 20, 500)
        held = tracemalloc.get_traced_memory()[0] - held_before
        own_redis.resume() if fault == "stop" else own_redis.start()
        assert wrapper.flush(timeout=30) is True
    finally:
        tracemalloc.stop()
        wrapper.close(timeout=5)

    stored = _check_all_stored_in_order(own_redis, wrapper.dropped, 520)
    assert stored[:20] == list(range(20))
    if not drops:
        assert wrapper.dropped == 0 and stored == list(range(520))
        assert [text for level, text in log if "bound" in text or "exceed" in text] == []
        return
    # The newest records are kept, as many as the bound holds (fewer than 20
    # of 10 kB); of the older ones, at most the one on its way to the server
    # when the fault came.
    fits = bound // 10_000
    assert stored[2 - fits:] == list(range(522 - fits, 520))
    assert len(stored) - 20 <= fits
    assert held < 2 * bound, held  # 5 MB were offered
    warnings = [text for level, text in log if "bound" in text or "exceed" in text]
    assert len(warnings) == 2, warnings  # when dropping begins, and when it ends
    assert warnings[0].startswith("Redis records waiting to be written exceed 200000 bytes")
    assert warnings[1] == (
        "Redis backlog written; %d records were dropped over the bound of 200000 bytes"
        % wrapper.dropped
    )


def test_deletions_are_never_dropped_and_stay_in_order(own_redis):
    client = own_redis.client()
    wrapper = RedisWrapper(host=own_redis.host, port=own_redis.port, thread=True, max_queued_bytes=100_000)
    try:
        assert wrapper.write_tarn_data({"seq": -1}, "gone") is True
        assert wrapper.flush(timeout=10) is True
        own_redis.kill()
        for i in range(50):  # older records of the key, dropped or not
            assert wrapper.write_tarn_data({"seq": i, "pad": RECORD_PAD}, "gone") is True
        assert wrapper.write_tarn_data(None, "gone") is True
        _outage_records(wrapper, 0, 100)  # push everything before them out
        own_redis.start()
        assert wrapper.flush(timeout=30) is True
    finally:
        wrapper.close(timeout=5)
    assert client.exists("gone") == 0  # the deletion came after its older records
    stored = own_redis.stored_sets()
    assert len(stored) + 1 + wrapper.dropped == 152  # the deletion was not dropped
    assert [orjson.loads(value)["seq"] for key, value in stored[-5:]] == list(range(95, 100))


def test_a_record_larger_than_the_bound_is_dropped_at_once(make_wrapper, redis_client, capture_logger):
    log = capture_logger("REDIS")
    wrapper = make_wrapper(thread=True, max_queued_bytes=20_000)
    for i in range(3):
        assert wrapper.write_tarn_data({"huge": "x" * 30_000}, "huge") is True
    assert wrapper.dropped == 3  # before anything was written
    assert wrapper.write_tarn_data({"small": 1}, "small") is True
    assert wrapper.flush(timeout=10) is True
    assert wrapper.dropped == 3
    assert redis_client.exists("huge") == 0
    assert wrapper.read_tarn_data("small") == {"small": 1}
    warnings = [text for level, text in log if level == "WARNING"]
    assert len(warnings) == 2, warnings
    assert warnings[0].startswith("Redis record for 'huge' needs 30")
    assert warnings[0].endswith("more than the backlog bound (20000 bytes) itself; dropped")
    assert warnings[1] == "Redis backlog written; 3 records were dropped over the bound of 20000 bytes"


@pytest.mark.parametrize(
    "environment, argument, expected, warned",
    [
        (None, None, 256 << 20, False),
        ("1048576", None, 1048576, False),
        (" 4096 ", None, 4096, False),
        ("1048576", 5000, 5000, False),
        ("0", None, 256 << 20, True),
        ("-5", None, 256 << 20, True),
        ("1.5", None, 256 << 20, True),
        ("lots", None, 256 << 20, True),
    ],
)
def test_bound_from_argument_or_environment(
    monkeypatch, capture_logger, environment, argument, expected, warned
):
    log = capture_logger("REDIS")
    monkeypatch.delenv("TARN_REDIS_MAX_QUEUED_BYTES", raising=False)
    if environment is not None:
        monkeypatch.setenv("TARN_REDIS_MAX_QUEUED_BYTES", environment)
    kwargs = {} if argument is None else {"max_queued_bytes": argument}
    wrapper = RedisWrapper(thread=True, **kwargs)
    wrapper.close()
    assert wrapper.max_queued_bytes == expected
    assert log == ([(
        "WARNING",
        "TARN_REDIS_MAX_QUEUED_BYTES=%r is not a positive whole number; using 268435456" % environment,
    )] if warned else [])


@pytest.mark.parametrize(
    "value, error", [(0, ValueError), (-1, ValueError), (1.5, TypeError), ("10", TypeError), (True, TypeError)]
)
def test_bound_argument_must_be_a_positive_int(value, error):
    with pytest.raises(error, match="max_queued_bytes"):
        RedisWrapper(thread=True, max_queued_bytes=value)
