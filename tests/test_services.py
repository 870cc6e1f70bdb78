"""The service fixtures give working servers (other tests rely on them)."""

import queue

import paho.mqtt.client as mqtt


def test_mqtt_broker_delivers_messages(mqtt_broker):
    received = queue.Queue()
    subscribed = queue.Queue()
    client = mqtt.Client(mqtt.CallbackAPIVersion.VERSION2)
    client.on_connect = lambda c, userdata, flags, reason, props: c.subscribe("tarn/test", qos=1)
    client.on_subscribe = lambda *args: subscribed.put(True)
    client.on_message = lambda c, userdata, message: received.put(message.payload)
    client.connect(mqtt_broker.host, mqtt_broker.port)
    client.loop_start()
    try:
        assert subscribed.get(timeout=10)
        client.publish("tarn/test", b"hello", qos=1)
        assert received.get(timeout=10) == b"hello"
    finally:
        client.loop_stop()
        client.disconnect()


def test_redis_client_leaves_a_key_behind(redis_client):
    redis_client.set("left-behind", "x")


def test_redis_client_empties_the_server_after_each_test(redis_client):
    assert redis_client.get("left-behind") is None
