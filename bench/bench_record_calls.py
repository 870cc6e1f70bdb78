"""Each record call of the kit against its plain-Python twin, as ratios.

Run: python bench/bench_record_calls.py [--quick]

The twin classes are those of bench_tarn_data.py (their merge leaves out the
kit's guard against received names of behaviour, which makes the twin's
merges a little cheaper than the kit's rule).  Kit and twin are timed in
alternating rounds; each line gives the median time per call of both and
the speed of the kit relative to its twin, Python's time / the kit's time:
the median over the rounds and its spread (lowest-highest).  Below 1 the
kit is slower than plain Python.  The last lines time attribute reads and
writes from Python on the objects (td.meta, meta.source, source.id), which
show what the kit's own access costs Python code that uses the same
objects.
"""

import os
import statistics
import sys
import timeit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bench_tarn_data import NODE_A, NODE_B, PyTarnData  # noqa: E402

from tarn_sdk.redis.tarn_data import TarnData  # noqa: E402

RESULT = [{"label": "car", "score": 0.9, "tlwh": [0.1, 0.2, 0.3, 0.4], "class_id": 2}]


def cases(cls):
    td = cls(0, NODE_B, NODE_A, 0)
    record = td.create_tarn_data(result=RESULT)
    meta = td.meta
    source = meta.source
    received = {"meta": {"source": dict(source.__dict__), "frame_format": {"encoder": None, "with_base64": False}},
                "result": RESULT, "frame": None}
    # the received record is parsed again and again: its "frame" is set anew
    # each time, as on the first parse
    out = {}
    out["TarnData(...)"] = lambda: cls(0, NODE_B, NODE_A, 0)
    out["create_tarn_data(result)"] = lambda: td.create_tarn_data(result=RESULT)
    out["parse_tarn_data(own record)"] = lambda: td.parse_tarn_data(record)
    out["parse_tarn_data(other's)"] = lambda: td.parse_tarn_data(received)
    out["create + parse"] = lambda: td.parse_tarn_data(td.create_tarn_data(result=RESULT))
    out["meta.to_dict()"] = meta.to_dict
    out["meta.update_source(...)"] = lambda: meta.update_source(received["meta"]["source"])
    out["py: td.meta.source.id"] = lambda: td.meta.source.id
    out["py: source.id = source.id"] = lambda: setattr(source, "id", source.id)
    return out


def measure(fn, number):
    return timeit.timeit(fn, number=number) / number


def main():
    quick = "--quick" in sys.argv
    rounds = 5 if quick else 11
    number = 5_000 if quick else 20_000
    kit, py = cases(TarnData), cases(PyTarnData)
    # Python attribute access specialises after warming; same for both
    for fn in list(kit.values()) + list(py.values()):
        for _ in range(2000):
            fn()
    print("Python %s; %d alternating rounds of %d calls; median ns per call; speed python/kit, median "
          "(lowest-highest), below 1: the kit is slower" % (sys.version.split()[0], rounds, number))
    for name in kit:
        k_times, p_times, ratios = [], [], []
        for r in range(rounds):
            if r % 2:
                p = measure(py[name], number)
                k = measure(kit[name], number)
            else:
                k = measure(kit[name], number)
                p = measure(py[name], number)
            k_times.append(k)
            p_times.append(p)
            ratios.append(p / k)
        print("  %-30s kit %7.0f  python %7.0f  speed %.2f (%.2f-%.2f)" % (
            name, statistics.median(k_times) * 1e9, statistics.median(p_times) * 1e9,
            statistics.median(ratios), min(ratios), max(ratios)))


if __name__ == "__main__":
    main()
