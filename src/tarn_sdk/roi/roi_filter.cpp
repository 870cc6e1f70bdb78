// tarn_sdk.roi.roi_filter: keeps the detections and tracks of a frame whose
// anchor point lies inside configured polygon regions, and tags each kept
// item with the ids and labels of the regions that admit it.
//
// Include regions admit the items inside them, exclude regions cut their
// overlap out of every include region, and a region without vertices lets
// through, untagged, whatever no include region admits.
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "tarn/caught.hpp"
#include "tarn/core.hpp"
#include "tarn/lookup.hpp"

namespace {

using tarn::arg;
using tarn::Ctx;

#define ID TARN_ID

py::object own(PyObject* result) {
    if (!result) tarn::throw_error();
    return py::reinterpret_steal<py::object>(result);
}

using tarn::borrow;

// What the containment queries are checked against before they take the
// short road (shapely's own point-in-geometry query on two floats, no Point
// built): shapely's classes and functions, and this module's own query
// methods.  Filled when the module is loaded; kept for the process.
struct Known {
    PyObject* point = nullptr;        // shapely.geometry.Point
    PyObject* contains_xy = nullptr;  // shapely.lib.contains_xy_scalar, when this shapely has it
    PyObject* prepare = nullptr;      // shapely.prepare
    std::vector<PyObject*> geometry_types;
    PyObject* float64 = nullptr;  // numpy.float64
    PyObject* float32 = nullptr;  // numpy.float32
    PyObject* ndarray = nullptr;  // numpy.ndarray
    PyObject* in_polygon = nullptr;
    PyObject* excluded = nullptr;
};
Known known;

bool is_shapely_geometry(py::handle geom) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(geom.ptr()));
    for (PyObject* t : known.geometry_types)
        if (t == type) return true;
    return false;
}

// Prepares a geometry that point queries will be made against, and makes one
// query so that its point index exists before the first frame.  Answers stay
// those of the unprepared geometry; only their cost changes.
void prepare_for_points(py::handle geom) {
    if (!known.prepare || !known.contains_xy || !is_shapely_geometry(geom)) return;
    tarn::call(known.prepare, {geom});
    py::object zero = own(PyFloat_FromDouble(0.0));
    tarn::call(known.contains_xy, {geom, zero, zero});
}

// ---------------------------------------------------------------------------
// RoiFilter
// ---------------------------------------------------------------------------

void init(Ctx& c, py::handle self, py::handle polygons, py::handle frame_sz) {
    tarn::setattr(self, ID("polygons"),
                  tarn::truth(polygons) ? tarn::call_method(c.g(ID("copy")), ID("deepcopy"), {polygons}) : py::none());
    tarn::setattr(self, ID("rois"), polygons);

    py::list size;
    if (tarn::truth(frame_sz)) {
        tarn::append(size, own(PyNumber_Float(tarn::getitem(frame_sz, tarn::integer(0)).ptr())));
        tarn::append(size, own(PyNumber_Float(tarn::getitem(frame_sz, tarn::integer(1)).ptr())));
    } else {
        tarn::append(size, own(PyFloat_FromDouble(1.0)));
        tarn::append(size, own(PyFloat_FromDouble(1.0)));
    }
    tarn::setattr(self, ID("frame_sz"), size);
    tarn::setattr(self, ID("_included_rois"), py::list());
    tarn::setattr(self, ID("_empty_polygon"), py::none());
    tarn::setattr(self, ID("_exclusion_intersections"), py::dict());

    py::object rois = tarn::getattr(self, ID("rois"));
    if (!tarn::truth(rois)) return;

    py::object keys = c.g(ID("RoiData"));
    py::object points_key = tarn::getattr(keys, ID("POINTS_KEY"));
    py::object include_key = tarn::getattr(keys, ID("INCLUDE_KEY"));

    // Every region gets its vertices as 32-bit floats and its polygon before
    // any region is classified.
    py::object np = c.g(ID("np"));
    py::object float32 = tarn::getattr(np, ID("float32"));
    py::object it = tarn::iter(rois);
    while (py::object region = tarn::next(it)) {
        py::object points = tarn::call_method_kw(np, ID("array"), {tarn::getitem(region, points_key)},
                                                 {{ID("dtype"), float32}});
        tarn::setitem(region, points_key, points);
        tarn::setitem(region, ID("shapely_polygon"), tarn::call(c.g(ID("Polygon")), {tarn::getitem(region, points_key)}));
    }

    py::list excludes;
    it = tarn::iter(rois);
    while (py::object region = tarn::next(it))
        if (!tarn::truth(tarn::getitem(region, include_key))) tarn::append(excludes, region);

    it = tarn::iter(rois);
    while (py::object region = tarn::next(it)) {
        Py_ssize_t n = PyObject_Length(tarn::getitem(region, points_key).ptr());
        if (n < 0) tarn::throw_error();
        if (n == 0) {
            tarn::setattr(self, ID("_empty_polygon"), region);
            continue;
        }
        if (!tarn::truth(tarn::getitem(region, include_key))) continue;

        tarn::append(tarn::getattr(self, ID("_included_rois")), region);
        py::object polygon = tarn::getitem(region, ID("shapely_polygon"));
        py::list cuts;
        py::object ex = tarn::iter(excludes);
        while (py::object exclude = tarn::next(ex)) {
            py::object cut = tarn::call_method(polygon, ID("intersection"),
                                               {tarn::getitem(exclude, ID("shapely_polygon"))});
            if (tarn::truth(tarn::getattr(cut, ID("is_empty")))) continue;
            prepare_for_points(cut);
            tarn::append(cuts, cut);
        }
        prepare_for_points(polygon);
        tarn::setitem(tarn::getattr(self, ID("_exclusion_intersections")), own(PyLong_FromVoidPtr(region.ptr())), cuts);
    }
}

// The coordinate that shapely's Point stores for `v`, for the number types
// whose value it takes over unchanged.
enum class Coord { Other, Double, Single };

Coord plain_coordinate(py::handle v, double& out) {
    PyObject* o = v.ptr();
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(o));
    if (type == reinterpret_cast<PyObject*>(&PyFloat_Type) || type == known.float64) {
        out = PyFloat_AS_DOUBLE(o);
        return Coord::Double;
    }
    if (type == known.float32) {
        out = PyFloat_AsDouble(o);
        if (out == -1.0 && PyErr_Occurred()) tarn::throw_error();
        return Coord::Single;
    }
    if (type == reinterpret_cast<PyObject*>(&PyLong_Type) || type == reinterpret_cast<PyObject*>(&PyBool_Type)) {
        int overflow = 0;
        long long i = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (i == -1 && PyErr_Occurred()) tarn::throw_error();
        const long long exact = 1LL << 53;  // beyond this, rounding could differ
        if (overflow || i > exact || i < -exact) return Coord::Other;
        out = static_cast<double>(i);
        return Coord::Double;
    }
    return Coord::Other;
}

// The regions of `_included_rois` that admit one anchor point, in order.
class Matcher {
  public:
    Matcher(Ctx& c, py::handle self) : c_(c), self_(self) {}

    // Whether the query methods are this module's own, so that the point
    // needs no Point object.
    bool fast() {
        if (fast_ < 0) fast_ = own_queries() ? 1 : 0;
        return fast_ == 1;
    }

    py::list admitting(py::handle rx, py::handle ry) {
        double x = 0, y = 0;
        if (fast()) {
            Coord cx = plain_coordinate(rx, x);
            Coord cy = plain_coordinate(ry, y);
            if (cx != Coord::Other && cx == cy) return admitting_xy(rx, ry, x, y);
        }
        return admitting_point(rx, ry);
    }

  private:
    // As written: a Point, and the query methods called through the instance.
    py::list admitting_point(py::handle rx, py::handle ry) {
        py::object point = tarn::call(c_.g(ID("Point")), {rx, ry});
        py::list matched;
        py::object it = tarn::iter(tarn::getattr(self_, ID("_included_rois")));
        while (py::object region = tarn::next(it)) {
            if (tarn::truth(tarn::call_method(self_, ID("_is_point_in_polygon"), {point, region})) &&
                !tarn::truth(tarn::call_method(self_, ID("_is_point_excluded_for_polygon"), {point, region})))
                tarn::append(matched, region);
        }
        return matched;
    }

    // The same answers when the query methods are this module's own: shapely
    // asked with the point's two coordinates.
    py::list admitting_xy(py::handle rx, py::handle ry, double x, double y) {
        Query q{rx, ry, float_object(rx, x), float_object(ry, y), py::object()};
        py::list matched;
        py::object it = tarn::iter(tarn::getattr(self_, ID("_included_rois")));
        while (py::object region = tarn::next(it)) {
            if (contains(tarn::getitem(region, ID("shapely_polygon")), q) && !excluded(region, q))
                tarn::append(matched, region);
        }
        return matched;
    }

    struct Query {
        py::handle rx, ry;
        py::object x, y;
        py::object point;  // made only for a geometry that is not shapely's
    };

    static py::object float_object(py::handle v, double d) {
        return PyFloat_CheckExact(v.ptr()) ? borrow(v) : own(PyFloat_FromDouble(d));
    }

    bool contains(py::handle geom, Query& q) {
        if (is_shapely_geometry(geom)) return tarn::truth(tarn::call(known.contains_xy, {geom, q.x, q.y}));
        if (!q.point) q.point = tarn::call(c_.g(ID("Point")), {q.rx, q.ry});
        return tarn::truth(tarn::call_method(geom, ID("contains"), {q.point}));
    }

    bool excluded(py::handle region, Query& q) {
        py::object cuts = tarn::dict_get(tarn::getattr(self_, ID("_exclusion_intersections")),
                                         own(PyLong_FromVoidPtr(region.ptr())), py::list());
        py::object it = tarn::iter(cuts);
        while (py::object cut = tarn::next(it))
            if (contains(cut, q)) return true;
        return false;
    }

    bool own_queries() {
        if (!known.contains_xy || c_.g(ID("Point")).ptr() != known.point) return false;
        if (tarn::getattr(self_, ID("_is_point_in_polygon")).ptr() != known.in_polygon) return false;
        py::object ex = tarn::getattr(self_, ID("_is_point_excluded_for_polygon"));
        return PyMethod_Check(ex.ptr()) && PyMethod_GET_FUNCTION(ex.ptr()) == known.excluded &&
               PyMethod_GET_SELF(ex.ptr()) == self_.ptr();
    }

    Ctx& c_;
    py::handle self_;
    int fast_ = -1;
};

// The four values that unpacking `box` would give, when it is a numpy array
// of four native 64-bit floats (the box of a detection record).
bool float64_box(py::handle box, double out[4]) {
    if (reinterpret_cast<PyObject*>(Py_TYPE(box.ptr())) != known.ndarray) return false;
    Py_buffer view;
    if (PyObject_GetBuffer(box.ptr(), &view, PyBUF_RECORDS_RO) < 0) {
        PyErr_Clear();  // an array without a buffer form takes the general road
        return false;
    }
    bool ok = view.ndim == 1 && view.shape[0] == 4 && view.itemsize == 8 && view.format &&
              std::strcmp(view.format, "d") == 0;
    if (ok)
        for (int i = 0; i < 4; i++) std::memcpy(&out[i], static_cast<char*>(view.buf) + i * view.strides[0], 8);
    PyBuffer_Release(&view);
    return ok;
}

// A number whose arithmetic with a numpy 64-bit float is plain double
// arithmetic on `value`.
struct Plain {
    bool ok = false;
    double value = 0;
    explicit Plain(py::handle v) { ok = plain_coordinate(v, value) != Coord::Other; }
};

// A result that numpy would have warned about (overflow, invalid, underflow
// or division by zero), or that warnings could turn into an error.
bool unusual(double r, double a, double b, bool product_or_quotient) {
    if (!std::isfinite(r)) return true;
    if (r != 0 && std::fabs(r) < DBL_MIN) return true;
    return product_or_quotient && r == 0 && a != 0 && b != 0;
}

// The anchor point of a float64 box, computed as numpy computes it, when no
// step is unusual; false sends the box down the general road.
bool anchor_point(const double b[4], const Plain& ax, const Plain& ay, const Plain& fx, const Plain& fy,
                  double& rx, double& ry) {
    for (int i = 0; i < 4; i++)
        if (!std::isfinite(b[i])) return false;
    if (!ax.ok || !ay.ok || !std::isfinite(ax.value) || !std::isfinite(ay.value)) return false;
    // volatile: each step rounded on its own, never fused into one
    volatile double mx = b[2] * ax.value;
    volatile double my = b[3] * ay.value;
    if (unusual(mx, b[2], ax.value, true) || unusual(my, b[3], ay.value, true)) return false;
    volatile double x = b[0] + mx;
    volatile double y = b[1] + my;
    if (unusual(x, 0, 0, false) || unusual(y, 0, 0, false)) return false;
    if (b[2] > 1.0 && b[3] > 1.0) {
        if (!fx.ok || !fy.ok || fx.value == 0 || fy.value == 0) return false;
        volatile double qx = x / fx.value;
        volatile double qy = y / fy.value;
        if (unusual(qx, x, fx.value, true) || unusual(qy, y, fy.value, true)) return false;
        x = qx;
        y = qy;
    }
    rx = x;
    ry = y;
    return true;
}

bool greater(py::handle a, py::handle b) { return tarn::truth(own(PyObject_RichCompare(a.ptr(), b.ptr(), Py_GT))); }

py::object filter_items(Ctx& c, py::handle self, py::handle det_or_trk, py::handle frame_sz, py::handle anchor_pt) {
    py::object size = tarn::truth(frame_sz) ? borrow(frame_sz) : tarn::getattr(self, ID("frame_sz"));
    if (!tarn::truth(tarn::getattr(self, ID("rois")))) return borrow(det_or_trk);

    py::object fx = tarn::getitem(size, tarn::integer(0));
    py::object fy = tarn::getitem(size, tarn::integer(1));
    auto [ax, ay] = tarn::unpack<2>(anchor_pt);
    py::object one = own(PyFloat_FromDouble(1.0));
    Plain pax(ax), pay(ay), pfx(fx), pfy(fy);

    py::list result;
    Matcher matcher(c, self);
    py::object items = tarn::iter(det_or_trk);
    while (py::object item = tarn::next(items)) {
        bool track = tarn::has_attr(item, ID("info"));
        py::object tlwh = tarn::getattr(item, ID("tlwh"));
        py::object box = track ? tarn::dict_get(tarn::getattr(item, ID("info")), ID("rect"), tlwh) : tlwh;
        py::object rx, ry;
        double b[4], px, py;
        if (matcher.fast() && float64_box(box, b) && anchor_point(b, pax, pay, pfx, pfy, px, py)) {
            rx = own(PyFloat_FromDouble(px));
            ry = own(PyFloat_FromDouble(py));
        } else {
            auto [x, y, width, height] = tarn::unpack<4>(box);
            rx = own(PyNumber_Add(x.ptr(), own(PyNumber_Multiply(width.ptr(), ax.ptr())).ptr()));
            ry = own(PyNumber_Add(y.ptr(), own(PyNumber_Multiply(height.ptr(), ay.ptr())).ptr()));
            // A box wider and higher than the whole frame is in pixels.
            if (greater(width, one) && greater(height, one)) {
                rx = own(PyNumber_TrueDivide(rx.ptr(), fx.ptr()));
                ry = own(PyNumber_TrueDivide(ry.ptr(), fy.ptr()));
            }
        }

        py::list matched = matcher.admitting(rx, ry);
        if (PyList_GET_SIZE(matched.ptr()) > 0) {
            // Tags go on a copy, and a track's copy gets its own info mapping,
            // so the caller's items never change.
            py::object copy = tarn::getattr(c.g(ID("copy")), ID("copy"));
            py::object item_copy = tarn::call(copy, {item});
            if (track) tarn::setattr(item_copy, ID("info"), tarn::call(copy, {tarn::getattr(item, ID("info"))}));
            tarn::call_method(self, ID("_assign_roi_info"), {item_copy, matched, tarn::boolean(track)});
            tarn::append(result, item_copy);
        } else if (!tarn::getattr(self, ID("_empty_polygon")).is_none()) {
            tarn::append(result, item);
        }
    }
    return std::move(result);
}

py::object filter_in_roi(Ctx& c, py::handle self, py::handle det_or_trk, py::handle frame_sz, py::handle anchor_pt) {
    py::object error;
    py::object kept = tarn::catch_exception(
        [&]() -> py::object { return filter_items(c, self, det_or_trk, frame_sz, anchor_pt); },
        [&](py::error_already_set& e) -> py::object {
            error = tarn::caught(e);
            return py::object();
        });
    if (!error) return kept;
    // Logged once the caught error is let go: its release takes the
    // interpreter lock, which a thread ended at interpreter exit while
    // inside the logging call would no longer hold.
    tarn::call(c.g(ID("exception_traceback")), {c.g(ID("logger")), error});
    return py::list();
}

py::object is_point_excluded_for_polygon(Ctx&, py::handle self, py::handle point_shapely, py::handle polygon) {
    py::object cuts = tarn::dict_get(tarn::getattr(self, ID("_exclusion_intersections")),
                                     own(PyLong_FromVoidPtr(polygon.ptr())), py::list());
    py::object it = tarn::iter(cuts);
    while (py::object cut = tarn::next(it))
        if (tarn::truth(tarn::call_method(cut, ID("contains"), {point_shapely}))) return tarn::boolean(true);
    return tarn::boolean(false);
}

py::object is_point_in_polygon(Ctx&, py::handle point_shapely, py::handle polygon) {
    return tarn::call_method(tarn::getitem(polygon, ID("shapely_polygon")), ID("contains"), {point_shapely});
}

void assign_roi_info(Ctx& c, py::handle item_copy, py::handle matched_polygons, py::handle has_info_attr) {
    py::object keys = c.g(ID("RoiData"));
    py::object empty = own(PyUnicode_FromStringAndSize("", 0));
    py::list ids;
    py::object id_key = tarn::getattr(keys, ID("ROI_ID_KEY"));
    py::object it = tarn::iter(matched_polygons);
    while (py::object region = tarn::next(it)) tarn::append(ids, tarn::dict_get(region, id_key, empty));
    py::list names;
    py::object label_key = tarn::getattr(keys, ID("ROI_LABEL_KEY"));
    it = tarn::iter(matched_polygons);
    while (py::object region = tarn::next(it)) tarn::append(names, tarn::dict_get(region, label_key, empty));

    if (tarn::truth(has_info_attr)) {
        py::object key = c.g(ID("KEY"));
        tarn::setitem(tarn::getattr(item_copy, ID("info")), tarn::getattr(key, ID("ROI_ID")), ids);
        tarn::setitem(tarn::getattr(item_copy, ID("info")), tarn::getattr(key, ID("ROI_NAME")), names);
    } else {
        tarn::setattr(item_copy, ID("roi_id"), ids);
        tarn::setattr(item_copy, ID("roi_name"), names);
    }
}

void remember_shapely(tarn::Module& m) {
    known.point = m.get("Point").release().ptr();
    py::object shapely = own(PyImport_ImportModule("shapely"));
    known.contains_xy = tarn::lookup_attr(tarn::getattr(shapely, ID("lib")), ID("contains_xy_scalar")).release().ptr();
    known.prepare = tarn::lookup_attr(shapely, ID("prepare")).release().ptr();
    py::object geometry = own(PyImport_ImportModule("shapely.geometry"));
    known.geometry_types.clear();
    for (const char* name : {"Point", "LineString", "LinearRing", "Polygon", "MultiPoint", "MultiLineString",
                             "MultiPolygon", "GeometryCollection"})
        known.geometry_types.push_back(tarn::getattr(geometry, py::str(name)).release().ptr());
    py::object np = m.get("np");
    known.float64 = tarn::getattr(np, ID("float64")).release().ptr();
    known.float32 = tarn::getattr(np, ID("float32")).release().ptr();
    known.ndarray = tarn::getattr(np, ID("ndarray")).release().ptr();
}

void remember_queries(py::handle roi_filter) {
    // Read from the class, the static method comes back as its function.
    known.in_polygon = tarn::getattr(roi_filter, ID("_is_point_in_polygon")).release().ptr();
    known.excluded = tarn::getattr(roi_filter, ID("_is_point_excluded_for_polygon")).release().ptr();
}

}  // namespace

TARN_MODULE(roi_filter, "Region-of-interest filter: keeps the detections and tracks inside configured polygons.") {
    m.import("copy");
    m.import_as("numpy", "np");
    m.import_from("shapely.geometry", {"Point", "Polygon"});
    m.import_from("tarn_sdk.constants", {"KEY"});
    m.import_from("tarn_sdk.logging", {"exception_traceback", "get_logger"});
    m.set("logger", tarn::call(m.get("get_logger"), {ID("RoiFilter")}));
    remember_shapely(m);

    tarn::Class(m, "RoiData", "Key names of a region description.")
        .attr("POLYGON_INFO", py::str("polygon_roi"))
        .attr("ROI_ID_KEY", py::str("roi_id"))
        .attr("ROI_LABEL_KEY", py::str("label"))
        .attr("INCLUDE_KEY", py::str("include"))
        .attr("POINTS_KEY", py::str("points"))
        .attr("POLYGON_EDGE", tarn::integer(1))
        .finish();

    py::object roi_filter =
        tarn::Class(m, "RoiFilter",
                    "Keeps the items of a frame whose anchor point lies inside the configured regions.\n"
                    "\n"
                    "Args:\n"
                    "    polygons: region descriptions, dictionaries with \"roi_id\", \"label\", \"include\" and\n"
                    "        \"points\" (normalised [x, y] vertices; [] for the whole frame). Each dictionary is\n"
                    "        given its vertices as a float32 array and its \"shapely_polygon\".\n"
                    "    frame_sz: (width, height) in pixels, for boxes given in pixels; default [1.0, 1.0].\n")
            .def<init>("__init__", {arg("self"), arg("polygons") = py::none(), arg("frame_sz") = py::none()})
            .def<filter_in_roi>("filter_in_roi", {arg("self"), arg("det_or_trk"), arg("frame_sz") = py::none(),
                                                  arg("anchor_pt") = py::make_tuple(0.5, 0.5)})
            .def<is_point_excluded_for_polygon>("_is_point_excluded_for_polygon",
                                                {arg("self"), arg("point_shapely"), arg("polygon")})
            .static_def<is_point_in_polygon>("_is_point_in_polygon", {arg("point_shapely"), arg("polygon")})
            .static_def<assign_roi_info>("_assign_roi_info",
                                         {arg("item_copy"), arg("matched_polygons"), arg("has_info_attr")})
            .finish();
    remember_queries(roi_filter);
}
