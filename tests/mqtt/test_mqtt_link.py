import json
import logging
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import types
import typing

import paho.mqtt
import paho.mqtt.client as mqttc
import pytest

from memory_check import assert_flat

from servers import wait_for
from tarn_sdk import logging as tarn_logging
from tarn_sdk.mqtt import mqtt_link
from tarn_sdk.mqtt.mqtt_link import MqttLink


def deliver(peer, topic, payload, arrived, timeout=5.0):
    """Publish ``payload`` on ``topic`` every 0.1 s until ``arrived()``:
    a subscription takes effect some time after the connection is up."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        peer.publish(topic, payload)
        if wait_for(arrived, timeout=0.1, interval=0.01):
            return True
    return False


class Recorder:
    """A Topic callback that keeps what it is given."""

    def __init__(self):
        self.calls = []

    def __call__(self, *, topic, msg):
        self.calls.append((topic, msg))


@pytest.fixture
def log(capture_logger):
    return capture_logger("MQTT")


def link_threads():
    return [t for t in threading.enumerate() if isinstance(t, MqttLink)]


# --- loading the module ------------------------------------------------------

LOAD_PROBE = r"""
import json, os, sys
from tarn_sdk.mqtt import mqtt_link
os.environ["MQTT_HOST"] = "changed.after.load"
print(json.dumps(mqtt_link.MqttLink.__init__.__defaults__[:2]))
"""


@pytest.mark.parametrize("env, host", [({}, "127.0.0.1"), ({"MQTT_HOST": "broker.local"}, "broker.local"),
                                       ({"MQTT_HOST": ""}, "")])
def test_host_default_is_read_once_at_load(env, host):
    clean = {k: v for k, v in os.environ.items() if k != "MQTT_HOST"}
    clean.update(env)
    out = subprocess.run([sys.executable, "-c", LOAD_PROBE], env=clean, capture_output=True, text=True, check=True)
    assert json.loads(out.stdout) == [host, 1883]


OLD_LIBRARY_PROBE = r"""
import logging, threading
import paho.mqtt
paho.mqtt.__version__ = "1.6.1"
lines = []
class Keep(logging.Handler):
    def emit(self, record):
        lines.append(record.getMessage())
logging.getLogger("MQTT").addHandler(Keep())
from tarn_sdk.mqtt import mqtt_link
link = mqtt_link.MqttLink(port=1)
link.stop()
link.join(5)
print(repr(lines[0]), link.client.callback_api_version.name)
"""


def test_library_before_version_2_is_noted_and_gets_a_client_without_the_version_argument():
    out = subprocess.run([sys.executable, "-W", "ignore", "-c", OLD_LIBRARY_PROBE], capture_output=True,
                         text=True, check=True)
    assert out.stdout.split() == ["'mqtt", "version", "is", "1.6.1", "'", "VERSION1"]


def test_module_binds_its_imports_and_logger():
    assert mqtt_link.mqttc is mqttc and mqtt_link.mqtt is paho.mqtt
    assert mqtt_link.CallbackAPIVersion is mqttc.CallbackAPIVersion
    assert mqtt_link.os is os and mqtt_link.json is json and mqtt_link.threading is threading
    assert mqtt_link.time is time and mqtt_link.Optional is typing.Optional
    assert mqtt_link.get_logger is tarn_logging.get_logger
    assert isinstance(mqtt_link.logger, logging.Logger) and mqtt_link.logger.name == "MQTT"
    assert (mqtt_link.DEFAULT_MQTT_HOST, mqtt_link.DEFAULT_MQTT_PORT) == ("127.0.0.1", 1883)
    assert mqtt_link.mqtt_v == paho.mqtt.__version__
    assert MqttLink.__bases__ == (threading.Thread,)
    assert [k for k in vars(MqttLink) if not k.startswith("__") or k == "__init__"] == [
        "__init__", "connect", "run", "disconnect", "_on_connect", "_on_message", "_on_publish", "publish",
        "subscribe", "unsubscribe", "stop", "_on_tarn_msg_listen", "get_last_published_msg"]


def test_every_method_says_what_it_returns():
    methods = [name for name in vars(MqttLink) if callable(getattr(MqttLink, name))]
    assert len(methods) == 13
    assert [name for name in methods if "Returns" not in (getattr(MqttLink, name).__doc__ or "")] == []


# --- constructor -------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"verbose": 1}, "Argument 'verbose' has incorrect type (expected bool, got int)"),
        ({"host": None}, "Argument 'host' has incorrect type (expected str, got NoneType)"),
        ({"port": "1883"}, "Argument 'port' has incorrect type (expected int, got str)"),
        ({"subscribe_topics": ("a",)}, "Argument 'subscribe_topics' has incorrect type (expected list, got tuple)"),
        ({"subscribe_topics": [["a"]]}, "unhashable type: 'list'"),
    ],
)
def test_constructor_errors_start_no_thread(kwargs, message):
    before = threading.active_count()
    with pytest.raises(TypeError) as err:
        MqttLink(**dict({"port": 1}, **kwargs))
    assert str(err.value) == message
    assert threading.active_count() == before and not link_threads()


def test_client_creation_error_starts_no_thread(monkeypatch):
    made = []

    def client(*args, **kwargs):
        made.append((args, kwargs))
        raise OSError("no client")

    monkeypatch.setattr(mqtt_link, "mqtt_v", "1.6")  # read at each construction
    monkeypatch.setattr(mqtt_link, "mqttc", types.SimpleNamespace(Client=client))
    with pytest.raises(OSError, match="no client"):
        MqttLink(port=1)
    assert made == [((), {})] and not link_threads()


def test_constructor_state_and_started_thread(make_link):
    link = make_link(port=1883.0, subscribe_topics=["a", None, "a", "b"], verbose=None)
    assert link.is_alive() and link.daemon is False
    assert list(link.callbacks) == ["a", "b"]
    assert all(cb == link._on_tarn_msg_listen for cb in link.callbacks.values())
    assert link.port == 1883 and type(link.port) is int and link.verbose is None
    assert link.client.callback_api_version is mqttc.CallbackAPIVersion.VERSION2
    assert link.client.on_connect == link._on_connect and link.client.on_message == link._on_message
    assert link.client.on_publish == link._on_publish
    assert not link._b_stop.is_set() and link.msg_subscribed == {}
    assert (link._username, link._password) == (None, None)
    with pytest.raises(RuntimeError, match="threads can only be started once"):
        link.start()
    assert make_link(subscribe_topics=[]).callbacks == {}


def test_daemon_flag_comes_from_the_creating_thread(make_link):
    made = []
    creator = threading.Thread(target=lambda: made.append(make_link(port=1)), daemon=True)
    creator.start()
    creator.join()
    assert made[0].daemon is True


# --- connecting --------------------------------------------------------------


def test_unreachable_broker_is_logged_and_retried_about_once_a_second(make_link, log):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]  # nobody listens once closed
    link = make_link(host="127.0.0.1", port=port)
    assert wait_for(lambda: len([m for lvl, m in log if lvl == "ERROR"]) >= 3, timeout=4.5)
    lines = [m for lvl, m in log if lvl == "ERROR"]
    assert all(m.startswith("Failed to connect to 127.0.0.1:%d - " % port) for m in lines)
    assert "Connection refused" in lines[0]
    assert link.connect() is False
    connected, mid = link.publish("any/topic", "x")
    assert connected is False and isinstance(mid, int)


def test_broker_that_accepts_but_never_answers(make_link, log):
    with socket.socket() as silent:  # the kernel completes the handshakes; nobody replies
        silent.bind(("127.0.0.1", 0))
        silent.listen(64)
        link = make_link(host="127.0.0.1", port=silent.getsockname()[1])
        time.sleep(2.5)
        assert link.is_alive() and not link.client.is_connected()
        assert link.publish("t", "x")[0] is False
        link.stop()
        link.join(2)
        assert not link.is_alive()
        link.disconnect()
    assert not any(m.startswith("Connected with result code") for _, m in log)


@pytest.mark.parametrize(
    "username, password, connects",
    [("user", "secret", True), ("user", "", False), ("", "secret", False), (None, None, False)],
)
def test_credentials_are_set_only_when_both_are_given(own_broker, make_link, log, username, password, connects):
    with tempfile.TemporaryDirectory() as readable:  # the broker may run as its own user
        os.chmod(readable, 0o755)
        passwords = os.path.join(readable, "passwd")
        subprocess.run(["mosquitto_passwd", "-b", "-c", passwords, "user", "secret"], check=True,
                       capture_output=True)
        os.chmod(passwords, 0o644)
        broker = own_broker("allow_anonymous false\npassword_file %s\n" % passwords)
    link = make_link(host=broker.host, port=broker.port, username=username, password=password)
    assert (link._username, link._password) == (username, password)
    assert wait_for(lambda: any(m.startswith("Connected with result code ") for _, m in log))
    first = next(m for _, m in log if m.startswith("Connected with result code "))
    assert (first == "Connected with result code 0") is connects
    assert wait_for(link.client.is_connected, timeout=1.0) is connects


# --- dispatching -------------------------------------------------------------


def test_subscribed_topics_dispatch_and_the_json_cache(make_link, make_peer, topic, log):
    t1, t2, own = topic("t1"), topic("t2"), topic("own")
    link = make_link(subscribe_topics=[t1, t2, own])
    recorder = Recorder()
    link.callbacks[own] = recorder
    peer = make_peer()
    assert deliver(peer, own, b"caf\xc3\xa9", lambda: recorder.calls)
    assert recorder.calls[0] == (own, "café")

    cache = link.get_last_published_msg()
    assert cache is link.msg_subscribed
    assert deliver(peer, t1, json.dumps({"source_key": "cam", "n": 1}), lambda: t1 in cache)
    assert cache[t1] == {"source_key": "cam", "n": 1}
    peer.publish(t1, json.dumps({"n": 2}))
    peer.publish(t2, json.dumps({"n": 3}))
    assert wait_for(lambda: cache.get(0) == {"n": 3})
    assert set(cache) == {t1, 0}

    peer.publish(t2, "not json")
    peer.publish(own, "after")
    assert wait_for(lambda: recorder.calls[-1] == (own, "after"))
    assert cache == {t1: {"source_key": "cam", "n": 1}, 0: {"n": 3}}
    assert ("ERROR", "Failed to parse subscribed message('not json') - Expecting value: line 1 column 1 (char 0)") in log


@pytest.mark.parametrize(
    "payload",
    [
        "5",
        "null",
        '"text holding source_key"',
        '["source_key"]',
        '{"outer": {"source_key": "nested"}}',
    ],
)
def test_json_values_without_a_top_level_source_key_share_slot_0(make_link, make_peer, topic, log, payload):
    t = topic()
    link = make_link(subscribe_topics=[t])
    assert deliver(make_peer(), t, payload, lambda: 0 in link.msg_subscribed)
    assert link.msg_subscribed == {0: json.loads(payload)}
    assert [m for lvl, m in log if lvl == "ERROR"] == []


def parse_error(payload):
    try:
        json.loads(payload)
    except ValueError as exc:
        return str(exc)
    raise AssertionError("%r parses" % payload)


@pytest.mark.parametrize(
    "payload, shown",
    [
        ("not json", "'not json'"),
        ("{\nERROR forged line", "'{\\nERROR forged line'"),
        ("x" * 200, repr("x" * 200)),
        ("x" * 201, repr("x" * 200) + " ... (201 characters)"),
        ("\u00e9" * 300, repr("\u00e9" * 200) + " ... (300 characters)"),
        (b"\xff" * 300, repr(b"\xff" * 200) + " ... (300 bytes)"),
    ],
)
def test_parse_error_line_shows_the_payload_escaped_and_cut(make_link, log, payload, shown):
    link = make_link(port=1, subscribe_topics=["t"])
    link.stop()
    link._on_tarn_msg_listen(topic="t", msg=payload)
    errors = [m for lvl, m in log if lvl == "ERROR" and not m.startswith("Failed to connect to ")]
    assert errors == ["Failed to parse subscribed message(%s) - %s" % (shown, parse_error(payload))]
    assert link.msg_subscribed == {}


def test_a_large_payload_with_line_breaks_gives_one_short_parse_error_line(make_link, make_peer, topic, log):
    t = topic()
    link = make_link(subscribe_topics=[t])
    payload = "{\n" + "\nERROR forged" * 10_000
    assert deliver(make_peer(), t, payload, lambda: any(lvl == "ERROR" for lvl, _ in log))
    line = next(m for lvl, m in log if lvl == "ERROR")
    assert line == "Failed to parse subscribed message(%s ... (%d characters)) - %s" % (
        repr(payload[:200]), len(payload), parse_error(payload))
    assert "\n" not in line and len(line) < 400
    assert link.msg_subscribed == {}


def test_topics_without_a_callable_entry_are_logged_and_dropped(make_link, make_peer, topic, log):
    text_entry, other = topic("text"), topic("other")
    link = make_link(subscribe_topics=[text_entry])
    link.callbacks[text_entry] = "not a function"
    assert wait_for(link.client.is_connected)
    link.subscribe(topic="%s#" % topic(""))  # wildcard: messages come with their exact topics
    peer = make_peer()
    expected = {("ERROR", "Callback of topic %r is not callable!" % t) for t in (text_entry, other)}
    assert deliver(peer, other, "x", lambda: ("ERROR", "Callback of topic %r is not callable!" % other) in log)
    assert deliver(peer, text_entry, "x", lambda: expected <= set(log))
    assert link.msg_subscribed == {}


def test_verbose_lines(make_link, make_peer, topic, log):
    t = topic()
    link = make_link(subscribe_topics=[t], verbose=True)
    recorder = Recorder()
    link.callbacks[t] = recorder
    assert deliver(make_peer(), t, "hello", lambda: recorder.calls)
    assert ("INFO", "Received a message(`'hello'`) on topic: `%r`" % t) in log
    assert wait_for(link.client.is_connected)
    _, mid = link.publish(t, "out")
    assert wait_for(lambda: ("INFO", "Published message with ID: %d" % mid) in log)


@pytest.mark.parametrize("name", ["it's\u2028ERROR forged", "b\u2029ERROR forged"])
def test_a_topic_with_a_line_separator_stays_on_its_line(make_link, make_peer, topic, log, name):
    """The broker refuses CR and LF in a topic but passes other characters
    that split lines (str.splitlines): every line that carries the topic
    shows it escaped, as it shows a payload."""
    t = topic(name)
    link = make_link(subscribe_topics=[topic("listen")], verbose=True)
    assert wait_for(link.client.is_connected)
    link.subscribe(topic=topic("#"))
    assert deliver(make_peer(), t, "x", lambda: any(lvl == "ERROR" for lvl, _ in log))
    assert ("INFO", "Received a message(`'x'`) on topic: `%r`" % t) in log
    assert ("ERROR", "Callback of topic %r is not callable!" % t) in log
    assert all(len(m.splitlines()) == 1 for _, m in log)


LONG_PAYLOAD = "line\r\n\x1b[2K" + "y" * 5000


@pytest.mark.parametrize(
    "payload, shown",
    [
        ("ok\nERROR forged line", "'ok\\nERROR forged line'"),
        (LONG_PAYLOAD, repr(LONG_PAYLOAD[:200]) + " ... (%d characters)" % len(LONG_PAYLOAD)),
    ],
)
def test_verbose_line_shows_the_payload_escaped_and_cut(make_link, make_peer, topic, log, payload, shown):
    t = topic()
    link = make_link(subscribe_topics=[t], verbose=True)
    recorder = Recorder()
    link.callbacks[t] = recorder
    assert deliver(make_peer(), t, payload, lambda: recorder.calls)
    assert recorder.calls[0] == (t, payload)  # the callback still gets the whole text
    lines = [m for lvl, m in log if m.startswith("Received a message(")]
    assert lines[0] == "Received a message(`%s`) on topic: `%r`" % (shown, t)
    assert all("\n" not in m and "\r" not in m and len(m) < 400 for _, m in log)


def test_quiet_link_logs_only_its_connections(make_link, make_peer, topic, log):
    t = topic()
    link = make_link(subscribe_topics=[t])
    recorder = Recorder()
    link.callbacks[t] = recorder
    assert deliver(make_peer(), t, "hello", lambda: recorder.calls)
    link.publish(t, "out")
    assert wait_for(lambda: len(recorder.calls) >= 2)
    assert set(log) == {("INFO", "Connected with result code 0")}


# --- connection acknowledgement, called as the library calls it ------------


class SubscribeRecorder(MqttLink):
    """A link whose subscribe only records (the class lets subclasses
    replace it)."""

    def subscribe(self, topic):
        self.subscribed.append(topic)


def test_acknowledgement_subscribes_every_key_in_order_by_keyword(make_link, log):
    link = SubscribeRecorder(port=1, subscribe_topics=["a", "b"])
    link.stop()
    link.join(5)
    link.subscribed = []
    link.callbacks["c"] = print
    link._on_connect(link.client, None, {}, mqttc.ReasonCode(mqttc.PacketTypes.CONNACK, identifier=0), None)
    assert link.subscribed == ["a", "b", "c"]
    link._on_connect(link.client, None, {}, 5, None)
    assert link.subscribed == ["a", "b", "c"]
    assert log[-2:] == [("INFO", "Connected with result code 0"), ("INFO", "Connected with result code 5")]


def test_callbacks_changed_during_the_walk_do_not_stop_it(log):
    class Growing(MqttLink):
        def subscribe(self, topic):
            self.subscribed.append(topic)
            self.callbacks["added-%s" % topic] = print
            self.callbacks.pop("b", None)

    link = Growing(port=1, subscribe_topics=["a", "b"])
    link.stop()
    link.join(5)
    link.subscribed = []
    link._on_connect(None, None, None, 0, None)
    assert link.subscribed == ["a", "b"]
    assert [m for lvl, m in log if lvl == "ERROR" and not m.startswith("Failed to connect to ")] == []


def test_connect_reads_the_client_before_host_and_port(log):
    # self.client.connect(host=self.host, port=self.port)
    class Reading(MqttLink):
        def __getattribute__(self, name):
            reads = object.__getattribute__(self, "__dict__").get("reads")
            if reads is not None and name in ("client", "host", "port"):
                reads.append(name)
            return super().__getattribute__(name)

    link = Reading(port=1)
    link.stop()
    link.join(5)
    link.reads = []
    assert link.connect() is False  # refused: the failure line reads host and port again
    assert link.reads == ["client", "host", "port", "host", "port"]


# --- faults that reach the library's network thread --------------------------


def network_thread(link):
    return link.client._thread


def network_threads(link):
    """The library's network threads running for this link's client."""
    return [t for t in threading.enumerate() if getattr(getattr(t, "_target", None), "__self__", None) is link.client]


def test_bad_messages_and_raising_callbacks_do_not_stop_dispatching(make_link, make_peer, topic, log):
    raising, good = topic("raising"), topic("good")
    link = make_link(subscribe_topics=[raising, good])

    def explode(*, topic, msg):
        raise ValueError("bad\n" + msg)

    recorder = Recorder()
    link.callbacks[raising] = explode
    link.callbacks[good] = recorder
    peer = make_peer()
    assert deliver(peer, good, "first", lambda: recorder.calls)
    net = network_thread(link)
    peer.publish(raising, "one")
    peer.publish(good, b"\xff\xfe not utf-8")
    peer.publish(good, b"\xff" * 100_000)
    peer.publish(good, "second")
    assert wait_for(lambda: recorder.calls[-1:] == [(good, "second")])
    assert net.is_alive() and network_thread(link) is net and link.client.is_connected()
    errors = [m for lvl, m in log if lvl == "ERROR"]
    assert len(errors) == 3
    assert errors[0] == "Failed to handle a message on topic '%s' - ValueError('bad\\none')" % raising
    assert errors[1].startswith("Failed to handle a message on topic '%s' - UnicodeDecodeError(" % good)
    # the error's repr holds the whole payload: cut like a payload
    head = "Failed to handle a message on topic '%s' - " % good
    assert errors[2].startswith(head + "UnicodeDecodeError(") and errors[2].endswith(" characters)")
    assert len(errors[2]) < len(head) + 250


def test_a_refused_subscription_leaves_the_other_topics_subscribed(make_link, make_peer, topic, log):
    good = topic()
    link = make_link(subscribe_topics=["", good])
    recorder = Recorder()
    link.callbacks[good] = recorder
    assert deliver(make_peer(), good, "x", lambda: recorder.calls)
    assert ("ERROR", "Failed to subscribe topic '' - ValueError('Invalid topic.')") in log
    assert network_thread(link).is_alive()


def test_failing_log_inside_a_callback_does_not_reach_the_library(make_link, monkeypatch):
    link = make_link(port=1, verbose=True)
    link.stop()
    link.join(5)  # its own thread logs too

    class Broken:
        def __getattr__(self, name):
            raise RuntimeError("logger gone")

    monkeypatch.setattr(mqtt_link, "logger", Broken())
    message = mqttc.MQTTMessage(topic=b"a")
    message.payload = b"x"
    assert link._on_message(None, None, message) is None
    assert link._on_publish(None, None, 1) is None
    assert link._on_connect(None, None, None, 0, None) is None


# --- stop, disconnect, subscribe, unsubscribe --------------------------------


def test_stop_ends_the_thread_but_keeps_the_connection(make_link, make_peer, topic):
    t = topic()
    before = set(threading.enumerate())
    link = make_link(subscribe_topics=[t])
    recorder = Recorder()
    link.callbacks[t] = recorder
    peer = make_peer()
    assert deliver(peer, t, "before", lambda: recorder.calls)
    link.stop()
    link.stop()
    link.join(0.5)  # the pause between two checks ends with the stop
    assert not link.is_alive()
    assert [x for x in threading.enumerate() if x not in before and not x.daemon] == []
    peer.publish(t, "after stop")
    assert wait_for(lambda: recorder.calls[-1] == (t, "after stop"))
    connected, _ = link.publish(t, "still publishing")
    assert connected is True
    link.disconnect()
    assert wait_for(lambda: not link.client.is_connected())
    time.sleep(1.5)  # nobody connects again once the thread has ended
    assert not link.client.is_connected()


def test_disconnect_while_running_reconnects_and_subscribes_again(make_link, make_peer, topic, log):
    kept, extra, later = topic("kept"), topic("extra"), topic("later")
    link = make_link(subscribe_topics=[kept])
    recorder = Recorder()
    link.callbacks[kept] = recorder
    peer = make_peer()
    assert deliver(peer, kept, "1", lambda: recorder.calls)

    link.callbacks[later] = recorder  # added while connected: not subscribed yet
    link.callbacks[extra] = recorder
    link.subscribe(extra)
    assert deliver(peer, extra, "e", lambda: (extra, "e") in recorder.calls)
    peer.publish(later, "too early")
    link.unsubscribe(kept)
    time.sleep(0.3)
    peer.publish(kept, "unsubscribed")
    time.sleep(0.3)
    assert (later, "too early") not in recorder.calls and (kept, "unsubscribed") not in recorder.calls

    link.disconnect()
    assert wait_for(lambda: log.count(("INFO", "Connected with result code 0")) == 2, timeout=3)
    for t in (kept, later, extra):
        assert deliver(peer, t, "again", lambda: (t, "again") in recorder.calls, timeout=3)


def test_after_stop_a_disconnect_is_for_good(make_link, log):
    link = make_link()
    assert wait_for(link.client.is_connected)
    link.stop()
    link.join(2)
    link.disconnect()
    time.sleep(1.5)
    assert not link.client.is_connected() and log.count(("INFO", "Connected with result code 0")) == 1


def test_missing_cache_gives_an_empty_dict(make_link, log):
    link = make_link(port=1)
    link.stop()
    del link.msg_subscribed
    assert link.get_last_published_msg() == {}
    assert [m for lvl, m in log if lvl == "WARNING"] == []
    link.verbose = True
    assert link.get_last_published_msg() == {}
    assert ("WARNING", "'MqttLink' object has no attribute 'msg_subscribed'") in log


# --- broker restart ----------------------------------------------------------


def test_broker_restart_on_the_same_port(own_broker, make_link, make_peer, topic):
    broker = own_broker()
    topics = [topic("a"), topic("b"), topic("c")]
    link = make_link(host=broker.host, port=broker.port, subscribe_topics=topics)
    recorder = Recorder()
    for t in topics:
        link.callbacks[t] = recorder
    peer = make_peer(broker=broker)
    for t in topics:
        assert deliver(peer, t, "before", lambda: (t, "before") in recorder.calls)
    peer.close()

    broker.stop()
    time.sleep(3)
    assert not link.client.is_connected()
    broker.start()
    restarted = time.monotonic()
    peer = make_peer(broker=broker)
    for t in topics:
        assert deliver(peer, t, "after", lambda: (t, "after") in recorder.calls,
                       timeout=3 - (time.monotonic() - restarted)), t
    assert link.is_alive() and link_threads().count(link) == 1
    assert len(network_threads(link)) == 1


# --- process exit and memory -------------------------------------------------

EXIT_PROBE = r"""
import sys, threading, time
from tarn_sdk.mqtt.mqtt_link import MqttLink
import paho.mqtt.client as mqttc
host, port = sys.argv[1], int(sys.argv[2])
inside = threading.Event()
def slow(*, topic, msg):
    inside.set()
    while True:
        time.sleep(0.01)
link = MqttLink(host=host, port=port, subscribe_topics=["exit/probe"])
link.callbacks["exit/probe"] = slow
peer = mqttc.Client(callback_api_version=mqttc.CallbackAPIVersion.VERSION2)
peer.connect(host, port)
peer.loop_start()
while not inside.wait(0.1):
    peer.publish("exit/probe", "x")
link.stop()
link.join(5)
class Slow:
    def __del__(self):
        time.sleep(0.3)  # the network thread wakes while the interpreter is finalizing
keep = Slow()
print("exiting", link.is_alive())
"""


def test_interpreter_exit_while_the_network_thread_is_inside_a_callback(mqtt_broker):
    out = subprocess.run([sys.executable, "-c", EXIT_PROBE, mqtt_broker.host, str(mqtt_broker.port)],
                         capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "exiting False"


def test_dispatch_keeps_memory_flat(make_link):
    link = make_link(port=1, subscribe_topics=["m"])
    link.stop()
    message = mqttc.MQTTMessage(topic=b"m")
    message.payload = b'{"source_key": "s", "v": [1, 2, 3]}'
    other = mqttc.MQTTMessage(topic=b"m")
    other.payload = b"no json"

    def loop(n):
        for _ in range(n):
            link._on_message(None, None, message)
            link._on_message(None, None, other)
            link._on_tarn_msg_listen("x", "[1]")
            link.get_last_published_msg()
            link.publish("m", "x")

    mqtt_link.logger.disabled = True
    try:
        assert_flat([(lambda: loop(1), 20000)], warmup=2000, limit=200_000)
    finally:
        mqtt_link.logger.disabled = False
