"""Cost of the region-of-interest filter per frame.

Run: python bench/bench_roi.py [--quick]

One frame holds 100 detections (normalised float64 boxes) and the filter has
3 include regions and 1 exclude region that cuts into two of them.  Prints the
best time per frame of RoiFilter.filter_in_roi next to the same containment
queries made from Python with shapely, Polygon.contains(Point(...)) for every
include region and, where it contains the point, for each exclusion
intersection of that region; once on plain polygons, once on prepared ones.
"""

import sys
import timeit

import numpy as np
import shapely
from shapely.geometry import Point, Polygon

from tarn_sdk.roi.roi_filter import RoiFilter

try:  # the detection record, when it is built in this tree
    from tarn_sdk.detection.object import Detection

    def detection(tlwh):
        return Detection(tlwh=tlwh)

    KIND = "Detection"
except ImportError:
    class PlainDetection:
        def __init__(self, tlwh):
            self.tlwh = np.asarray(tlwh, dtype=np.float64)
            self.score = 0.9
            self.label = "person"
            self.roi_id = []
            self.roi_name = []

    def detection(tlwh):
        return PlainDetection(tlwh)

    KIND = "plain object with tlwh"


def regions():
    return [
        {"roi_id": "door", "label": "door", "include": True,
         "points": [[0.05, 0.1], [0.45, 0.05], [0.5, 0.6], [0.1, 0.55]]},
        {"roi_id": "yard", "label": "yard", "include": True,
         "points": [[0.4, 0.3], [0.95, 0.35], [0.9, 0.95], [0.35, 0.9], [0.3, 0.6]]},
        {"roi_id": "gate", "label": "gate", "include": True,
         "points": [[0.7, 0.02], [0.98, 0.05], [0.95, 0.3], [0.72, 0.25]]},
        {"roi_id": "bin", "label": "bin", "include": False,
         "points": [[0.35, 0.4], [0.6, 0.4], [0.6, 0.65], [0.35, 0.65]]},
    ]


def frame_items(n=100, seed=3):
    rng = np.random.default_rng(seed)
    items = []
    for _ in range(n):
        w, h = rng.uniform(0.02, 0.2, 2)
        x, y = rng.uniform(0.0, 1.0 - w), rng.uniform(0.0, 1.0 - h)
        items.append(detection([x, y, w, h]))
    return items


def python_queries(includes, items):
    """The containment queries of one frame, from Python: one Point per item,
    one query per include region, one per exclusion intersection of a region
    that contains the point."""
    kept = 0
    for item in items:
        x, y, w, h = item.tlwh
        point = Point(x + w * 0.5, y + h * 0.5)
        hits = 0
        for polygon, cuts in includes:
            if polygon.contains(point) and not any(cut.contains(point) for cut in cuts):
                hits += 1
        kept += hits > 0
    return kept


def python_geometry(prepared):
    rs = regions()
    excludes = [Polygon(np.array(r["points"], dtype=np.float32)) for r in rs if not r["include"]]
    includes = []
    for r in rs:
        if r["include"]:
            polygon = Polygon(np.array(r["points"], dtype=np.float32))
            cuts = [c for c in (polygon.intersection(e) for e in excludes) if not c.is_empty]
            includes.append((polygon, cuts))
    if prepared:
        for polygon, cuts in includes:
            shapely.prepare(polygon)
            for c in cuts:
                shapely.prepare(c)
    return includes


def best(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=7)) / number


def main():
    number = 20 if "--quick" in sys.argv else 300
    items = frame_items()
    f = RoiFilter(regions(), (1280, 720))
    kept = f.filter_in_roi(items)
    plain, prepared = python_geometry(False), python_geometry(True)
    assert len(kept) == python_queries(plain, items) == python_queries(prepared, items)

    t_filter = best(lambda: f.filter_in_roi(items), number)
    t_plain = best(lambda: python_queries(plain, items), number)
    t_prepared = best(lambda: python_queries(prepared, items), number)
    cuts = sum(len(c) for c in f._exclusion_intersections.values())
    print("frame: %d %s items, 3 include regions, 1 exclude region (%d exclusion intersections), %d kept"
          % (len(items), KIND, cuts, len(kept)))
    print("%-52s %10s %8s" % ("", "per frame", "vs plain"))
    print("%-52s %7.1f us %8s" % ("Python Polygon.contains(Point(...)), plain polygons", t_plain * 1e6, "1.00"))
    print("%-52s %7.1f us %8.2f" % ("Python Polygon.contains(Point(...)), prepared", t_prepared * 1e6,
                                     t_prepared / t_plain))
    print("%-52s %7.1f us %8.2f   (target: at most 0.50)" % ("RoiFilter.filter_in_roi (copies and tags kept items)",
                                                              t_filter * 1e6, t_filter / t_plain))


if __name__ == "__main__":
    main()
