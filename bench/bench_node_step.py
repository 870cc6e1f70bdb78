"""Cost of a detection node's own work per frame, against one frame decode.

Run: python bench/bench_node_step.py [--quick] [--no-python]

The step, as a detection node does it for every record it receives:
parse the record (raw JSON bytes, 100 detection dictionaries, no frame)
with TarnData.parse_tarn_data, rebuild Detection objects from the
dictionaries, filter_labels, filter_iou_threshold, RoiFilter.filter_in_roi
with 3 include regions and 1 exclude region, and build the next record with
create_tarn_data from the kept detections' to_dict().  The frame codecs are
not part of it: the reference is one cv2.imdecode of a 1920x1080 JPEG.

Prints the whole step and each stage as a share of that decode, for the kit
and for the same step written in plain Python (below), over several rounds
so that the spread shows; each round times a decode right before the step.
Times are the calling thread's CPU time.
"""

import copy
import json
import os
import statistics
import sys
import time
import timeit

import cv2
import numpy as np
import shapely
from shapely.geometry import Point, Polygon

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bench_roi import regions  # noqa: E402
from bench_tarn_data import PyTarnData, frame_1080p, serialise  # noqa: E402

from tarn_sdk.constants import KEY  # noqa: E402
from tarn_sdk.detection.object import Detection, filter_iou_threshold, filter_labels  # noqa: E402
from tarn_sdk.redis.tarn_data import TarnData  # noqa: E402
from tarn_sdk.roi.roi_filter import RoiFilter  # noqa: E402

FRAME = (1920, 1080)
LABELS = ["person", "car", "bike"]
SCORE_THRESHOLD, IOU_THRESHOLD = 0.3, 0.5
NODE_A = {"id": "cam-1", "type": "video-feed", "name": "Camera", "wires": [["det-1"]]}
NODE_B = {"id": "det-1", "type": "object-detection", "name": "Detector", "wires": [[]]}


# --- the plain-Python twin ------------------------------------------------------

class PyDetection:
    def __init__(self, class_id=-1, label="", score=0.0, tlwh=None, roi_id=None, roi_name=None, det=None,
                 frame_sz=None):
        if isinstance(det, dict) and det:
            self.class_id = int(det.get(KEY.CLASS_ID, -1))
            self.label = str(det.get(KEY.LABEL, ""))
            self.score = float(det.get(KEY.SCORE, 0.0))
            self.roi_id = det.get(KEY.ROI_ID, [])
            self.roi_name = det.get(KEY.ROI_NAME, [])
            self.tlwh = self._get_tlwh(det.get(KEY.TLWH, None), frame_sz)
            return
        self.class_id = int(class_id)
        self.label = str(label)
        self.score = float(score)
        self.roi_id = roi_id if isinstance(roi_id, list) else [] if roi_id is None else [roi_id]
        self.roi_name = roi_name if isinstance(roi_name, list) else [] if roi_name is None else [roi_name]
        self.tlwh = self._get_tlwh(tlwh, frame_sz)

    @staticmethod
    def _get_tlwh(tlwh, frame_sz):
        frame_w, frame_h = (1.0, 1.0) if frame_sz is None else frame_sz
        if not isinstance(tlwh, np.ndarray):
            tlwh = np.asarray(tlwh)
        x, y, w, h = tlwh
        if w < 1.0:
            xmin, ymin, xmax, ymax = max(x, 0), max(y, 0), min(x + w, 1.0), min(y + h, 1.0)
        else:
            xmin, ymin = max(x, 0) / frame_w, max(y, 0) / frame_h
            xmax, ymax = min(x + w, frame_w) / frame_w, min(y + h, frame_h) / frame_h
        return np.array([xmin, ymin, xmax - xmin, ymax - ymin], dtype=np.float64)

    def to_dict(self):
        tlwh = self.tlwh if isinstance(self.tlwh, list) else np.round(np.asarray(self.tlwh), 3).tolist()
        return {KEY.CLASS_ID: int(self.class_id), KEY.LABEL: str(self.label), KEY.SCORE: round(float(self.score), 2),
                KEY.TLWH: tlwh, KEY.ROI_ID: self.roi_id, KEY.ROI_NAME: self.roi_name}


def py_non_max_suppression_cv(boxes, scores, score_threshold=0.5, iou_threshold=0.5):
    if len(boxes) == 0:
        return []
    float_boxes = [np.array(b, dtype=np.float32) for b in boxes]
    float_scores = [float(s) for s in scores]
    indices = cv2.dnn.NMSBoxes(bboxes=float_boxes, scores=float_scores, score_threshold=score_threshold,
                               nms_threshold=iou_threshold)
    if isinstance(indices, tuple):
        indices = list(indices)
    if len(indices) == 0:
        return []
    return np.array(indices).flatten().tolist()


def py_filter_labels(detections, labels_to_detect):
    if labels_to_detect is None or len(labels_to_detect) == 0:
        return detections
    return [d for d in detections if d.label in labels_to_detect]


def py_filter_iou_threshold(detections, score_threshold, iou_threshold, img_sz):
    img_w, img_h = img_sz
    scale = np.array([img_w, img_h, img_w, img_h])
    scores = [d.score for d in detections]
    boxes = [np.array(d.tlwh) * scale for d in detections]
    indices = py_non_max_suppression_cv(scores=scores, boxes=boxes, score_threshold=score_threshold,
                                        iou_threshold=iou_threshold)
    return [detections[i] for i in indices]


class PyRoiFilter:
    def __init__(self, polygons=None, frame_sz=None):
        self.polygons = copy.deepcopy(polygons) if polygons else None
        self.rois = polygons
        self.frame_sz = [float(frame_sz[0]), float(frame_sz[1])] if frame_sz else [1.0, 1.0]
        self._included_rois = []
        self._empty_polygon = None
        self._exclusion_intersections = {}
        if not self.rois:
            return
        for roi in self.rois:
            roi["points"] = np.array(roi["points"], dtype=np.float32)
            roi["shapely_polygon"] = Polygon(roi["points"])
        excludes = [roi for roi in self.rois if not roi["include"]]
        for roi in self.rois:
            if len(roi["points"]) == 0:
                self._empty_polygon = roi
            elif roi["include"]:
                self._included_rois.append(roi)
                cuts = [roi["shapely_polygon"].intersection(e["shapely_polygon"]) for e in excludes]
                self._exclusion_intersections[id(roi)] = [c for c in cuts if not c.is_empty]

    def filter_in_roi(self, det_or_trk, frame_sz=None, anchor_pt=(0.5, 0.5)):
        try:
            frame_sz = frame_sz or self.frame_sz
            if not self.rois:
                return det_or_trk
            fx, fy = frame_sz[0], frame_sz[1]
            ax, ay = anchor_pt
            result = []
            for item in det_or_trk:
                track = hasattr(item, "info")
                tlwh = item.tlwh
                x, y, w, h = item.info.get("rect", tlwh) if track else tlwh
                rx, ry = x + w * ax, y + h * ay
                if w > 1.0 and h > 1.0:
                    rx, ry = rx / fx, ry / fy
                point = Point(rx, ry)
                matched = [roi for roi in self._included_rois if self._is_point_in_polygon(point, roi)
                           and not self._is_point_excluded_for_polygon(point, roi)]
                if matched:
                    item_copy = copy.copy(item)
                    if track:
                        item_copy.info = copy.copy(item.info)
                    self._assign_roi_info(item_copy, matched, track)
                    result.append(item_copy)
                elif self._empty_polygon is not None:
                    result.append(item)
            return result
        except Exception:
            return []

    def _is_point_excluded_for_polygon(self, point_shapely, polygon):
        return any(cut.contains(point_shapely) for cut in self._exclusion_intersections.get(id(polygon), []))

    @staticmethod
    def _is_point_in_polygon(point_shapely, polygon):
        return polygon["shapely_polygon"].contains(point_shapely)

    @staticmethod
    def _assign_roi_info(item_copy, matched_polygons, has_info_attr):
        ids = [p.get("roi_id", "") for p in matched_polygons]
        names = [p.get("label", "") for p in matched_polygons]
        if has_info_attr:
            item_copy.info[KEY.ROI_ID] = ids
            item_copy.info[KEY.ROI_NAME] = names
        else:
            item_copy.roi_id = ids
            item_copy.roi_name = names


# --- the scene ------------------------------------------------------------------

def scene(n=100, seed=7):
    """n detection dictionaries: objects of a street scene, most of them seen
    two or three times with jittered boxes, as a detector reports them."""
    rng = np.random.default_rng(seed)
    labels = ["person", "car", "bike", "dog"]
    dicts = []
    while len(dicts) < n:
        w, h = rng.uniform(0.03, 0.18, 2)
        x, y = rng.uniform(0.0, 1.0 - w), rng.uniform(0.0, 1.0 - h)
        label = labels[rng.integers(len(labels))]
        for _ in range(min(int(rng.integers(1, 4)), n - len(dicts))):
            jitter = rng.normal(0, 0.006, 4)
            box = [float(round(v, 4)) for v in np.clip([x, y, w, h] + jitter, 0.001, 0.999)]
            dicts.append({KEY.CLASS_ID: labels.index(label), KEY.LABEL: label,
                          KEY.SCORE: float(round(rng.uniform(0.05, 0.99), 4)), KEY.TLWH: box,
                          KEY.ROI_ID: [], KEY.ROI_NAME: []})
    return dicts


def raw_record(dicts):
    sender = TarnData(0, NODE_A)
    return serialise(sender.create_tarn_data(result=dicts))


def make_step(kind):
    if kind == "kit":
        data_cls, det_cls, labels, iou, roi_cls = TarnData, Detection, filter_labels, filter_iou_threshold, RoiFilter
    else:
        data_cls, det_cls, labels, iou, roi_cls = (PyTarnData, PyDetection, py_filter_labels,
                                                   py_filter_iou_threshold, PyRoiFilter)
    receiver = data_cls(0, NODE_B, NODE_A, 0)
    roi = roi_cls(regions(), FRAME)

    def parse(raw):
        return receiver.parse_tarn_data(raw)

    def rebuild(record):
        return [det_cls(det=d) for d in record["result"]]

    def by_label(dets):
        return labels(dets, LABELS)

    def by_overlap(dets):
        return iou(dets, SCORE_THRESHOLD, IOU_THRESHOLD, FRAME)

    def by_region(dets):
        return roi.filter_in_roi(dets)

    def build(kept):
        return receiver.create_tarn_data(result=[d.to_dict() for d in kept])

    stages = [("parse_tarn_data", parse), ("Detection(det=...)", rebuild), ("filter_labels", by_label),
              ("filter_iou_threshold", by_overlap), ("filter_in_roi", by_region),
              ("to_dict + create_tarn_data", build)]

    def step(raw):
        value = raw
        for _, stage in stages:
            value = stage(value)
        return value

    return step, stages


def best(fn, number, repeat=5):
    # CPU time of this thread: a machine busy with other work slows the
    # step and the decode alike, but does not count the time it takes away.
    return min(timeit.repeat(fn, number=number, repeat=repeat, timer=time.thread_time)) / number


def summary(values):
    return "%6.2f %%  (min %.2f, max %.2f)" % (statistics.median(values), min(values), max(values))


def main():
    quick = "--quick" in sys.argv
    rounds = 3 if quick else 7
    number = 50 if quick else 400
    kinds = ["kit"] if "--no-python" in sys.argv else ["kit", "python"]

    jpg = cv2.imencode(".jpg", frame_1080p())[1]
    dicts = scene()
    raw = raw_record(dicts)

    outputs = {}
    for kind in kinds:
        step, _ = make_step(kind)
        out = step(raw)
        outputs[kind] = json.dumps(out["result"], sort_keys=True)
    if len(outputs) == 2:
        assert outputs["kit"] == outputs["python"], "the kit and the Python twin disagree"
    kept = json.loads(outputs["kit"])
    step, stages = make_step("kit")
    counts = []
    value = raw
    for name, stage in stages:
        value = stage(value)
        if isinstance(value, list):
            counts.append("%s %d" % (name, len(value)))
    print("scene: %d detections, record of %d bytes; %s; %d kept" % (
        len(dicts), len(raw), ", ".join(counts[1:]), len(kept)))

    shares = {kind: [] for kind in kinds}
    stage_shares = {kind: {name: [] for name, _ in stages} for kind in kinds}
    decode_times = []
    for _ in range(rounds):
        for kind in kinds:
            decode = best(lambda: cv2.imdecode(jpg, cv2.IMREAD_UNCHANGED), 5 if quick else 20)
            decode_times.append(decode)
            step, kind_stages = make_step(kind)
            whole = best(lambda: step(raw), number if kind == "kit" else max(number // 5, 10))
            shares[kind].append(whole / decode * 100)
            value = raw
            for name, stage in kind_stages:
                given = value
                stage_time = best(lambda: stage(given), number if kind == "kit" else max(number // 5, 10))
                stage_shares[kind][name].append(stage_time / decode * 100)
                value = stage(given)
        time.sleep(0.05)

    print("one cv2.imdecode of a 1920x1080 JPEG: %.2f ms (median of %d rounds)" % (
        statistics.median(decode_times) * 1e3, rounds))
    for kind in kinds:
        print("%-6s node step: %s of one decode (target for the kit: at most 2 %%)" % (kind, summary(shares[kind])))
        for name, _ in stages:
            print("         %-28s %s" % (name, summary(stage_shares[kind][name])))
    if len(kinds) == 2:
        ratios = [k / p for k, p in zip(shares["kit"], shares["python"])]
        print("kit / python: %.3f (min %.3f, max %.3f)" % (statistics.median(ratios), min(ratios), max(ratios)))


if __name__ == "__main__":
    main()
