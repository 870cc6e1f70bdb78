import json
import logging
import re
import subprocess
import sys
import threading
import time
import types
import uuid

import numpy as np
import orjson
import pytest

from memory_check import assert_flat

import tarn_sdk.status
from tarn_sdk import constants
from tarn_sdk import logging as tarn_logging
from tarn_sdk.mqtt.mqtt_link import MqttLink
from servers import wait_for
from tarn_sdk.redis import redis_wrapper, utils
from tarn_sdk.status import get_status_cache, status_cache
from tarn_sdk.status.status_cache import StatusCaching


@pytest.fixture
def log(capture_logger):
    return capture_logger("STATUS")


def status_topic(node_id):
    return "%s_%s" % (constants.PREFIX.MQTT.DEBUG, node_id)


def error_topic(node_id):
    return "%s_%s" % (constants.PREFIX.MQTT.CLOUD, node_id)


def stored(redis_client, node_id):
    raw = redis_client.get(utils.gen_redis_key_status(node_id=node_id))
    return None if raw is None else json.loads(raw)


def non_daemon_threads():
    return {t for t in threading.enumerate() if not t.daemon and t is not threading.main_thread()}


# --- the module --------------------------------------------------------------


def test_module_binds_its_imports_and_logger():
    assert status_cache.TarnMqtt is MqttLink and status_cache.TarnRedis is redis_wrapper.RedisWrapper
    assert status_cache.gen_redis_key_status is utils.gen_redis_key_status
    assert status_cache.PREFIX is constants.PREFIX
    assert (status_cache.NODE_ID, status_cache.NODE_TYPE) == (constants.NODE_ID, constants.NODE_TYPE)
    assert status_cache.STATUS_LOG_INTERVAL == 60
    assert status_cache.orjson is orjson and status_cache.threading is threading and status_cache.time is time
    assert status_cache.get_logger is tarn_logging.get_logger
    assert isinstance(status_cache.logger, logging.Logger) and status_cache.logger.name == "STATUS"
    assert not hasattr(status_cache, "MqttLink") and not hasattr(status_cache, "RedisWrapper")
    assert tarn_sdk.status.get_status_cache is status_cache.get_status_cache
    assert "get_status_cache" in tarn_sdk.status.__all__
    assert StatusCaching.__bases__ == (threading.Thread,)
    assert [k for k in vars(StatusCaching) if not k.startswith("__") or k == "__init__"] == [
        "__init__", "run", "update_status_info", "update_error_info", "info", "warning", "error", "stop", "_mutex"]


def test_every_method_and_the_factory_say_what_they_return():
    methods = [getattr(StatusCaching, name) for name in vars(StatusCaching) if callable(getattr(StatusCaching, name))]
    assert len(methods) == 8
    assert [f.__name__ for f in methods + [get_status_cache] if "Returns" not in (f.__doc__ or "")] == []


# --- constructing ------------------------------------------------------------


def test_new_reporter_holds_its_records_and_starts_nothing(reporters, log):
    before = set(threading.enumerate())
    r = StatusCaching("n1", "camera", "object-detection", 5.9, verbose="yes")
    assert [k for k in vars(r) if not k.startswith("_") or k in ("_status_buf", "_error_buf", "_b_stop")] == [
        "node_id", "node_name", "node_type", "log_interval", "_status_buf", "_error_buf", "_b_stop", "verbose"]
    assert r.log_interval == 5 and r.verbose == "yes"
    assert list(r._status_buf.items()) == [
        ("ts", 0), ("id", "n1"), ("name", "camera"), ("msg_type", "info"), ("type", "object-detection")]
    assert r._error_buf == {} and not r._b_stop.is_set()
    assert not r.is_alive() and set(threading.enumerate()) == before
    assert reporters.links == [] and log == []
    defaults = StatusCaching()
    assert (defaults.node_id, defaults.node_name, defaults.node_type, defaults.log_interval, defaults.verbose) == (
        "", "", "", 60, False)


@pytest.mark.parametrize(
    "args, message",
    [
        ((None,), "Argument 'node_id' has incorrect type (expected str, got NoneType)"),
        (("n", None), "Argument 'node_name' has incorrect type (expected str, got NoneType)"),
        (("n", "", b"type"), "Argument 'node_type' has incorrect type (expected str, got bytes)"),
        (("n", "", "", None), "Argument 'log_interval' has incorrect type (expected int, got NoneType)"),
        (("n", "", "", "60"), "Argument 'log_interval' has incorrect type (expected int, got str)"),
    ],
)
def test_constructor_argument_checks(args, message):
    with pytest.raises(TypeError) as err:
        StatusCaching(*args)
    assert str(err.value) == message


def test_get_status_cache_defaults(monkeypatch):
    monkeypatch.setattr(status_cache, "NODE_ID", "env-node")
    monkeypatch.setattr(status_cache, "NODE_TYPE", "env-type")
    a, b = get_status_cache(), get_status_cache()
    assert isinstance(a, StatusCaching) and a is not b and not a.is_alive()
    assert (a.node_id, a.node_name, a.node_type, a.log_interval, a.verbose) == ("env-node", "", "", 60, False)
    c = get_status_cache("id", "name", None)
    assert (c.node_id, c.node_name, c.node_type) == ("id", "name", "env-type")
    with pytest.raises(TypeError, match="Argument 'node_name' has incorrect type"):
        get_status_cache(node_name=None)
    monkeypatch.setattr(status_cache, "NODE_ID", 42)
    with pytest.raises(TypeError, match=r"Argument 'node_id' has incorrect type \(expected str, got int\)"):
        get_status_cache()

    class Recorded(StatusCaching):
        pass

    monkeypatch.setattr(status_cache, "StatusCaching", Recorded)
    assert type(get_status_cache("x")) is Recorded


# --- the Status record -------------------------------------------------------


@pytest.mark.parametrize(
    "updates, metrics",
    [
        ([({"fps": 5}, 3)], {"fps": ["", "", "", 5]}),
        ([({"fps": 5}, 3), ({"fps": 7}, 1)], {"fps": ["", 7, "", 5]}),
        ([({"fps": 5}, 0), ({"fps": 6}, 2), ({"fps": 1}, -1)], {"fps": [5, "", 1]}),
        ([({"fps": 5, "lag": 0.5}, 1), ({"lag": 0.7, "drops": 2}, 0)],
         {"fps": ["", 5], "lag": [0.7, 0.5], "drops": [2]}),
        ([({"name": "x", "type": "t2"}, 2)], {"name": "x", "type": "t2"}),
        ([({"name": None}, 0), ({"name": 5}, 1)], {"name": ["", 5]}),  # a None in the record counts as absent
        ([({}, 4)], {}),
    ],
)
def test_update_status_info_positions(updates, metrics):
    r = StatusCaching("n1", "cam", "det")
    for info, idx in updates:
        r.update_status_info(info, idx)
    expected = {"ts": r._status_buf["ts"], "id": "n1", "name": "cam", "msg_type": "info", "type": "det"}
    expected.update(metrics)
    assert r._status_buf == expected and list(r._status_buf) == list(expected)
    assert abs(r._status_buf["ts"] - time.time()) < 5 and type(r._status_buf["ts"]) is int


def test_update_keeps_the_metric_list_object():
    r = StatusCaching("n1")
    r.update_status_info({"fps": 1}, 0)
    fps = r._status_buf["fps"]
    r.update_status_info({"fps": 2}, 2)
    assert r._status_buf["fps"] is fps and fps == [1, "", 2]


@pytest.mark.parametrize("idx, fps", [(-1, ["", 9]), (-2, [9, 1]), (-3, ["", 1])])
def test_update_position_that_does_not_exist(idx, fps, monkeypatch):
    r = StatusCaching("n1")
    r.update_status_info({"fps": 1}, 1)
    monkeypatch.setattr(status_cache, "time", types.SimpleNamespace(time=lambda: 1234.9))
    with pytest.raises(IndexError, match="list assignment index out of range"):
        r.update_status_info({"fps": 9, "new": 2}, idx)  # a new key's list is empty for any negative index
    assert r._status_buf["ts"] == 1234 and r._status_buf["fps"] == fps and "new" not in r._status_buf
    assert r._mutex.acquire(blocking=False)  # released on the way out


@pytest.mark.parametrize("idx, error", [(2**62, MemoryError), (2**63 - 1, OverflowError), (2**64, OverflowError)])
def test_update_position_too_large_to_hold(idx, error):
    r = StatusCaching("n1")
    r.update_status_info({"fps": 1}, 0)
    with pytest.raises(error):
        r.update_status_info({"fps": 2}, idx)  # fails at once, without filling the memory first
    with pytest.raises(error):
        r.update_status_info({"new": 2}, idx)
    r.update_status_info({"fps": 3}, 1)
    assert r._status_buf["fps"] == [1, 3] and "new" not in r._status_buf


def test_update_with_info_changing_under_the_walk():
    r = StatusCaching("n1")
    info = {}

    class Grows(str):
        __eq__ = str.__eq__

        def __hash__(self):
            info["extra-%d" % len(info)] = 0
            return str.__hash__(self)

    info[Grows("a")] = 1
    info["b"] = 2
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        r.update_status_info(info, 0)
    assert r._mutex.acquire(blocking=False)


def test_waiting_for_the_mutex_lets_other_threads_run():
    r = StatusCaching("n1")
    r._mutex.acquire()  # as the reporter holds it while it serialises
    waiter = threading.Thread(target=r.update_status_info, args=({"fps": 1}, 0))
    waiter.start()
    spins = 0
    end = time.monotonic() + 0.3
    while time.monotonic() < end:  # needs the interpreter lock the waiter must not hold
        spins += 1
    assert waiter.is_alive() and "fps" not in r._status_buf and spins > 1000
    r._mutex.release()
    waiter.join(2)
    assert not waiter.is_alive() and r._status_buf["fps"] == [1]


def test_verbose_update_logs_the_record(log):
    r = StatusCaching("n1", verbose=1)
    r.update_status_info({"fps": 5}, 0)
    assert log == [("INFO", "Status info: %s" % str(r._status_buf))]
    StatusCaching("n1").update_status_info({"fps": 5}, 0)
    assert len(log) == 1


# --- the Error record --------------------------------------------------------


def test_error_records(log, monkeypatch):
    r = StatusCaching("n1", "cam", "det")
    monkeypatch.setattr(status_cache, "time", types.SimpleNamespace(time=lambda: 99.99))
    r.error("first")
    r.node_name = "renamed"
    r.error(msg="second")
    assert list(r._error_buf.items()) == [
        ("ts", 99), ("id", "n1"), ("name", "renamed"), ("type", "det"), ("msg_type", "error"), ("message", "second")]
    assert log == [
        ("WARNING", "Updated error buf - {'ts': 99, 'id': 'n1', 'name': 'cam', 'type': 'det', "
                    "'msg_type': 'error', 'message': 'first'}"),
        ("WARNING", "Updated error buf - %s" % str(r._error_buf)),
    ]
    with pytest.raises(TypeError, match="Argument 'msg' has incorrect type"):
        r.error(None)

    class Routed(StatusCaching):
        def update_error_info(self, msg):
            self.routed = msg

    routed = Routed("n2")
    routed.error("via subclass")
    assert routed.routed == "via subclass" and routed._error_buf == {}


def test_static_logging_methods(log):
    StatusCaching.info("plain info")
    StatusCaching("n").warning("a warning")
    assert log == [("INFO", "plain info"), ("WARNING", "a warning")]
    with pytest.raises(TypeError):
        StatusCaching.info(5)


# --- the running reporter ----------------------------------------------------


def test_status_goes_to_redis_and_mqtt(reporters, redis_client, listen, log):
    r = reporters(log_interval=1)
    listener = listen(status_topic(r.node_id))
    before = non_daemon_threads()
    r.start()
    first = wait_for(lambda: stored(redis_client, r.node_id))
    assert first == {"ts": 0, "id": r.node_id, "name": "cam-node", "msg_type": "info", "type": "object-detection"}
    r.update_status_info({"fps": 5}, 3)
    record = wait_for(lambda: (stored(redis_client, r.node_id) or {}).get("fps") and stored(redis_client, r.node_id),
                      timeout=2.5)
    assert record["id"] == r.node_id and record["fps"] == ["", "", "", 5] and record["ts"] > 0
    text = redis_client.get(utils.gen_redis_key_status(node_id=r.node_id)).decode()
    assert text == orjson.dumps(record).decode()  # compact, keys in record order
    assert wait_for(lambda: text in listener.texts(status_topic(r.node_id)), timeout=3)
    assert log == []  # verbose false: only error lines would appear

    r.stop()
    r.join()
    assert not r.is_alive() and not reporters.links[0].is_alive()
    assert non_daemon_threads() <= before


def test_verbose_reporter_logs_each_status_send(reporters, redis_client, log):
    r = reporters(verbose=True)
    r.start()
    assert wait_for(lambda: any(m.startswith("publish message - ") for _, m in log))
    text = redis_client.get(utils.gen_redis_key_status(node_id=r.node_id)).decode()
    assert ("INFO", "publish message - " + text) in log


def test_error_goes_to_mqtt_once_per_interval(reporters, listen, log):
    r = reporters(log_interval=1)
    topic = error_topic(r.node_id)
    listener = listen(topic)
    r.start()
    r.error("camera lost")
    assert wait_for(lambda: listener.texts(topic), timeout=10)
    sent = json.loads(listener.texts(topic)[0])
    assert sent["id"] == r.node_id and sent["type"] == "object-detection" and sent["message"] == "camera lost"
    assert list(sent) == ["ts", "id", "name", "type", "msg_type", "message"]
    first_sent = time.time()
    r.error("replaced before sending")
    r.error("second")
    assert wait_for(lambda: len(listener.texts(topic)) >= 2, timeout=5)
    second_sent = time.time()
    time.sleep(0.3)
    assert [json.loads(t)["message"] for t in listener.texts(topic)] == ["camera lost", "second"]
    assert second_sent - first_sent > 0.9  # not before the interval had passed
    published = [(lvl, m) for lvl, m in log if m.startswith("Published error message to MQTT - ")]
    assert published == [("WARNING", "Published error message to MQTT - " + t) for t in listener.texts(topic)]
    assert r._error_buf == {}


def gated_link():
    """A link class that connects only while its gate is open, and the gate:
    the test subscribes its listener before the reporter can publish."""
    gate = threading.Event()

    class GatedLink(MqttLink):
        def connect(self):
            return gate.is_set() and MqttLink.connect(self)

    return GatedLink, gate


def test_error_waits_until_the_link_is_connected(reporters, own_broker, listen, log):
    reporters.link_class, gate = gated_link()
    broker = own_broker(start=False)
    reporters.broker = broker  # not started yet: down
    r = reporters(log_interval=0)
    topic = error_topic(r.node_id)
    r.error("while the broker is down")
    r.start()
    time.sleep(1.5)
    assert r._error_buf["message"] == "while the broker is down"
    assert not any(m.startswith("Published error message") for _, m in log)
    r.error("newer error")
    broker.start()
    listener = listen(topic, broker=broker)
    gate.set()
    assert wait_for(lambda: listener.texts(topic), timeout=5)
    time.sleep(0.3)
    assert [json.loads(t)["message"] for t in listener.texts(topic)] == ["newer error"]


def test_stop_ends_thread_and_link_without_a_last_send(reporters, redis_client, log):
    r = reporters(log_interval=0)
    r.start()
    assert wait_for(lambda: stored(redis_client, r.node_id))
    link = reporters.links[0]
    r.error("sent")
    assert wait_for(lambda: not r._error_buf)
    r.log_interval = 3600
    r.update_status_info({"fps": 30}, 0)
    r.error("never sent")
    time.sleep(0.3)  # the pending error waits for the interval
    r.stop()
    r.join(2)
    assert not r.is_alive() and not link.is_alive()
    assert link.client.is_connected()  # stopped, not disconnected
    assert r._error_buf["message"] == "never sent" and "fps" not in stored(redis_client, r.node_id)


def test_stop_before_start(reporters):
    r = reporters()
    r.stop()
    r.start()
    r.join(2)
    assert not r.is_alive() and len(reporters.links) == 1 and not reporters.links[0].is_alive()


class Labelled:
    def __str__(self):
        return "labelled object"


@pytest.mark.parametrize(
    "info, written",
    [
        ({"fps": np.float32(2.5)}, {"fps": [2.5]}),
        ({"boxes": np.arange(4).reshape(2, 2)}, {"boxes": [[[0, 1], [2, 3]]]}),
        ({"every_other": np.arange(6)[::2]}, {"every_other": [[0, 2, 4]]}),
        ({"ids": {7}}, {"ids": ["{7}"]}),
        ({"camera": Labelled()}, {"camera": ["labelled object"]}),
        ({3: "by number"}, {"3": ["by number"]}),
        ({("cam", 1): "by pair", "fps": 30}, {"('cam', 1)": ["by pair"], "fps": [30]}),
        ({"frames": 2**70, "fps": 30}, {"frames": "[%d]" % 2**70, "fps": [30]}),
    ],
)
def test_values_json_cannot_hold_are_written_as_the_redis_wrapper_writes_them(
        reporters, redis_client, listen, log, monkeypatch, info, written):
    failures = []
    monkeypatch.setattr(threading, "excepthook", failures.append)
    r = reporters(log_interval=0)
    listener = listen(status_topic(r.node_id))
    r.update_status_info(info, 0)
    r.start()
    record = wait_for(lambda: stored(redis_client, r.node_id))
    assert record == dict({"ts": record["ts"], "id": r.node_id, "name": "cam-node", "msg_type": "info",
                           "type": "object-detection"}, **written)
    text = redis_client.get(utils.gen_redis_key_status(node_id=r.node_id)).decode()
    assert wait_for(lambda: text in listener.texts(status_topic(r.node_id)))
    r.update_status_info({"fps": 31}, 0)
    assert wait_for(lambda: stored(redis_client, r.node_id).get("fps") == [31])
    assert r.is_alive() and failures == [] and log == []


def test_the_wrapper_encoding_is_looked_up_at_each_send(reporters, redis_client, monkeypatch):
    r = reporters(log_interval=0)
    r.update_status_info({"ids": {7}, "at": np.float64(0.5)}, 0)
    r.start()
    assert wait_for(lambda: (stored(redis_client, r.node_id) or {}).get("ids") == ["{7}"])
    monkeypatch.setattr(redis_wrapper, "_json_default", lambda value: sorted(value))
    monkeypatch.setattr(redis_wrapper, "_JSON_OPTIONS", 0)
    # without OPT_SERIALIZE_NUMPY the float64 goes through the default too
    assert wait_for(lambda: stored(redis_client, r.node_id)["ids"] == [[7]])
    assert stored(redis_client, r.node_id)["at"] == ["0.5"]  # sorted() refuses it: its str


def test_error_record_with_a_value_json_cannot_hold(reporters, listen, log):
    r = reporters(log_interval=0)
    r.node_name = np.str_("cam") + ""
    r.node_type = {"detector"}
    listener = listen(error_topic(r.node_id))
    r.start()
    assert wait_for(link_connected(reporters))
    r.error("lost frames")
    assert wait_for(lambda: listener.texts(error_topic(r.node_id)))
    sent = json.loads(listener.texts(error_topic(r.node_id))[0])
    assert (sent["name"], sent["type"], sent["message"]) == ("cam", "{'detector'}", "lost frames")
    assert [lvl for lvl, m in log if lvl == "ERROR"] == []
def test_topics_and_key_follow_the_current_node_id_and_prefix(reporters, redis_client, listen, monkeypatch):
    prefix = types.SimpleNamespace(MQTT=types.SimpleNamespace(DEBUG="dbg-x", CLOUD="cloud-x"),
                                   REDIS=constants.PREFIX.REDIS)
    monkeypatch.setattr(status_cache, "PREFIX", prefix)
    r = reporters(log_interval=0)
    listener = listen("dbg-x_renamed", "cloud-x_renamed")
    r.node_id = "renamed"
    r.start()
    assert wait_for(link_connected(reporters))
    r.error("e")
    assert wait_for(lambda: listener.texts("dbg-x_renamed") and listener.texts("cloud-x_renamed"))
    assert stored(redis_client, "renamed")["id"] != "renamed"  # the record keeps its constructor id


def test_module_names_of_a_send_are_read_before_the_node_id(reporters, redis_client, listen, monkeypatch):
    # f"{PREFIX.MQTT.DEBUG}_{self.node_id}", gen_redis_key_status(node_id=self.node_id):
    # each read of this reporter's id rebinds both names, which a send has
    # read already, so every topic and key pairs version n - 1 with id n
    tag = "order-%s" % uuid.uuid4().hex[:8]

    def names(n):
        monkeypatch.setattr(status_cache, "PREFIX", types.SimpleNamespace(
            MQTT=types.SimpleNamespace(DEBUG="%s-dbg%d" % (tag, n), CLOUD="%s-cloud%d" % (tag, n))))
        monkeypatch.setattr(status_cache, "gen_redis_key_status", lambda node_id: "%s-key%d-%s" % (tag, n, node_id))

    class Renaming(StatusCaching):
        reads = 0

        @property
        def node_id(self):
            Renaming.reads += 1
            names(Renaming.reads)
            return "id%d" % Renaming.reads

        @node_id.setter
        def node_id(self, value):
            pass

    names(0)
    monkeypatch.setattr(status_cache, "StatusCaching", Renaming)
    r = reporters(log_interval=0)
    r.error("e")  # pending before the thread starts: every later read is the thread's
    listener = listen("#")
    r.start()

    def pairs(kind, texts):
        found = [re.fullmatch(r"%s-%s(\d+)[-_]id(\d+)" % (tag, kind), t) for t in texts]
        return [(int(m[1]), int(m[2])) for m in found if m]

    topics = lambda kind: pairs(kind, [t for t, _ in list(listener.received)])
    keys = lambda: pairs("key", [k.decode() for k in redis_client.keys(tag + "-key*")])
    assert wait_for(lambda: topics("dbg") and topics("cloud") and keys())
    r.stop()
    r.join(5)
    for found in (topics("dbg"), topics("cloud"), keys()):
        assert all(b == a + 1 for a, b in found), found


def link_connected(reporters):
    return lambda: reporters.links and reporters.links[0].client.is_connected()


# --- faults ------------------------------------------------------------------


def failure_lines(log):
    return [m for lvl, m in log if lvl == "ERROR"]


def test_redis_killed_and_restarted_under_a_running_reporter(reporters, own_redis, listen, log, monkeypatch):
    failures = []
    monkeypatch.setattr(threading, "excepthook", failures.append)
    monkeypatch.setenv("REDIS_HOST", own_redis.host)
    monkeypatch.setenv("REDIS_PORT", str(own_redis.port))
    r = reporters(log_interval=0)  # a store every pass: about ten failed tries a second
    listener = listen(status_topic(r.node_id))
    r.start()
    key = utils.gen_redis_key_status(node_id=r.node_id)
    client = own_redis.client()
    assert wait_for(lambda: client.get(key))

    own_redis.kill()
    assert wait_for(lambda: failure_lines(log))
    r.update_status_info({"during": "outage"}, 0)
    # the Status record still goes over MQTT meanwhile
    assert wait_for(lambda: any('"during"' in t for t in listener.texts(status_topic(r.node_id))))
    time.sleep(1)
    [line] = failure_lines(log)
    assert line.startswith("Cannot store the Status record in Redis - ConnectionError: ")

    own_redis.start()
    client = own_redis.client()
    assert wait_for(lambda: "during" in json.loads(client.get(key)), timeout=3)
    assert wait_for(lambda: len(failure_lines(log)) == 2)
    cleared = failure_lines(log)[1]
    tries = int(cleared.split(" after ")[1].split()[0])
    assert cleared == "Stored the Status record in Redis again after %d failed tries" % tries and tries > 5
    assert r.is_alive() and failures == []
    r.stop()
    r.join(2)
    assert not r.is_alive()


def test_redis_down_when_the_reporter_starts(reporters, own_redis, listen, log, monkeypatch):
    monkeypatch.setenv("REDIS_HOST", own_redis.host)
    monkeypatch.setenv("REDIS_PORT", str(own_redis.port))
    own_redis.kill()
    r = reporters(log_interval=1)
    listener = listen(error_topic(r.node_id))
    r.start()
    r.error("no redis")  # the Error record does not wait for Redis
    assert wait_for(lambda: listener.texts(error_topic(r.node_id)), timeout=3)
    r.update_status_info({"fps": 12}, 1)
    time.sleep(2.5)  # two more intervals, no more lines
    assert [m.split(" - ")[0] for m in failure_lines(log)] == ["Cannot store the Status record in Redis"]
    own_redis.start()
    client = own_redis.client()
    key = utils.gen_redis_key_status(node_id=r.node_id)
    assert wait_for(lambda: client.get(key), timeout=3)  # at the next interval
    assert json.loads(client.get(key))["fps"] == ["", 12]
    assert wait_for(lambda: len(failure_lines(log)) == 2)
    assert failure_lines(log)[1].startswith("Stored the Status record in Redis again after ")
    assert r.is_alive()


def test_broker_stopped_and_restarted_under_a_running_reporter(reporters, own_broker, redis_client, listen, log,
                                                               monkeypatch):
    failures = []
    monkeypatch.setattr(threading, "excepthook", failures.append)
    broker = own_broker()
    reporters.broker = broker
    reporters.link_class, gate = gated_link()
    gate.set()
    r = reporters(log_interval=0)
    r.start()
    assert wait_for(link_connected(reporters))
    gate.clear()
    broker.stop()
    assert wait_for(lambda: not reporters.links[0].client.is_connected())
    r.error("while the broker was down")
    r.update_status_info({"fps": 9}, 0)
    assert wait_for(lambda: (stored(redis_client, r.node_id) or {}).get("fps") == [9])  # Redis goes on
    time.sleep(1)
    assert r._error_buf["message"] == "while the broker was down"
    broker.start()
    listener = listen(status_topic(r.node_id), error_topic(r.node_id), broker=broker)
    gate.set()
    assert wait_for(lambda: listener.texts(error_topic(r.node_id)), timeout=5)
    assert json.loads(listener.texts(error_topic(r.node_id))[0])["message"] == "while the broker was down"
    assert wait_for(lambda: listener.texts(status_topic(r.node_id)))
    assert json.loads(listener.texts(status_topic(r.node_id))[-1])["fps"] == [9]
    assert r.is_alive() and failures == [] and failure_lines(log) == []


def test_a_publish_the_library_refuses_keeps_the_error_pending(reporters, redis_client, listen, log, monkeypatch):
    prefix = types.SimpleNamespace(MQTT=types.SimpleNamespace(DEBUG="dbg/#", CLOUD="cloud/#"),
                                   REDIS=constants.PREFIX.REDIS)
    monkeypatch.setattr(status_cache, "PREFIX", prefix)
    r = reporters(log_interval=0)
    r.start()
    assert wait_for(link_connected(reporters))
    r.error("kept")
    assert wait_for(lambda: len(failure_lines(log)) == 2)
    time.sleep(0.5)
    assert sorted(failure_lines(log)) == [
        "Cannot publish the Status record - ValueError: Publish topic cannot contain wildcards.",
        "Cannot send the Error record - ValueError: Publish topic cannot contain wildcards.",
    ]
    assert r._error_buf["message"] == "kept"
    assert stored(redis_client, r.node_id)  # the Status record is stored all the same

    listener = listen("cloud-ok_" + r.node_id, "dbg-ok_" + r.node_id)
    prefix.MQTT.CLOUD, prefix.MQTT.DEBUG = "cloud-ok", "dbg-ok"
    assert wait_for(lambda: listener.texts("cloud-ok_" + r.node_id) and listener.texts("dbg-ok_" + r.node_id))
    assert json.loads(listener.texts("cloud-ok_" + r.node_id)[0])["message"] == "kept"
    assert wait_for(lambda: len(failure_lines(log)) == 4)
    assert sorted(m.split(" after ")[0] for m in failure_lines(log)[2:]) == [
        "Published the Status record again", "Sent the Error record"]
    assert r.is_alive()


def test_a_client_that_cannot_be_created_is_tried_again(reporters, redis_client, log, monkeypatch):
    made = []

    def flaky_redis():
        made.append(None)
        if len(made) <= 3:
            raise OSError("no client yet")
        return redis_wrapper.RedisWrapper()

    monkeypatch.setattr(status_cache, "TarnRedis", flaky_redis)
    r = reporters(log_interval=0)
    r.start()
    assert wait_for(lambda: stored(redis_client, r.node_id))
    assert failure_lines(log) == [
        "Cannot create the reporter's MQTT link and Redis client - OSError: no client yet",
        "Created the reporter's MQTT link and Redis client after 3 failed tries",
    ]
    assert len(made) == 4 and len(reporters.links) == 1


def test_concurrent_updates_and_errors(reporters, redis_client, run_threads):
    r = reporters(log_interval=0)
    status_cache.logger.disabled = True
    r.start()
    end = time.monotonic() + 10

    def work(i):
        n = 0
        while time.monotonic() < end:
            r.update_status_info({"fps": n, "thread": i}, i)
            if n % 50 == 0:
                r.error("thread %d at %d" % (i, n))
            n += 1

    try:
        errors = run_threads(work, 8)
    finally:
        status_cache.logger.disabled = False
    assert errors == []
    assert r.is_alive()
    record = wait_for(lambda: (lambda s: s if s and len(s.get("fps", [])) == 8 else None)(
        stored(redis_client, r.node_id)), timeout=2)
    assert record["thread"] == list(range(8))
    r.stop()
    r.join(2)
    assert not r.is_alive()


# Daemon threads inside the kit, in a conversion whose own code lets go of the
# interpreter lock, while the interpreter exits: the reporter's clock read
# (a time.time() that returns a number of another type) and the length of a
# metric's list (a list subclass).
EXIT_PROBE = r"""
import sys, threading, time, types
from tarn_sdk.status import status_cache
real_time, real_sleep = time.time, time.sleep
inside = threading.Event()

def slow():
    inside.set()
    real_sleep(0.001)

class SlowNumber:
    def __float__(self):
        slow()
        return real_time()

class SlowList(list):
    def __len__(self):
        slow()
        return list.__len__(self)

class NoLink:
    client = types.SimpleNamespace(is_connected=lambda: False)
    def publish(self, topic, message): pass
    def stop(self): pass
    def join(self, timeout=None): pass

class NoRedis:
    def write_data(self, redis_key, data): pass

status_cache.TarnMqtt, status_cache.TarnRedis = NoLink, NoRedis
if sys.argv[1] == "clock":
    status_cache.time = types.SimpleNamespace(time=SlowNumber, sleep=lambda seconds: None)
    for _ in range(4):
        reporter = status_cache.StatusCaching("probe", log_interval=0)
        reporter.daemon = True
        reporter.start()
else:
    reporter = status_cache.StatusCaching("probe")
    reporter._status_buf["fps"] = SlowList()
    def update():
        while True:
            reporter.update_status_info({"fps": 1}, 0)
    for _ in range(4):
        threading.Thread(target=update, daemon=True).start()
inside.wait(5)
real_sleep(0.05)

class Slow:
    def __del__(self):
        real_sleep(0.2)  # the daemon threads wake while the interpreter is finalizing

keep = Slow()
print("exiting")
"""


@pytest.mark.parametrize("inside", ["clock", "list length"])
def test_interpreter_exit_while_daemon_threads_are_inside_a_conversion(inside):
    for _ in range(6):
        out = subprocess.run([sys.executable, "-c", EXIT_PROBE, inside], capture_output=True, text=True, timeout=30)
        assert (out.returncode, out.stdout) == (0, "exiting\n"), out.stderr


def test_updates_keep_memory_flat():
    r = StatusCaching("n1")
    info = {"fps": 30, "lag": 0.25, "queue": 3}

    def loop(n):
        for i in range(n):
            r.update_status_info(info, i % 4)
            r.update_error_info("e")

    status_cache.logger.disabled = True
    try:
        assert_flat([(lambda: loop(1), 20000)], warmup=2000, limit=100_000)
    finally:
        status_cache.logger.disabled = False
