import builtins
import copy
import copyreg
import gc
import logging
import random
import sys
import types
import warnings

import numpy as np
import pytest

from memory_check import assert_flat
import shapely
from shapely.geometry import Point, Polygon

from tarn_sdk import constants
from tarn_sdk import logging as tarn_logging
from tarn_sdk.roi import roi_filter
from tarn_sdk.roi.roi_filter import RoiData, RoiFilter


# --- items -------------------------------------------------------------------
# The filter takes any object with `tlwh` (detections) and, for tracks, an
# `info` mapping.  Only these two helpers build items, so the detection record
# can take the place of the plain class without touching the tests.

class PlainDetection:
    def __init__(self, tlwh, **attrs):
        self.tlwh = np.asarray(tlwh, dtype=np.float64)
        self.score = 0.9
        vars(self).update(attrs)


class PlainTrack:
    def __init__(self, tlwh, info):
        self.tlwh = np.asarray(tlwh, dtype=np.float64)
        self.track_id = 7
        self.info = info


def detection(tlwh, **attrs):
    return PlainDetection(tlwh, **attrs)


def track(tlwh, info):
    return PlainTrack(tlwh, info)


def box_only(tlwh):
    """An item with nothing but a box, taken as it is given."""
    return types.SimpleNamespace(tlwh=tlwh)


def snapshot(items):
    """What each item holds now: its attribute objects and deep copies of
    their values (the info mapping included)."""
    return [(item, dict(vars(item)), copy.deepcopy(vars(item))) for item in items]


def same_value(a, b):
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return type(a) is type(b) and a.dtype == b.dtype and np.array_equal(a, b)
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same_value(a[k], b[k]) for k in a)
    return a == b


def assert_unchanged(snap):
    for item, attrs, values in snap:
        assert vars(item).keys() == attrs.keys()
        for name, value in vars(item).items():
            assert value is attrs[name], name
            assert same_value(value, values[name]), name


# --- regions -----------------------------------------------------------------
# Fresh dictionaries each time: building a filter changes them in place.

def square(x0, y0, x1, y1):
    return [[x0, y0], [x1, y0], [x1, y1], [x0, y1]]


def S(**extra):
    return dict({"roi_id": "id1", "label": "zone1", "include": True, "points": square(0.2, 0.2, 0.8, 0.8)}, **extra)


def E(include=False):
    return {"roi_id": "ex", "label": "inner", "include": include, "points": square(0.4, 0.4, 0.6, 0.6)}


def C():
    return {"roi_id": "id2", "label": "zone2", "include": True, "points": square(0.85, 0.85, 0.99, 0.99)}


def WHOLE(include=True):
    return {"roi_id": "all", "label": "frame", "include": include, "points": []}


@pytest.fixture
def log(capture_logger):
    return capture_logger("RoiFilter")


# --- loading the module ------------------------------------------------------

def test_module_binds_its_imports_logger_and_tables():
    assert roi_filter.copy is copy and roi_filter.np is np
    assert roi_filter.Point is Point and roi_filter.Polygon is Polygon
    assert roi_filter.KEY is constants.KEY
    assert roi_filter.exception_traceback is tarn_logging.exception_traceback
    assert roi_filter.get_logger is tarn_logging.get_logger
    assert isinstance(roi_filter.logger, logging.Logger) and roi_filter.logger.name == "RoiFilter"
    assert roi_filter.logger is tarn_logging.get_logger("RoiFilter")

    assert {k: v for k, v in vars(RoiData).items() if not k.startswith("__")} == {
        "POLYGON_INFO": "polygon_roi", "ROI_ID_KEY": "roi_id", "ROI_LABEL_KEY": "label",
        "INCLUDE_KEY": "include", "POINTS_KEY": "points", "POLYGON_EDGE": 1}
    assert type(RoiData.POLYGON_EDGE) is int
    assert RoiData.__bases__ == RoiFilter.__bases__ == (object,)
    assert [k for k in vars(RoiFilter) if not k.startswith("__") or k == "__init__"] == [
        "__init__", "filter_in_roi", "_is_point_excluded_for_polygon", "_is_point_in_polygon", "_assign_roi_info"]


# --- construction ------------------------------------------------------------

def test_construction_changes_the_callers_regions_in_place():
    regions = [S(), E(), WHOLE()]
    originals = copy.deepcopy(regions)
    f = RoiFilter(regions, (640, 480))

    assert list(vars(f)) == ["polygons", "rois", "frame_sz", "_included_rois", "_empty_polygon",
                             "_exclusion_intersections"]
    assert f.rois is regions and f.polygons == originals and f.polygons is not regions
    assert f.frame_sz == [640.0, 480.0] and all(type(v) is float for v in f.frame_sz)
    for region, original in zip(regions, originals):
        points = region["points"]
        assert isinstance(points, np.ndarray) and points.dtype == np.float32
        assert points.shape == ((len(original["points"]), 2) if original["points"] else (0,))
        assert isinstance(region["shapely_polygon"], Polygon)
        assert region["shapely_polygon"].equals(Polygon(points)) or region["shapely_polygon"].is_empty
        assert {k: v for k, v in region.items() if k not in ("points", "shapely_polygon")} == {
            k: v for k, v in original.items() if k != "points"}
    assert regions[2]["shapely_polygon"].is_empty

    assert f._included_rois == [regions[0]] and f._included_rois[0] is regions[0]
    assert f._empty_polygon is regions[2]
    assert list(f._exclusion_intersections) == [id(regions[0])]
    [cut] = f._exclusion_intersections[id(regions[0])]
    assert cut.equals(Polygon(np.array(square(0.4, 0.4, 0.6, 0.6), dtype=np.float32)))


def test_vertices_are_rounded_to_32_bit_floats():
    region = S(points=[[0.1, 0.1], [0.7, 0.1], [0.7, 0.7]])
    RoiFilter([region])
    assert float(region["points"][0, 0]) == float(np.float32(0.1)) != 0.1
    assert region["shapely_polygon"].exterior.coords[0][0] == float(np.float32(0.1))


@pytest.mark.parametrize(
    "frame_sz, stored",
    [(None, [1.0, 1.0]), ((), [1.0, 1.0]), ([], [1.0, 1.0]), ((640, 480), [640.0, 480.0]),
     (["1920", 1080.5, "ignored"], [1920.0, 1080.5]), ((np.int64(320), np.float32(240.5)), [320.0, 240.5])],
)
def test_frame_size_is_stored_as_two_reals(frame_sz, stored):
    for polygons in (None, [], [S()]):
        f = RoiFilter(polygons, frame_sz)
        assert f.frame_sz == stored and all(type(v) is float for v in f.frame_sz)


@pytest.mark.parametrize("polygons", [None, []])
def test_no_regions_leave_a_pass_through_filter(polygons):
    f = RoiFilter(polygons)
    assert f.polygons is None and f.rois is polygons
    assert (f._included_rois, f._empty_polygon, f._exclusion_intersections) == ([], None, {})


def test_region_classification():
    # include A, exclude B overlapping A, exclude D missing A, include C, exclude without vertices
    a = {"roi_id": "a", "include": 1, "points": square(0.0, 0.0, 0.5, 0.5)}
    b = {"include": 0, "points": square(0.25, 0.25, 0.75, 0.75)}
    d = {"include": None, "points": square(0.9, 0.9, 1.0, 1.0)}
    c = {"roi_id": "c", "include": "yes", "points": square(0.2, 0.0, 0.3, 0.1)}
    w_inc = WHOLE(include=True)
    w_exc = WHOLE(include="")
    f = RoiFilter([a, b, w_inc, d, c, w_exc])
    assert f._included_rois == [a, c] and all(x is y for x, y in zip(f._included_rois, [a, c]))
    assert f._empty_polygon is w_exc  # the last region without vertices, include or not
    assert list(f._exclusion_intersections) == [id(a), id(c)]
    [cut] = f._exclusion_intersections[id(a)]
    assert cut.equals(Polygon(square(0.25, 0.25, 0.5, 0.5)))
    assert f._exclusion_intersections[id(c)] == []  # the exclusions miss it: nothing kept


@pytest.mark.parametrize(
    "regions, frame_sz, error",
    [
        ([{"include": True}], None, KeyError),
        ([{"points": square(0, 0, 1, 1)}], None, KeyError),
        ([S(points=[0.1, 0.2, 0.3, 0.4, 0.5, 0.6])], None, (ValueError, shapely.errors.ShapelyError)),
        ([S(points=[[0.1, 0.1], [0.5, 0.5]])], None, (ValueError, shapely.errors.ShapelyError)),
        ([S()], (640,), IndexError),
        ([S()], ("wide", 480), ValueError),
        ([S()], (None, 480), TypeError),
    ],
)
def test_construction_errors_propagate(regions, frame_sz, error):
    with pytest.raises(error):
        RoiFilter(regions, frame_sz)


def test_regions_before_a_failing_one_are_already_changed():
    good, bad = S(), {"include": True, "points": [[0.1, 0.1]]}
    with pytest.raises((ValueError, shapely.errors.ShapelyError)):
        RoiFilter([good, bad])
    assert good["points"].dtype == np.float32 and "shapely_polygon" in good
    with pytest.raises(KeyError):
        RoiFilter([S(), {"points": []}])  # every region is converted before "include" is read


def test_deeply_nested_region_values_raise_recursion_error():
    deep = []
    for _ in range(100_000):
        deep = [deep]
    with pytest.raises(RecursionError):
        RoiFilter([S(extra=deep)])  # in the deep copy
    with pytest.raises(RecursionError):
        RoiFilter([S(points=deep)])  # in the vertex array


def shape(value, originals, seen=None):
    """The structure of a copy of a value whose objects are `originals` (ids),
    as a deep copy must reproduce it: lists and dicts by type and content,
    one met again by the order it was first met in, other objects by
    identity when they are the original's (deepcopy hands atomic values and
    tuples of them over as they are), by type and text when they are new."""
    seen = {} if seen is None else seen
    if isinstance(value, (list, dict)):
        if id(value) in seen:
            return ("again", seen[id(value)])
        seen[id(value)] = len(seen)
        if isinstance(value, list):
            return (type(value), [shape(v, originals, seen) for v in value])
        return (type(value), [(shape(k, originals, seen), shape(v, originals, seen)) for k, v in value.items()])
    if id(value) in originals:
        return ("same", id(value))
    if isinstance(value, tuple):
        return (type(value), [shape(v, originals, seen) for v in value])
    return ("new", type(value), repr(value))


class TagList(list):
    pass


def shared_points():
    points = square(0.2, 0.2, 0.8, 0.8)
    return [S(points=points), S(points=points, roi_id="again")]


def self_holding():
    region = S()
    region["me"] = region
    loop = []
    loop.append(loop)
    region["loop"] = loop
    return [region]


# Region lists of every make: each is deep-copied as copy.deepcopy copies it.
REGION_LISTS = {
    "plain": lambda: [S(), E(), WHOLE()],
    "vertex tuples": lambda: [S(points=[(0.2, 0.2), (0.8, 0.2), (0.8, 0.8)])],
    "one vertex list in two regions": shared_points,
    "regions holding themselves": self_holding,
    "every atomic value": lambda: [S(extra=[1, 2.5, True, None, "t", b"b", 10 ** 40, -0.0, float("nan")],
                                     more={1: "int key", 2.5: "real key", None: "none", b"k": ("a", 1)})],
    "set key": lambda: [S(extra={frozenset({1}): "set key"})],
    "tuple holding a list": lambda: [S(extra=([1], 2))],
    "list subclass": lambda: [S(points=TagList(square(0.2, 0.2, 0.8, 0.8)))],
    "numpy vertices": lambda: [S(points=np.array(square(0.2, 0.2, 0.8, 0.8)))],
    "nested a little": lambda: [S(extra=[[[[[["deep"]]]]], {"a": {"b": {"c": [1]}}}])],
    "tuple of regions": lambda: (S(), E()),
}


@pytest.mark.parametrize("make", list(REGION_LISTS.values()), ids=list(REGION_LISTS))
def test_polygons_are_what_copy_deepcopy_makes(make):
    regions = make()
    originals = {id(v) for v in walk(regions)}
    expected = shape(copy.deepcopy(regions), originals)
    f = RoiFilter(regions)
    assert shape(f.polygons, originals) == expected


def walk(value, seen=None):
    seen = set() if seen is None else seen
    if id(value) in seen:
        return
    seen.add(id(value))
    yield value
    if isinstance(value, dict):
        for k, v in value.items():
            yield from walk(k, seen)
            yield from walk(v, seen)
    elif isinstance(value, (list, tuple)):
        for v in value:
            yield from walk(v, seen)


def recording(calls, name, fn):
    def wrapper(*args, **kwargs):
        calls.append(name)
        return fn(*args, **kwargs)
    return wrapper


@pytest.mark.parametrize(
    "replace",
    [
        lambda mp, calls: mp.setattr(copy, "deepcopy", recording(calls, "deepcopy", copy.deepcopy)),
        lambda mp, calls: mp.setitem(copy._deepcopy_dispatch, list,
                                     recording(calls, "list", copy._deepcopy_dispatch[list])),
        lambda mp, calls: mp.setitem(copy._deepcopy_dispatch, float,
                                     recording(calls, "float", copy._deepcopy_dispatch[float])),
        lambda mp, calls: mp.setattr(copy, "_keep_alive", recording(calls, "_keep_alive", copy._keep_alive)),
        lambda mp, calls: mp.setattr(copy, "id", recording(calls, "id", id), raising=False),
        lambda mp, calls: mp.setattr(builtins, "id", recording(calls, "id", id)),
        lambda mp, calls: mp.setattr(roi_filter, "copy", types.SimpleNamespace(
            copy=copy.copy, deepcopy=recording(calls, "deepcopy", copy.deepcopy))),
    ],
    ids=["copy.deepcopy", "list copier", "float copier", "_keep_alive", "id in copy", "builtins.id",
         "roi_filter.copy"],
)
def test_replaced_deep_copy_machinery_is_used(monkeypatch, replace):
    regions = [S(), E()]
    expected = copy.deepcopy(regions)
    calls = []
    replace(monkeypatch, calls)
    f = RoiFilter(regions)
    monkeypatch.undo()
    assert calls and f.polygons == expected


def test_plain_regions_are_deep_copied_without_calling_copy_deepcopy():
    # Not a behaviour (a profiler sees no call of the copy machinery where
    # the interpreter would make one): the check that the road is taken.
    called = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_code.co_filename == copy.__file__:
            called.append(frame.f_code.co_name)

    regions = [S(), E(), WHOLE(), S(points=[(0.2, 0.2), (0.8, 0.2), (0.8, 0.8)])]
    sys.setprofile(profile)
    try:
        f = RoiFilter(regions)
    finally:
        sys.setprofile(None)
    assert called == [] and len(f.polygons) == 4


def test_queried_geometries_are_prepared_at_construction():
    # Not a behaviour (answers are the same either way): the check that the
    # geometries point queries go to are prepared, on every shapely version.
    a, b, ex, whole = S(), C(), E(), WHOLE()
    f = RoiFilter([a, ex, b, whole])
    assert shapely.is_prepared(a["shapely_polygon"]) and shapely.is_prepared(b["shapely_polygon"])
    assert [shapely.is_prepared(cut) for cut in f._exclusion_intersections[id(a)]] == [True]
    assert f._exclusion_intersections[id(b)] == []
    assert not shapely.is_prepared(ex["shapely_polygon"]) and not shapely.is_prepared(whole["shapely_polygon"])


def nested(depth):
    value = ["leaf"]
    for _ in range(depth - 1):
        value = [value]
    return value


def with_room(room, fn):
    """fn() called where `room` more frames fit under the recursion limit."""
    depth, frame = 0, sys._getframe()
    while frame is not None:
        depth, frame = depth + 1, frame.f_back

    def down(n):
        return down(n - 1) if n > 0 else fn()

    return down(sys.getrecursionlimit() - depth - room - 2)


@pytest.mark.parametrize("levels", [10, 30, 45, 70])
def test_deep_copy_near_the_recursion_limit_raises_where_deepcopy_does(levels):
    # deepcopy takes two frames per level: 80 frames hold 30 levels, not 45
    def outcome(fn):
        try:
            fn(nested(levels))
        except RecursionError:
            return "RecursionError"
        return "copied"

    expected = with_room(80, lambda: outcome(copy.deepcopy))
    assert expected == ("copied" if levels < 40 else "RecursionError")
    assert with_room(80, lambda: outcome(lambda v: RoiFilter([S(extra=v)]).polygons[0]["extra"])) == expected


def test_finalisers_that_change_the_regions_during_the_copy_do_no_harm():
    # Collections started by the copy's allocations run finalisers, which
    # here change the regions being copied: take keys out of and put keys
    # into a dictionary, shorten and grow lists.  The copy either holds what
    # the regions held when it read them or fails as deepcopy fails when a
    # dictionary changes size under it.
    regions = [S(extra={"k%d" % i: [i] for i in range(100)}), S(extra=[[i] for i in range(100)]), S()]
    changes = [
        lambda: regions[0]["extra"].pop("k%d" % len(changes), None),
        lambda: regions[0]["extra"].update(new=[1]),
        lambda: regions[1]["extra"].__delitem__(slice(-10, None)),
        lambda: regions[1]["extra"].append([0]),
        lambda: regions.append(S()),
    ] * 4

    class Finalised:
        def __init__(self):
            self.me = self  # garbage only the collector frees

        def __del__(self):
            if changes:
                changes.pop(0)()
                Finalised()

    gc.collect()
    thresholds = gc.get_threshold()
    Finalised()
    gc.set_threshold(1)
    try:
        f = RoiFilter(regions)
    except RuntimeError as exc:
        assert "changed size during iteration" in str(exc)
        return
    finally:
        gc.set_threshold(*thresholds)
        gc.collect()
    originals = {id(v) for v in walk(regions)}
    assert not any(id(v) in originals for v in walk(f.polygons) if isinstance(v, (list, dict)))
    assert all(isinstance(r, dict) and "points" in r for r in f.polygons)


# --- filtering ---------------------------------------------------------------

B = square(0.25, 0.25, 0.75, 0.75)
X = square(0.5, 0.25, 0.75, 0.75)

# name, regions, constructor frame size, boxes, call keywords, kept: [(input index, [ids] or None)]
# None marks an item that comes back itself, untagged.
CASES = [
    ("inside", [S], None, [[0.45, 0.45, 0.1, 0.1]], {}, [(0, ["id1"])]),
    ("outside", [S], None, [[0.0, 0.0, 0.1, 0.1]], {}, []),
    ("both", [S], None, [[0.0, 0.0, 0.1, 0.1], [0.45, 0.45, 0.1, 0.1]], {}, [(1, ["id1"])]),
    ("empty input", [S], None, [], {}, []),
    ("whole frame", [S, WHOLE], None, [[0.45, 0.45, 0.1, 0.1], [0.0, 0.0, 0.1, 0.1]], {},
     [(0, ["id1"]), (1, None)]),
    ("only whole-frame regions", [WHOLE, WHOLE], None, [[0.45, 0.45, 0.1, 0.1], [0.0, 0.0, 0.1, 0.1]], {},
     [(0, None), (1, None)]),
    ("exclusion", [S, E], None, [[0.25, 0.25, 0.1, 0.1], [0.45, 0.45, 0.06, 0.06], [0.0, 0.0, 0.1, 0.1]], {},
     [(0, ["id1"])]),
    ("two regions", [S, C], None,
     [[0.88, 0.88, 0.06, 0.06], [0.45, 0.45, 0.1, 0.1], [0.05, 0.9, 0.02, 0.02]], {},
     [(0, ["id2"]), (1, ["id1"])]),
    ("overlapping regions, configured order", [C, lambda: S(roi_id="big", label="zone9", points=square(0.1, 0.1, 0.99, 0.99)), S],
     None, [[0.45, 0.45, 0.1, 0.1], [0.88, 0.88, 0.06, 0.06]], {}, [(0, ["big", "id1"]), (1, ["id2", "big"])]),
    ("pixels, constructor frame", [S], (100, 100), [[45, 45, 10, 10], [0, 0, 10, 10]], {}, [(0, ["id1"])]),
    ("pixels, call frame", [S], None, [[45, 45, 10, 10], [0, 0, 10, 10]], {"frame_sz": (100, 100)}, [(0, ["id1"])]),
    ("call frame wins", [S], (1000, 1000), [[45, 45, 10, 10]], {"frame_sz": [100, 100]}, [(0, ["id1"])]),
    ("empty call frame takes the constructor's", [S], (100, 100), [[45, 45, 10, 10]], {"frame_sz": ()},
     [(0, ["id1"])]),
    ("pixels without a frame size", [S], None, [[45, 45, 10, 10]], {}, []),
    # both sides must exceed 1.0 for pixels; a box only wider than 1.0 stays normalised
    ("width above 1 alone", [S], (100, 100), [[0.5, 0.5, 50.0, 1.0]], {"anchor_pt": (0, 0)}, [(0, ["id1"])]),
    ("height above 1 alone", [S], (100, 100), [[0.5, 0.5, 1.0, 50.0]], {"anchor_pt": (0, 0)}, [(0, ["id1"])]),
    ("exactly 1.0 is normalised", [S], (100, 100), [[0.0, 0.0, 1.0, 1.0]], {}, [(0, ["id1"])]),
    ("anchor top-left", [S], None, [[0.7, 0.7, 0.15, 0.15]], {"anchor_pt": (0, 0)}, [(0, ["id1"])]),
    ("anchor bottom-right out", [S], None, [[0.7, 0.7, 0.15, 0.15]], {"anchor_pt": (1, 1)}, []),
    ("anchor bottom-right in", [S], None, [[0.1, 0.1, 0.5, 0.5]], {"anchor_pt": [1.0, 1.0]}, [(0, ["id1"])]),
    ("exclude regions only", [E, lambda: dict(C(), include=False)], None,
     [[0.45, 0.45, 0.1, 0.1], [0.88, 0.88, 0.06, 0.06], [0.0, 0.0, 0.1, 0.1]], {}, []),
    ("exclude without vertices passes the rest", [S, lambda: WHOLE(include=False)], None,
     [[0.45, 0.45, 0.1, 0.1], [0.0, 0.0, 0.1, 0.1]], {}, [(0, ["id1"]), (1, None)]),
    # boundaries, with vertices that 32-bit floats hold exactly
    ("on the edge", [lambda: S(points=B)], None, [[0.5, 0.75, 0.1, 0.1]], {"anchor_pt": (0, 0)}, []),
    ("on a vertex", [lambda: S(points=B)], None, [[0.25, 0.25, 0.1, 0.1]], {"anchor_pt": (0, 0)}, []),
    ("on the edge of the exclusion", [lambda: S(points=B), lambda: {"include": False, "points": X}], None,
     [[0.5, 0.5, 0.1, 0.1], [0.6, 0.5, 0.1, 0.1], [0.3, 0.5, 0.1, 0.1]], {"anchor_pt": (0, 0)},
     [(0, ["id1"]), (2, ["id1"])]),
]


@pytest.mark.parametrize("regions, ctor_frame, boxes, kwargs, kept", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_filter_in_roi(log, regions, ctor_frame, boxes, kwargs, kept):
    configured = [r() for r in regions]
    f = RoiFilter(configured, ctor_frame)
    items = [detection(b) for b in boxes]
    given = list(items)
    snap = snapshot(items)
    result = f.filter_in_roi(items, **kwargs)

    assert type(result) is list and result is not items and items == given
    assert len(result) == len(kept)
    for out, (index, ids) in zip(result, kept):
        source = items[index]
        if ids is None:
            assert out is source
            continue
        assert out is not source and type(out) is type(source)
        assert out.tlwh is source.tlwh  # a shallow copy shares the box
        assert out.roi_id == ids
        by_id = {r.get("roi_id", ""): r.get("label", "") for r in configured}
        assert out.roi_name == [by_id[i] for i in ids]
        assert {k: v for k, v in vars(out).items() if k not in ("roi_id", "roi_name")}.keys() <= vars(source).keys()
    assert_unchanged(snap)
    assert log == []


@pytest.mark.parametrize("polygons", [None, []])
@pytest.mark.parametrize("items", [[], [detection([0.0, 0.0, 0.1, 0.1])], [object(), None], 42])
def test_without_regions_the_input_itself_comes_back(log, polygons, items):
    f = RoiFilter(polygons)
    assert f.filter_in_roi(items) is items
    assert f.filter_in_roi(items, frame_sz=(0, 0), anchor_pt=None) is items
    assert log == []


def test_a_caller_that_empties_its_region_list_gets_a_pass_through():
    regions = [S()]
    f = RoiFilter(regions)
    items = [detection([0.0, 0.0, 0.1, 0.1])]
    assert f.filter_in_roi(items) == []
    regions.clear()
    assert f.filter_in_roi(items) is items


def test_region_without_id_or_label_tags_with_empty_text():
    f = RoiFilter([{"include": True, "points": square(0.2, 0.2, 0.8, 0.8)}, S(roi_id=5, label=None)])
    [out] = f.filter_in_roi([detection([0.45, 0.45, 0.1, 0.1])])
    assert (out.roi_id, out.roi_name) == (["", 5], ["", None])


def test_tags_replace_earlier_ones():
    f = RoiFilter([S()])
    item = detection([0.45, 0.45, 0.1, 0.1], roi_id=["old"], roi_name=["older"])
    [out] = f.filter_in_roi([item])
    assert (out.roi_id, out.roi_name) == (["id1"], ["zone1"])
    assert (item.roi_id, item.roi_name) == (["old"], ["older"])


# --- tracks ------------------------------------------------------------------

class Info(dict):
    """A mapping of another type, to see the copy keep it."""


@pytest.mark.parametrize(
    "tlwh, info, kept",
    [
        ([0.0, 0.0, 0.1, 0.1], {"rect": [0.25, 0.25, 0.1, 0.1], "cls": "car"}, True),  # "rect" wins
        ([0.25, 0.25, 0.1, 0.1], {"rect": (0.0, 0.0, 0.1, 0.1)}, False),
        ([0.25, 0.25, 0.1, 0.1], {"cls": "car"}, True),  # no "rect": tlwh
        ([0.0, 0.0, 0.1, 0.1], {}, False),
        ([0.0, 0.0, 0.1, 0.1], {"rect": [0.45, 0.45, 0.1, 0.1]}, False),  # inside the exclusion
        ([0.0, 0.0, 0.1, 0.1], Info(rect=np.array([0.25, 0.25, 0.1, 0.1])), True),
        ([45, 45, 10, 10], {"rect": [25.0, 25.0, 10.0, 10.0]}, True),  # pixels, divided by the frame size
    ],
)
def test_tracks_are_tagged_in_a_copy_of_their_info(log, tlwh, info, kept):
    f = RoiFilter([S(), E()], (100, 100))
    t = track(tlwh, info)
    snap = snapshot([t])
    result = f.filter_in_roi([t])
    assert_unchanged(snap)
    assert "roi_id" not in t.info and "roi_name" not in t.info
    if not kept:
        assert result == []
        return
    [out] = result
    assert out is not t and type(out) is type(t) and out.tlwh is t.tlwh and out.track_id == 7
    assert out.info is not t.info and type(out.info) is type(t.info)
    assert {k: v for k, v in out.info.items() if k not in ("roi_id", "roi_name")}.keys() == t.info.keys()
    assert out.info.get("rect") is t.info.get("rect")
    assert out.info[constants.KEY.ROI_ID] == ["id1"] and out.info[constants.KEY.ROI_NAME] == ["zone1"]
    assert not hasattr(out, "roi_id") and not hasattr(out, "roi_name")
    assert log == []


def test_an_info_attribute_anywhere_makes_a_track():
    class Shared:
        info = {"rect": [0.45, 0.45, 0.1, 0.1]}  # on the class, not the instance

        def __init__(self):
            self.tlwh = [0.0, 0.0, 0.1, 0.1]

    item = Shared()
    [out] = RoiFilter([S()]).filter_in_roi([item])
    assert out.info == {"rect": [0.45, 0.45, 0.1, 0.1], "roi_id": ["id1"], "roi_name": ["zone1"]}
    assert Shared.info == {"rect": [0.45, 0.45, 0.1, 0.1]} and "info" not in vars(item)
    assert not hasattr(out, "roi_id")


# --- failures ----------------------------------------------------------------

class NoBox:
    def __init__(self):
        self.info = {"rect": [0.45, 0.45, 0.1, 0.1]}  # "rect" would serve, but tlwh is read first


class Interrupting:
    @property
    def tlwh(self):
        raise KeyboardInterrupt


MALFORMED = [
    ("no tlwh", lambda: NoBox(), AttributeError),
    ("no box at all", lambda: types.SimpleNamespace(score=0.5), AttributeError),
    ("three numbers", lambda: box_only(np.array([0.45, 0.45, 0.1])), ValueError),
    ("five numbers", lambda: box_only([0.45, 0.45, 0.1, 0.1, 0.1]), ValueError),
    ("rect None", lambda: track([0.45, 0.45, 0.1, 0.1], {"rect": None}), TypeError),
    ("info None", lambda: track([0.45, 0.45, 0.1, 0.1], None), AttributeError),
    ("info without get", lambda: track([0.45, 0.45, 0.1, 0.1], [("rect", 1)]), AttributeError),
    ("text box", lambda: box_only("abcd"), TypeError),
]


@pytest.mark.parametrize("make_bad, error", [m[1:] for m in MALFORMED], ids=[m[0] for m in MALFORMED])
@pytest.mark.parametrize("where", [0, 2, 4])
def test_one_malformed_item_empties_the_answer(log, make_bad, error, where):
    f = RoiFilter([S(), WHOLE()])
    good = [detection([0.45, 0.45, 0.1, 0.1]), track([0.0, 0.0, 0.1, 0.1], {"rect": [0.45, 0.45, 0.1, 0.1]}),
            detection([0.0, 0.0, 0.1, 0.1]), track([0.45, 0.45, 0.1, 0.1], {"cls": "car"})]
    items = good[:where] + [make_bad()] + good[where:]
    given = list(items)
    snap = snapshot(items)

    result = f.filter_in_roi(items)

    assert result == [] and type(result) is list and result is not items and items == given
    assert_unchanged(snap)
    assert [level for level, _ in log] == ["ERROR"]
    assert error.__name__ in log[0][1]
    # the same call on a filter without regions touches nothing
    assert RoiFilter().filter_in_roi(items) is items and len(log) == 1


@pytest.mark.parametrize(
    "items, kwargs, error",
    [
        ([detection([0.45, 0.45, 0.1, 0.1])], {"anchor_pt": (0.5, 0.5, 0.5)}, ValueError),
        ([detection([0.45, 0.45, 0.1, 0.1])], {"anchor_pt": None}, TypeError),
        ([], {"anchor_pt": (1,)}, ValueError),  # the anchor is unpacked before any item
        ([], {"frame_sz": (100,)}, IndexError),
        ([box_only([45.0, 45.0, 10.0, 10.0])], {"frame_sz": [0, 100]}, ZeroDivisionError),
        (42, {}, TypeError),
        (None, {}, TypeError),
    ],
)
def test_call_level_failures_are_logged_once(log, items, kwargs, error):
    result = RoiFilter([S()]).filter_in_roi(items, **kwargs)
    assert result == [] and result is not items
    assert len(log) == 1 and log[0][0] == "ERROR" and error.__name__ in log[0][1]


def test_numpy_pixel_box_over_a_zero_frame_divides_as_numpy_does(log):
    # a numpy box divided by a zero frame size gives inf (numpy warns), not an error
    f = RoiFilter([S(), WHOLE()])
    item = detection([45, 45, 10, 10])
    with pytest.warns(RuntimeWarning):
        assert f.filter_in_roi([item], frame_sz=(0, 0)) == [item]
    assert log == []


@pytest.mark.parametrize(
    "box, kept",
    [
        (np.array([0.45, 9.0, 0.45, 9.0, 0.1, 9.0, 0.1, 9.0])[::2], True),  # a strided view
        (np.array([0.45, 0.45, 0.1, 0.1], dtype=">f8"), True),  # not in native byte order
        (np.array([[0.45], [0.45], [0.1], [0.1]]), True),  # rows of one value
        (np.array([0.45, 0.45, 0.1, 0.1], dtype=np.float32), True),
        (np.array([0.45, 0.45, 0.1, 0.1], dtype=object), True),
        (np.array([45, 45, 10, 10], dtype=np.int64), True),
        (np.array([np.nan, 0.45, 0.1, 0.1]), False),
        (np.array([0.45, 0.45, np.inf, 0.1]), False),
    ],
)
def test_numpy_boxes_of_any_layout(log, box, kept):
    f = RoiFilter([S()], (100, 100))
    item = box_only(box)
    result = f.filter_in_roi([item])
    assert [r.roi_id for r in result] == ([["id1"]] if kept else [])
    assert log == []


def test_numpy_warnings_and_error_settings_apply_to_the_box_arithmetic(log):
    f = RoiFilter([S(), WHOLE()])
    huge = box_only(np.array([1.7e308, 0.5, 1.7e308, 0.1]))
    with pytest.warns(RuntimeWarning, match="overflow"):
        assert f.filter_in_roi([huge]) == [huge]
    tiny = box_only(np.array([0.0, 0.0, 1e-200, 0.1]))
    assert f.filter_in_roi([tiny], anchor_pt=(1e-200, 0.5)) == [tiny]  # underflow is ignored by default
    with np.errstate(under="raise"):
        assert f.filter_in_roi([tiny], anchor_pt=(1e-200, 0.5)) == []
    assert len(log) == 1 and "FloatingPointError" in log[0][1]


def test_the_log_record_carries_the_traceback(log):
    class BrokenBox:
        @property
        def tlwh(self):
            raise RuntimeError("something went wrong")

    assert RoiFilter([S()]).filter_in_roi([detection([0.45, 0.45, 0.1, 0.1]), BrokenBox()]) == []
    [(level, text)] = log
    assert level == "ERROR" and "RuntimeError: something went wrong" in text
    assert "Traceback" in text and "def tlwh" not in text and "in tlwh" in text


def test_interrupts_pass_through(log):
    f = RoiFilter([S()])
    with pytest.raises(KeyboardInterrupt):
        f.filter_in_roi([detection([0.45, 0.45, 0.1, 0.1]), Interrupting()])
    assert log == []


def test_the_handler_uses_the_module_names_at_call_time(monkeypatch, log):
    calls = []
    other = logging.getLogger("roi-test-other")
    monkeypatch.setattr(roi_filter, "logger", other)
    monkeypatch.setattr(roi_filter, "exception_traceback", lambda *a: calls.append(a) or "ignored")
    assert RoiFilter([S()]).filter_in_roi([object()]) == []
    [(logger, exc)] = calls
    assert logger is other and isinstance(exc, AttributeError) and "tlwh" in str(exc)
    assert log == []


# --- through the instance and the module namespace ---------------------------

def test_query_methods_are_called_through_the_instance():
    calls = []

    class Recording(RoiFilter):
        @staticmethod
        def _is_point_in_polygon(point_shapely, polygon):
            calls.append(("in", (point_shapely.x, point_shapely.y), polygon["roi_id"]))
            return RoiFilter._is_point_in_polygon(point_shapely, polygon)

        def _is_point_excluded_for_polygon(self, point_shapely, polygon):
            calls.append(("ex", (point_shapely.x, point_shapely.y), polygon["roi_id"]))
            return super()._is_point_excluded_for_polygon(point_shapely, polygon)

        @staticmethod
        def _assign_roi_info(item_copy, matched_polygons, has_info_attr):
            calls.append(("tag", [p["roi_id"] for p in matched_polygons], has_info_attr))
            RoiFilter._assign_roi_info(item_copy, matched_polygons, has_info_attr)

    f = Recording([S(), C(), E()])
    items = [detection([0.25, 0.25, 0.1, 0.1]), track([0.88, 0.88, 0.06, 0.06], {}),
             detection([0.0, 0.0, 0.1, 0.1])]
    result = f.filter_in_roi(items)
    assert [getattr(r, "roi_id", None) or r.info["roi_id"] for r in result] == [["id1"], ["id2"]]
    assert calls == [
        ("in", (0.3, 0.3), "id1"), ("ex", (0.3, 0.3), "id1"), ("in", (0.3, 0.3), "id2"),
        ("tag", ["id1"], False),
        ("in", (0.91, 0.91), "id1"), ("in", (0.91, 0.91), "id2"), ("ex", (0.91, 0.91), "id2"),
        ("tag", ["id2"], True),
        ("in", (0.05, 0.05), "id1"), ("in", (0.05, 0.05), "id2"),
    ]


def test_an_instance_attribute_overrides_a_query_method():
    f = RoiFilter([S()])
    f._is_point_in_polygon = lambda point, polygon: True
    [out] = f.filter_in_roi([detection([0.0, 0.0, 0.1, 0.1])])
    assert out.roi_id == ["id1"]


def test_a_replaced_point_class_is_used_at_the_next_call(monkeypatch):
    made = []

    def recording_point(x, y):
        made.append((x, y))
        return Point(x, y)

    f = RoiFilter([S()])
    item = detection([0.45, 0.45, 0.1, 0.1])
    assert len(f.filter_in_roi([item])) == 1
    monkeypatch.setattr(roi_filter, "Point", recording_point)
    assert len(f.filter_in_roi([item, detection([0.0, 0.0, 0.1, 0.1])])) == 1
    assert made == [(0.5, 0.5), (0.05, 0.05)]


def test_a_replaced_copy_module_is_used(monkeypatch):
    copied = []
    fake = types.SimpleNamespace(copy=lambda x: copied.append(x) or copy.copy(x), deepcopy=copy.deepcopy)
    monkeypatch.setattr(roi_filter, "copy", fake)
    t = track([0.45, 0.45, 0.1, 0.1], {"a": 1})
    [out] = RoiFilter([S()]).filter_in_roi([t])
    assert copied == [t, t.info] and out.info == {"a": 1, "roi_id": ["id1"], "roi_name": ["zone1"]}


def test_a_region_geometry_replaced_by_the_caller_is_asked():
    class Everywhere:
        def contains(self, point):
            assert isinstance(point, Point)
            return True

    region = S()
    f = RoiFilter([region])
    region["shapely_polygon"] = Everywhere()
    [out] = f.filter_in_roi([detection([0.0, 0.0, 0.1, 0.1])])
    assert out.roi_id == ["id1"]
    del region["shapely_polygon"]
    assert f.filter_in_roi([detection([0.0, 0.0, 0.1, 0.1])]) == []


def test_helper_methods_on_class_and_instance():
    region = S()
    f = RoiFilter([region, E()])
    inside, cut = Point(0.3, 0.3), Point(0.5, 0.5)
    for owner in (RoiFilter, f):
        assert owner._is_point_in_polygon(inside, region) is True
        assert owner._is_point_in_polygon(point_shapely=Point(0.2, 0.5), polygon=region) is False
    assert f._is_point_excluded_for_polygon(cut, region) is True
    assert f._is_point_excluded_for_polygon(inside, polygon=region) is False
    assert f._is_point_excluded_for_polygon(cut, dict(region)) is False  # not a configured dictionary
    with pytest.raises(KeyError):
        RoiFilter._is_point_in_polygon(inside, {"points": []})

    d = detection([0.1, 0.1, 0.1, 0.1])
    assert RoiFilter._assign_roi_info(d, [region, {}], 0) is None
    assert (d.roi_id, d.roi_name) == (["id1", ""], ["zone1", ""])
    info = Info()
    f._assign_roi_info(types.SimpleNamespace(info=info), [region], "yes")
    assert info == {"roi_id": ["id1"], "roi_name": ["zone1"]}
    with pytest.raises(TypeError):
        f.filter_in_roi()


# --- direct roads: what each stands on, replaced ------------------------------
# The filter asks shapely with two floats instead of a Point, skips polygons
# whose bounding box the point lies outside, clones ordinary instances
# instead of calling copy.copy and tags without calling _assign_roi_info,
# where nothing can tell the difference.  Replacing any of what that stands
# on must give what the Python code gives.

from shapely.geometry.base import BaseGeometry  # noqa: E402

INSIDE = [0.45, 0.45, 0.1, 0.1]  # point (0.5, 0.5), inside S
OUTSIDE = [0.0, 0.0, 0.1, 0.1]  # point (0.05, 0.05), outside S and its bounding box


def always(answer):
    return lambda self, other: answer


@pytest.mark.parametrize(
    "owner, name, value, box, kept",
    [
        (Polygon, "contains", always(False), INSIDE, False),
        (Polygon, "contains", always(True), OUTSIDE, True),  # no bounding-box test then
        (BaseGeometry, "contains", always(False), INSIDE, False),
        (shapely.lib, "contains_scalar", lambda geometry, point: False, INSIDE, False),
        (shapely.lib, "is_valid_input_scalar", lambda point: False, INSIDE, None),  # shapely.contains then
        (Point, "__new__", staticmethod(lambda cls, x, y: Point.__dict__["__new__"].__func__(cls, x + 1, y + 1)),
         INSIDE, False),
        (roi_filter, "Point", lambda x, y: Point(x - 0.45, y - 0.45), INSIDE, False),
    ],
    ids=["Polygon.contains False", "Polygon.contains True", "BaseGeometry.contains", "lib.contains_scalar",
         "lib.is_valid_input_scalar", "Point.__new__", "module Point"],
)
def test_replaced_geometry_answers_are_the_ones_used(monkeypatch, owner, name, value, box, kept):
    if not hasattr(owner, name):
        pytest.skip("this shapely's contains does not go through %s" % name)
    f = RoiFilter([S()])
    items = [detection(box) for _ in range(20)]  # enough for the bounding boxes to be taken
    before = len(f.filter_in_roi(items))
    monkeypatch.setattr(owner, name, value)
    if kept is None:  # the vectorised query answers the same
        kept = before == len(items)
    assert len(f.filter_in_roi(items)) == (len(items) if kept else 0)
    monkeypatch.undo()
    assert len(f.filter_in_roi(items)) == before


def test_geometry_changed_in_place_during_a_call_is_asked_again():
    # An item's box property reloads an exclusion geometry in place (a
    # geometry shapely has not prepared yet can be); the bounding box taken
    # from it before must not decide the later items.
    region = S()
    f = RoiFilter([region, E()])
    cut = Polygon(square(0.4, 0.4, 0.6, 0.6))  # fresh: not prepared
    f._exclusion_intersections[id(region)] = [cut]
    whole = shapely.to_wkb(Polygon(square(0.0, 0.0, 1.0, 1.0)))

    class Reloading(PlainDetection):
        @property
        def tlwh(self):
            with warnings.catch_warnings():  # shapely takes the state for an old pickle
                warnings.simplefilter("ignore")
                cut.__setstate__(whole)
            return np.asarray(OUTSIDE)

    near_corner = [0.25, 0.25, 0.1, 0.1]  # point (0.3, 0.3): in S, outside the cut's first box
    items = [detection(OUTSIDE) for _ in range(20)] + [Reloading.__new__(Reloading)]
    items += [detection(near_corner) for _ in range(20)]
    assert f.filter_in_roi(items) == []


def test_replaced_exclusion_geometry_is_asked():
    cut_asked = []

    class Cut:
        def contains(self, point):
            cut_asked.append((point.x, point.y))
            return False

    region = S()
    f = RoiFilter([region, E()])
    f._exclusion_intersections[id(region)] = [Cut()]
    [out] = f.filter_in_roi([detection(INSIDE)])
    assert out.roi_id == ["id1"] and cut_asked == [(0.5, 0.5)]



# --- lookups that run the caller's code -------------------------------------
# A dictionary lookup compares the key looked for with each stored key of the
# same hash, so a key object of the caller's runs its __eq__ in the middle of
# a call.  What that code changes counts from then on, as in plain Python.

class Colliding:
    """A key that hashes like `like` and, once armed, runs `action` the first
    time a lookup compares it with something."""

    def __init__(self, like, action):
        self.hash, self.action, self.armed = hash(like), action, False

    def __hash__(self):
        return self.hash

    def __eq__(self, other):
        if self.armed:
            self.armed = False
            self.action()
        return False


def region_with(key):
    """S, with `key` stored first (so that a lookup of a text of the same
    hash meets it before the text)."""
    region = {key: None}
    region.update(S())
    return region


def label_key_renamed_while_ids_are_read(monkeypatch):
    # The label key is read after the ids.  The old text is held only by
    # the class, so renaming frees it.
    monkeypatch.setattr(RoiData, "ROI_LABEL_KEY", "".join(["la", "bel"]))
    key = Colliding("roi_id", lambda: setattr(RoiData, "ROI_LABEL_KEY", "".join(["zone", "_name"])))
    region = region_with(key)
    region["zone_name"] = "renamed"
    f = RoiFilter([region])
    copy.copy(detection(INSIDE))  # a class's first copy goes through copy.copy, which readies the next ones
    key.armed = True
    return [(out.roi_id, out.roi_name) for out in f.filter_in_roi([detection(INSIDE)])], [(["id1"], ["renamed"])]


def containment_replaced_from_a_region(monkeypatch):
    key = Colliding("shapely_polygon",
                    lambda: monkeypatch.setattr(RoiFilter, "_is_point_in_polygon", staticmethod(always(False))))
    f = RoiFilter([region_with(key)])
    key.armed = True
    return [out.roi_id for out in f.filter_in_roi([detection(INSIDE), detection(INSIDE)])], [["id1"]]


def exclusion_replaced_from_the_table(monkeypatch):
    region = S()
    f = RoiFilter([region, E()])
    key = Colliding(id(region), lambda: monkeypatch.setattr(
        RoiFilter, "_is_point_excluded_for_polygon", lambda self, point, polygon: True))
    table = {key: []}
    table.update(f._exclusion_intersections)
    f._exclusion_intersections = table
    key.armed = True
    near_corner = [0.25, 0.25, 0.1, 0.1]  # point (0.3, 0.3): in S, not in E
    return [out.roi_id for out in f.filter_in_roi([detection(near_corner), detection(near_corner)])], [["id1"]]


def tagger_replaced_from_an_item(monkeypatch):
    tagged = []
    key = Colliding("__reduce_ex__", lambda: monkeypatch.setattr(
        RoiFilter, "_assign_roi_info", staticmethod(lambda item, matched, track: tagged.append(item))))
    odd = detection(INSIDE)
    vars(odd)[key] = None
    key.armed = True
    out = RoiFilter([S()]).filter_in_roi([detection(INSIDE), odd])
    return [getattr(o, "roi_id", None) for o in out] + [tagged == out[1:]], [["id1"], None, True]


def containment_replaced_from_a_track(monkeypatch):
    key = Colliding("rect", lambda: monkeypatch.setattr(RoiFilter, "_is_point_in_polygon", staticmethod(always(False))))
    f = RoiFilter([S()])
    key.armed = True
    out = f.filter_in_roi([detection(INSIDE), track(INSIDE, {key: None})])
    return [getattr(o, "roi_id", None) for o in out], [["id1"]]


class Reading:
    """An item whose box is a property that runs `action` when first read."""

    def __init__(self, tlwh, action):
        self.box, self.action, self.score = np.asarray(tlwh, dtype=np.float64), action, 0.9

    @property
    def tlwh(self):
        action, self.action = self.action, None
        if action:
            action()
        return self.box


NEAR_CORNER = [0.25, 0.25, 0.1, 0.1]  # point (0.3, 0.3): in S, not in E


@pytest.mark.parametrize("name, value, boxes, expected", [
    ("_included_rois", [], [NEAR_CORNER, NEAR_CORNER], [["id1"]]),
    ("_exclusion_intersections", {}, [NEAR_CORNER, INSIDE], [["id1"], ["id1"]]),
    ("_empty_polygon", {"roi_id": "all", "points": []}, [OUTSIDE, OUTSIDE], ["untagged 1"]),
])
def test_filter_state_replaced_by_code_an_item_runs_is_read_again(log, name, value, boxes, expected):
    # The second item's box read replaces what the filter read of its own
    # state for the first item.
    f = RoiFilter([S(), E()])
    items = [detection(boxes[0]), Reading(boxes[1], lambda: setattr(f, name, value))]
    out = f.filter_in_roi(items)
    assert [o.roi_id if all(o is not i for i in items) else "untagged %d" % items.index(o) for o in out] == expected
    assert log == []


@pytest.mark.parametrize("case", [
    label_key_renamed_while_ids_are_read,
    containment_replaced_from_a_region,
    exclusion_replaced_from_the_table,
    tagger_replaced_from_an_item,
    containment_replaced_from_a_track,
], ids=lambda case: case.__name__)
def test_code_run_by_a_key_comparison_counts_from_then_on(log, monkeypatch, case):
    got, want = case(monkeypatch)
    assert got == want
    assert log == []

class Hooked(PlainDetection):
    """A detection class whose copy goes through a hook of its own."""

    calls = []


def with_hook(name, hook):
    return type("With" + name.strip("_"), (PlainDetection,), {name: hook})


def record(label):
    def recorder(*args, **kwargs):
        Hooked.calls.append(label)
        return None
    return recorder


COPY_HOOKS = [
    ("__copy__", lambda self: Hooked.calls.append("__copy__") or copy_plain(self)),
    ("__reduce_ex__", lambda self, protocol: Hooked.calls.append("__reduce_ex__") or object.__reduce_ex__(self, protocol)),
    ("__reduce__", lambda self: Hooked.calls.append("__reduce__") or (copy_plain, (self,))),
    ("__getstate__", lambda self: Hooked.calls.append("__getstate__") or dict(vars(self))),
    ("__setstate__", lambda self, state: Hooked.calls.append("__setstate__") or vars(self).update(state)),
    ("__getnewargs__", lambda self: Hooked.calls.append("__getnewargs__") or ()),
    ("__new__", lambda cls, *a: Hooked.calls.append("__new__") or object.__new__(cls)),
]


def copy_plain(item):
    made = object.__new__(type(item))
    vars(made).update(vars(item))
    return made


@pytest.mark.parametrize("name, hook", COPY_HOOKS, ids=[h[0] for h in COPY_HOOKS])
def test_copy_hooks_of_the_item_class_are_used(name, hook):
    cls = with_hook(name, staticmethod(hook) if name == "__new__" else hook)
    item = cls(INSIDE)
    Hooked.calls = []
    expected = copy.copy(item)
    expected_calls = list(Hooked.calls)
    assert expected_calls  # the hook takes part in copy.copy
    Hooked.calls = []
    [out] = RoiFilter([S()]).filter_in_roi([item])
    assert Hooked.calls == expected_calls
    assert type(out) is cls and out.tlwh is item.tlwh and out.roi_id == ["id1"]


class Slotted(PlainDetection):
    __slots__ = ("kind",)


def slotted(tlwh, kind):
    item = Slotted(tlwh)
    item.kind = kind
    return item


def replaced_class(item):
    class Other(PlainDetection):
        def __copy__(self):
            Hooked.calls.append("Other.__copy__")
            return copy_plain(self)

    item.__class__ = Other
    return item


@pytest.mark.parametrize(
    "replace",
    [
        lambda mp: mp.setattr(copy, "copy", lambda x, _copy=copy.copy: Hooked.calls.append("copy.copy") or _copy(x)),
        lambda mp: mp.setattr(copy, "_reconstruct",
                              lambda *a, _r=copy._reconstruct, **k: Hooked.calls.append("_reconstruct") or _r(*a, **k)),
        lambda mp: mp.setattr(copyreg, "__newobj__",
                              lambda cls, *a, _n=copyreg.__newobj__: Hooked.calls.append("__newobj__") or _n(cls, *a)),
        lambda mp: mp.setitem(copy._copy_dispatch, PlainDetection,
                              lambda x: Hooked.calls.append("_copy_dispatch") or copy_plain(x)),
        lambda mp: mp.setitem(copyreg.dispatch_table, PlainDetection,
                              lambda x: Hooked.calls.append("dispatch_table") or (copy_plain, (x,))),
        lambda mp: mp.setattr(PlainDetection, "__copy__",
                              lambda self: Hooked.calls.append("class __copy__") or copy_plain(self), raising=False),
    ],
    ids=["copy.copy", "copy._reconstruct", "copyreg.__newobj__", "copy._copy_dispatch", "copyreg.dispatch_table",
         "__copy__ added to the class"],
)
def test_replaced_copy_machinery_is_used(monkeypatch, replace):
    items = [detection(INSIDE) for _ in range(3)]
    f = RoiFilter([S()])
    f.filter_in_roi(items)  # warm: the class has been copied before
    Hooked.calls = []
    replace(monkeypatch)
    result = f.filter_in_roi(items)
    assert len(result) == 3 and len(Hooked.calls) == 3
    assert all(out.tlwh is item.tlwh and out.roi_id == ["id1"] for out, item in zip(result, items))


@pytest.mark.parametrize(
    "make",
    [
        lambda: slotted(INSIDE, "car"),  # a slot the attribute dictionary does not hold
        lambda: replaced_class(detection(INSIDE)),  # the item's type replaced after it was made
        lambda: detection(INSIDE, __getstate__=lambda: Hooked.calls.append("own __getstate__") or {"tlwh": 1}),
    ],
    ids=["slots", "__class__ assigned", "__getstate__ on the instance"],
)
def test_what_copy_copy_makes_of_unusual_items(make):
    item = make()
    Hooked.calls = []
    expected = copy.copy(item)
    expected_state = {k: v for k, v in vars(expected).items()}
    expected_calls = list(Hooked.calls)
    Hooked.calls = []
    result = RoiFilter([S(), WHOLE()]).filter_in_roi([item])
    assert Hooked.calls == expected_calls
    [out] = result
    assert type(out) is type(expected)
    assert {k: v for k, v in vars(out).items() if k not in ("roi_id", "roi_name")} == expected_state
    if isinstance(item, Slotted):
        assert out.kind == "car"


def test_copies_of_ordinary_instances_are_what_copy_copy_makes():
    from tarn_sdk.detection.object import Detection

    def fresh(base):
        return type("Fresh", (base,), {})  # a class never copied before

    f = RoiFilter([S()])
    for cls, make in ((fresh(PlainDetection), lambda cls: cls(INSIDE, label="car")),
                      (fresh(Detection), lambda cls: cls(tlwh=INSIDE)),
                      (fresh(object), lambda cls: box_only_of(cls, INSIDE))):
        items = [make(cls) for _ in range(3)]
        vars(items[1]).pop("score", None)
        for item in items:
            [out] = f.filter_in_roi([item])
            assert type(out) is cls and out is not item
            assert list(vars(out)) == list(vars(item)) + [k for k in ("roi_id", "roi_name") if k not in vars(item)]
            assert all(vars(out)[k] is v for k, v in vars(item).items() if k not in ("roi_id", "roi_name"))
        # the first copy records the class's slot names on it, as copy.copy does
        assert vars(cls)["__slotnames__"] == []


class Shadowed(PlainDetection):
    # A data descriptor under the name of an attribute the dictionary holds:
    # a copy takes the dictionary's value without calling it.
    @property
    def score(self):
        return "property"

    @score.setter
    def score(self, value):
        Hooked.calls.append(("set score", value))


def shadowed(tlwh):
    item = Shadowed.__new__(Shadowed)
    vars(item).update(tlwh=np.asarray(tlwh, dtype=np.float64), score=0.5)
    return item


def materialised(item):
    vars(item)
    return item


def reassigned(item):
    item.__dict__ = dict(reversed(list(vars(item).items())))
    return item


def reordered(item):
    del item.tlwh
    item.tlwh = np.asarray(INSIDE, dtype=np.float64)
    return item


def many(item):
    for k in range(40):
        setattr(item, "a%d" % k, k)
    return item


@pytest.mark.parametrize(
    "make",
    [
        lambda: detection(INSIDE, label="car"),
        lambda: materialised(detection(INSIDE, label="car")),
        lambda: reassigned(detection(INSIDE, label="car")),
        lambda: reordered(detection(INSIDE, label="car")),
        lambda: many(detection(INSIDE)),
        lambda: shadowed(INSIDE),
    ],
    ids=["fresh", "dictionary read", "dictionary replaced", "attribute re-added", "many attributes", "shadowed"],
)
def test_copies_hold_their_own_attributes_whatever_the_items_dictionary(make):
    f = RoiFilter([S()])
    item = make()
    before = dict(vars(item))
    expected = copy.copy(item)
    Hooked.calls = []
    [out] = f.filter_in_roi([item])
    assert Hooked.calls == []
    expected.roi_id, expected.roi_name = ["id1"], ["zone1"]
    assert type(out) is type(item) and list(vars(out)) == list(vars(expected))
    assert all(vars(out)[k] is v for k, v in before.items())
    assert all(getattr(out, k) is getattr(item, k) for k in before)
    # the copy's dictionary is its own
    out.extra = 1
    del out.tlwh
    item.later = 2
    assert vars(item) == dict(before, later=2) and "extra" not in vars(item)
    assert "later" not in vars(out) and out.extra == 1 and not hasattr(out, "tlwh")


def box_only_of(cls, tlwh):
    item = cls()
    item.tlwh = np.asarray(tlwh, dtype=np.float64)
    return item


def test_ordinary_instances_are_copied_without_calling_copy_copy():
    # Not a behaviour (a profiler sees no call of the copy machinery where
    # the interpreter would make one): the check that the road is taken.
    f = RoiFilter([S()])
    items = [detection(INSIDE) for _ in range(3)] + [track(OUTSIDE, {"rect": INSIDE})]
    f.filter_in_roi(items)
    called = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_code.co_filename in (copy.__file__, copyreg.__file__):
            called.append(frame.f_code.co_name)

    sys.setprofile(profile)
    try:
        result = f.filter_in_roi(items)
    finally:
        sys.setprofile(None)
    assert len(result) == 4 and called == []


def tags(item_copy, matched_polygons, has_info_attr):
    item_copy.roi_id = ("tagged", [p["roi_id"] for p in matched_polygons], has_info_attr)


@pytest.mark.parametrize(
    "replace, tagged",
    [
        (lambda mp, f: mp.setattr(RoiFilter, "_assign_roi_info", staticmethod(tags)), ("tagged", ["id1"], False)),
        (lambda mp, f: mp.setattr(f, "_assign_roi_info", tags, raising=False), ("tagged", ["id1"], False)),
        (lambda mp, f: mp.setattr(roi_filter, "RoiData", type("Keys", (), {"ROI_ID_KEY": "label",
                                                                           "ROI_LABEL_KEY": "roi_id"})),
         ["zone1"]),
        (lambda mp, f: mp.setattr(RoiData, "ROI_ID_KEY", "label"), ["zone1"]),
    ],
    ids=["class static method", "instance attribute", "module RoiData", "RoiData.ROI_ID_KEY"],
)
def test_replaced_tagging_is_used(monkeypatch, replace, tagged):
    f = RoiFilter([S()])
    item = detection(INSIDE)
    assert f.filter_in_roi([item])[0].roi_id == ["id1"]
    replace(monkeypatch, f)
    [out] = f.filter_in_roi([item])
    assert out.roi_id == tagged


def test_replaced_key_names_tag_a_track(monkeypatch):
    monkeypatch.setattr(constants.KEY, "ROI_ID", "regions")
    [out] = RoiFilter([S()]).filter_in_roi([track(OUTSIDE, {"rect": INSIDE})])
    assert out.info == {"rect": INSIDE, "regions": ["id1"], "roi_name": ["zone1"]}


def test_a_track_info_is_read_before_each_key_name(monkeypatch):
    # item_copy.info[KEY.ROI_ID] = ids: the mapping, then the key
    reads = []

    class Keys:
        @property
        def ROI_ID(self):
            reads.append("ROI_ID")
            return "roi_id"

        @property
        def ROI_NAME(self):
            reads.append("ROI_NAME")
            return "roi_name"

    class InfoProperty(PlainTrack):
        @property
        def info(self):
            reads.append("info")
            return vars(self)["info"]

        @info.setter
        def info(self, value):
            vars(self)["info"] = value

    monkeypatch.setattr(roi_filter, "KEY", Keys())
    [out] = RoiFilter([S()]).filter_in_roi([InfoProperty(OUTSIDE, {"rect": INSIDE})])
    assert vars(out)["info"] == {"rect": INSIDE, "roi_id": ["id1"], "roi_name": ["zone1"]}
    assert reads[-4:] == ["info", "ROI_ID", "info", "ROI_NAME"]


# --- the answers are shapely's -----------------------------------------------

def test_answers_match_shapely_point_queries():
    """Random boxes and points on vertices and edges, over region sets whose
    exclusion intersections are polygons, lines and points, and a
    self-crossing region; every answer must be what Polygon.contains(Point)
    gives for the same vertices."""
    rng = random.Random(20261217)
    region_sets = [
        [S(), C(), E()],
        [S(points=B), {"include": False, "points": X}, {"include": False, "points": square(0.75, 0.75, 0.9, 0.9)}],
        [S(points=[[0.1, 0.1], [0.9, 0.1], [0.5, 0.875]]), {"include": False, "points": square(0.5, 0.0, 1.0, 0.1)}],
        [S(points=[[0.125, 0.125], [0.875, 0.875], [0.875, 0.125], [0.125, 0.875]])],  # a bow tie
        [S(points=[[0.3, 0.3], [0.625, 0.3], [0.625, 0.7], [0.3, 0.7]]), S(roi_id="b", points=B),
         {"include": False, "points": [[0.5, 0.5], [0.9, 0.5], [0.9, 0.9]]}],
        # vertices that 32-bit floats round: the regions are the rounded ones
        [S(points=square(0.1, 0.1, 0.7, 0.3)), S(roi_id="t", points=[[0.2, 0.4], [0.9, 0.4], [0.3, 0.9]]),
         {"include": False, "points": square(0.15, 0.2, 0.6, 0.7)}],
    ]
    for regions in region_sets:
        given = {float(v) for r in regions for vertex in r["points"] for v in vertex}
        f = RoiFilter(regions)
        plain = [(r["roi_id"], Polygon(np.array(r["points"], dtype=np.float32))) for r in regions if r["include"]]
        cuts = [Polygon(np.array(r["points"], dtype=np.float32)) for r in regions if not r["include"]]
        corners = sorted({float(v) for r in regions for v in np.asarray(r["points"]).ravel()} | given | {0.5, 0.625})
        items, expected = [], []
        for _ in range(1500):
            if rng.random() < 0.5:
                x, y = rng.random(), rng.random()
            else:
                x, y = rng.choice(corners), rng.choice(corners)
            kind = rng.randrange(4)
            if kind == 0:
                item = detection([x, y, 0.0, 0.0])
            elif kind == 1:
                item = box_only([x, y, 0, 0])  # Python floats
            elif kind == 2:
                item = box_only(np.array([x, y, 0, 0], dtype=np.float32))
            else:
                item = track([0.5, 0.5, 0.0, 0.0], {"rect": (x, y, 0, 0)})
            x0, y0 = (float(np.float32(x)), float(np.float32(y))) if kind == 2 else (x, y)
            point = Point(x0, y0)
            ids = [rid for rid, poly in plain
                   if poly.contains(point) and not any(poly.intersection(c).contains(point) for c in cuts
                                                       if not poly.intersection(c).is_empty)]
            items.append(item)
            expected.append(ids)
        result = iter(f.filter_in_roi(items, anchor_pt=(0, 0)))
        for item, ids in zip(items, expected):
            if ids:
                out = next(result)
                got = out.info["roi_id"] if hasattr(item, "info") else out.roi_id
                assert got == ids, (item, ids)
        assert next(result, None) is None


# --- threads and memory ------------------------------------------------------

def test_one_filter_serves_many_threads(run_threads):
    f = RoiFilter([S(), C(), E()], (640, 480))
    rng = random.Random(5)
    items = [detection([rng.random(), rng.random(), 0.05, 0.05]) for _ in range(200)]
    expected = [(out.tlwh.tolist(), out.roi_id) for out in f.filter_in_roi(items)]
    assert 0 < len(expected) < len(items)

    def work(_):
        for _ in range(50):
            assert [(out.tlwh.tolist(), out.roi_id) for out in f.filter_in_roi(items)] == expected

    assert run_threads(work) == []


EXIT_PROBE = r"""
import threading
import numpy as np
from tarn_sdk.roi.roi_filter import RoiFilter

f = RoiFilter([{"roi_id": "a", "include": True, "points": [[0.2, 0.2], [0.8, 0.2], [0.8, 0.8]]},
               {"include": False, "points": [[0.4, 0.4], [0.6, 0.4], [0.6, 0.6]]}], (640, 480))


class Box:
    def __init__(self, tlwh):
        self.tlwh = np.array(tlwh)


items = [Box([i / 100, i / 100, 0.05, 0.05]) for i in range(100)] + [Box([300, 200, 20, 20])]
running = threading.Event()


def loop():
    while True:
        f.filter_in_roi(items)
        f.filter_in_roi(items + [object()])  # the error path logs through Python code
        running.set()


for _ in range(4):
    threading.Thread(target=loop, daemon=True).start()
running.wait()
print("main done", flush=True)
"""


def test_daemon_threads_inside_the_filter_at_interpreter_exit():
    import os
    import subprocess
    import sys

    env = dict(os.environ, TARN_LOG_LEVEL="CRITICAL")
    for _ in range(2):
        out = subprocess.run([sys.executable, "-c", EXIT_PROBE], env=env, capture_output=True, text=True, timeout=60)
        assert out.returncode == 0, out.stderr[-2000:]
        assert out.stdout == "main done\n"


def test_memory_stays_flat():
    quiet = logging.getLogger("RoiFilter")
    quiet.disabled = True
    try:
        f = RoiFilter([S(), C(), E(), WHOLE()], (640, 480))
        good = [detection([0.45, 0.45, 0.1, 0.1]), track([0.0, 0.0, 0.1, 0.1], {"rect": [0.88, 0.88, 0.05, 0.05]}),
                detection([0.0, 0.0, 0.1, 0.1]), detection([300, 200, 40, 40]),
                box_only(np.array([0.45, 0.45, 0.1, 0.1], dtype=np.float32))]
        bad = good + [object()]
        loops = [
            (lambda: f.filter_in_roi(good), 5_000),
            (lambda: f.filter_in_roi(good, frame_sz=(100, 100), anchor_pt=(0, 0)), 5_000),
            (lambda: f.filter_in_roi(bad), 5_000),
            (lambda: RoiFilter([S(), E(), WHOLE()], (640, 480)), 1_000),
            (lambda: f._is_point_excluded_for_polygon(Point(0.5, 0.5), f._included_rois[0]), 5_000),
        ]
        assert_flat(loops)
    finally:
        quiet.disabled = False
