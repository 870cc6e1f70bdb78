// tarn_sdk.detection.box_cull: non-maximum suppression of scored boxes.
//
// OpenCV's cv2.dnn.NMSBoxes does the suppression; this module turns the
// caller's parallel lists into what it takes (one float32 array per tlwh
// pixel box, one float per score) and its answer into a plain list of the
// kept positions, highest score first.
#include <cmath>

#include "tarn/core.hpp"
#include "tarn/library_call.hpp"
#include "tarn/numpy.hpp"

namespace {

using tarn::arg;
using tarn::Ctx;

#define ID TARN_ID

// np.array(box, dtype=np.float32).  Plain numbers are written straight into
// a new array, unless one would overflow float32, where numpy warns.
py::object float_box(Ctx& c, py::handle box) {
    double v[4];
    if (tarn::numpy::plain_box(box, v)) {
        float f[4];
        bool exact = true;
        for (int i = 0; i < 4; i++) {
            f[i] = static_cast<float>(v[i]);
            if (std::isfinite(v[i]) && !std::isfinite(f[i])) exact = false;
        }
        if (exact) return tarn::numpy::f32(f, 4);
    }
    py::object np = c.g(ID("np"));
    return tarn::call_kw(tarn::getattr(np, ID("array")), {box}, {{ID("dtype"), tarn::getattr(np, ID("float32"))}});
}

// float(score)
py::object float_score(py::handle score) {
    return tarn::steal(TARN_ENTER(PyNumber_Float(score.ptr())));
}

// The kept indices as a new flat list of ints, in the order given.
py::object kept_list(Ctx& c, py::object indices) {
    if (PyTuple_Check(indices.ptr())) indices = tarn::steal(TARN_ENTER(PySequence_List(indices.ptr())));
    Py_ssize_t n = TARN_ENTER(PyObject_Size(indices.ptr()));
    if (n < 0) tarn::throw_error();
    if (n == 0) return py::list();
    if (py::object flat = tarn::numpy::int_list(indices)) return flat;
    py::object array = tarn::call(tarn::getattr(c.g(ID("np")), ID("array")), {indices});
    return tarn::call_method(tarn::call_method(array, ID("flatten")), ID("tolist"));
}

py::object non_max_suppression_cv(Ctx& c, py::handle boxes, py::handle scores, py::handle score_threshold,
                                  py::handle iou_threshold) {
    if (PyList_GET_SIZE(boxes.ptr()) == 0) return py::list();

    py::list float_boxes;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(boxes.ptr()); i++) {
        py::object box = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(boxes.ptr(), i));
        tarn::append(float_boxes, float_box(c, box));
    }
    py::list float_scores;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(scores.ptr()); i++) {
        py::object score = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(scores.ptr(), i));
        tarn::append(float_scores, float_score(score));
    }

    py::object nms_boxes = tarn::getattr(tarn::getattr(c.g(ID("cv2")), ID("dnn")), ID("NMSBoxes"));
    py::object indices = tarn::library_call([&] {
        return tarn::call_kw(nms_boxes, {},
                             {{ID("bboxes"), float_boxes},
                              {ID("scores"), float_scores},
                              {ID("score_threshold"), score_threshold},
                              {ID("nms_threshold"), iou_threshold}});
    });
    return kept_list(c, std::move(indices));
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

    py::object unique_classes = tarn::steal(TARN_ENTER(PySet_New(class_ids.ptr())));  // hashes the ids
    py::list kept_indices;
    py::object classes = tarn::iter(unique_classes);
    while (py::object cls = tarn::next(classes)) {
        py::list cls_indices;
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(class_ids.ptr()); k++) {
            py::object id = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(class_ids.ptr(), k));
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

    m.def<non_max_suppression_cv>(
        "non_max_suppression_cv",
        {arg("boxes", "List[List[float]]"), arg("scores", "List[float]"), arg("score_threshold", "float") = 0.5,
         arg("iou_threshold", "float") = 0.5},
        "List[int]",
        "Indices of the boxes that survive non-maximum suppression, highest score first.\n"
        "\n"
        "boxes are [left, top, width, height] in pixels, scores their confidences (parallel\n"
        "lists); boxes scored below score_threshold take no part, and of two boxes whose\n"
        "intersection over union exceeds iou_threshold only the better-scored one is kept.\n");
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
