"""Fixtures for the MQTT link: links that are torn down after the test, a
plain paho client on the broker's other side, and a mosquitto of the test's
own that can be stopped and started again on the same port."""

import os
import socket
import subprocess
import threading
import time
import uuid

import paho.mqtt.client as mqttc
import pytest

from tarn_sdk.mqtt.mqtt_link import MqttLink

HOST = "127.0.0.1"


def wait_for(predicate, timeout=5.0, interval=0.02):
    """Poll ``predicate`` until it is true or ``timeout`` seconds pass;
    return its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


class Peer:
    """A bare paho client: publishes, and records what it receives."""

    def __init__(self, host, port, topics=()):
        self.received = []
        self._cond = threading.Condition()
        self.client = mqttc.Client(callback_api_version=mqttc.CallbackAPIVersion.VERSION2)
        self.client.on_message = self._on_message
        self.client.connect(host, port)
        self.client.loop_start()
        for topic in topics:
            self.client.subscribe(topic)
        assert wait_for(self.client.is_connected), "peer could not connect"

    def _on_message(self, client, userdata, msg):
        with self._cond:
            self.received.append((msg.topic, msg.payload))

    def publish(self, topic, payload):
        info = self.client.publish(topic, payload)
        info.wait_for_publish(5)

    def close(self):
        self.client.disconnect()
        self.client.loop_stop()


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


@pytest.fixture
def own_broker(tmp_path):
    """``own_broker(extra_config="")``: a started mosquitto of this test."""
    brokers = []

    def make(extra_config="allow_anonymous true\n"):
        broker = Broker(str(tmp_path), extra_config)
        broker.start()
        brokers.append(broker)
        return broker

    yield make
    for broker in brokers:
        broker.stop()


@pytest.fixture
def make_link(mqtt_broker):
    """``make_link(**kwargs)``: an MqttLink on the session broker unless host
    or port are given; stopped, joined and disconnected afterwards."""
    links = []

    def make(*args, **kwargs):
        if not args:
            kwargs.setdefault("host", mqtt_broker.host)
            kwargs.setdefault("port", mqtt_broker.port)
        link = MqttLink(*args, **kwargs)
        links.append(link)
        return link

    yield make
    for link in links:
        link.stop()
    for link in links:
        link.join(5)
        link.disconnect()


@pytest.fixture
def make_peer(mqtt_broker):
    """``make_peer(*topics, broker=None)``: a bare client subscribed to
    ``topics``, closed afterwards."""
    peers = []

    def make(*topics, broker=None):
        broker = broker or mqtt_broker
        peer = Peer(broker.host, broker.port, topics)
        peers.append(peer)
        return peer

    yield make
    for peer in peers:
        peer.close()


@pytest.fixture
def topic():
    """``topic(name)``: a topic of this test alone."""
    prefix = "t-%s/" % uuid.uuid4().hex[:10]
    return lambda name="x": prefix + name
