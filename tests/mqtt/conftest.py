"""Fixtures for the MQTT link: links that are torn down after the test, a
plain paho client on the broker's other side."""

import threading
import uuid

import paho.mqtt.client as mqttc
import pytest

from servers import wait_for
from tarn_sdk.mqtt.mqtt_link import MqttLink

HOST = "127.0.0.1"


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
