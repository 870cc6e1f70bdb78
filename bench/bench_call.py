"""Cost of calling kit functions against equivalent plain Python functions.

Run: python bench/bench_call.py [--quick]

Prints, per case, the best time per call over several repeats for the kit
function and for its Python twin, and their ratio (kit / Python).
"""

import sys
import timeit

from tarn_sdk import _testcore
from tarn_sdk.nodered.flow import FlowAPIWrapper


def four(a, b, c, d):
    return None


class PyFlow:
    """The flow client's constructor and incoming-wire walk, in Python."""

    def __init__(self, host: str = "127.0.0.1", port=1880, node_id="", node_type=""):
        self.url = "http://" + host + ":" + str(port)
        self._nodes = {}
        self._visited_node_ids = []
        self.node_id = node_id if node_id else ""
        self.node_type = node_type if node_type else ""

    def seek_prev_nodes(self, cur_node):
        target = cur_node.get("id")
        result = []
        for node in self._nodes.values():
            for port, wire in enumerate(node.get("wires", [])):
                if target in wire:
                    result.append({"node": node, "port": port})
        return result


def flow_of(n):
    nodes = {}
    for i in range(n):
        nodes["n%d" % i] = {"id": "n%d" % i, "type": "function", "wires": [["n%d" % (i + 1)], []]}
    return nodes


def measure(stmt, env, number, repeat):
    return min(timeit.repeat(stmt, globals=env, number=number, repeat=repeat)) / number


def main():
    quick = "--quick" in sys.argv
    scale = 10 if quick else 1
    kit_flow = FlowAPIWrapper("h", 1880, "a", "b")
    py_flow = PyFlow("h", 1880, "a", "b")
    kit_flow._nodes = py_flow._nodes = flow_of(200)
    cur = kit_flow._nodes["n100"]
    env = dict(kit_four=_testcore.four, py_four=four, Kit=FlowAPIWrapper, Py=PyFlow,
               kit_flow=kit_flow, py_flow=py_flow, cur=cur)
    cases = [
        ("call with 4 positional arguments", "kit_four(1, 2, 3, 4)", "py_four(1, 2, 3, 4)", 2_000_000),
        ("call with 2 positional + 2 keyword arguments", "kit_four(1, 2, c=3, d=4)", "py_four(1, 2, c=3, d=4)",
         2_000_000),
        ("FlowAPIWrapper(host, port, node_id, node_type)", "Kit('h', 1880, 'a', 'b')", "Py('h', 1880, 'a', 'b')",
         300_000),
        ("seek_prev_nodes on a 200-node flow", "kit_flow.seek_prev_nodes(cur)", "py_flow.seek_prev_nodes(cur)",
         5_000),
    ]
    print("%-48s %12s %12s %8s" % ("case", "kit", "python", "ratio"))
    for title, kit_stmt, py_stmt, number in cases:
        number //= scale
        kit = measure(kit_stmt, env, number, 5)
        py = measure(py_stmt, env, number, 5)
        print("%-48s %10.1f ns %10.1f ns %8.2f" % (title, kit * 1e9, py * 1e9, kit / py))


if __name__ == "__main__":
    main()
