"""Dispatch rate of the MQTT link and cost of a status update.

Run: python bench/bench_mqtt.py [--quick]

1. Messages per second that an MqttLink dispatches from a real mosquitto
   (started here on a free loopback port) to a Python topic callback, next to
   a bare paho client that calls the same callback from its on_message
   (target: the link at least 0.9x the bare client).  The messages (QoS 0)
   are written to the broker as one prepared block of MQTT packets over a
   plain socket, so that publishing is not what limits the rate.  Best of
   several rounds for each.
2. StatusCaching.update_status_info with a 3-key dictionary, per call, next to
   the same steps written in Python (target: at most 2 us).
"""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import timeit

import paho.mqtt.client as mqttc

from tarn_sdk.mqtt.mqtt_link import MqttLink
from tarn_sdk.status import status_cache
from tarn_sdk.status.status_cache import StatusCaching

HOST = "127.0.0.1"
TOPIC = "bench/frames"
PAYLOAD = '{"source_key": "cam-1", "frame": 123456, "objects": 3}'


def start_broker(workdir):
    with socket.socket() as s:
        s.bind((HOST, 0))
        port = s.getsockname()[1]
    config = os.path.join(workdir, "mosquitto.conf")
    with open(config, "w") as f:
        f.write("listener %d %s\nallow_anonymous true\npersistence false\n" % (port, HOST))
    proc = subprocess.Popen([shutil.which("mosquitto") or "/usr/sbin/mosquitto", "-c", config],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(500):
        try:
            with socket.create_connection((HOST, port), timeout=0.2):
                return proc, port
        except OSError:
            time.sleep(0.01)
    proc.kill()
    raise SystemExit("mosquitto did not start")


class Counter:
    """The topic callback both subscribers call."""

    def __init__(self):
        self.n = 0
        self.first = self.last = 0.0

    def __call__(self, *, topic, msg):
        self.n += 1
        self.last = time.perf_counter()
        if self.n == 1:
            self.first = self.last


def bare_client(port, callback):
    client = mqttc.Client(callback_api_version=mqttc.CallbackAPIVersion.VERSION2)

    def on_message(client, userdata, msg):
        callback(topic=msg.topic, msg=msg.payload.decode("utf-8"))

    def on_connect(client, userdata, flags, reason_code, properties):
        client.subscribe(TOPIC)

    client.on_message = on_message
    client.on_connect = on_connect
    client.connect(HOST, port)
    client.loop_start()
    return client, lambda: (client.disconnect(), client.loop_stop())


def link_client(port, callback):
    link = MqttLink(host=HOST, port=port, subscribe_topics=[TOPIC])
    link.callbacks[TOPIC] = callback

    def close():
        link.stop()
        link.join()
        link.disconnect()

    return link, close


def mqtt_packet(kind, body):
    """A packet with its remaining length (MQTT 3.1.1 variable-length integer)."""
    length, encoded = len(body), bytearray()
    while True:
        byte, length = length % 128, length // 128
        encoded.append(byte | (0x80 if length else 0))
        if not length:
            return bytes([kind]) + bytes(encoded) + body


def text_field(data):
    return len(data).to_bytes(2, "big") + data


def publish_block(n):
    """CONNECT, then n QoS 0 PUBLISH packets, then DISCONNECT."""
    connect = mqtt_packet(0x10, text_field(b"MQTT") + bytes([4, 0x02]) + (60).to_bytes(2, "big") + text_field(b""))
    publish = mqtt_packet(0x30, text_field(TOPIC.encode()) + PAYLOAD.encode())
    return connect, publish * n + mqtt_packet(0xE0, b"")


def send_block(port, block):
    connect, rest = block
    with socket.create_connection((HOST, port)) as sock:
        sock.sendall(connect)
        if sock.recv(4)[:1] != b"\x20":
            raise SystemExit("no CONNACK from the broker")
        sock.sendall(rest)


def one_round(port, make, n, block):
    counter = Counter()
    _, close = make(port, counter)
    probe = mqttc.Client(callback_api_version=mqttc.CallbackAPIVersion.VERSION2)
    probe.connect(HOST, port)
    probe.loop_start()
    try:
        while counter.n == 0:  # subscribed?
            probe.publish(TOPIC, PAYLOAD).wait_for_publish(1)
            time.sleep(0.05)
        time.sleep(0.2)
        counter.n = 0
        send_block(port, block)
        idle = 0
        seen = -1
        while counter.n < n and idle < 20:
            time.sleep(0.05)
            idle = idle + 1 if counter.n == seen else 0
            seen = counter.n
        received = counter.n
        rate = (received - 1) / (counter.last - counter.first) if received > 1 else 0.0
        return rate, received
    finally:
        probe.disconnect()
        probe.loop_stop()
        close()


class PyStatus:
    """update_status_info written in Python, for scale."""

    def __init__(self):
        self._lock = threading.Lock()
        self._status_buf = {"ts": 0, "id": "n", "name": "", "msg_type": "info", "type": ""}
        self.verbose = False

    def update_status_info(self, info, source_idx):
        line = None
        with self._lock:
            self._status_buf["ts"] = int(time.time())
            for key, value in info.items():
                current = self._status_buf.get(key)
                if current is None:
                    fresh = [""] * (source_idx + 1)
                    fresh[source_idx] = value
                    self._status_buf[key] = fresh
                elif isinstance(current, list):
                    while len(current) < source_idx + 1:
                        current.append("")
                    current[source_idx] = value
                else:
                    self._status_buf[key] = value
            if self.verbose:
                line = "Status info: " + str(self._status_buf)
        if line:
            status_cache.logger.info(line)


def main():
    quick = "--quick" in sys.argv
    n = 20_000 if quick else 100_000
    rounds = 2 if quick else 3
    block = publish_block(n)
    workdir = tempfile.mkdtemp(prefix="bench-mqtt-")
    broker, port = start_broker(workdir)
    try:
        results = {}
        for name, make in (("bare paho client", bare_client), ("MqttLink", link_client)):
            best = (0.0, 0)
            for _ in range(rounds):
                best = max(best, one_round(port, make, n, block))
            results[name] = best
    finally:
        broker.terminate()
        broker.wait()
        shutil.rmtree(workdir, ignore_errors=True)

    print("Dispatch from mosquitto to a Python topic callback, %d messages of %d bytes (best of %d)"
          % (n, len(PAYLOAD), rounds))
    for name, (rate, received) in results.items():
        print("  %-18s %10.0f msg/s   (%d received)" % (name, rate, received))
    ratio = results["MqttLink"][0] / results["bare paho client"][0]
    print("  link / bare        %10.2f       (target >= 0.90)" % ratio)

    kit = StatusCaching("node-1", "cam", "det")
    py = PyStatus()
    info = {"fps": 29.7, "latency_ms": 41, "queue": 3}
    for r in (kit, py):
        r.update_status_info(info, 1)
    number = 100_000 if quick else 500_000
    times = {}
    for name, r in (("StatusCaching", kit), ("Python twin", py)):
        call = r.update_status_info
        times[name] = min(timeit.repeat(lambda: call(info, 1), number=number, repeat=5)) / number
    print("update_status_info with a 3-key dictionary, per call")
    for name, t in times.items():
        print("  %-18s %10.2f us" % (name, t * 1e6))
    print("  target             %10.2f us" % 2.0)


if __name__ == "__main__":
    main()
