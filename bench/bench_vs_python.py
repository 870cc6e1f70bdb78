"""Kit calls of the detection and region modules against their plain-Python twins.

Run: python bench/bench_vs_python.py [--quick] [--rounds N]

The twins are bench_node_step's (PyDetection, py_filter_labels,
py_filter_iou_threshold, PyRoiFilter), written to the same behaviour; both
sides get the same inputs.  Each case is timed in alternating rounds (kit,
then twin, best of 3 repeats each); prints the median time per call of each
and the ratio twin / kit (above 1 the kit is faster) as the median over the
rounds with its minimum and maximum.

Cases:
- filter_labels over 100, 1000 and 10000 detections: labels drawn from four
  kinds, three of them wanted (the node step's scene); and the case least
  favourable to the kit, where every detection carries the first wanted
  label (the very text object), so that the twin's membership test ends at
  its first identity check and the attribute read is most of the work;
- RoiFilter(...) with bench_roi's 4 regions (3 include, 1 exclude) and a
  frame size;
- filter_in_roi over bench_roi's 100 detections with that filter;
- filter_iou_threshold over 100 and 1000 detections;
- Detection(det=d) from a dictionary form, Detection(...) from a pixel box
  and a frame size, and to_dict().
"""

import os
import statistics
import sys
import timeit

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bench_node_step import (  # noqa: E402
    LABELS, PyDetection, PyRoiFilter, py_filter_iou_threshold, py_filter_labels, scene)
from bench_roi import frame_items, regions  # noqa: E402

from tarn_sdk.detection.object import Detection, filter_iou_threshold, filter_labels  # noqa: E402
from tarn_sdk.roi.roi_filter import RoiFilter  # noqa: E402

FRAME = (1920, 1080)


def detections(n, seed=7):
    return [Detection(det=d) for d in scene(n, seed)]


def same_label(n):
    first = LABELS[0]
    return [Detection(label=first, score=0.5, tlwh=[0.1, 0.2, 0.3, 0.4]) for _ in range(n)]


def cases(quick):
    scale = 10 if quick else 1
    out = []
    for n in (100, 1000, 10000):
        dets = detections(n)
        out.append(("filter_labels, %d detections, 3 of 4 labels" % n,
                    lambda d=dets: filter_labels(d, LABELS), lambda d=dets: py_filter_labels(d, LABELS),
                    max(200_000 // n // scale, 5)))
    for n in (100, 1000, 10000):
        dets = same_label(n)
        out.append(("filter_labels, %d detections, all the first label" % n,
                    lambda d=dets: filter_labels(d, LABELS), lambda d=dets: py_filter_labels(d, LABELS),
                    max(200_000 // n // scale, 5)))
    out.append(("RoiFilter(4 regions, frame size)", lambda: RoiFilter(regions(), FRAME),
                lambda: PyRoiFilter(regions(), FRAME), max(500 // scale, 20)))
    items = frame_items()
    kit_filter, py_filter = RoiFilter(regions(), FRAME), PyRoiFilter(regions(), FRAME)
    out.append(("filter_in_roi, 100 detections", lambda: kit_filter.filter_in_roi(items),
                lambda: py_filter.filter_in_roi(items), max(500 // scale, 5)))
    for n in (100, 1000):
        dets = detections(n)
        out.append(("filter_iou_threshold, %d detections" % n,
                    lambda d=dets: filter_iou_threshold(d, 0.3, 0.5, FRAME),
                    lambda d=dets: py_filter_iou_threshold(d, 0.3, 0.5, FRAME), max(50_000 // n // scale, 5)))
    d = scene(1)[0]
    out.append(("Detection(det=d)", lambda: Detection(det=d), lambda: PyDetection(det=d), 20_000 // scale))
    out.append(("Detection(pixel box, frame size)",
                lambda: Detection(class_id=1, label="car", score=0.8, tlwh=[640, 360, 200, 100], frame_sz=FRAME),
                lambda: PyDetection(class_id=1, label="car", score=0.8, tlwh=[640, 360, 200, 100], frame_sz=FRAME),
                20_000 // scale))
    kit_d, py_d = Detection(det=d), PyDetection(det=d)
    out.append(("to_dict()", kit_d.to_dict, py_d.to_dict, 20_000 // scale))
    return out


def same_answers():
    """Whether kit and twin agree on the inputs timed here."""
    for n in (100, 1000):
        for dets in (detections(n), same_label(n)):
            if filter_labels(dets, LABELS) != py_filter_labels(dets, LABELS):
                return False
        dets = detections(n)
        if filter_iou_threshold(dets, 0.3, 0.5, FRAME) != py_filter_iou_threshold(dets, 0.3, 0.5, FRAME):
            return False
    items = frame_items()
    kept = RoiFilter(regions(), FRAME).filter_in_roi(items)
    twin = PyRoiFilter(regions(), FRAME).filter_in_roi(items)
    if [(list(k.tlwh), k.roi_id) for k in kept] != [(list(k.tlwh), k.roi_id) for k in twin]:
        return False
    d = scene(1)[0]
    return Detection(det=d).to_dict() == PyDetection(det=d).to_dict()


def best(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=3)) / number


def main():
    quick = "--quick" in sys.argv
    rounds = 3 if quick else 9
    if "--rounds" in sys.argv:
        rounds = int(sys.argv[sys.argv.index("--rounds") + 1])
    print("CPython %s, numpy %s; %d alternating rounds; ratio = twin / kit (above 1: the kit is faster)"
          % (sys.version.split()[0], np.__version__, rounds))
    print("kit and twin give the same answers: %s" % ("yes" if same_answers() else "NO"))
    print("%-48s %12s %12s   %s" % ("call", "kit", "twin", "ratio median (min-max)"))
    for name, kit, twin, number in cases(quick):
        kit(), twin()
        kit_times, twin_times, ratios = [], [], []
        for _ in range(rounds):
            tk = best(kit, number)
            tp = best(twin, number)
            kit_times.append(tk)
            twin_times.append(tp)
            ratios.append(tp / tk)
        print("%-48s %9.2f us %9.2f us   %5.2f (%.2f-%.2f)" % (
            name, statistics.median(kit_times) * 1e6, statistics.median(twin_times) * 1e6,
            statistics.median(ratios), min(ratios), max(ratios)))


if __name__ == "__main__":
    main()
