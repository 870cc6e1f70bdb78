"""The Detection record (construction paths, box normalisation, box layouts,
dictionary form) and the label and overlap filters, over the real numpy and
OpenCV."""

import gc
import importlib.util
import random
import struct
import subprocess
import sys
import tracemalloc
import types
import warnings

import cv2
import numpy as np
import pytest

from odd_values import DEEP, odd_params

from tarn_sdk.constants import KEY
from tarn_sdk.detection import box_cull, object as det_module
from tarn_sdk.detection.object import Detection, filter_iou_threshold, filter_labels


# The box steps written in Python: what the module must do with any input,
# down to numpy's errors and warnings.
def python_get_tlwh(tlwh, frame_sz):
    if frame_sz is None:
        frame_w, frame_h = 1.0, 1.0
    else:
        frame_w, frame_h = frame_sz
    if not isinstance(tlwh, np.ndarray):
        tlwh = np.asarray(tlwh)
    x, y, w, h = tlwh
    if w < 1.0:
        xmin, ymin, xmax, ymax = max(x, 0), max(y, 0), min(x + w, 1.0), min(y + h, 1.0)
    else:
        xmin = max(x, 0) / frame_w
        ymin = max(y, 0) / frame_h
        xmax = min(x + w, frame_w) / frame_w
        ymax = min(y + h, frame_h) / frame_h
    return np.array([xmin, ymin, xmax - xmin, ymax - ymin], dtype=np.float64)


def python_to_tlbr(tlwh):
    ret = tlwh.copy()
    ret[2:] += ret[:2]
    return ret


def python_to_xyah(tlwh):
    ret = tlwh.copy()
    ret[:2] += ret[2:] / 2
    ret[2] /= ret[3]
    return ret


def exact(value):
    """A form that compares arrays bit for bit (NaN and -0.0 included)."""
    if isinstance(value, np.ndarray):
        data = exact(value.tolist()) if value.dtype == object else value.tobytes()
        return ("ndarray", value.dtype.str, value.shape, data)
    if isinstance(value, float):
        return ("float", struct.pack("<d", value))
    if isinstance(value, list):
        return [exact(v) for v in value]
    return value


def outcome(fn, *args):
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        try:
            result = exact(fn(*args))
        except Exception as exc:
            return ("error", type(exc), str(exc), [str(w.message) for w in seen])
    return ("ok", result, [str(w.message) for w in seen])


def det(tlwh=(0.1, 0.2, 0.3, 0.4), **kwargs):
    return Detection(tlwh=list(tlwh), **kwargs)


# --- construction ------------------------------------------------------------------

def test_defaults():
    d = Detection(tlwh=[0.1, 0.2, 0.3, 0.4])
    assert list(vars(d)) == ["class_id", "label", "score", "roi_id", "roi_name", "tlwh"]
    assert (d.class_id, d.label, d.score, d.roi_id, d.roi_name) == (-1, "", 0.0, [], [])
    assert type(d.score) is float
    assert type(d.tlwh) is np.ndarray and d.tlwh.dtype == np.float64 and d.tlwh.shape == (4,)
    np.testing.assert_allclose(d.tlwh, [0.1, 0.2, 0.3, 0.4])
    other = Detection(tlwh=[0.1, 0.2, 0.3, 0.4])
    assert other.roi_id is not d.roi_id and other.roi_name is not d.roi_name and other.roi_id is not other.roi_name


@pytest.mark.parametrize(
    "kwargs, attrs",
    [
        ({"class_id": 3.9, "label": 5, "score": 1}, (3, "5", 1.0)),
        ({"class_id": -2.7, "label": None, "score": "0.25"}, (-2, "None", 0.25)),
        ({"class_id": "7", "label": "car", "score": np.float32(0.5)}, (7, "car", 0.5)),
        ({"class_id": True, "label": b"x", "score": True}, (1, "b'x'", 1.0)),
        ({"class_id": np.int64(4), "label": ["a"], "score": 0}, (4, "['a']", 0.0)),
    ],
)
def test_parameter_conversions(kwargs, attrs):
    d = det(**kwargs)
    assert (d.class_id, d.label, d.score) == attrs
    assert (type(d.class_id), type(d.label), type(d.score)) == (int, str, float)


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"class_id": "x"}, ValueError),
        ({"class_id": None}, TypeError),
        ({"score": None}, TypeError),
        ({"score": "high"}, ValueError),
        ({"class_id": float("nan")}, ValueError),
        ({"class_id": float("inf")}, OverflowError),
    ],
)
def test_parameter_conversion_errors(kwargs, error):
    with pytest.raises(error):
        det(**kwargs)


class Tags(list):
    pass


@pytest.mark.parametrize(
    "given, expected",
    [(5, [5]), ("parking", ["parking"]), (None, []), ((1, 2), [(1, 2)]), ({"a": 1}, [{"a": 1}]), (0, [0]),
     ("", [""])],
)
def test_region_values_become_lists(given, expected):
    d = det(roi_id=given, roi_name=given)
    assert d.roi_id == expected and d.roi_name == expected and type(d.roi_id) is list


@pytest.mark.parametrize("given", [[], [1, 2], Tags([3])])
def test_region_lists_are_used_themselves(given):
    names = Tags(["zone"])
    d = det(roi_id=given, roi_name=names)
    assert d.roi_id is given and d.roi_name is names


def test_dictionary_path():
    source = {KEY.CLASS_ID: 2, KEY.LABEL: "person", KEY.SCORE: 0.95, KEY.TLWH: [0.1, 0.2, 0.3, 0.4]}
    d = Detection(class_id=9, label="x", score=0.1, tlwh=[5, 5, 5, 5], roi_id=[1], roi_name=["a"], det=source)
    assert (d.class_id, d.label, d.score, d.roi_id, d.roi_name) == (2, "person", 0.95, [], [])
    np.testing.assert_allclose(d.tlwh, [0.1, 0.2, 0.3, 0.4])
    assert list(vars(d)) == ["class_id", "label", "score", "roi_id", "roi_name", "tlwh"]


def test_dictionary_path_converts_and_shares():
    ids, names = [4], ["gate"]
    source = {KEY.CLASS_ID: "3", KEY.LABEL: 17, KEY.SCORE: "0.5", KEY.TLWH: (100, 200, 300, 400),
              KEY.ROI_ID: ids, KEY.ROI_NAME: names}
    d = Detection(det=source, frame_sz=(1000, 1000))
    assert (d.class_id, d.label, d.score) == (3, "17", 0.5)
    assert d.roi_id is ids and d.roi_name is names
    np.testing.assert_allclose(d.tlwh, [0.1, 0.2, 0.3, 0.4])
    # a single id stays a single id, None stays None
    single = Detection(det={KEY.TLWH: [0.1, 0.1, 0.1, 0.1], KEY.ROI_ID: 7, KEY.ROI_NAME: None})
    assert single.roi_id == 7 and single.roi_name is None


def test_dictionary_path_reads_through_get_of_a_dict_subclass():
    calls = []

    class Record(dict):
        def get(self, key, default=None):
            calls.append(key)
            return super().get(key, default)

    d = Detection(det=Record({KEY.TLWH: [0.5, 0.5, 0.25, 0.25], "other": 1}))
    assert calls == [KEY.CLASS_ID, KEY.LABEL, KEY.SCORE, KEY.ROI_ID, KEY.ROI_NAME, KEY.TLWH]
    assert (d.class_id, d.label, d.score, d.roi_id, d.roi_name) == (-1, "", 0.0, [], [])


@pytest.mark.parametrize("ignored", [{}, [("tlwh", [1, 2, 3, 4])], "tlwh", np.array([1.0, 2.0]), 0, None])
def test_anything_but_a_non_empty_dict_takes_the_parameter_path(ignored):
    d = Detection(class_id=1, tlwh=[0.5, 0.5, 0.5, 0.5], det=ignored)
    assert d.class_id == 1
    np.testing.assert_allclose(d.tlwh, [0.5, 0.5, 0.5, 0.5])


@pytest.mark.parametrize("make", [lambda: Detection(), lambda: Detection(det={KEY.LABEL: "car"})])
def test_every_detection_needs_a_box(make):
    with pytest.raises(TypeError):
        make()


def test_keyword_and_positional_arguments():
    d = Detection(1, "a", 0.5, [100, 100, 100, 100], [1], ["z"], None, (1000, 500))
    assert (d.class_id, d.label, d.score, d.roi_id, d.roi_name) == (1, "a", 0.5, [1], ["z"])
    np.testing.assert_allclose(d.tlwh, [0.1, 0.2, 0.1, 0.2])
    with pytest.raises(TypeError, match="unexpected keyword argument 'box'"):
        Detection(box=[0, 0, 1, 1])


def test_calling_the_class_follows_its_current_new_and_init(monkeypatch):
    with pytest.raises(TypeError) as err:
        Detection(1, "a", 0.5, [0, 0, 1, 1], None, None, None, None, "extra")
    assert str(err.value) == "%s() takes from 1 to 9 positional arguments but 10 were given" % (
        "Detection.__init__" if sys.version_info >= (3, 10) else "__init__")

    class Tracked(Detection):
        def __init__(self, *args, **kwargs):
            self.seen = kwargs
            super().__init__(*args, **kwargs)

    t = Tracked(tlwh=[0.5, 0.5, 0.25, 0.25])
    assert type(t) is Tracked and t.seen == {"tlwh": [0.5, 0.5, 0.25, 0.25]} and t.score == 0.0

    class Plain(Detection):
        pass

    assert type(Plain(tlwh=[0.5, 0.5, 0.25, 0.25], label="x")) is Plain

    class Made(Detection):
        def __new__(cls, *args, **kwargs):
            obj = super().__new__(cls)
            obj.made = True
            return obj

    m = Made(tlwh=[0.5, 0.5, 0.25, 0.25])
    assert m.made and m.label == ""

    def replaced(self, **kwargs):
        self.replaced = kwargs

    monkeypatch.setattr(Detection, "__init__", replaced)
    assert vars(Detection(a=1)) == {"replaced": {"a": 1}}
    monkeypatch.undo()

    def returns(self, **kwargs):
        return 5

    monkeypatch.setattr(Detection, "__init__", returns)
    with pytest.raises(TypeError, match="should return None, not 'int'"):
        Detection()
    monkeypatch.undo()

    assert type(Detection(tlwh=[0, 0, 0.5, 0.5])) is Detection
    assert type.__call__(Detection, tlwh=[0, 0, 0.5, 0.5]).tlwh.tolist() == [0, 0, 0.5, 0.5]
    # a __new__ set on the class itself cannot be taken back cleanly (as for any
    # class), so that one is tried in a fresh interpreter
    probe = ("from tarn_sdk.detection.object import Detection\n"
             "Detection.__new__ = staticmethod(lambda cls, **kwargs: 'made elsewhere')\n"
             "print(Detection(tlwh=[0, 0, 1, 1]))\n")
    out = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True)
    assert out.stdout == "made elsewhere\n"


# --- box normalisation -------------------------------------------------------------

@pytest.mark.parametrize(
    "tlwh, frame_sz, expected",
    [
        ([100, 200, 300, 400], (1000, 1000), [0.1, 0.2, 0.3, 0.4]),
        ([900, 900, 200, 200], (1000, 1000), [0.9, 0.9, 0.1, 0.1]),
        ([-10, -20, 100, 100], (1000, 1000), [0.0, 0.0, 0.09, 0.08]),
        ([640, 360, 1280, 720], (1280, 720), [0.5, 0.5, 0.5, 0.5]),
        ([0.75, 0.25, 0.5, 0.5], (1000, 1000), [0.75, 0.25, 0.25, 0.5]),
        ([0.75, 0.25, 0.5, 0.5], None, [0.75, 0.25, 0.25, 0.5]),
        ([-0.25, 0.5, 0.5, 0.25], None, [0.0, 0.5, 0.25, 0.25]),
        ([0.0, 0.0, 1.0, 1.0], (1000, 1000), [0.0, 0.0, 0.001, 0.001]),
        ([0.0, 0.0, 1.0, 1.0], None, [0.0, 0.0, 1.0, 1.0]),
        ([100, 200, 300, 400], None, [100.0, 200.0, -99.0, -199.0]),
        # a box wholly beside the frame keeps a width of zero or below
        ([1200, 100, 100, 100], (1000, 1000), [1.2, 0.1, -0.2, 0.1]),
        (np.array([640.0, 360, 1280, 720]), [1280.0, 720.0], [0.5, 0.5, 0.5, 0.5]),
        ((640, 360, 1280, 720), np.array([1280, 720]), [0.5, 0.5, 0.5, 0.5]),
    ],
)
def test_box_normalisation(tlwh, frame_sz, expected):
    d = Detection(tlwh=tlwh, frame_sz=frame_sz)
    np.testing.assert_allclose(d.tlwh, expected, atol=1e-12)
    assert d.tlwh.dtype == np.float64
    assert exact(Detection._get_tlwh(tlwh, frame_sz)) == exact(python_get_tlwh(tlwh, frame_sz))


def test_box_array_is_never_the_callers():
    box = np.array([0.1, 0.2, 0.3, 0.4])
    d = Detection(tlwh=box)
    assert d.tlwh is not box and not np.shares_memory(d.tlwh, box)
    assert Detection._get_tlwh(box, None) is not Detection._get_tlwh(box, None)


def test_box_normalisation_matches_numpy_on_random_boxes():
    rng = random.Random(9)
    for _ in range(3000):
        kind = rng.random()
        if kind < 0.4:
            box = [rng.uniform(-0.5, 1.5), rng.uniform(-0.5, 1.5), rng.uniform(-0.2, 1.2), rng.uniform(-0.2, 1.2)]
            frame = None if rng.random() < 0.5 else (rng.randint(1, 4000), rng.uniform(1, 4000))
        elif kind < 0.7:
            box = [rng.randint(-100, 2000) for _ in range(4)]
            frame = (rng.randint(1, 4000), rng.randint(1, 4000))
        else:
            box = np.array([rng.uniform(-100, 2000) for _ in range(4)])
            frame = [rng.uniform(1, 4000), rng.randint(1, 4000)]
        assert outcome(Detection._get_tlwh, box, frame) == outcome(python_get_tlwh, box, frame), (box, frame)


with warnings.catch_warnings():
    warnings.simplefilter("ignore", PendingDeprecationWarning)
    MATRIX = np.matrix([100.0, 200, 300, 400])

ODD_BOXES = {
    "text": "abcd",
    "None": None,
    "numeric text items": ["1", "2", "3", "4"],
    "None items": [None, None, None, None],
    "nested": [[1, 2], [3, 4], [5, 6], [7, 8]],
    "nested pairs": [[1, 2], [3, 4]],
    "three values": [0.1, 0.2, 0.3],
    "five values": [0.1, 0.2, 0.3, 0.4, 0.5],
    "empty": [],
    "NaN x": [float("nan"), 0.2, 0.3, 0.4],
    "NaN width": [0.1, 0.2, float("nan"), 0.4],
    "infinite width": [0.1, 0.2, float("inf"), 0.4],
    "minus infinity": [float("-inf"), 0.0, 0.5, 0.5],
    "infinity minus infinity": [float("-inf"), 0.0, float("inf"), 0.5],
    "overflowing sum": [1e308, 0.0, 1e308, 5.0],
    "0-d array": np.array(0.5),
    "numpy scalar": np.float64(0.5),
    "float32 array": np.array([100, 200, 300, 400], np.float32),
    "float32 normalised": np.array([0.1, 0.2, 0.3, 0.4], np.float32),
    "int64 array": np.array([100, 200, 300, 400]),
    "uint8 array": np.array([100, 200, 30, 40], np.uint8),
    "bool array": np.array([True, False, True, True]),
    "object array": np.array([0.1, 0.2, 0.3, 0.4], dtype=object),
    "text array": np.array(["1", "2", "3", "4"]),
    "complex array": np.array([1, 2, 3, 4], dtype=complex),
    "2x2 array": np.zeros((2, 2)),
    "4x1 array": np.full((4, 1), 0.5),
    "1x4 array": np.full((1, 4), 0.5),
    "byte-swapped": np.array([100, 200, 300, 400], dtype=">f8"),
    "strided view": np.arange(8.0)[::2] * 100,
    "matrix": MATRIX,
    "bool items": [True, False, True, True],
    "big ints": [2 ** 62, 0, 2 ** 62, 10],
    "huge int": [10 ** 30, 0, 10, 10],
    "numpy scalar items": [np.float32(0.1), np.int8(2), np.float64(0.3), 4],
    "complex items": [1j, 0, 0.5, 0.5],
    "dict": {"x": 1},
    "object": object(),
    "huge declared length": range(10 ** 18),
    "deeply nested": DEEP,
}

FRAMES = {
    "no frame": None,
    "pixels": (1000, 1000),
    "zero": (0, 0),
    "zero width": (0.0, 720),
    "negative": (-1000, 500),
    "NaN": (float("nan"), 720),
    "infinite": (float("inf"), 720),
    "numpy scalars": (np.int64(1280), np.float32(720)),
    "array": np.array([1280, 720]),
    "text": ("1280", "720"),
    "one value": (1280,),
    "three values": (1280, 720, 3),
    "number": 1280,
    "text pair": "ab",
    "None pair": (None, None),
}


@pytest.mark.parametrize("frame_sz", list(FRAMES.values()), ids=list(FRAMES))
@pytest.mark.parametrize("tlwh", odd_params(dict(ODD_BOXES, **{
    "pixel box": [100, 200, 300, 400], "pixel box over the corner": [-5, -5, 300, 400],
    "normalised box": [0.1, 0.2, 0.3, 0.4]})))
def test_odd_values_behave_as_the_python_steps(tlwh, frame_sz):
    expected = outcome(python_get_tlwh, tlwh, frame_sz)
    assert outcome(Detection._get_tlwh, tlwh, frame_sz) == expected
    assert outcome(lambda: Detection(tlwh=tlwh, frame_sz=frame_sz).tlwh) == expected


@pytest.mark.parametrize(
    "tlwh, frame_sz, error",
    [
        ([0.1, 0.2, 0.3], None, ValueError),
        ([0.1, 0.2, 0.3, 0.4, 0.5], None, ValueError),
        ([0.1, 0.2, 0.3, 0.4], (1000,), ValueError),
        ([0.1, 0.2, 0.3, 0.4], (1, 2, 3), ValueError),
        ([0.1, 0.2, 0.3, 0.4], 5, TypeError),
        (["a", "b", "c", "d"], None, TypeError),
        (None, (1000, 1000), TypeError),
    ],
)
def test_box_errors(tlwh, frame_sz, error):
    with pytest.raises(error):
        Detection(tlwh=tlwh, frame_sz=frame_sz)


def test_frame_is_unpacked_before_the_box_is_read():
    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 2\)"):
        Detection._get_tlwh(None, (1, 2, 3))


def fixed(tlwh, frame_sz):
    return ("fixed", tlwh, frame_sz)


class FixedOnClass(Detection):
    _get_tlwh = staticmethod(fixed)


class FixedOnInstance(Detection):
    def __init__(self, *args, **kwargs):
        self._get_tlwh = fixed
        super().__init__(*args, **kwargs)


@pytest.mark.parametrize(
    "make",
    [
        lambda mp: FixedOnClass,
        lambda mp: FixedOnInstance,
        lambda mp: mp.setattr(Detection, "_get_tlwh", staticmethod(fixed)) or Detection,
    ],
    ids=["subclass", "instance attribute", "class attribute replaced"],
)
def test_normalisation_goes_through_the_instance(monkeypatch, make):
    cls = make(monkeypatch)
    assert cls(tlwh=[1, 2, 3, 4], frame_sz=(5, 6)).tlwh == ("fixed", [1, 2, 3, 4], (5, 6))
    assert cls(det={KEY.TLWH: "box"}).tlwh == ("fixed", "box", None)


def test_own_normalisation_through_the_instance():
    d = det()
    assert d._get_tlwh is Detection._get_tlwh
    np.testing.assert_allclose(d._get_tlwh([10, 20, 30, 40], (100, 100)), [0.1, 0.2, 0.3, 0.4])


# --- box layouts ------------------------------------------------------------------

def test_layouts():
    d = det((0.1, 0.2, 0.3, 0.4))
    before = d.tlwh.copy()
    tlbr = d.to_tlbr()
    np.testing.assert_allclose(tlbr, [0.1, 0.2, 0.4, 0.6])
    np.testing.assert_array_equal(d.tlwh, before)
    d.tlwh = np.array([0.1, 0.2, 0.4, 0.2])
    xyah = d.to_xyah()
    np.testing.assert_allclose(xyah, [0.3, 0.3, 2.0, 0.2])
    np.testing.assert_array_equal(d.tlwh, [0.1, 0.2, 0.4, 0.2])
    assert tlbr.dtype == xyah.dtype == np.float64 and tlbr is not d.tlwh and xyah is not d.tlwh
    assert not np.shares_memory(d.to_tlbr(), d.tlwh)


LAYOUT_BOXES = {
    "float64": np.array([0.1, 0.2, 0.3, 0.4]),
    "zero height": np.array([0.1, 0.2, 0.3, 0.0]),
    "zero size": np.array([0.1, 0.2, 0.0, 0.0]),
    "NaN": np.array([np.nan, 0.2, 0.3, 0.4]),
    "overflow": np.array([1e308, 0.2, 1e308, 0.4]),
    "float32": np.array([0.1, 0.2, 0.3, 0.4], np.float32),
    "int": np.array([1, 2, 3, 4]),
    "strided": np.arange(8.0)[::2],
    "2x4": np.arange(8.0).reshape(2, 4),
    "list": [0.1, 0.2, 0.3, 0.4],
    "tuple": (0.1, 0.2, 0.3, 0.4),
}


@pytest.mark.parametrize("tlwh", list(LAYOUT_BOXES.values()), ids=list(LAYOUT_BOXES))
def test_layouts_of_any_box_behave_as_the_python_steps(tlwh):
    d = det()
    d.tlwh = tlwh
    assert outcome(d.to_tlbr) == outcome(python_to_tlbr, tlwh)
    assert outcome(d.to_xyah) == outcome(python_to_xyah, tlwh)


class Reads(list):
    """A box whose copy records every item read and store, in order."""

    def __init__(self, values, log):
        super().__init__(values)
        self.log = log

    def copy(self):
        return Reads(self, self.log)

    def __getitem__(self, index):
        self.log.append(("get", repr(index)))
        got = super().__getitem__(index)
        return np.array(got) if isinstance(index, slice) else got

    def __setitem__(self, index, value):
        self.log.append(("set", repr(index)))
        super().__setitem__(index, list(value) if isinstance(index, slice) else value)


@pytest.mark.parametrize("method, python", [("to_tlbr", python_to_tlbr), ("to_xyah", python_to_xyah)])
def test_layout_steps_read_the_target_item_before_the_operand(method, python):
    d = det()
    kit_log, python_log = [], []
    d.tlwh = Reads([0.1, 0.2, 0.3, 0.4], kit_log)
    getattr(d, method)()
    python(Reads([0.1, 0.2, 0.3, 0.4], python_log))
    assert kit_log == python_log


def test_zero_height_gives_an_infinite_aspect_without_error():
    d = det()
    d.tlwh = np.array([0.1, 0.2, 0.3, 0.0])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert d.to_xyah()[2] == np.inf
        d.tlwh = np.array([0.1, 0.2, 0.0, 0.0])
        assert np.isnan(d.to_xyah()[2])


# --- dictionary form ---------------------------------------------------------------

def test_to_dict():
    ids, names = [1], ["zone1"]
    d = Detection(3, "truck", 0.876, [0.123, 0.456, 0.789, 0.234], ids, names)
    out = d.to_dict()
    assert list(out) == [KEY.CLASS_ID, KEY.LABEL, KEY.SCORE, KEY.TLWH, KEY.ROI_ID, KEY.ROI_NAME]
    assert list(out.values()) == [3, "truck", 0.88, [0.123, 0.456, 0.789, 0.234], [1], ["zone1"]]
    assert out[KEY.ROI_ID] is ids and out[KEY.ROI_NAME] is names
    assert all(type(v) is float for v in out[KEY.TLWH])
    assert d.to_dict() is not out and d.to_dict()[KEY.TLWH] is not out[KEY.TLWH]


@pytest.mark.parametrize("score, rounded", [(0.125, 0.12), (0.875, 0.88), (0.005, 0.01), (2.675, 2.67),
                                            (-0.001, -0.0), (1, 1.0), ("0.456", 0.46), (np.float32(0.9), 0.9),
                                            (float("nan"), float("nan")), (float("inf"), float("inf")),
                                            (1e300, 1e300)])
def test_score_rounds_as_the_builtin(score, rounded):
    d = det()
    d.score = score
    got = d.to_dict()[KEY.SCORE]
    assert type(got) is float and exact(got) == exact(rounded) == exact(round(float(score), 2))


def test_score_rounding_matches_the_builtin_everywhere():
    rng = random.Random(21)
    values = [rng.uniform(-3, 3) for _ in range(20000)] + [rng.uniform(-1e13, 1e13) for _ in range(5000)]
    values += [k / 200 for k in range(-1000, 1000)] + [k / 1000 for k in range(-2000, 2000)]
    values += [float(np.nextafter(k / 200, d)) for k in range(-300, 300) for d in (-np.inf, np.inf)]
    values += [5e-324, -5e-324, 2.0 ** 52, 2.0 ** 52 / 100 + 0.5, 1e16 + 2]
    d = det()
    for v in values:
        d.score = v
        assert exact(d.to_dict()[KEY.SCORE]) == exact(round(v, 2)), v


def test_box_rounds_as_numpy():
    rng = np.random.default_rng(2)
    values = np.concatenate([rng.uniform(-2, 2, 4000), np.arange(-2000, 2000) / 2000 + 0.0005])
    d = det()
    for row in values.reshape(-1, 4):
        d.tlwh = row
        got = d.to_dict()[KEY.TLWH]
        assert exact(got) == exact(np.round(row, 3).tolist())


@pytest.mark.parametrize(
    "tlwh",
    [np.array([np.nan, 0.5, np.inf, 1e306]), np.array([1, 2, 3, 4]), np.array([0.1234, 0.5678], np.float32),
     (0.12345, 0.5), np.arange(6.0).reshape(2, 3) / 7, np.array(0.12345), np.array([0.1, 0.2, 0.3, 0.4], ">f8")],
)
def test_box_of_any_kind_rounds_as_numpy(tlwh):
    d = det()
    d.tlwh = tlwh
    assert outcome(lambda: d.to_dict()[KEY.TLWH]) == outcome(lambda: np.round(np.asarray(tlwh), 3).tolist())


def test_list_box_is_handed_out_itself_unrounded():
    d = det()
    d.tlwh = box = [0.12345, 7, "x", None]
    assert d.to_dict()[KEY.TLWH] is box
    d.tlwh = tags = Tags([0.98765])
    assert d.to_dict()[KEY.TLWH] is tags


def test_to_dict_reads_current_attributes_and_key():
    d = det(class_id=1, label="a")
    d.class_id, d.label, d.score, d.roi_id = 4.9, 12, "0.333", "single"
    out = d.to_dict()
    assert (out[KEY.CLASS_ID], out[KEY.LABEL], out[KEY.SCORE], out[KEY.ROI_ID]) == (4, "12", 0.33, "single")


def test_key_is_looked_up_at_each_use(monkeypatch):
    class Key:
        CLASS_ID, LABEL, SCORE, TLWH, ROI_ID, ROI_NAME = "c", "l", "s", "t", "ri", "rn"

    monkeypatch.setattr(det_module, "KEY", Key)
    d = Detection(det={"c": 5, "t": [0.5, 0.5, 0.1, 0.1], KEY.CLASS_ID: 9})
    assert d.class_id == 5
    assert list(d.to_dict()) == ["c", "l", "s", "t", "ri", "rn"]


def test_key_rebound_in_the_middle_of_a_call_is_read_from_then_on(monkeypatch):
    """A value whose conversion rebinds KEY: the reads after it use the new
    table, in construction and in the dictionary form."""

    class Other:
        CLASS_ID, LABEL, SCORE, TLWH, ROI_ID, ROI_NAME = "c", "l", "s", "t", "ri", "rn"

    class Rebinding:
        def __str__(self):
            det_module.KEY = Other
            return "rebound"

    monkeypatch.setattr(det_module, "KEY", KEY)
    d = Detection(det={KEY.CLASS_ID: 3, KEY.LABEL: Rebinding(), KEY.SCORE: 0.1, "s": 0.7,
                       KEY.TLWH: [0.1, 0.1, 0.1, 0.1], "t": [0.5, 0.5, 0.2, 0.2], "ri": ["from other"]})
    assert (d.class_id, d.label, d.score, d.roi_id, d.roi_name) == (3, "rebound", 0.7, ["from other"], [])
    np.testing.assert_allclose(d.tlwh, [0.5, 0.5, 0.2, 0.2])

    monkeypatch.setattr(det_module, "KEY", KEY)
    d.label = Rebinding()
    assert list(d.to_dict()) == [KEY.CLASS_ID, KEY.LABEL, "s", "t", "ri", "rn"]


def test_key_rebound_by_a_finaliser_run_by_the_collector(monkeypatch):
    """A cycle's finaliser, run by a collection that the construction itself
    starts, rebinds KEY after many constructions read the old table."""

    class Other:
        CLASS_ID, LABEL, SCORE, TLWH, ROI_ID, ROI_NAME = "c", "l", "s", "t", "ri", "rn"

    class Rebinding:
        def __init__(self):
            self.cycle = self

        def __del__(self):
            det_module.KEY = Other

    monkeypatch.setattr(det_module, "KEY", KEY)
    det = {"c": 5, "t": [0.5, 0.5, 0.1, 0.1], KEY.CLASS_ID: 9, KEY.TLWH: [0.1, 0.1, 0.1, 0.1]}
    for _ in range(50):
        assert Detection(det=det).class_id == 9
    Rebinding()
    threshold = gc.get_threshold()
    gc.set_threshold(1)
    try:
        d = Detection(det=det)
    finally:
        gc.set_threshold(*threshold)
    # The collection runs at the allocation that starts it up to 3.11, at
    # the interpreter's next check from 3.12 (maybe after the construction).
    assert det_module.KEY is Other and d.class_id in (5, 9)
    assert list(d.to_dict()) == ["c", "l", "s", "t", "ri", "rn"]
    assert Detection(det=det).class_id == 5


class ReadingNumpy:
    """numpy as the module's `np`, noting each name read from it."""

    def __init__(self):
        self.read = []

    def __getattr__(self, name):
        self.read.append(name)
        return getattr(np, name)


def test_numpy_names_of_the_box_road_are_read_in_call_order(monkeypatch):
    # np.array(..., dtype=np.float64): the callee before its keyword argument
    reading = ReadingNumpy()
    monkeypatch.setattr(det_module, "np", reading)
    Detection(tlwh=[0.1, 0.2, float("nan"), 0.3])  # NaN takes numpy's own road
    assert reading.read == ["ndarray", "asarray", "array", "float64"]


class Recording:
    """KEY as an object that names its keys as they are asked for."""

    def __init__(self):
        self.asked = []

    def __getattr__(self, name):
        self.asked.append(name)
        return name.lower()


class TextSubclass(str):
    pass


class Named:
    def __get__(self, obj, owner):
        return "label_from_descriptor"


@pytest.mark.parametrize(
    "table, label_key",
    [
        (Recording(), "label"),
        (type("Key", (), dict(vars(KEY), LABEL=TextSubclass("text_subclass"))), "text_subclass"),
        (type("Key", (), dict(vars(KEY), LABEL=Named())), "label_from_descriptor"),
        (type("Meta", (type,), {"LABEL": "from_metaclass"})("Key", (), dict(vars(KEY), LABEL="shadowed")),
         "shadowed"),
    ],
    ids=["object with __getattr__", "str subclass", "descriptor", "class with a metaclass"],
)
def test_key_tables_of_any_kind_are_read_as_attributes(monkeypatch, table, label_key):
    monkeypatch.setattr(det_module, "KEY", table)
    d = Detection(det={getattr(table, "LABEL"): "car", getattr(table, "TLWH"): [0.5, 0.5, 0.1, 0.1]})
    assert d.label == "car"
    assert list(d.to_dict())[1] == label_key
    if isinstance(table, Recording):
        # construction, the two reads of this test, then the dictionary form
        assert table.asked == ["LABEL", "TLWH", "CLASS_ID", "LABEL", "SCORE", "ROI_ID", "ROI_NAME", "TLWH",
                               "CLASS_ID", "LABEL", "SCORE", "TLWH", "ROI_ID", "ROI_NAME"]


def test_round_trip_shares_region_lists():
    d = Detection(2, "person", 0.956, [0.12345, 0.23456, 0.34567, 0.45678], [1, 2], ["a", "b"])
    back = Detection(det=d.to_dict())
    assert (back.class_id, back.label, back.score) == (2, "person", 0.96)
    np.testing.assert_allclose(back.tlwh, [0.123, 0.235, 0.346, 0.457], atol=1e-12)
    assert back.roi_id is d.roi_id and back.roi_name is d.roi_name
    d.roi_id.append(3)
    assert back.to_dict()[KEY.ROI_ID] == [1, 2, 3]


def test_memory_stays_flat_over_round_trips():
    source = Detection(7, "car", 0.81234, [0.1234, 0.2345, 0.3456, 0.4567], [1], ["z"])

    def round_trip():
        d = Detection(class_id=7, label="car", score=0.8, tlwh=[120.5, 80, 300, 200], roi_id=3, frame_sz=(1280, 720))
        Detection(det=d.to_dict()).to_dict()
        Detection(det=source.to_dict()).to_tlbr()
        source.to_xyah()

    for _ in range(1000):
        round_trip()
    tracemalloc.start()
    try:
        gc.collect()
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(100_000):
            round_trip()
        gc.collect()
        assert tracemalloc.get_traced_memory()[0] - before < 64 * 1024
    finally:
        tracemalloc.stop()


# --- filters ------------------------------------------------------------------------

def labelled(*labels):
    return [det(label=label) for label in labels]


def test_filter_labels():
    items = labelled("car", "person", "bike")
    assert filter_labels(items, None) is items
    assert filter_labels(items, []) is items
    assert filter_labels(items, ()) is items
    kept = filter_labels(items, ["person", "car"])
    assert kept == [items[0], items[1]] and kept[0] is items[0]
    assert filter_labels(items, {"bike"}) == [items[2]]
    assert filter_labels(items, ("truck",)) == []
    assert filter_labels(tuple(items), ["car"]) == [items[0]]
    # membership as the collection decides it
    assert [d.label for d in filter_labels(labelled("car", "bus"), "carpet")] == ["car"]


def test_filter_labels_failures():
    with pytest.raises(TypeError, match="has no len"):
        filter_labels(labelled("car"), 5)
    with pytest.raises(AttributeError, match="label"):
        filter_labels([object()], ["car"])


def python_filter_labels(detections, labels_to_detect):
    if labels_to_detect is None or len(labels_to_detect) == 0:
        return detections
    return [d for d in detections if d.label in labels_to_detect]


COMPARED = []


class Loud(str):
    """A text that reports each comparison it takes part in."""

    def __eq__(self, other):
        COMPARED.append((str(self), repr(other)))
        return str.__eq__(self, other)

    __hash__ = str.__hash__


class EqualToCar:
    def __eq__(self, other):
        COMPARED.append(("EqualToCar", repr(other)))
        return other == "car"

    __hash__ = None


NAN = float("nan")


def runtime_text(*parts):
    return "".join(parts)  # equal to a literal, not the same object


# Labels of every kind against collections of every kind: what `in` decides
# (text compared by content, whatever its width, identity before equality,
# each comparison a text subclass or other object makes, in the order the
# interpreter makes them).
LABELS = ["person", runtime_text("per", "son"), "car", "cars", "", "café", "cafe", "人", "人人", "Ā", "Ȁ", "😀", "😁",
          Loud("car"), Loud("bus"), EqualToCar(), 1, 1.0, True, None, NAN, float("nan"), b"car", ("car",)]

LABEL_SETS = {
    "list": ["person", "car"],
    "tuple": ("person", "car"),
    "runtime texts": [runtime_text("ca", "r"), runtime_text("", "")],
    "wide texts": ["café", "人", "Ȁ", "😀"],
    "loud in the list": ["bus", Loud("car"), "person"],
    "odd items": [1, None, NAN, EqualToCar(), b"car"],
    "set": {"person", "café"},
    "text": "carpet",
    "dict keys": {"car": 1, "人": 2},
}


def outcome_of(fn, items, labels):
    COMPARED.clear()
    try:
        result = [id(d) for d in fn(items, labels)]
    except Exception as exc:
        result = (type(exc), str(exc))
    return result, list(COMPARED)


@pytest.mark.parametrize("labels", list(LABEL_SETS.values()), ids=list(LABEL_SETS))
def test_filter_labels_decides_membership_as_in_does(labels):
    items = [types.SimpleNamespace(label=label) for label in LABELS]
    for item in items:
        assert outcome_of(filter_labels, [item], labels) == outcome_of(python_filter_labels, [item], labels)
    assert outcome_of(filter_labels, items, labels) == outcome_of(python_filter_labels, items, labels)
    assert outcome_of(filter_labels, tuple(items), labels) == outcome_of(python_filter_labels, tuple(items), labels)


def changing_scene(kind):
    """Detections and labels whose reads change the lists being walked: an
    item's label that adds or removes detections, a comparison that changes
    the label list."""
    labels = ["person", "car"]
    detections = []

    class Item:
        def __init__(self, name, label):
            self.name, self._label = name, label

        @property
        def label(self):
            if self.name == "grow":
                detections.append(Item("added", "car"))
            elif self.name == "shrink":
                del detections[-2:]
            return self._label

    class Shrinking(str):
        def __eq__(self, other):
            labels.clear()
            return False

        __hash__ = str.__hash__

    names = {"grow": ["a", "grow", "b"], "shrink": ["a", "shrink", "b", "c", "d"], "labels": ["a", "drop", "b"]}
    for name in names[kind]:
        detections.append(Item(name, Shrinking("car") if name == "drop" else "car"))
    return detections, labels


@pytest.mark.parametrize("kind", ["grow", "shrink", "labels"])
def test_filter_labels_follows_lists_that_change_under_it(kind):
    expected = python_filter_labels(*changing_scene(kind))
    kept = filter_labels(*changing_scene(kind))
    assert [d.name for d in kept] == [d.name for d in expected]


def test_filter_labels_comparison_errors_propagate():
    class Refusing(str):
        def __eq__(self, other):
            raise ValueError("no comparison")

        __hash__ = str.__hash__

    items = labelled("car", "bus")
    with pytest.raises(ValueError, match="no comparison"):
        filter_labels(items, ["person", Refusing("x")])


def overlapping():
    a = det((0.1, 0.1, 0.3, 0.3), score=0.9)
    b = det((0.15, 0.15, 0.3, 0.3), score=0.7)
    c = det((0.6, 0.6, 0.2, 0.2), score=0.95)
    return [a, b, c]


def test_filter_iou_threshold():
    a, b, c = items = overlapping()
    kept = filter_iou_threshold(items, 0.5, 0.3, (1000, 1000))
    assert kept == [c, a] and kept[0] is c and kept[1] is a
    assert filter_iou_threshold([], 0.5, 0.3, (1000, 1000)) == []
    low = det((0.6, 0.6, 0.2, 0.2), score=0.4)
    assert filter_iou_threshold([a, low], 0.5, 0.3, (1000, 1000)) == [a]
    assert filter_iou_threshold(tuple(items), 0.5, 0.3, [1280, 720]) == [c, a]


def test_filter_iou_threshold_hands_pixel_boxes_by_keyword(monkeypatch):
    calls = []

    def fake(**kwargs):
        calls.append(kwargs)
        return [2, 0, 2]

    items = overlapping()
    items[1].tlwh = [0.5, 0.25, 0.125, 0.5]
    items[2].tlwh = np.array([0.5, 0.25, 0.125, 0.5], np.float32)
    items[0].score = "0.9"
    monkeypatch.setattr(det_module, "non_max_suppression_cv", fake)
    kept = filter_iou_threshold(items, "st", "it", (1280, 720))
    assert kept == [items[2], items[0], items[2]]
    (kwargs,) = calls
    assert list(kwargs) == ["scores", "boxes", "score_threshold", "iou_threshold"]
    assert kwargs["scores"] == ["0.9", 0.7, 0.95] and kwargs["scores"][0] is items[0].score
    assert (kwargs["score_threshold"], kwargs["iou_threshold"]) == ("st", "it")
    factors = np.array([1280, 720, 1280, 720])
    expected = [np.array(d.tlwh) * factors for d in items]
    assert [exact(b) for b in kwargs["boxes"]] == [exact(b) for b in expected]
    assert kwargs["boxes"][0] is not items[0].tlwh


@pytest.mark.parametrize(
    "tlwh, img_sz",
    [
        (np.array([0.1, 0.2, 0.3, 0.4]), (1280, 720)),
        (np.array([0.1, 0.2, 0.3, 0.4]), (1280.5, np.int64(720))),
        (np.array([0.1, 0.2, 0.3, 0.4]), (0, -1)),
        (np.array([np.inf, 0.2, 0.3, 0.4]), (0, 720)),
        (np.array([1e308, 0.2, 0.3, 0.4]), (1e10, 720)),
        (np.array([0.1, 0.2, 0.3, 0.4]), (2 ** 60, 720)),
        (np.array([0.1, 0.2, 0.3, 0.4]), (10 ** 30, 720)),
        (np.array([1, 2, 3, 4]), (1280, 720)),
        ([0.1, 0.2, 0.3, 0.4], (1280, 720)),
        (np.array([0.1, 0.2, 0.3, 0.4]), ("1280", "720")),
        (np.array([0.1, 0.2, 0.3]), (1280, 720)),
    ],
)
def test_pixel_boxes_of_any_kind_are_numpys(monkeypatch, tlwh, img_sz):
    seen = []
    monkeypatch.setattr(det_module, "non_max_suppression_cv", lambda **kw: seen.append(kw["boxes"]) or [])
    d = det()
    d.tlwh = tlwh
    expected = outcome(lambda: np.array(tlwh) * np.array([img_sz[0], img_sz[1], img_sz[0], img_sz[1]]))
    got = outcome(filter_iou_threshold, [d], 0.5, 0.5, img_sz)
    if expected[0] == "error":
        assert got == expected
    else:
        assert got == ("ok", [], expected[2]) and exact(seen[0][0]) == expected[1]


# --- the boxes on their way to box_cull --------------------------------------------

def recording_cv2(seen, answer):
    def nms(**kwargs):
        seen.append(kwargs)
        return answer

    return types.SimpleNamespace(dnn=types.SimpleNamespace(NMSBoxes=nms))


class ArraySub(np.ndarray):
    pass


def f64(*values):
    return np.array(values, dtype=np.float64)


# Boxes (normalised tlwh) and frame sizes whose pixel boxes test the float32
# rounding of the float64 products, its overflow, and boxes and sizes of
# other kinds.
PIXEL_BOXES = {
    "tie to even": (f64(0.5 + 2 ** -25, 0.25, 0.125 + 2 ** -27, 0.5), (2, 2)),
    "above the tie": (f64(0.5 + 3 * 2 ** -25, 0.25, 0.5 - 2 ** -27, 0.5), (2, 2)),
    "inexact products": (f64(0.1, 0.2, 0.3, 0.7), (1920, 1080)),
    "float scale": (f64(0.1, 0.2, 0.3, 0.4), (1280.5, 720.25)),
    "subnormal and zero": (f64(1e-40, 1e-46, 0.1, 0.2), (1, 1)),
    "negative zero": (f64(-0.0, 0.1, -1e-300, 0.3), (1280, 720)),
    "largest float32": (f64(3.4028235e38, 0.1, 0.2, 0.3), (1, 1)),
    "overflows float32": (f64(3.5e38, 0.1, 0.2, 0.3), (1, 1)),
    "scale overflows float32": (f64(0.5, 0.1, 1e30, 0.3), (1e10, 1)),
    "overflows float64": (f64(1e308, 0.1, 0.2, 0.3), (1e10, 1)),
    "infinite": (f64(np.inf, 0.1, 0.2, 0.3), (1, 1)),
    "int list": ([1, 2, 3, 4], (1280, 720)),
    "float list": ([0.1, 0.2, 0.3, 0.4], (1280, 720)),
    "int array": (np.array([1, 2, 3, 4]), (1280, 720)),
    "float32 array": (np.array([0.1, 0.2, 0.3, 0.4], np.float32), (1280, 720)),
    "array subclass": (f64(0.1, 0.2, 0.3, 0.4).view(ArraySub), (1280, 720)),
    "numpy sizes": (f64(0.1, 0.2, 0.3, 0.4), (np.int64(1280), np.float64(720))),
    "huge int size": (f64(0.1, 0.2, 0.3, 0.4), (2 ** 60, 720)),
}


@pytest.mark.parametrize("first", [False, True], ids=["among plain boxes", "alone"])
@pytest.mark.parametrize("tlwh, img_sz", list(PIXEL_BOXES.values()), ids=list(PIXEL_BOXES))
def test_pixel_boxes_reach_nmsboxes_as_through_a_python_caller(monkeypatch, tlwh, img_sz, first):
    # box_cull's own function takes the boxes of filter_iou_threshold by a
    # shorter road; NMSBoxes must get what it gets when a Python function
    # hands them the float64 arrays, down to numpy's warnings.
    items = [det((0.1, 0.1, 0.3, 0.3), score=0.9), det(score=0.7), det((0.6, 0.6, 0.2, 0.2), score=0.8)]
    items[0 if first else 1].tlwh = tlwh
    answer = np.array([[2], [0]], dtype=np.int32)

    def run(non_max_suppression_cv):
        seen = []
        monkeypatch.setattr(box_cull, "cv2", recording_cv2(seen, answer))
        monkeypatch.setattr(det_module, "non_max_suppression_cv", non_max_suppression_cv)
        got = outcome(filter_iou_threshold, items, 0.5, 0.25, img_sz)
        return got, [{k: exact(v) for k, v in kw.items()} for kw in seen]

    own = run(box_cull.non_max_suppression_cv)
    assert own == run(lambda **kw: box_cull.non_max_suppression_cv(**kw))
    assert own[0][:2] == ("ok", [items[2], items[0]])
    factors = np.array([img_sz[0], img_sz[1], img_sz[0], img_sz[1]])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        expected = [np.array(np.array(d.tlwh) * factors, dtype=np.float32) for d in items]
    assert own[1][0]["bboxes"] == [exact(b) for b in expected]


def scene(rng, n):
    items = []
    for _ in range(n):
        x, y = rng.uniform(0, 0.9, 2)
        w, h = rng.uniform(0.01, 0.2, 2)
        items.append(det((x, y, w, h), score=float(rng.uniform(0, 1))))
    return items


@pytest.mark.parametrize("seed", range(6))
def test_kept_detections_are_those_of_a_python_caller_on_random_scenes(monkeypatch, seed):
    rng = np.random.default_rng(seed)
    items = scene(rng, 150)
    img_sz = (1920, 1080) if seed % 2 else (1280.5, 719.75)
    own = filter_iou_threshold(items, 0.3, 0.4, img_sz)
    monkeypatch.setattr(det_module, "non_max_suppression_cv", lambda **kw: box_cull.non_max_suppression_cv(**kw))
    assert own == filter_iou_threshold(items, 0.3, 0.4, img_sz)


def test_a_replaced_non_max_suppression_cv_gets_float64_arrays_of_plain_boxes(monkeypatch):
    calls = []
    monkeypatch.setattr(det_module, "non_max_suppression_cv", lambda **kw: calls.append(kw) or [1])
    items = overlapping()
    assert filter_iou_threshold(items, 0.5, 0.3, (1280, 720)) == [items[1]]
    factors = np.array([1280, 720, 1280, 720])
    [kwargs] = calls
    assert [exact(b) for b in kwargs["boxes"]] == [exact(np.array(d.tlwh) * factors) for d in items]


def second_box_cull():
    spec = importlib.util.find_spec("tarn_sdk.detection.box_cull")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_box_cull_function_of_a_second_module_body_works_in_its_own_namespace(monkeypatch):
    second = second_box_cull()
    assert second.non_max_suppression_cv is not box_cull.non_max_suppression_cv
    seen = []
    second.cv2 = recording_cv2(seen, np.array([0], dtype=np.int32))
    monkeypatch.setattr(det_module, "non_max_suppression_cv", second.non_max_suppression_cv)
    items = overlapping()
    assert filter_iou_threshold(items, 0.5, 0.3, (1000, 1000)) == [items[0]]
    [kwargs] = seen
    assert exact(kwargs["bboxes"]) == [exact(np.array(np.array(d.tlwh) * 1000, np.float32)) for d in items]
    second.cv2 = cv2
    assert filter_iou_threshold(items, 0.5, 0.3, (1000, 1000)) == [items[2], items[0]]


@pytest.mark.parametrize(
    "thresholds, scores, error",
    [
        (("0.5", object()), [0.9, "x", 0.95], "Argument 'score_threshold' has incorrect type"),
        ((0.5, None), [0.9, "x", 0.95], "Argument 'iou_threshold' has incorrect type"),
        ((0.5, 0.3), [0.9, "x", 0.95], "could not convert string to float: 'x'"),
        ((0.5, 0.3), [0.9, None, 0.95], "not 'NoneType'"),
    ],
)
def test_errors_of_box_culls_function_come_in_its_order(monkeypatch, thresholds, scores, error):
    def run():
        items = overlapping()
        for d, s in zip(items, scores):
            d.score = s
        return outcome(filter_iou_threshold, items, *thresholds, (1000, 1000))

    own = run()
    assert own[0] == "error" and error in own[2]
    monkeypatch.setattr(det_module, "non_max_suppression_cv", lambda **kw: box_cull.non_max_suppression_cv(**kw))
    assert run() == own


@pytest.mark.parametrize(
    "stand_in",
    [box_cull.non_max_suppression_cv_per_class, filter_labels, det_module.Detection.to_dict],
    ids=["per class", "own module", "method"],
)
def test_other_kit_functions_are_called_as_any_function(stand_in, monkeypatch):
    monkeypatch.setattr(det_module, "non_max_suppression_cv", stand_in)
    own = outcome(filter_iou_threshold, overlapping(), 0.5, 0.3, (1000, 1000))
    assert own[0] == "error"
    monkeypatch.setattr(det_module, "non_max_suppression_cv", lambda **kw: stand_in(**kw))
    assert outcome(filter_iou_threshold, overlapping(), 0.5, 0.3, (1000, 1000)) == own


def test_memory_stays_flat_over_filter_calls_on_every_road(monkeypatch):
    from memory_check import assert_flat

    items = scene(np.random.default_rng(1), 60)
    odd = overlapping()
    odd[1].tlwh = [0.5, 0.25, 0.125, 0.5]
    bad = overlapping()
    bad[0].score = "x"

    def failing():
        with pytest.raises(ValueError):
            filter_iou_threshold(bad, 0.5, 0.3, (1000, 1000))

    def through_python():
        monkeypatch.setattr(det_module, "non_max_suppression_cv", lambda **kw: box_cull.non_max_suppression_cv(**kw))
        filter_iou_threshold(items, 0.3, 0.4, (1920, 1080))
        monkeypatch.undo()

    plain = overlapping()
    # int thresholds: each call converts them into new floats
    assert_flat([(lambda: filter_iou_threshold(plain, 0, 1, (1000, 1000)), 5000),
                 (lambda: filter_iou_threshold(items, 0.3, 0.4, (1920, 1080)), 500),
                 (lambda: filter_iou_threshold(odd, 0.5, 0.3, (1280, 720)), 500),
                 (failing, 500), (through_python, 300)])


def test_filter_iou_threshold_failures():
    read = []

    class Watch:
        def __iter__(self):
            read.append(True)
            return iter(overlapping())

    with pytest.raises(ValueError, match="not enough values to unpack"):
        filter_iou_threshold(Watch(), 0.5, 0.5, (1000,))
    with pytest.raises(TypeError, match="cannot unpack non-iterable int"):
        filter_iou_threshold(Watch(), 0.5, 0.5, 1000)
    assert read == []
    with pytest.raises(AttributeError, match="score"):
        filter_iou_threshold([object()], 0.5, 0.5, (10, 10))
    with pytest.raises(TypeError, match="Argument 'score_threshold' has incorrect type"):
        filter_iou_threshold(overlapping(), "0.5", 0.5, (10, 10))
    # a set can be walked but not indexed: fails after the suppression
    with pytest.raises(TypeError, match="'set' object is not subscriptable"):
        filter_iou_threshold(set(overlapping()), 0.5, 0.5, (10, 10))


def test_threads_share_nothing(run_threads):
    def work(i):
        for k in range(300):
            d = Detection(class_id=i, label=str(k), score=0.5 + i / 100, tlwh=[10 * i, 20, 300, 200],
                          roi_id=k, frame_sz=(1280, 720))
            back = Detection(det=d.to_dict())
            assert (back.class_id, back.label, back.roi_id) == (i, str(k), [k])
            a, b, c = items = overlapping()
            assert filter_iou_threshold(items, 0.5, 0.3, (1000, 1000)) == [c, a]

    assert run_threads(work) == []


# --- module -------------------------------------------------------------------------

def test_module_namespace_and_class():
    assert det_module.np is np and det_module.KEY is KEY
    assert det_module.non_max_suppression_cv is box_cull.non_max_suppression_cv
    assert [k for k in vars(det_module) if not k.startswith("__")] == [
        "np", "non_max_suppression_cv", "KEY", "Detection", "filter_iou_threshold", "filter_labels"]
    assert Detection.__bases__ == (object,)
    assert [k for k in vars(Detection) if not k.startswith("__") or k == "__init__"] == [
        "__init__", "_get_tlwh", "to_tlbr", "to_xyah", "to_dict"]
    assert isinstance(vars(Detection)["_get_tlwh"], staticmethod)
    d = det()
    d.extra = 1
    assert vars(d)["extra"] == 1


LOAD_PROBE = r"""
import sys
%s
try:
    from tarn_sdk.detection import object
except ImportError:
    print("refused", "tarn_sdk.detection.object" in sys.modules)
else:
    print("loaded", "tarn_sdk.detection.box_cull" in sys.modules)
"""


@pytest.mark.parametrize(
    "prelude, answer",
    [("", "loaded True"), ("sys.modules['tarn_sdk.detection.box_cull'] = None", "refused False")],
)
def test_loading_imports_box_cull(prelude, answer):
    out = subprocess.run([sys.executable, "-c", LOAD_PROBE % prelude], capture_output=True, text=True, check=True)
    assert out.stdout.split("\n")[-2] == answer
