"""Cost of the region-of-interest filter as its regions grow.

Run: python bench/bench_roi_regions.py [--quick]

One frame of 100 Detection items (bench_roi's, normalised float64 boxes) goes through
RoiFilter.filter_in_roi and through the same filter written in plain Python
(PyRoiFilter of bench_node_step.py), with 4, 100, 1000 and 10000 include
regions and one exclude region.  The include regions are small quadrilaterals
scattered over the frame, sized so that a point lies in about two of them,
whatever their number; the exclude region cuts into those near the centre.

Prints, per region count, the best time per frame of each, their ratio
(plain Python / kit: above 1 the kit is faster) with the spread of that
ratio over alternating rounds, and the growth exponent of each between one
region count and the next.
"""

import math
import os
import statistics
import sys
import timeit

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bench_node_step import PyRoiFilter  # noqa: E402
from bench_roi import KIND, frame_items  # noqa: E402

from tarn_sdk.roi.roi_filter import RoiFilter  # noqa: E402

COUNTS = [4, 100, 1000, 10000]
COVER = 2.0  # regions over a point, on average


def scattered_regions(n, seed=11):
    rng = np.random.default_rng(seed)
    side = math.sqrt(COVER / n)
    regions = []
    for i in range(n):
        cx, cy = rng.uniform(0.0, 1.0, 2)
        corners = []
        for k, (dx, dy) in enumerate([(-1, -1), (1, -1), (1, 1), (-1, 1)]):
            jx, jy = rng.uniform(0.8, 1.2, 2)
            corners.append([float(cx + dx * jx * side / 2), float(cy + dy * jy * side / 2)])
        regions.append({"roi_id": "r%d" % i, "label": "zone %d" % i, "include": True, "points": corners})
    regions.append({"roi_id": "bin", "label": "bin", "include": False,
                    "points": [[0.45, 0.45], [0.55, 0.45], [0.55, 0.55], [0.45, 0.55]]})
    return regions


def best(fn, number, repeat=3):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def tags(kept):
    return [(list(d.tlwh), d.roi_id, d.roi_name) for d in kept]


def main():
    quick = "--quick" in sys.argv
    rounds = 3 if quick else 5
    items = frame_items()
    rows = []
    for n in COUNTS:
        kit = RoiFilter(scattered_regions(n), (1280, 720))
        plain = PyRoiFilter(scattered_regions(n), (1280, 720))
        kept = kit.filter_in_roi(items)
        assert tags(kept) == tags(plain.filter_in_roi(items)), "the kit and the Python twin disagree"
        # about 20 ms of kit time per timing
        t = best(lambda: kit.filter_in_roi(items), 1, 1)
        number = max(1, int(0.02 / t)) if not quick else max(1, int(0.005 / t))
        kit_times, plain_times, ratios = [], [], []
        for _ in range(rounds):
            tk = best(lambda: kit.filter_in_roi(items), number)
            tp = best(lambda: plain.filter_in_roi(items), max(1, number // 4))
            kit_times.append(tk)
            plain_times.append(tp)
            ratios.append(tp / tk)
        rows.append((n, len(kept), min(kit_times), min(plain_times), ratios))

    print("frame: 100 %s items; N include regions (about %.0f over a point) and 1 exclude region; "
          "best of %d alternating rounds" % (KIND, COVER, rounds))
    print("%7s %5s %12s %12s %20s %10s %10s" % ("regions", "kept", "kit", "plain Py", "plain/kit (min-max)",
                                                 "kit exp", "plain exp"))
    previous = None
    for n, kept, tk, tp, ratios in rows:
        if previous:
            pn, ptk, ptp = previous
            ek = "%.2f" % (math.log(tk / ptk) / math.log(n / pn))
            ep = "%.2f" % (math.log(tp / ptp) / math.log(n / pn))
        else:
            ek = ep = "-"
        print("%7d %5d %9.1f us %9.1f us %6.2f (%.2f-%.2f) %10s %10s" % (
            n, kept, tk * 1e6, tp * 1e6, statistics.median(ratios), min(ratios), max(ratios), ek, ep))
        previous = (n, tk, tp)
    print("target: plain/kit at least 2 at 1000 regions")


if __name__ == "__main__":
    main()
