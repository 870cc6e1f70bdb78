"""Fixtures for the status reporter: reporters whose MQTT link goes to the
test broker and whose Redis client goes to the test Redis server, a plain
paho client listening on the reporter's topics."""

import threading
import uuid

import paho.mqtt.client as mqttc
import pytest

from tarn_sdk.mqtt.mqtt_link import MqttLink
from tarn_sdk.status import status_cache

HOST = "127.0.0.1"


class Listener:
    """A bare paho client subscribed to some topics; keeps (topic, text)."""

    def __init__(self, host, port, topics):
        self.received = []
        self.client = mqttc.Client(callback_api_version=mqttc.CallbackAPIVersion.VERSION2)
        self.client.on_message = lambda client, userdata, msg: self.received.append(
            (msg.topic, msg.payload.decode("utf-8")))
        subscribed = threading.Event()
        self.client.on_subscribe = lambda *args: subscribed.set()
        self.client.connect(host, port)
        self.client.loop_start()
        self.client.subscribe([(t, 0) for t in topics])
        assert subscribed.wait(5), "listener could not subscribe"

    def texts(self, topic):
        return [text for t, text in list(self.received) if t == topic]

    def close(self):
        self.client.disconnect()
        self.client.loop_stop()


@pytest.fixture
def listen(mqtt_broker):
    """``listen(*topics, broker=None)``: a Listener, on the session broker
    unless another is given."""
    listeners = []

    def make(*topics, broker=None):
        broker = broker or mqtt_broker
        listener = Listener(broker.host, broker.port, topics)
        listeners.append(listener)
        return listener

    yield make
    for listener in listeners:
        listener.close()


class Reporters:
    """Makes reporters and tracks them and their links for clean-up."""

    def __init__(self, broker):
        self.broker = broker  # where the links of reporters started from now on go
        self.link_class = MqttLink
        self.links = []
        self.made = []

    def link(self):
        link = self.link_class(host=self.broker.host, port=self.broker.port)
        self.links.append(link)
        return link

    def __call__(self, node_id=None, node_name="cam-node", node_type="object-detection", **kwargs):
        node_id = node_id or "node-%s" % uuid.uuid4().hex[:10]
        reporter = status_cache.StatusCaching(node_id, node_name, node_type, **kwargs)
        self.made.append(reporter)
        return reporter

    def close(self):
        for reporter in self.made:
            reporter.stop()
        for reporter in self.made:
            if reporter.ident is not None:
                reporter.join(5)
        for link in self.links:
            link.stop()
        for link in self.links:
            link.join(5)
            link.disconnect()


@pytest.fixture
def reporters(monkeypatch, mqtt_broker, redis_server):
    """``reporters(node_id=None, ...)``: a StatusCaching whose link
    (``status_cache.TarnMqtt``, looked up when the reporter starts) goes to
    the test broker and whose Redis client (default settings, read from
    REDIS_HOST/REDIS_PORT) goes to the test Redis server; stopped and joined
    afterwards, with their links."""
    monkeypatch.setenv("REDIS_HOST", redis_server.host)
    monkeypatch.setenv("REDIS_PORT", str(redis_server.port))
    made = Reporters(mqtt_broker)
    monkeypatch.setattr(status_cache, "TarnMqtt", made.link)
    yield made
    made.close()
