"""Cost of the per-frame detection paths, next to what they are built on.

Run: python bench/bench_detection.py [--quick]

Prints, side by side with a reference and their ratio:
- Detection(det=d) with a normalised box, and to_dict(), per call, against
  numpy.empty(4) (target: at most 1 us each);
- non_max_suppression_cv at 10, 100 and 1000 boxes against the bare
  cv2.dnn.NMSBoxes call on the caller's own lists of float boxes, and next to
  it NMSBoxes on the same boxes as float32 arrays (target: at most 1.5x the
  bare call at 100 boxes); each over several rounds, with the spread;
- filter_iou_threshold on 1000 detections against that same raw call on their
  pixel boxes (target: at most 1.5x);
- non_max_suppression_cv_per_class with 10 classes against the plain function
  on the same boxes.
"""

import statistics
import sys
import timeit

import cv2
import numpy as np

from tarn_sdk.constants import KEY
from tarn_sdk.detection.box_cull import non_max_suppression_cv, non_max_suppression_cv_per_class
from tarn_sdk.detection.object import Detection, filter_iou_threshold

FRAME = (1920, 1080)


def best(fn, number, repeat=7):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def row(name, value, ref_name, ref, unit, scale):
    print("%-44s %10.3f %s   %-28s %10.3f %s   %6.2fx" % (
        name, value * scale, unit, ref_name, ref * scale, unit, value / ref))


def scene(n, seed=1):
    rng = np.random.default_rng(seed)
    xy = rng.uniform(0, 0.9, (n, 2))
    wh = rng.uniform(0.01, 0.1, (n, 2))
    boxes = np.hstack([xy, wh])
    scores = rng.uniform(0, 1, n)
    return boxes, scores


def nms_rows(quick):
    """non_max_suppression_cv against the bare NMSBoxes call, in rounds."""
    rounds = 3 if quick else 7
    for n in (10, 100, 1000):
        boxes, scores = scene(n, seed=n)
        pixel = boxes * np.array([FRAME[0], FRAME[1], FRAME[0], FRAME[1]])
        box_lists = [[float(v) for v in b] for b in pixel]
        score_list = [float(s) for s in scores]
        arrays = [np.array(b, dtype=np.float32) for b in box_lists]
        number = max(20_000 // n, 20) if quick else max(200_000 // n, 200)

        def kit():
            return non_max_suppression_cv(box_lists, score_list, 0.3, 0.5)

        def bare():
            return cv2.dnn.NMSBoxes(bboxes=box_lists, scores=score_list, score_threshold=0.3, nms_threshold=0.5)

        def bare_arrays():
            return cv2.dnn.NMSBoxes(bboxes=arrays, scores=score_list, score_threshold=0.3, nms_threshold=0.5)

        assert kit() == np.array(bare_arrays()).flatten().tolist()
        figures = {"kit": [], "bare": [], "arrays": []}
        for _ in range(rounds):
            for name, fn in (("kit", kit), ("bare", bare), ("arrays", bare_arrays)):
                figures[name].append(best(fn, number, repeat=3))
        ratios = [k / b for k, b in zip(figures["kit"], figures["bare"])]
        print("non_max_suppression_cv, %4d boxes %8.1f us   bare NMSBoxes (float lists) %8.1f us   "
              "ratio %5.2fx (min %.2f, max %.2f)   NMSBoxes on float32 arrays %8.1f us" % (
                  n, statistics.median(figures["kit"]) * 1e6, statistics.median(figures["bare"]) * 1e6,
                  statistics.median(ratios), min(ratios), max(ratios), statistics.median(figures["arrays"]) * 1e6))


def main():
    quick = "--quick" in sys.argv
    calls = 20_000 if quick else 200_000
    rounds = 20 if quick else 200

    print("%-44s %13s   %-28s %13s   %7s" % ("operation", "time", "reference", "time", "ratio"))

    d = {KEY.CLASS_ID: 2, KEY.LABEL: "person", KEY.SCORE: 0.93, KEY.TLWH: [0.125, 0.25, 0.2, 0.4],
         KEY.ROI_ID: [1], KEY.ROI_NAME: ["gate"]}
    empty = best(lambda: np.empty(4), calls)
    row("Detection(det=d), normalised box", best(lambda: Detection(det=d), calls),
        "numpy.empty(4)", empty, "us", 1e6)
    detection = Detection(det=d)
    row("Detection.to_dict()", best(detection.to_dict, calls), "numpy.empty(4)", empty, "us", 1e6)

    nms_rows(quick)

    boxes, scores = scene(1000)
    pixel = boxes * np.array([FRAME[0], FRAME[1], FRAME[0], FRAME[1]])
    box_lists = [[float(v) for v in b] for b in pixel]
    score_list = [float(s) for s in scores]

    detections = [Detection(score=s, tlwh=b) for b, s in zip(boxes, scores)]
    # the same raw call on the detections' own pixel boxes
    scale = np.array([FRAME[0], FRAME[1], FRAME[0], FRAME[1]])
    own = [np.array(dt.tlwh * scale, dtype=np.float32) for dt in detections]
    own_scores = [dt.score for dt in detections]

    def raw_own():
        return cv2.dnn.NMSBoxes(bboxes=own, scores=own_scores, score_threshold=0.5, nms_threshold=0.5)

    row("filter_iou_threshold, 1000 detections",
        best(lambda: filter_iou_threshold(detections, 0.5, 0.5, FRAME), rounds),
        "cv2.dnn.NMSBoxes", best(raw_own, rounds), "ms", 1e3)

    class_ids = [i % 10 for i in range(1000)]
    row("non_max_suppression_cv_per_class, 10 classes",
        best(lambda: non_max_suppression_cv_per_class(box_lists, score_list, class_ids), rounds),
        "non_max_suppression_cv", best(lambda: non_max_suppression_cv(box_lists, score_list), rounds), "ms", 1e3)


if __name__ == "__main__":
    main()
