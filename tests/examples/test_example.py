"""The example pipeline, run as the README runs it, for a few frames: every
frame the source writes comes out of the detection node, and the detections
that survive its filters are the shapes that the source drew inside the
include regions."""

import json
import os
import subprocess
import sys

import cv2
import pytest
from shapely.geometry import Point, Polygon

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLES = os.path.join(ROOT, "examples")
FRAMES = 40


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    workdir = tmp_path_factory.mktemp("example")
    env = {k: v for k, v in os.environ.items() if k not in ("NODE_RED_HOST", "REDIS_HOST")}
    done = subprocess.run(
        [sys.executable, os.path.join(EXAMPLES, "run_example.py"), "--frames", str(FRAMES),
         "--json", str(workdir / "summary.json"), "--snapshot", str(workdir / "last.png")],
        capture_output=True, text=True, timeout=120, env=env)
    assert done.returncode == 0, done.stdout + done.stderr
    with open(workdir / "summary.json") as f:
        return json.load(f), done.stdout, workdir


def expected_labels(drawn, node, size, margin=0.01):
    """The labels the node should keep in one frame, or None when a shape's
    centre lies too near a region's edge to say."""
    include = [Polygon(r["points"]) for r in node["regions"] if r["include"]]
    exclude = [Polygon(r["points"]) for r in node["regions"] if not r["include"]]
    kept = []
    for shape in drawn:
        left, top, width, height = shape["tlwh"]
        centre = Point((left + width / 2) / size[0], (top + height / 2) / size[1])
        if any(p.exterior.distance(centre) < margin for p in include + exclude):
            return None
        inside = any(p.contains(centre) and not any(p.intersection(e).contains(centre) for e in exclude)
                     for p in include)
        if inside and shape["label"] in node["labels"]:
            kept.append(shape["label"])
    return sorted(kept)


def test_every_frame_comes_through(run):
    summary, stdout, _ = run
    src, det = summary["source"], summary["detection"]
    assert src["frames_written"] == det["frames_read"] == det["frames_written"] == FRAMES
    assert det["errors"] == 0 and src["unanswered"] == 0
    assert "frames: %d written by the source, %d read" % (FRAMES, FRAMES) in stdout
    counts = det["detections"]
    assert counts["detected"] >= counts["after_labels"] >= counts["after_nms"] >= counts["after_roi"] > 0


def test_survivors_are_the_shapes_drawn_inside_the_regions(run):
    summary, _, _ = run
    with open(os.path.join(EXAMPLES, "flow.json")) as f:
        node = next(n for n in json.load(f)["flows"] if n["id"] == "det1")
    size = summary["source"]["frame_size"]
    judged = 0
    for drawn, kept in zip(summary["source"]["truth"], summary["detection"]["kept"]):
        expected = expected_labels(drawn, node, size)
        if expected is None:
            continue
        judged += 1
        assert sorted(k["label"] for k in kept) == expected
        for k in kept:
            # in pixels: the kept candidate may be the one from the grown mask
            truth = next(d["tlwh"] for d in drawn if d["label"] == k["label"])
            box = [k["tlwh"][0] * size[0], k["tlwh"][1] * size[1], k["tlwh"][2] * size[0], k["tlwh"][3] * size[1]]
            assert box == pytest.approx(truth, abs=5)
            assert k["roi_id"] and set(k["roi_id"]) <= {"left", "dock"}
    assert judged > FRAMES // 2


def test_status_and_snapshot(run):
    summary, _, workdir = run
    status = summary["detection"]["status"]
    assert status["id"] == "det1" and status["type"] == "tarn-detect" and status["msg_type"] == "info"
    assert status["frames"] == [FRAMES] and status["last_error"] == [""]
    image = cv2.imread(str(workdir / "last.png"))
    assert image.shape == (360, 640, 3)
