"""Fixtures of the flow tests: the Node-RED admin API stand-in (a real HTTP
server on loopback, tests/servers.py), a fake clock, flow nodes."""

import pytest

from servers import FlowServer


@pytest.fixture
def flow_server():
    server = FlowServer()
    yield server
    server.close()


class FakeClock:
    """Stands in for the flow module's `time`: sleeping advances the clock
    instead of waiting, and each reading finds 10 ms gone, as an attempt
    takes some time; `on_sleep` may act between attempts."""

    def __init__(self, start=1000.0):
        self.now = start
        self.sleeps = []
        self.on_sleep = None

    def time(self):
        self.now += 0.01
        return self.now

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        self.now += seconds
        if self.on_sleep:
            self.on_sleep()


@pytest.fixture
def fake_clock(monkeypatch):
    from tarn_sdk.nodered import flow

    clock = FakeClock()
    monkeypatch.setattr(flow, "time", clock)
    return clock


def make_node(node_id, node_type="function", wires=(), **config):
    node = {"id": node_id, "type": node_type, "name": node_id.upper()}
    node.update(config)
    node["wires"] = [list(port) for port in wires]
    return node


@pytest.fixture
def node():
    return make_node
