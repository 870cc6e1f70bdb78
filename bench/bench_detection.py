"""Cost of the per-frame detection paths, next to what they are built on.

Run: python bench/bench_detection.py [--quick]

Prints, side by side with a reference and their ratio:
- Detection(det=d) with a normalised box, and to_dict(), per call, against
  numpy.empty(4) (target: at most 1 us each);
- non_max_suppression_cv on 1000 boxes against cv2.dnn.NMSBoxes alone on the
  same input already converted (target: at most 1.2x);
- filter_iou_threshold on 1000 detections against that same raw call on their
  pixel boxes (target: at most 1.5x);
- non_max_suppression_cv_per_class with 10 classes against the plain function
  on the same boxes.
"""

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

    boxes, scores = scene(1000)
    pixel = boxes * np.array([FRAME[0], FRAME[1], FRAME[0], FRAME[1]])
    box_lists = [[float(v) for v in b] for b in pixel]
    score_list = [float(s) for s in scores]
    converted = [np.array(b, dtype=np.float32) for b in box_lists]

    def raw():
        return cv2.dnn.NMSBoxes(bboxes=converted, scores=score_list, score_threshold=0.5, nms_threshold=0.5)

    nms_raw = best(raw, rounds)
    row("non_max_suppression_cv, 1000 boxes", best(lambda: non_max_suppression_cv(box_lists, score_list), rounds),
        "cv2.dnn.NMSBoxes", nms_raw, "ms", 1e3)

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
