// tarn_sdk.detection.object: the Detection record and its list filters.
//
// A Detection keeps its box normalised to the frame (tlwh: left, top, width,
// height, the frame being the unit square), gives it in the tlbr and xyah
// layouts, and turns itself into the dictionary form keyed by KEY that
// records carry.  filter_labels keeps chosen labels; filter_iou_threshold
// drops low scores and overlaps through non_max_suppression_cv.
//
// Box arithmetic on plain finite numbers runs here in doubles, exactly as
// numpy would do it on float64; anything else (other dtypes, NaN,
// infinities, values numpy would warn about, odd objects) goes through
// numpy's own operations, so that results, errors and warnings are numpy's.
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "tarn/core.hpp"
#include "tarn/attrs.hpp"
#include "tarn/direct_init.hpp"
#include "tarn/number.hpp"
#include "tarn/numpy.hpp"

#include "float_boxes.hpp"

namespace {

using tarn::arg;
using tarn::Ctx;

#define ID TARN_ID

using tarn::borrow;
using tarn::steal;

using tarn::float_of;
using tarn::int_of;

py::object real(double v) { return steal(PyFloat_FromDouble(v)); }

bool all_finite(const double* v, int n) {
    for (int i = 0; i < n; i++)
        if (!std::isfinite(v[i])) return false;
    return true;
}

// KEY.<name>, KEY looked up now.  KEY is a table of texts: a class of the
// plain metaclass holding an exact str under the name gives it as it is,
// read without the attribute machinery.
py::object key(Ctx& c, py::handle name) {
    py::object table = c.g(ID("KEY"));
    if (py::handle text = tarn::class_text(table, name)) return borrow(text);
    return tarn::getattr(table, name);
}

// Python operators on objects.
py::object add(py::handle a, py::handle b) { return tarn::binary(PyNumber_Add, a, b); }
py::object sub(py::handle a, py::handle b) { return tarn::binary(PyNumber_Subtract, a, b); }
py::object mul(py::handle a, py::handle b) { return tarn::binary(PyNumber_Multiply, a, b); }
py::object div(py::handle a, py::handle b) { return tarn::binary(PyNumber_TrueDivide, a, b); }
bool less(py::handle a, py::handle b) { return tarn::compare(a, b, Py_LT); }
// max(a, b) and min(a, b) as the built-ins pick: the later one only when
// strictly greater (smaller).
py::object max_of(py::handle a, py::handle b) { return borrow(less(a, b) ? b : a); }
py::object min_of(py::handle a, py::handle b) { return borrow(less(b, a) ? b : a); }

// [n:] and [:n]
py::object from(Py_ssize_t n) { return steal(PySlice_New(tarn::integer(n).ptr(), nullptr, nullptr)); }
py::object upto(Py_ssize_t n) { return steal(PySlice_New(nullptr, tarn::integer(n).ptr(), nullptr)); }

// obj[index] op= operand(), as the statement does it: the item is read
// before the operand is worked out.
template <class Operand, class Op>
void update_item(py::handle obj, py::handle index, Operand operand, Op op) {
    py::object item = tarn::getitem(obj, index);
    py::object value = operand();
    tarn::setitem(obj, index, steal(TARN_ENTER(op(item.ptr(), value.ptr()))));
}

// ---------------------------------------------------------------------------
// Detection
// ---------------------------------------------------------------------------

// roi_id / roi_name on the parameter path: a list as it is, None a new
// empty list, any other value a one-element list.
py::object region_list(py::handle v) {
    if (PyList_Check(v.ptr())) return borrow(v);
    py::list l;
    if (!v.is_none()) tarn::append(l, v);
    return std::move(l);
}

// det.get(KEY.<name>, default), the default made only when it is needed.
template <class Default>
py::object entry(Ctx& c, py::handle det, py::handle name, Default make_default) {
    py::object k = key(c, name);
    if (PyDict_CheckExact(det.ptr())) {
        if (py::object v = tarn::dict_find(det, k)) return v;
        return make_default();
    }
    return tarn::call_method(det, ID("get"), {k, make_default()});
}

py::object get_tlwh(Ctx& c, py::handle tlwh, py::handle frame_sz);

// self._get_tlwh(tlwh, frame_sz).  When what the instance gives for the
// name is this module's own static method, its body runs at once, without
// the call machinery.
py::object normalised(py::handle self, py::handle tlwh, py::handle frame_sz) {
    py::object found = tarn::getattr(self, ID("_get_tlwh"));
    if (tarn::runs_body<get_tlwh>(found)) {
        Ctx own{tarn::function_globals(found.ptr()), found.ptr()};
        return get_tlwh(own, tlwh, frame_sz);
    }
    return tarn::call(found, {tlwh, frame_sz});
}

py::object init(Ctx& c, py::handle self, py::handle class_id, py::handle label, py::handle score,
                py::handle tlwh, py::handle roi_id, py::handle roi_name, py::handle det, py::handle frame_sz) {
    if (PyDict_Check(det.ptr()) && tarn::truth(det)) {
        auto none = [] { return py::none(); };
        auto empty_list = []() -> py::object { return py::list(); };
        tarn::setattr(self, ID("class_id"), int_of(entry(c, det, ID("CLASS_ID"), [] { return tarn::integer(-1); })));
        tarn::setattr(self, ID("label"), tarn::str(entry(c, det, ID("LABEL"), [] { return borrow(ID("")); })));
        tarn::setattr(self, ID("score"), float_of(entry(c, det, ID("SCORE"), [] { return real(0.0); })));
        tarn::setattr(self, ID("roi_id"), entry(c, det, ID("ROI_ID"), empty_list));
        tarn::setattr(self, ID("roi_name"), entry(c, det, ID("ROI_NAME"), empty_list));
        py::object box = entry(c, det, ID("TLWH"), none);
        tarn::setattr(self, ID("tlwh"), normalised(self, box, frame_sz));
        return py::none();
    }
    tarn::setattr(self, ID("class_id"), int_of(class_id));
    tarn::setattr(self, ID("label"), tarn::str(label));
    tarn::setattr(self, ID("score"), float_of(score));
    tarn::setattr(self, ID("roi_id"), region_list(roi_id));
    tarn::setattr(self, ID("roi_name"), region_list(roi_name));
    tarn::setattr(self, ID("tlwh"), normalised(self, tlwh, frame_sz));
    return py::none();
}

// The clipping of _get_tlwh on doubles.  False when numpy would have met a
// non-finite value on the way (and warned, or given one): the caller then
// does it with numpy.
bool clip_box(const double b[4], double frame_w, double frame_h, double out[4]) {
    const double x = b[0], y = b[1], w = b[2], h = b[3];
    const double right = x + w, bottom = y + h;
    if (!std::isfinite(right) || !std::isfinite(bottom)) return false;
    double xmin, ymin, xmax, ymax;
    if (w < 1.0) {
        xmin = 0 > x ? 0.0 : x;
        ymin = 0 > y ? 0.0 : y;
        xmax = 1.0 < right ? 1.0 : right;
        ymax = 1.0 < bottom ? 1.0 : bottom;
    } else {
        xmin = (0 > x ? 0.0 : x) / frame_w;
        ymin = (0 > y ? 0.0 : y) / frame_h;
        xmax = (frame_w < right ? frame_w : right) / frame_w;
        ymax = (frame_h < bottom ? frame_h : bottom) / frame_h;
    }
    out[0] = xmin;
    out[1] = ymin;
    out[2] = xmax - xmin;
    out[3] = ymax - ymin;
    return all_finite(out, 4);
}

py::object get_tlwh(Ctx& c, py::handle tlwh, py::handle frame_sz) {
    py::object frame_w, frame_h;  // empty: 1.0
    double frame[2] = {1.0, 1.0};
    bool plain = true;
    if (!frame_sz.is_none()) {
        auto [w, h] = tarn::unpack<2>(frame_sz);
        frame_w = std::move(w);
        frame_h = std::move(h);
        plain = tarn::numpy::plain_real(frame_w.ptr(), frame[0]) && tarn::numpy::plain_real(frame_h.ptr(), frame[1]) &&
                all_finite(frame, 2) && frame[0] != 0 && frame[1] != 0;
    }
    double box[4], out[4];
    if (plain && tarn::numpy::plain_box(tlwh, box) && all_finite(box, 4) && clip_box(box, frame[0], frame[1], out))
        return tarn::numpy::f64(out, 4);
    if (!frame_w) {
        frame_w = real(1.0);
        frame_h = real(1.0);
    }

    py::object np = c.g(ID("np"));
    py::object ndarray = tarn::getattr(np, ID("ndarray"));
    int is_array = TARN_ENTER(PyObject_IsInstance(tlwh.ptr(), ndarray.ptr()));
    if (is_array < 0) tarn::throw_error();
    py::object array = is_array ? borrow(tlwh) : tarn::call(tarn::getattr(np, ID("asarray")), {tlwh});
    auto [x, y, w, h] = tarn::unpack<4>(array);
    py::object one = real(1.0), zero = tarn::integer(0);
    py::object xmin, ymin, xmax, ymax;
    if (less(w, one)) {
        xmin = max_of(x, zero);
        ymin = max_of(y, zero);
        xmax = min_of(add(x, w), one);
        ymax = min_of(add(y, h), one);
    } else {
        xmin = div(max_of(x, zero), frame_w);
        ymin = div(max_of(y, zero), frame_h);
        xmax = div(min_of(add(x, w), frame_w), frame_w);
        ymax = div(min_of(add(y, h), frame_h), frame_h);
    }
    py::object width = sub(xmax, xmin), height = sub(ymax, ymin);
    py::list values;
    for (py::handle v : {xmin, ymin, width, height}) tarn::append(values, v);
    py::object array_of = tarn::getattr(np, ID("array"));  // np.array before np.float64, as the call reads them
    return tarn::call_kw(array_of, {values}, {{ID("dtype"), tarn::getattr(np, ID("float64"))}});
}

py::object to_tlbr(Ctx&, py::handle self) {
    py::object tlwh = tarn::getattr(self, ID("tlwh"));
    double b[4];
    if (tarn::numpy::read_f64(tlwh, b, 4) && all_finite(b, 4)) {
        double out[4] = {b[0], b[1], b[2] + b[0], b[3] + b[1]};
        if (all_finite(out, 4)) return tarn::numpy::f64(out, 4);
    }
    // ret = tlwh.copy(); ret[2:] += ret[:2]
    py::object ret = tarn::call_method(tlwh, ID("copy"));
    update_item(ret, from(2), [&] { return tarn::getitem(ret, upto(2)); }, PyNumber_InPlaceAdd);
    return ret;
}

py::object to_xyah(Ctx&, py::handle self) {
    py::object tlwh = tarn::getattr(self, ID("tlwh"));
    double b[4];
    if (tarn::numpy::read_f64(tlwh, b, 4) && all_finite(b, 4)) {
        double out[4] = {b[0] + b[2] / 2, b[1] + b[3] / 2, b[2] / b[3], b[3]};
        if (all_finite(out, 4)) return tarn::numpy::f64(out, 4);
    }
    // ret = tlwh.copy(); ret[:2] += ret[2:] / 2; ret[2] /= ret[3]
    py::object ret = tarn::call_method(tlwh, ID("copy"));
    update_item(ret, upto(2), [&] { return div(tarn::getitem(ret, from(2)), tarn::integer(2)); }, PyNumber_InPlaceAdd);
    update_item(ret, tarn::integer(2), [&] { return tarn::getitem(ret, tarn::integer(3)); }, PyNumber_InPlaceTrueDivide);
    return ret;
}

// The box of the dictionary form: a list as it is, anything else rounded to
// 3 decimals through numpy (x * 1000, to nearest even, / 1000) as plain reals.
py::object dict_box(Ctx& c, py::handle tlwh) {
    if (PyList_Check(tlwh.ptr())) return borrow(tlwh);
    double b[4], r[4];
    if (tarn::numpy::read_f64(tlwh, b, 4) && all_finite(b, 4)) {
        for (int i = 0; i < 4; i++) r[i] = b[i] * 1000.0;
        if (all_finite(r, 4)) {
            py::list out;
            for (int i = 0; i < 4; i++) tarn::append(out, real(std::nearbyint(r[i]) / 1000.0));
            return std::move(out);
        }
    }
    py::object np = c.g(ID("np"));
    py::object array = tarn::call(tarn::getattr(np, ID("asarray")), {tlwh});
    py::object rounded = tarn::call(tarn::getattr(np, ID("round")), {array, tarn::integer(3)});
    return tarn::call_method(rounded, ID("tolist"));
}

py::object to_dict(Ctx& c, py::handle self) {
    py::object d = steal(_PyDict_NewPresized(6));  // room for the six entries from the start
    if (!d) tarn::throw_error();
    // Each key is read before its value, as a dictionary display does.
    auto put = [&](py::handle name, auto value) {
        py::object k = key(c, name);
        tarn::setitem(d, k, value());
    };
    put(ID("CLASS_ID"), [&] { return int_of(tarn::getattr(self, ID("class_id"))); });
    put(ID("LABEL"), [&] { return tarn::str(tarn::getattr(self, ID("label"))); });
    put(ID("SCORE"), [&] {
        py::object score = float_of(tarn::getattr(self, ID("score")));
        return tarn::round_float(PyFloat_AS_DOUBLE(score.ptr()), 2);
    });
    put(ID("TLWH"), [&] { return dict_box(c, tarn::getattr(self, ID("tlwh"))); });
    put(ID("ROI_ID"), [&] { return tarn::getattr(self, ID("roi_id")); });
    put(ID("ROI_NAME"), [&] { return tarn::getattr(self, ID("roi_name")); });
    return d;
}

// ---------------------------------------------------------------------------
// Filters
// ---------------------------------------------------------------------------

using PixelBox = std::array<double, 4>;

// The boxes as float32 values, as np.array(box, dtype=np.float32) makes
// them of a float64 array; false when one of them overflows float32 (numpy
// warns then).
bool float32_boxes(const std::vector<PixelBox>& px, std::vector<tarn_detection::FloatBox>& out) {
    out.resize(px.size());
    for (std::size_t i = 0; i < px.size(); i++)
        for (int k = 0; k < 4; k++) {
            out[i][k] = static_cast<float>(px[i][k]);
            if (!std::isfinite(out[i][k])) return false;
        }
    return true;
}

py::object filter_iou_threshold(Ctx& c, py::handle detections, py::handle score_threshold,
                                py::handle iou_threshold, py::handle img_sz) {
    auto [img_w, img_h] = tarn::unpack<2>(img_sz);
    double scale[2];
    const bool plain_scale = tarn::numpy::plain_real(img_w.ptr(), scale[0]) &&
                             tarn::numpy::plain_real(img_h.ptr(), scale[1]) && all_finite(scale, 2);
    py::object np, factors;  // numpy and np.array([img_w, img_h, img_w, img_h]), when needed

    // While every box is plain, the pixel boxes are held as doubles and
    // their arrays made only when they are needed: no code runs in that
    // making, so when it happens is not seen.
    std::vector<PixelBox> plain;
    bool all_plain = true;
    py::list scores, boxes;
    py::object items = tarn::iter(detections);
    while (py::object d = tarn::next(items)) {
        tarn::append(scores, tarn::getattr(d, ID("score")));
        py::object tlwh = tarn::getattr(d, ID("tlwh"));
        double b[4];
        if (plain_scale && tarn::numpy::read_f64(tlwh, b, 4) && all_finite(b, 4)) {
            PixelBox px = {b[0] * scale[0], b[1] * scale[1], b[2] * scale[0], b[3] * scale[1]};
            if (all_finite(px.data(), 4)) {
                if (all_plain)
                    plain.push_back(px);
                else
                    tarn::append(boxes, tarn::numpy::f64(px.data(), 4));
                continue;
            }
        }
        if (all_plain) {
            all_plain = false;
            for (const PixelBox& px : plain) tarn::append(boxes, tarn::numpy::f64(px.data(), 4));
        }
        if (!factors) {
            np = c.g(ID("np"));
            py::list f;
            for (py::handle v : {img_w, img_h, img_w, img_h}) tarn::append(f, v);
            factors = tarn::call(tarn::getattr(np, ID("array")), {f});
        }
        tarn::append(boxes, mul(tarn::call(tarn::getattr(np, ID("array")), {tlwh}), factors));
    }

    py::object nms = c.g(ID("non_max_suppression_cv"));
    py::object indices;
    if (all_plain) {
        // box_cull's own function takes the boxes as float32 values; the
        // list of boxes, still empty, fills its parameter.
        std::vector<tarn_detection::FloatBox> f32;
        if (float32_boxes(plain, f32)) {
            tarn_detection::FloatBoxes payload{f32.data(), static_cast<Py_ssize_t>(f32.size())};
            PyObject* args[4] = {boxes.ptr(), scores.ptr(), score_threshold.ptr(), iou_threshold.ptr()};
            indices = tarn::call_native(nms, tarn_detection::kFloatBoxesRoad, args, 4, &payload);
        }
        if (!indices)
            for (const PixelBox& px : plain) tarn::append(boxes, tarn::numpy::f64(px.data(), 4));
    }
    if (!indices)
        indices = tarn::call_kw(nms, {},
                                {{ID("scores"), scores},
                                 {ID("boxes"), boxes},
                                 {ID("score_threshold"), score_threshold},
                                 {ID("iou_threshold"), iou_threshold}});
    py::list kept;
    py::object positions = tarn::iter(indices);
    while (py::object i = tarn::next(positions)) tarn::append(kept, tarn::getitem(detections, i));
    return std::move(kept);
}

// A text whose characters are in place (before 3.12 one made through the
// old C API may not be until the interpreter readies it).
bool ready(PyObject* text) {
#if PY_VERSION_HEX < 0x030C0000
    return PyUnicode_IS_READY(text);
#else
    (void)text;
    return true;
#endif
}

// Two ready exact texts of equal content, as str.__eq__ finds them (which
// runs no code).
bool same_text(PyObject* a, PyObject* b) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    if (n != PyUnicode_GET_LENGTH(b)) return false;
    const int kind = PyUnicode_KIND(a);
    if (kind != PyUnicode_KIND(b)) return false;
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<std::size_t>(n) * kind) == 0;
}

// Whether the exact list or tuple `seq` holds `el` as `el in seq` decides:
// that type's containment loop, the item compared with the label (the label
// with the item before 3.9), the list's length taken anew at each step; a
// label and an item that are both exact texts are compared here.
bool sequence_has(PyObject* seq, bool list, PyObject* el) {
    int text = -1;  // whether el is a ready exact text, found when first needed
    for (Py_ssize_t i = 0; i < Py_SIZE(seq); i++) {
        PyObject* item = list ? PyList_GET_ITEM(seq, i) : PyTuple_GET_ITEM(seq, i);
        if (item == el) return true;
        if (text < 0) text = PyUnicode_CheckExact(el) && ready(el);
        if (text && PyUnicode_CheckExact(item) && ready(item)) {
            if (same_text(item, el)) return true;
            continue;
        }
        py::object held = borrow(item);  // the comparison may take it out of the list
#if PY_VERSION_HEX < 0x03090000
        const int r = TARN_ENTER(PyObject_RichCompareBool(el, item, Py_EQ));
#else
        const int r = TARN_ENTER(PyObject_RichCompareBool(item, el, Py_EQ));
#endif
        if (r < 0) tarn::throw_error();
        if (r) return true;
    }
    return false;
}

// kept.append(item) for a list of this function's own: stored in place
// while the list has room, as the interpreter's own appends do, otherwise
// through PyList_Append, which grows it the same way.
inline void append_own(PyObject* kept, PyObject* item) {
    auto* l = reinterpret_cast<PyListObject*>(kept);
    const Py_ssize_t n = Py_SIZE(kept);
    if (n < l->allocated) {
        PyList_SET_ITEM(kept, n, borrow(item).release().ptr());
#if PY_VERSION_HEX < 0x03090000
        Py_SIZE(kept) = n + 1;
#else
        Py_SET_SIZE(l, n + 1);
#endif
        return;
    }
    if (PyList_Append(kept, item) < 0) tarn::throw_error();
}

py::object filter_labels(Ctx&, py::handle detections, py::handle labels_to_detect) {
    if (labels_to_detect.is_none()) return borrow(detections);
    Py_ssize_t n = TARN_ENTER(PyObject_Size(labels_to_detect.ptr()));
    if (n < 0) tarn::throw_error();
    if (n == 0) return borrow(detections);
    PyObject* const labels = labels_to_detect.ptr();
    const bool labels_list = PyList_CheckExact(labels);
    const bool labels_sequence = labels_list || PyTuple_CheckExact(labels);
    PyObject* const name = ID("label").ptr();
    py::list kept;
    // d.label in labels_to_detect, and d kept when it is
    auto take = [&](PyObject* d) {
        py::object label = steal(TARN_ENTER(PyObject_GetAttr(d, name)));
        bool has;
        if (labels_sequence)  // (the label that is the first wanted one found at once)
            has = (Py_SIZE(labels) > 0 && (labels_list ? PyList_GET_ITEM(labels, 0) : PyTuple_GET_ITEM(labels, 0)) ==
                                              label.ptr()) ||
                  sequence_has(labels, labels_list, label.ptr());
        else
            has = tarn::contains(labels_to_detect, label);
        if (has) append_own(kept.ptr(), d);
    };
    // A list or a tuple is walked by position, as its iterator walks it:
    // the list's length is taken anew for each step.
    PyObject* seq = detections.ptr();
    const bool list = PyList_CheckExact(seq);
    if (list || PyTuple_CheckExact(seq)) {
        for (Py_ssize_t i = 0; i < Py_SIZE(seq); i++) {
            py::object d = borrow(list ? PyList_GET_ITEM(seq, i) : PyTuple_GET_ITEM(seq, i));
            take(d.ptr());
        }
        return std::move(kept);
    }
    py::object items = tarn::iter(detections);
    while (py::object d = tarn::next(items)) take(d.ptr());
    return std::move(kept);
}

}  // namespace

TARN_MODULE(object, "Detection records, their box layouts and dictionary form, and label and overlap filters.") {
    m.import_as("numpy", "np");
    m.import_from("tarn_sdk.detection.box_cull", {"non_max_suppression_cv"});
    m.import_from("tarn_sdk.constants", {"KEY"});

    py::object detection = tarn::Class(m, "Detection",
                "One object found in a frame: class id, label, score, the regions of interest it lies\n"
                "in, and its box as tlwh (left, top, width, height) normalised to the frame.\n"
                "\n"
                "Built from the arguments, or, when det is a non-empty dict, from a dictionary made\n"
                "by to_dict() (the other box and class arguments are then ignored).  A box whose\n"
                "width is below 1.0 is taken as normalised; any other as pixels of a frame of\n"
                "frame_sz (width, height), default (1.0, 1.0).  The box is clipped to the frame.\n")
        .def<init>("__init__", {arg("self"), arg("class_id") = -1, arg("label") = "", arg("score") = 0.0,
                                arg("tlwh") = py::none(), arg("roi_id") = py::none(), arg("roi_name") = py::none(),
                                arg("det") = py::none(), arg("frame_sz") = py::none()})
        .static_def<get_tlwh>("_get_tlwh", {arg("tlwh"), arg("frame_sz")})
        .def<to_tlbr>("to_tlbr", {arg("self")}, nullptr, "The box as [left, top, right, bottom], a new array.")
        .def<to_xyah>("to_xyah", {arg("self")}, nullptr,
                      "The box as [centre x, centre y, width / height, height], a new array.")
        .def<to_dict>("to_dict", {arg("self")}, nullptr,
                      "The dictionary form keyed by KEY: score rounded to 2 decimals, box to 3.")
        .finish();
    tarn::direct_init(detection);

    m.def<filter_iou_threshold>(
        "filter_iou_threshold",
        {arg("detections"), arg("score_threshold"), arg("iou_threshold"), arg("img_sz")}, nullptr,
        "The detections kept by non-maximum suppression of their boxes in pixels of a frame of\n"
        "img_sz (width, height), highest score first.\n");
    m.def<filter_labels>("filter_labels", {arg("detections"), arg("labels_to_detect")}, nullptr,
                         "The detections whose label is in labels_to_detect; all of them (the very\n"
                         "object passed) when labels_to_detect is None or empty.\n");
}
