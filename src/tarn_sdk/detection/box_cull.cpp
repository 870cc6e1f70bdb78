// tarn_sdk.detection.box_cull: non-maximum suppression of scored boxes.
//
// OpenCV's cv2.dnn.NMSBoxes does the suppression; this module turns the
// caller's parallel lists into what it takes (one float32 array per tlwh
// pixel box, one float per score) and its answer into a plain list of the
// kept positions, highest score first.
//
// OpenCV reads a float32 array slowly, element by element through numpy
// scalars.  When NMSBoxes is OpenCV's own function and every box is four
// plain numbers, it is given each box as four floats holding the float32
// values instead: the same rectangles, read several times faster.
//
// non_max_suppression_cv has a native road (float_boxes.hpp) on which other
// kit modules hand it boxes already held as float32 values, with no array
// made per box; everything after the conversion of the boxes is shared.
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "tarn/core.hpp"
#include "tarn/library_call.hpp"
#include "tarn/number.hpp"
#include "tarn/numpy.hpp"

#include "float_boxes.hpp"

namespace {

using tarn::arg;
using tarn::Ctx;

#define ID TARN_ID

using tarn::borrow;
using tarn::steal;

using Box = tarn_detection::FloatBox;

// np.array(box, dtype=np.float32) for a box of plain numbers (tarn::numpy::
// plain_box), written straight into `out`; false for anything else, and for
// a value that would overflow float32, where numpy warns.
bool plain_float_box(py::handle box, Box& out) {
    double v[4];
    if (!tarn::numpy::plain_box(box, v)) return false;
    for (int i = 0; i < 4; i++) {
        out[i] = static_cast<float>(v[i]);
        if (std::isfinite(v[i]) && !std::isfinite(out[i])) return false;
    }
    return true;
}

py::object float_array(const Box& b) { return tarn::numpy::f32(b.data(), 4); }

// np.array(box, dtype=np.float32), through numpy.
py::object numpy_float_box(Ctx& c, py::handle box) {
    py::object np = c.g(ID("np"));
    py::object array_of = tarn::getattr(np, ID("array"));  // np.array before np.float32, as the call reads them
    return tarn::call_kw(array_of, {box}, {{ID("dtype"), tarn::getattr(np, ID("float32"))}});
}

// [float(s) for s in scores]
py::object float_list(py::handle scores) {
    Py_ssize_t n = PyList_GET_SIZE(scores.ptr());
    py::object out = steal(PyList_New(n));
    Py_ssize_t i = 0;
    // Exact floats are their own float(): no code runs while they are taken.
    for (; i < n && PyFloat_CheckExact(PyList_GET_ITEM(scores.ptr(), i)); i++)
        PyList_SET_ITEM(out.ptr(), i, borrow(PyList_GET_ITEM(scores.ptr(), i)).release().ptr());
    if (i == n) return out;
    // The rest one by one: a conversion may change the list it comes from.
    if (PyList_SetSlice(out.ptr(), i, n, nullptr) < 0) tarn::throw_error();
    for (; i < PyList_GET_SIZE(scores.ptr()); i++) {
        py::object score = borrow(PyList_GET_ITEM(scores.ptr(), i));
        tarn::append(out, tarn::float_of(score));
    }
    return out;
}

// Whether `fn` is OpenCV's own NMSBoxes, the built-in function of its
// binding.  Given boxes of plain floats instead of float32 arrays it makes
// the same rectangles of them (the float32 values, exactly), and no code of
// anyone's sees the boxes on the way.
bool opencv_nms(py::handle fn) {
    if (Py_TYPE(fn.ptr()) != &PyCFunction_Type) return false;
    auto* f = reinterpret_cast<PyCFunctionObject*>(fn.ptr());
    return f->m_self == nullptr && std::strcmp(f->m_ml->ml_name, "NMSBoxes") == 0;
}

// [[x, y, w, h], ...] of Python floats holding the float32 values.
py::object float_lists(const Box* boxes, Py_ssize_t n) {
    py::object out = steal(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; i++) {
        py::object box = steal(PyTuple_New(4));
        for (int k = 0; k < 4; k++) PyTuple_SET_ITEM(box.ptr(), k, steal(PyFloat_FromDouble(boxes[i][k])).release().ptr());
        PyList_SET_ITEM(out.ptr(), i, box.release().ptr());
    }
    return out;
}

// The kept indices as a new flat list of ints, in the order given.
py::object kept_list(Ctx& c, py::object indices) {
    if (py::object flat = tarn::numpy::int_list(indices)) return flat;  // OpenCV's usual answer
    if (PyTuple_Check(indices.ptr())) indices = steal(TARN_ENTER(PySequence_List(indices.ptr())));
    Py_ssize_t n = TARN_ENTER(PyObject_Size(indices.ptr()));
    if (n < 0) tarn::throw_error();
    if (n == 0) return py::list();
    py::object array = tarn::call(tarn::getattr(c.g(ID("np")), ID("array")), {indices});
    return tarn::call_method(tarn::call_method(array, ID("flatten")), ID("tolist"));
}

// NMSBoxes called with the boxes made (`bboxes`) and the converted scores.
py::object call_nms(Ctx& c, py::handle nms_boxes, py::handle bboxes, py::handle float_scores,
                    py::handle score_threshold, py::handle iou_threshold) {
    py::object indices = tarn::library_call([&] {
        return tarn::call_kw(nms_boxes, {},
                             {{ID("bboxes"), bboxes},
                              {ID("scores"), float_scores},
                              {ID("score_threshold"), score_threshold},
                              {ID("nms_threshold"), iou_threshold}});
    });
    return kept_list(c, std::move(indices));
}

// cv2.dnn.NMSBoxes, looked up now.
py::object nms_boxes_of(Ctx& c) { return tarn::getattr(tarn::getattr(c.g(ID("cv2")), ID("dnn")), ID("NMSBoxes")); }

// The rest of the call when every box was plain and is held as its float32
// values: the scores converted, then NMSBoxes given the boxes as floats when
// it is OpenCV's own, as float32 arrays otherwise.
py::object suppress_plain(Ctx& c, const Box* boxes, Py_ssize_t n, py::handle scores, py::handle score_threshold,
                          py::handle iou_threshold) {
    py::object float_scores = float_list(scores);
    py::object nms_boxes = nms_boxes_of(c);
    py::object bboxes;
    if (opencv_nms(nms_boxes)) {
        bboxes = float_lists(boxes, n);
    } else {
        bboxes = py::list();
        for (Py_ssize_t i = 0; i < n; i++) tarn::append(bboxes, float_array(boxes[i]));
    }
    return call_nms(c, nms_boxes, bboxes, float_scores, score_threshold, iou_threshold);
}

py::object non_max_suppression_cv(Ctx& c, py::handle boxes, py::handle scores, py::handle score_threshold,
                                  py::handle iou_threshold) {
    if (PyList_GET_SIZE(boxes.ptr()) == 0) return py::list();

    // Boxes of plain numbers are kept as their float32 values until it is
    // known what NMSBoxes is; the first other box turns them all into
    // arrays, as numpy makes them.
    std::vector<Box> plain;
    plain.reserve(static_cast<std::size_t>(PyList_GET_SIZE(boxes.ptr())));
    py::list float_boxes;  // the arrays, once a box is not plain
    bool all_plain = true;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(boxes.ptr()); i++) {
        py::object box = borrow(PyList_GET_ITEM(boxes.ptr(), i));
        Box b;
        if (all_plain && plain_float_box(box, b)) {
            plain.push_back(b);
            continue;
        }
        if (all_plain) {
            all_plain = false;
            for (const Box& earlier : plain) tarn::append(float_boxes, float_array(earlier));
        }
        Box one;
        tarn::append(float_boxes, plain_float_box(box, one) ? float_array(one) : numpy_float_box(c, box));
    }
    if (all_plain) return suppress_plain(c, plain.data(), static_cast<Py_ssize_t>(plain.size()), scores,
                                         score_threshold, iou_threshold);
    py::object float_scores = float_list(scores);
    return call_nms(c, nms_boxes_of(c), float_boxes, float_scores, score_threshold, iou_threshold);
}

// non_max_suppression_cv on its native road: the boxes come as their
// float32 values (tarn_detection::FloatBoxes).
PyObject* non_max_suppression_float_boxes(Ctx& c, PyObject* const* args, const void* payload) {
    const auto& boxes = *static_cast<const tarn_detection::FloatBoxes*>(payload);
    if (boxes.n == 0) return py::list().release().ptr();
    return suppress_plain(c, boxes.boxes, boxes.n, args[1], args[2], args[3]).release().ptr();
}

// [seq[i] for i in positions], with the list's own message for a position
// past its end.
py::object pick(py::handle seq, py::handle positions) {
    py::list out;
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(positions.ptr()); j++) {
        Py_ssize_t i = PyLong_AsSsize_t(PyList_GET_ITEM(positions.ptr(), j));
        if (i == -1 && PyErr_Occurred()) tarn::throw_error();
        PyObject* item = PyList_GetItem(seq.ptr(), i);
        if (!item) tarn::throw_error();
        tarn::append(out, item);
    }
    return std::move(out);
}

py::object non_max_suppression_cv_per_class(Ctx& c, py::handle boxes, py::handle scores, py::handle class_ids,
                                            py::handle score_threshold, py::handle iou_threshold) {
    if (PyList_GET_SIZE(boxes.ptr()) == 0) return py::list();

    py::object unique_classes = steal(TARN_ENTER(PySet_New(class_ids.ptr())));  // hashes the ids
    py::list kept_indices;
    py::object classes = tarn::iter(unique_classes);
    while (py::object cls = tarn::next(classes)) {
        py::list cls_indices;
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(class_ids.ptr()); k++) {
            py::object id = borrow(PyList_GET_ITEM(class_ids.ptr(), k));
            if (tarn::eq(id, cls)) tarn::append(cls_indices, tarn::integer(k));
        }
        py::object cls_boxes = pick(boxes, cls_indices);
        py::object cls_scores = pick(scores, cls_indices);
        py::object local_kept = tarn::call_kw(c.g(ID("non_max_suppression_cv")), {},
                                              {{ID("boxes"), cls_boxes},
                                               {ID("scores"), cls_scores},
                                               {ID("score_threshold"), score_threshold},
                                               {ID("iou_threshold"), iou_threshold}});
        py::object kept = tarn::iter(local_kept);
        while (py::object j = tarn::next(kept)) tarn::append(kept_indices, tarn::getitem(cls_indices, j));
    }
    return std::move(kept_indices);
}

}  // namespace

TARN_MODULE(box_cull, "Non-maximum suppression of scored boxes over OpenCV's NMSBoxes.") {
    m.import("cv2");
    m.import_as("numpy", "np");
    tarn::guard_library_calls();

    py::object nms = m.def<non_max_suppression_cv>(
        "non_max_suppression_cv",
        {arg("boxes", "List[List[float]]"), arg("scores", "List[float]"), arg("score_threshold", "float") = 0.5,
         arg("iou_threshold", "float") = 0.5},
        "List[int]",
        "Indices of the boxes that survive non-maximum suppression, highest score first.\n"
        "\n"
        "boxes are [left, top, width, height] in pixels, scores their confidences (parallel\n"
        "lists); boxes scored below score_threshold take no part, and of two boxes whose\n"
        "intersection over union exceeds iou_threshold only the better-scored one is kept.\n");
    tarn::publish_native(nms, tarn_detection::kFloatBoxesRoad, &non_max_suppression_float_boxes);
    m.def<non_max_suppression_cv_per_class>(
        "non_max_suppression_cv_per_class",
        {arg("boxes", "List[List[float]]"), arg("scores", "List[float]"), arg("class_ids", "List[Union[int, str]]"),
         arg("score_threshold", "float") = 0.5, arg("iou_threshold", "float") = 0.5},
        "List[int]",
        "Non-maximum suppression run separately on the boxes of each class id.\n"
        "\n"
        "Returns the kept indices grouped by class; the order of the groups is that of\n"
        "the set of class ids and is not fixed, each group is highest score first.\n");
}
