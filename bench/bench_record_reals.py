"""Parsing a record whose reals are written at full precision.

Run: python bench/bench_record_reals.py [--quick]

A record of 100 detections as a node stores it (meta, scores and boxes from a
random generator, serialised as the Redis wrapper does), once with its reals
as they are (shortest round-trip text, up to 17 significant digits: after
the point of a value below 0.01 that can make a run of 19 digits or more)
and once rounded to 3 places.  parse_tarn_data of the bytes is timed for
both, and for comparison orjson.loads and json.loads of the same bytes.
Each round times the two records one right after the other, in alternating
order; each figure is the median over the rounds, each ratio (full /
rounded) the median of the rounds' ratios with their lowest and highest.
"""

import json
import statistics
import sys
import timeit

import numpy as np
import orjson

from tarn_sdk.redis import redis_wrapper
from tarn_sdk.redis.tarn_data import TarnData

NODE_A = {"id": "1a2b3c4d.5e6f7", "type": "video-feed", "name": "Camera", "wires": [["node-b"]]}
NODE_B = {"id": "node-b", "type": "object-detection", "name": "Detector", "wires": [[]]}


def detections(digits=None, n=100):
    rng = np.random.default_rng(3)
    real = (lambda v: float(v)) if digits is None else (lambda v: round(float(v), digits))
    return [
        {"class_id": int(i % 7), "label": "car", "score": real(rng.random()),
         "tlwh": [real(v) for v in rng.random(4)], "roi_id": [1], "roi_name": ["gate"]}
        for i in range(n)
    ]


def record_bytes(digits):
    sender = TarnData(0, NODE_A, None, None)
    return redis_wrapper._encode(sender.create_tarn_data(result=detections(digits)))


def main():
    quick = "--quick" in sys.argv
    rounds, number = (5, 100) if quick else (21, 300)
    full, rounded = record_bytes(None), record_bytes(3)
    assert json.loads(full) != json.loads(rounded)
    receiver = TarnData(0, NODE_B, NODE_A, 0)
    roads = {
        "parse_tarn_data": receiver.parse_tarn_data,
        "orjson.loads": orjson.loads,
        "json.loads": lambda data: json.loads(data.decode("utf-8")),
    }
    times = {(road, kind): [] for road in roads for kind in ("full", "rounded")}
    for turn in range(rounds):
        order = (("full", full), ("rounded", rounded))
        for road, parse in roads.items():
            for kind, data in (order if turn % 2 == 0 else order[::-1]):
                times[road, kind].append(timeit.timeit(lambda: parse(data), number=number) / number)
    print("100-detection record, %d bytes with full-precision reals, %d rounded to 3 places; "
          "%d alternating rounds" % (len(full), len(rounded), rounds))
    print("  %-16s %12s %12s   %s" % ("", "full", "rounded", "full/rounded: median (lowest-highest)"))
    for road in roads:
        ratios = [a / b for a, b in zip(times[road, "full"], times[road, "rounded"])]
        print("  %-16s %9.1f us %9.1f us   %.2f (%.2f-%.2f)%s" % (
            road, statistics.median(times[road, "full"]) * 1e6, statistics.median(times[road, "rounded"]) * 1e6,
            statistics.median(ratios), min(ratios), max(ratios),
            "   target at most 1.5" if road == "parse_tarn_data" else ""))


if __name__ == "__main__":
    main()
