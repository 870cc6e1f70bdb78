"""Non-maximum suppression over the real OpenCV: kept indices, per-class
grouping, argument checks, conversions of odd box and score values, the
OpenCV call and the forms of its answer."""

import functools
import gc
import subprocess
import sys
import tracemalloc
import types
import warnings

import cv2
import numpy as np
import pytest

from odd_values import DEEP, odd_params

from tarn_sdk.detection import box_cull
from tarn_sdk.detection.box_cull import non_max_suppression_cv, non_max_suppression_cv_per_class


# The same steps written in Python: what the module must do with any input,
# down to the error raised and the warnings numpy gives on the way.
def python_nms(boxes, scores, score_threshold=0.5, iou_threshold=0.5):
    if len(boxes) == 0:
        return []
    float_boxes = [np.array(b, dtype=np.float32) for b in boxes]
    float_scores = [float(s) for s in scores]
    indices = cv2.dnn.NMSBoxes(bboxes=float_boxes, scores=float_scores,
                               score_threshold=score_threshold, nms_threshold=iou_threshold)
    if isinstance(indices, tuple):
        indices = list(indices)
    if len(indices) == 0:
        return []
    return np.array(indices).flatten().tolist()


def outcome(fn, *args, **kwargs):
    """("ok", result, warnings) or ("error", type, message, warnings)."""
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        try:
            result = fn(*args, **kwargs)
        except Exception as exc:
            return ("error", type(exc), str(exc), [str(w.message) for w in seen])
    return ("ok", result, [str(w.message) for w in seen])


# --- kept indices --------------------------------------------------------------

@pytest.mark.parametrize(
    "boxes, scores, thresholds, kept",
    [
        ([[10, 10, 50, 50]], [0.9], (0.5, 0.5), [0]),
        ([[10, 10, 50, 50], [15, 15, 50, 50]], [0.9, 0.8], (0.5, 0.3), [0]),
        ([[10, 10, 50, 50], [12, 12, 50, 50], [14, 14, 50, 50]], [0.95, 0.9, 0.85], (0.5, 0.3), [0]),
        ([[10, 10, 30, 30], [100, 100, 30, 30], [200, 200, 30, 30]], [0.9, 0.85, 0.8], (0.5, 0.5), [0, 1, 2]),
        ([[10, 10, 50, 50], [100, 100, 30, 30]], [0.9, 0.3], (0.5, 0.5), [0]),
        ([[10, 10, 50, 50], [20, 20, 50, 50]], [0.9, 0.85], (0.5, 0.1), [0]),
        ([[10, 10, 50, 50], [20, 20, 50, 50]], [0.9, 0.85], (0.5, 0.9), [0, 1]),
        ([[10.5, 10.5, 50.3, 50.7]], [0.934], (0.5, 0.5), [0]),
        # highest score first, never sorted by position
        ([[10, 10, 50, 50], [15, 15, 50, 50], [200, 200, 30, 30]], [0.9, 0.8, 0.95], (0.5, 0.3), [2, 0]),
        # nothing above the score threshold: OpenCV answers with an empty tuple
        ([[10, 10, 50, 50], [100, 100, 30, 30]], [0.1, 0.2], (0.5, 0.5), []),
        # boxes as tuples and arrays, scores as text and integers
        ([(10, 10, 30, 30), np.array([100.0, 100, 30, 30]), np.array([200, 200, 30, 30], np.int16)],
         ["0.9", 1, np.float32(0.8)], (0.5, 0.5), [1, 0, 2]),
    ],
)
def test_kept_indices(boxes, scores, thresholds, kept):
    result = non_max_suppression_cv(boxes, scores, *thresholds)
    assert result == kept
    assert type(result) is list and all(type(i) is int for i in result)
    assert non_max_suppression_cv(boxes=boxes, scores=scores, score_threshold=thresholds[0],
                                  iou_threshold=thresholds[1]) == kept


def test_defaults_are_half_and_half():
    boxes = [[10, 10, 50, 50], [20, 20, 50, 50], [100, 100, 10, 10]]
    # IoU of the first two is about 0.47: kept at 0.5; the 0.45 score is dropped at 0.5
    assert non_max_suppression_cv(boxes, [0.9, 0.8, 0.45]) == [0, 1]
    assert non_max_suppression_cv_per_class(boxes, [0.9, 0.8, 0.45], [1, 1, 1]) == [0, 1]


def test_empty_boxes_read_nothing_else():
    assert non_max_suppression_cv([], []) == []
    assert non_max_suppression_cv([], ["not a number", None]) == []
    assert non_max_suppression_cv_per_class([], [], []) == []
    assert non_max_suppression_cv_per_class([], [None], [[1], {}]) == []
    assert non_max_suppression_cv([], []) is not non_max_suppression_cv([], [])


def test_each_call_returns_a_new_list():
    boxes, scores = [[10, 10, 50, 50]], [0.9]
    first = non_max_suppression_cv(boxes, scores)
    first.append(99)
    assert non_max_suppression_cv(boxes, scores) == [0]


def test_large_input_matches_opencv_directly():
    rng = np.random.default_rng(3)
    xy = rng.uniform(0, 1900, (1000, 2))
    wh = rng.uniform(10, 200, (1000, 2))
    boxes = [[float(v) for v in row] for row in np.hstack([xy, wh])]
    scores = [float(s) for s in rng.uniform(0, 1, 1000)]
    kept = non_max_suppression_cv(boxes, scores, 0.3, 0.4)
    assert kept == python_nms(boxes, scores, 0.3, 0.4)
    assert len(kept) > 100


def overlap(a, b):
    """Intersection over union of two tlwh boxes."""
    inter = (max(0.0, min(a[0] + a[2], b[0] + b[2]) - max(a[0], b[0]))
             * max(0.0, min(a[1] + a[3], b[1] + b[3]) - max(a[1], b[1])))
    return inter / (a[2] * a[3] + b[2] * b[3] - inter)


def random_scene(rng, k):
    """Boxes, scores and thresholds of one scene: fractional, whole-numbered,
    normalised and clustered boxes in turn, with tied scores every third
    scene; every fifth scene is a few near boxes far from the origin with the
    overlap threshold on the overlap of their float32 values, where boxes
    taken at full precision would be decided the other way."""
    n = int(rng.integers(1, 150))
    kind = k % 5
    if kind == 0:
        xy, wh = rng.uniform(0, 1900, (n, 2)), rng.uniform(1, 300, (n, 2))
    elif kind == 1:
        xy, wh = rng.integers(0, 200, (n, 2)).astype(float), rng.integers(0, 60, (n, 2)).astype(float)
    elif kind == 2:
        xy, wh = rng.uniform(0, 1, (n, 2)), rng.uniform(0, 0.3, (n, 2))
    elif kind == 3:
        centres = rng.uniform(0, 500, (max(n // 4, 1), 4))
        centres[:, 2:] = centres[:, 2:] / 4 + 1
        jittered = centres[rng.integers(0, len(centres), n)] + rng.normal(0, 2, (n, 4))
        xy, wh = jittered[:, :2], jittered[:, 2:]
    else:
        n = int(rng.integers(2, 6))
        base = np.concatenate([rng.uniform(1000, 100000, 2), rng.uniform(10, 3000, 2)])
        near = base + rng.uniform(-30, 30, (n, 4))
        xy, wh = near[:, :2], near[:, 2:]
    boxes = [[float(v) for v in row] for row in np.hstack([xy, wh])]
    scores = [float(s) for s in (rng.integers(0, 10, n) / 10 if k % 3 == 0 else rng.uniform(0, 1, n))]
    if kind == 4:
        rounded = [[float(np.float32(v)) for v in b] for b in boxes[:2]]
        edge = np.float32(overlap(*rounded))
        edge = [np.nextafter(edge, np.float32(0)), edge, np.nextafter(edge, np.float32(1))][k % 3]
        return boxes, [0.9, 0.8] + scores[2:], (0.1, float(edge))
    return boxes, scores, (float(rng.uniform(0, 0.6)), float(rng.uniform(0.05, 0.9)))


def test_kept_indices_are_those_of_float32_array_boxes_on_random_scenes():
    # Plain boxes reach OpenCV as floats holding their float32 values rather
    # than as float32 arrays: the kept indices must not change.
    rng = np.random.default_rng(20261217)
    for k in range(500):
        boxes, scores, thresholds = random_scene(rng, k)
        assert non_max_suppression_cv(boxes, scores, *thresholds) == python_nms(boxes, scores, *thresholds), k


# --- argument checks -------------------------------------------------------------

@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"score_threshold": "0.5"}, "Argument 'score_threshold' has incorrect type (expected float, got str)"),
        ({"iou_threshold": None}, "Argument 'iou_threshold' has incorrect type (expected float, got NoneType)"),
        # thresholds are converted before the lists are checked
        ({"boxes": None, "iou_threshold": "x"}, "Argument 'iou_threshold' has incorrect type (expected float, got str)"),
        ({"boxes": ()}, "Argument 'boxes' has incorrect type (expected list, got tuple)"),
        ({"boxes": None}, "Argument 'boxes' has incorrect type (expected list, got NoneType)"),
        ({"boxes": type("Boxes", (list,), {})()}, "Argument 'boxes' has incorrect type (expected list, got Boxes)"),
        ({"scores": (0.9,)}, "Argument 'scores' has incorrect type (expected list, got tuple)"),
        ({"scores": np.array([0.9])}, "Argument 'scores' has incorrect type (expected list, got ndarray)"),
    ],
)
def test_argument_checks(kwargs, message):
    args = dict({"boxes": [], "scores": []}, **kwargs)
    with pytest.raises(TypeError) as err:
        non_max_suppression_cv(**args)
    assert str(err.value) == message
    with pytest.raises(TypeError) as err:
        non_max_suppression_cv_per_class(class_ids=[], **args)
    assert str(err.value) == message


def test_class_ids_must_be_a_list():
    with pytest.raises(TypeError, match=r"^Argument 'class_ids' has incorrect type \(expected list, got tuple\)$"):
        non_max_suppression_cv_per_class([], [], ())


@pytest.mark.parametrize("threshold", [True, 1, np.float64(0.25), np.int64(0)])
def test_thresholds_take_any_real_number(monkeypatch, threshold):
    seen = []
    monkeypatch.setattr(box_cull, "cv2", fake_cv2(lambda **kw: seen.append(kw) or ()))
    non_max_suppression_cv([[1, 2, 3, 4]], [0.5], threshold, threshold)
    assert type(seen[0]["score_threshold"]) is float and seen[0]["score_threshold"] == float(threshold)
    assert type(seen[0]["nms_threshold"]) is float and seen[0]["nms_threshold"] == float(threshold)


# --- odd values: exactly what the Python steps give ------------------------------

ODD_BOXES = {
    "int list": [10, 10, 50, 50],
    "float tuple": (10.5, 10.5, 50.25, 50.75),
    "float64 array": np.array([10.0, 10, 50, 50]),
    "strided float64 view": np.arange(8.0)[::2] * 10,
    "byte-swapped float64": np.array([10, 10, 50, 50], dtype=">f8"),
    "float32 array": np.array([10, 10, 50, 50], np.float32),
    "int8 array": np.array([10, 10, 50, 50], np.int8),
    "float64 subclass items": [np.float64(10), 10.0, 50.0, 50.0],
    "bool items": [True, False, True, True],
    "big int": [2 ** 60, 0, 10, 10],
    "huge int": [10 ** 400, 0, 10, 10],
    "overflows float32": [1e300, 0, 10, 10],
    "NaN": [float("nan"), 10, 50, 50],
    "infinity": [float("inf"), 10, float("inf"), 50],
    "numeric text": ["10", "10", "50", "50"],
    "text": "abcd",
    "None": None,
    "four None": [None, None, None, None],
    "nested": [[10, 10], [50, 50]],
    "three values": [10, 10, 50],
    "five values": [10, 10, 50, 50, 1],
    "0-d array": np.array(5.0),
    "numpy scalar": np.float64(5.0),
    "2x2 array": np.zeros((2, 2)),
    "1x4 array": np.zeros((1, 4)),
    "object": object(),
    "dict": {"x": 1},
    "complex": [1j, 0, 10, 10],
    "huge declared length": range(10 ** 18),
    "deeply nested": DEEP,
}


@pytest.mark.parametrize("box", odd_params(ODD_BOXES))
def test_odd_box_values_behave_as_the_python_steps(box):
    boxes = [[0, 0, 20, 20], box]
    expected = outcome(python_nms, boxes, [0.9, 0.8])
    assert outcome(non_max_suppression_cv, boxes, [0.9, 0.8]) == expected


ODD_SCORES = {
    "text number": "0.75",
    "text": "high",
    "None": None,
    "bool": True,
    "numpy float32": np.float32(0.75),
    "one-element array": np.array([0.75]),
    "list": [0.75],
    "NaN": float("nan"),
    "infinity": float("-inf"),
    "huge int": 10 ** 400,
}


@pytest.mark.parametrize("score", list(ODD_SCORES.values()), ids=list(ODD_SCORES))
def test_odd_score_values_behave_as_the_python_steps(score):
    boxes, scores = [[0, 0, 20, 20], [100, 100, 20, 20]], [0.9, score]
    assert outcome(non_max_suppression_cv, boxes, scores) == outcome(python_nms, boxes, scores)


def test_first_failing_value_raises_before_later_ones_are_read():
    touched = []

    class Score:
        def __float__(self):
            touched.append("score")
            return 0.5

    class Box:
        def __array__(self, dtype=None, copy=None):
            touched.append("box")
            return np.zeros(4, dtype=dtype)

    with pytest.raises(ValueError, match="could not convert string to float"):
        non_max_suppression_cv([Box(), "bad!", Box()], [Score(), Score(), Score()])
    assert touched == ["box"]  # boxes before scores, and nothing after the bad box


def test_lengths_that_differ_reach_opencv():
    with pytest.raises(cv2.error, match="bboxes.size\\(\\) == scores.size\\(\\)"):
        non_max_suppression_cv([[10, 10, 50, 50], [100, 100, 5, 5]], [0.9])


# --- the OpenCV call and its answer ------------------------------------------------

def fake_cv2(nms):
    return types.SimpleNamespace(dnn=types.SimpleNamespace(NMSBoxes=nms))


def test_calls_nmsboxes_by_keyword_through_the_module_attribute(monkeypatch):
    calls = []

    def nms(*args, **kwargs):
        calls.append((args, kwargs))
        return np.array([1, 0], dtype=np.int32)

    boxes = [[10, 10, 50, 50], np.array([1.5, 2.5, 3.5, 4.5]), (7, 8, 9, 10)]
    monkeypatch.setattr(box_cull, "cv2", fake_cv2(nms))
    assert non_max_suppression_cv(boxes, [0.9, "0.5", 1], 0.25, 1) == [1, 0]
    (args, kwargs), = calls
    assert args == ()
    assert list(kwargs) == ["bboxes", "scores", "score_threshold", "nms_threshold"]
    assert [type(b) for b in kwargs["bboxes"]] == [np.ndarray] * 3
    assert all(b.dtype == np.float32 and b.shape == (4,) for b in kwargs["bboxes"])
    assert kwargs["bboxes"][1].tolist() == [1.5, 2.5, 3.5, 4.5]
    assert kwargs["bboxes"][1] is not boxes[1]
    assert kwargs["scores"] == [0.9, 0.5, 1.0] and all(type(s) is float for s in kwargs["scores"])
    assert (kwargs["score_threshold"], kwargs["nms_threshold"]) == (0.25, 1.0)
    assert type(kwargs["nms_threshold"]) is float


class Forwarding:
    def __init__(self, to):
        self.to = to

    def __call__(self, **kwargs):
        return self.to(**kwargs)


@pytest.mark.parametrize("wrap", [lambda f: f, functools.partial, Forwarding], ids=["function", "partial", "object"])
def test_a_replaced_nmsboxes_is_given_float32_arrays(monkeypatch, wrap):
    # Plain boxes go to OpenCV's own NMSBoxes as floats; anything else that
    # stands in its place gets the float32 arrays.
    seen = []
    real = cv2.dnn.NMSBoxes

    def recording(**kwargs):
        seen.append(kwargs["bboxes"])
        return real(**kwargs)

    monkeypatch.setattr(cv2.dnn, "NMSBoxes", wrap(recording))
    boxes = [[10.0, 10.0, 50.0, 50.0], (15, 15, 50, 50), [200.0, 200.0, 30.0, 30.0]]
    assert non_max_suppression_cv(boxes, [0.9, 0.8, 0.95], 0.5, 0.3) == [2, 0]
    [given] = seen
    assert [type(b) for b in given] == [np.ndarray] * 3 and all(b.dtype == np.float32 for b in given)
    assert given[1].tolist() == [15.0, 15.0, 50.0, 50.0]


def test_numpy_names_of_a_box_conversion_are_read_in_call_order(monkeypatch):
    # np.array(box, dtype=np.float32): the callee before its keyword argument
    read = []

    class ReadingNumpy:
        def __getattr__(self, name):
            read.append(name)
            return getattr(np, name)

    monkeypatch.setattr(box_cull, "np", ReadingNumpy())
    assert non_max_suppression_cv([np.array([1, 2, 3, 4], dtype=np.int8)], [0.9]) == [0]
    assert read == ["array", "float32"]


@pytest.mark.parametrize(
    "answer, kept",
    [
        ((), []),
        ((3, 1), [3, 1]),
        ([], []),
        (np.array([], dtype=np.int32), []),
        (np.array([2, 0, 1], dtype=np.int32), [2, 0, 1]),
        (np.array([[2], [0]], dtype=np.int32), [2, 0]),
        (np.array([5, 4], dtype=np.int64), [5, 4]),
        (np.array([[7, 6]], dtype=np.int64), [7, 6]),
        (np.array([9, 8], dtype=np.uint16), [9, 8]),
        (np.array([4, 2, 0], dtype=np.int32)[::2], [4, 0]),
        (np.array([3, 1], dtype=">i4"), [3, 1]),
        ([np.int32(2), np.int32(0)], [2, 0]),
        ((np.array([1]), np.array([0])), [1, 0]),
    ],
)
def test_every_answer_form_becomes_a_flat_list_of_ints(monkeypatch, answer, kept):
    monkeypatch.setattr(box_cull, "cv2", fake_cv2(lambda **kw: answer))
    result = non_max_suppression_cv([[0, 0, 1, 1]], [1.0])
    assert result == kept and type(result) is list and all(type(i) is int for i in result)


def test_answer_without_length_raises(monkeypatch):
    monkeypatch.setattr(box_cull, "cv2", fake_cv2(lambda **kw: 7))
    with pytest.raises(TypeError, match="has no len"):
        non_max_suppression_cv([[0, 0, 1, 1]], [1.0])


# --- per class -----------------------------------------------------------------------

@pytest.mark.parametrize(
    "boxes, scores, class_ids, thresholds, kept",
    [
        ([[10, 10, 50, 50]], [0.9], [1], (0.5, 0.5), [0]),
        ([[10, 10, 50, 50], [15, 15, 50, 50]], [0.9, 0.8], [1, 1], (0.5, 0.3), [0]),
        ([[10, 10, 50, 50], [15, 15, 50, 50]], [0.9, 0.8], [1, 2], (0.5, 0.3), {0, 1}),
        ([[10, 10, 50, 50], [15, 15, 50, 50]], [0.9, 0.8], ["person", "car"], (0.5, 0.3), {0, 1}),
        # the integer 1 and the text 1 are different classes; 1 and 1.0 are one
        ([[10, 10, 50, 50], [15, 15, 50, 50]], [0.9, 0.8], [1, "1"], (0.5, 0.3), {0, 1}),
        ([[10, 10, 50, 50], [15, 15, 50, 50]], [0.9, 0.8], [1, 1.0], (0.5, 0.3), [0]),
        ([[10, 10, 50, 50]] * 3, [0.9, 0.85, 0.8], [1, 2, 3], (0.5, 0.3), {0, 1, 2}),
        ([[10, 10, 50, 50], [15, 15, 50, 50], [12, 12, 48, 48]], [0.8, 0.9, 0.95], [1, 2, 1], (0.5, 0.3),
         {1, 2}),
        ([[10, 10, 50, 50], [15, 15, 50, 50], [12, 12, 48, 48], [200, 200, 30, 30]], [0.9, 0.8, 0.85, 0.95],
         [1, 1, 2, 1], (0.5, 0.3), {0, 2, 3}),
        ([[10, 10, 50, 50], [100, 100, 30, 30], [200, 200, 30, 30]], [0.9, 0.3, 0.4], [1, 1, 2], (0.5, 0.5),
         [0]),
        # class ids shorter than the boxes: the rest belong to no class
        ([[10, 10, 50, 50], [100, 100, 30, 30], [200, 200, 30, 30]], [0.9, 0.9, 0.9], [1], (0.5, 0.5), [0]),
        ([[10, 10, 50, 50]], [0.9], [], (0.5, 0.5), []),
        # a NaN id is never equal to itself: its box takes no part
        ([[10, 10, 50, 50], [100, 100, 30, 30]], [0.9, 0.9], [float("nan"), 2], (0.5, 0.5), [1]),
    ],
)
def test_per_class_kept_indices(boxes, scores, class_ids, thresholds, kept):
    result = non_max_suppression_cv_per_class(boxes, scores, class_ids, *thresholds)
    assert type(result) is list and all(type(i) is int for i in result)
    if isinstance(kept, set):
        assert sorted(result) == sorted(kept)
    else:
        assert result == kept


def test_per_class_groups_follow_set_order_each_in_opencv_order():
    boxes = [[10, 10, 30, 30], [300, 300, 30, 30], [100, 100, 30, 30], [400, 400, 30, 30]]
    scores = [0.6, 0.7, 0.9, 0.8]
    class_ids = ["b", "a", "b", "a"]
    groups = {"b": [2, 0], "a": [3, 1]}
    expected = [i for cls in set(class_ids) for i in groups[cls]]
    assert non_max_suppression_cv_per_class(boxes, scores, class_ids) == expected


def test_one_class_gives_the_plain_result_in_its_order():
    rng = np.random.default_rng(11)
    boxes = [[float(v) for v in row] for row in np.hstack([rng.uniform(0, 500, (200, 2)),
                                                             rng.uniform(10, 80, (200, 2))])]
    scores = [float(s) for s in rng.uniform(0, 1, 200)]
    plain = non_max_suppression_cv(boxes, scores, 0.2, 0.3)
    assert non_max_suppression_cv_per_class(boxes, scores, [7] * 200, 0.2, 0.3) == plain


def test_per_class_calls_the_module_function_by_keyword_at_each_call(monkeypatch):
    calls = []

    def fake(**kwargs):
        calls.append(kwargs)
        return [len(kwargs["boxes"]) - 1, 0]  # last of the class, then first

    boxes = [[0, 0, 1, 1], ("b",), [2, 2, 1, 1], ("d",)]
    scores = [0.1, "x", 0.3, None]
    monkeypatch.setattr(box_cull, "non_max_suppression_cv", fake)
    result = non_max_suppression_cv_per_class(boxes, scores, ["p", "q", "p", "q"], 0.25, True)
    assert sorted(repr(c["boxes"]) for c in calls) == ["[('b',), ('d',)]", "[[0, 0, 1, 1], [2, 2, 1, 1]]"]
    assert sorted(repr(c["scores"]) for c in calls) == ["['x', None]", "[0.1, 0.3]"]
    for c in calls:
        assert list(c) == ["boxes", "scores", "score_threshold", "iou_threshold"]
        assert (c["score_threshold"], c["iou_threshold"]) == (0.25, 1.0) and type(c["iou_threshold"]) is float
        # the caller's own box and score objects are handed on
        assert all(any(b is orig for orig in boxes) for b in c["boxes"])
    by_class = {"p": [2, 0], "q": [3, 1]}
    assert result == [i for c in calls for i in by_class["p" if c["scores"][0] == 0.1 else "q"]]


def test_per_class_failures():
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        non_max_suppression_cv_per_class([[0, 0, 1, 1]], [0.9], [[1]])
    with pytest.raises(IndexError, match="list index out of range"):
        non_max_suppression_cv_per_class([[0, 0, 1, 1]], [0.9], [1, 1])
    with pytest.raises(IndexError, match="list index out of range"):
        non_max_suppression_cv_per_class([[0, 0, 1, 1], [5, 5, 1, 1]], [0.9], [1, 1])


def test_per_class_equality_is_taken_with_the_id_on_the_left():
    order = []

    class Id:
        def __init__(self, name):
            self.name = name

        def __hash__(self):
            return 1

        def __eq__(self, other):
            order.append((self.name, getattr(other, "name", other)))
            return isinstance(other, Id)

    a, b = Id("a"), Id("b")
    assert non_max_suppression_cv_per_class([[0, 0, 10, 10], [100, 100, 10, 10]], [0.9, 0.8], [a, b]) == [0, 1]
    # building the set compares b with a once; then each id is tested against the one class
    cls = order[1][1]
    assert order[1:] == [("a", cls), ("b", cls)]


# --- module ------------------------------------------------------------------------

def test_module_binds_cv2_and_numpy():
    assert box_cull.cv2 is cv2 and box_cull.np is np
    assert [k for k in vars(box_cull) if not k.startswith("__")] == [
        "cv2", "np", "non_max_suppression_cv", "non_max_suppression_cv_per_class"]


@pytest.mark.parametrize("missing", ["cv2", "numpy"])
def test_loading_fails_without_its_libraries(missing):
    probe = (
        "import sys\n"
        + ("import cv2\n" if missing == "numpy" else "")  # OpenCV itself needs numpy
        + "sys.modules[%r] = None\n"
        "try:\n"
        "    import tarn_sdk.detection.box_cull\n"
        "except ImportError as exc:\n"
        "    print('refused' if 'tarn_sdk.detection.box_cull' not in sys.modules else 'half-loaded')\n" % missing)
    out = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True)
    assert out.stdout == "refused\n"


def test_threads_share_nothing(run_threads):
    boxes = [[10, 10, 50, 50], [15, 15, 50, 50], [200, 200, 30, 30], [205, 205, 30, 30]]
    scores = [0.9, 0.8, 0.95, 0.7]

    def work(i):
        for _ in range(300):
            assert non_max_suppression_cv(boxes, scores, 0.5, 0.3) == [2, 0]
            assert sorted(non_max_suppression_cv_per_class(boxes, scores, [i, i, "x", "x"], 0.5, 0.3)) == [0, 2]

    assert run_threads(work) == []


def test_memory_stays_flat():
    rng = np.random.default_rng(5)
    boxes = [list(row) for row in np.hstack([rng.uniform(0, 500, (20, 2)), rng.uniform(10, 80, (20, 2))])]
    boxes[3] = np.array(boxes[3])
    scores = [float(s) for s in rng.uniform(0, 1, 20)]
    class_ids = [i % 3 for i in range(20)]

    def work():
        non_max_suppression_cv(boxes, scores, 0.3, 0.4)
        non_max_suppression_cv_per_class(boxes, scores, class_ids, 0.3, 0.4)
        for bad in ("abcd", [1, 2, 3]):
            try:
                non_max_suppression_cv([bad], [0.5])
            except (ValueError, TypeError):
                pass

    work()
    tracemalloc.start()
    try:
        gc.collect()
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(5000):
            work()
        gc.collect()
        assert tracemalloc.get_traced_memory()[0] - before < 64 * 1024
    finally:
        tracemalloc.stop()
