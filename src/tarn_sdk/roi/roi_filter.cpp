// tarn_sdk.roi.roi_filter: keeps the detections and tracks of a frame whose
// anchor point lies inside configured polygon regions, and tags each kept
// item with the ids and labels of the regions that admit it.
//
// Include regions admit the items inside them, exclude regions cut their
// overlap out of every include region, and a region without vertices lets
// through, untagged, whatever no include region admits.
//
// Per item the filter asks shapely whether a region contains the anchor
// point, copies the kept item and tags the copy.  Where that is exactly
// what the calls through the module's names would do (the query methods,
// Point, the geometry classes' contains, copy.copy and _assign_roi_info not
// replaced, the item an ordinary instance), it is done directly: shapely's
// query on two floats after a bounding-box test, a clone of the instance,
// the tags set in place.  What each such road stands on is looked up where
// the calls would look it up (Roads); nothing is kept from one call to the
// next.
#include <cfloat>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tarn/attrs.hpp"
#include "tarn/caught.hpp"
#include "tarn/core.hpp"
#include "tarn/lookup.hpp"
#include "tarn/number.hpp"
#include "tarn/numpy.hpp"

namespace {

using tarn::arg;
using tarn::borrow;
using tarn::Ctx;
using tarn::steal;

#define ID TARN_ID

// ---------------------------------------------------------------------------
// Looking at what a direct road stands on, without running anyone's code
// ---------------------------------------------------------------------------

// dict[name] for an exact dict, held; an empty object when the dict is not
// one or has no such entry.
py::object entry(py::handle dict, py::handle name) {
    if (!dict || !PyDict_CheckExact(dict.ptr())) return {};
    return tarn::dict_find(dict, name);
}

// The namespace that attribute reads of `module` look in, when it is of the
// interpreter's own module type; an empty object otherwise.
py::object namespace_of(py::handle module) {
    if (!module || !PyModule_CheckExact(module.ptr())) return {};
    return borrow(PyModule_GetDict(module.ptr()));
}

// module.<name> for such a module whose namespace holds the name (no
// attribute of the module type itself goes by the names asked for here).
py::object module_entry(py::handle module, py::handle name) { return entry(namespace_of(module), name); }

// sys.modules[name]
py::object loaded(py::handle name) { return entry(PyImport_GetModuleDict(), name); }

bool same_text(PyObject* a, py::handle b) {
    return a == b.ptr() || (a && PyUnicode_CheckExact(a) && PyUnicode_Compare(a, b.ptr()) == 0);
}

// A function defined by Python code run in the namespace `globals` (a
// module's own function) whose code is named `name`.
bool defined_in(PyObject* fn, py::handle globals, py::handle name) {
    if (!fn || !globals || !PyFunction_Check(fn) || PyFunction_GET_GLOBALS(fn) != globals.ptr()) return false;
    PyObject* code = PyFunction_GET_CODE(fn);
    return code && PyCode_Check(code) && same_text(reinterpret_cast<PyCodeObject*>(code)->co_name, name);
}

// A built-in function of a C library, by its name: Python code cannot make
// one.
bool builtin_named(py::handle fn, const char* name) {
    if (!fn || Py_TYPE(fn.ptr()) != &PyCFunction_Type) return false;
    return std::strcmp(reinterpret_cast<PyCFunctionObject*>(fn.ptr())->m_ml->ml_name, name) == 0;
}

// A numpy ufunc by its name (numpy's own static type; Python classes are
// heap types).
bool ufunc_named(py::handle fn, const char* name) {
    if (!fn) return false;
    PyTypeObject* type = Py_TYPE(fn.ptr());
    if ((type->tp_flags & Py_TPFLAGS_HEAPTYPE) || std::strcmp(type->tp_name, "numpy.ufunc") != 0) return false;
    py::object own_name = tarn::getattr(fn, ID("__name__"));
    return PyUnicode_Check(own_name.ptr()) && PyUnicode_CompareWithASCIIString(own_name.ptr(), name) == 0;
}

// A static type of numpy's, by its name.
bool numpy_type(PyTypeObject* type, const char* name) {
    return !(type->tp_flags & Py_TPFLAGS_HEAPTYPE) && std::strcmp(type->tp_name, name) == 0;
}

// What obj.<name> finds on the class, when the instance's attribute reads
// are the interpreter's plain ones and its attribute dictionary does not
// shadow the name; an empty handle otherwise.  Borrowed from the class.
py::handle from_class(py::handle obj, py::handle name) {
    PyTypeObject* type = Py_TYPE(obj.ptr());
    if (type->tp_getattro != PyObject_GenericGetAttr) return {};
    PyObject** slot = _PyObject_GetDictPtr(obj.ptr());
    if (slot && *slot) {
        if (!PyDict_CheckExact(*slot)) return {};
        if (tarn::contains(borrow(*slot), name)) return {};
    }
    // _PyType_Lookup neither raises nor runs code of the class's.
    return _PyType_Lookup(type, name.ptr());
}

// The kit function that self.<name>(...) runs with self when it is this
// module's function running the body F: a method of the class (is_static
// false) or the function of a static method; an empty object otherwise.
template <auto F>
py::object own_method(py::handle self, py::handle name, bool is_static) {
    py::handle found = from_class(self, name);
    if (!found) return {};
    py::object fn;
    if (is_static) {
        if (Py_TYPE(found.ptr()) != &PyStaticMethod_Type) return {};
        // staticmethod.__get__ hands out the function it holds.
        fn = steal(PyStaticMethod_Type.tp_descr_get(found.ptr(), self.ptr(), nullptr));
    } else {
        fn = borrow(found);
    }
    return tarn::runs_body<F>(fn) ? fn : py::object();
}

// Whether obj.<name> reads nothing but the instance's own attributes (the
// plain attribute access and nothing of that name on the class), so that
// reading it runs no code.
bool instance_only(py::handle obj, py::handle name) {
    PyTypeObject* type = Py_TYPE(obj.ptr());
    return type->tp_getattro == PyObject_GenericGetAttr && !_PyType_Lookup(type, name.ptr());
}

// Whether obj.<name> = value stores into the instance's own attributes and
// nothing else.
bool instance_store(py::handle obj, py::handle name) {
    PyTypeObject* type = Py_TYPE(obj.ptr());
    return type->tp_setattro == PyObject_GenericSetAttr && !_PyType_Lookup(type, name.ptr());
}

// ---------------------------------------------------------------------------
// The geometry library
// ---------------------------------------------------------------------------

// Whether `geometry.contains(Point(x, y))` runs nothing but shapely's own
// code, through this module's Point, so that shapely's scalar query on the
// two coordinates gives the same answer without a Point.  ready() looks
// everything up afresh (Roads asks again whenever code may have run):
//
//   Point(x, y)          roi_filter.Point is shapely.geometry.point.Point,
//                        with shapely's __new__ and the base's __init__;
//   geometry.contains    the function of shapely.geometry.base, found on the
//                        geometry's class (its instances have no dictionary),
//   shapely.lib.*        which asks shapely.lib's built-ins
//                        is_valid_input_scalar and contains_scalar.
class Shapely {
  public:
    explicit Shapely(Ctx& c) : c_(c) {}

    // Whether shapely's library module is loaded with its geometry type:
    // enough to prepare shapely's geometries (is_geometry).
    bool library() {
        lib_ = loaded(ID("shapely.lib"));
        py::object lib_ns = namespace_of(lib_);
        if (!lib_ns) return false;
        geometry_ = entry(lib_ns, ID("Geometry"));
        return geometry_ && PyType_Check(geometry_.ptr()) &&
               !(reinterpret_cast<PyTypeObject*>(geometry_.ptr())->tp_flags & Py_TPFLAGS_HEAPTYPE);
    }

    // Whether the road stands now for Point and the library's functions.
    bool ready() {
        if (!library()) return false;
        py::object lib_ns = namespace_of(lib_);
        contains_xy_ = entry(lib_ns, ID("contains_xy_scalar"));
        if (!builtin_named(contains_xy_, "contains_xy_scalar") ||
            !builtin_named(entry(lib_ns, ID("contains_scalar")), "contains_scalar") ||
            !builtin_named(entry(lib_ns, ID("is_valid_input_scalar")), "is_valid_input_scalar"))
            return false;
        py::object shapely = loaded(ID("shapely"));
        base_ns_ = namespace_of(loaded(ID("shapely.geometry.base")));
        if (!shapely || module_entry(shapely, ID("lib")).ptr() != lib_.ptr() ||
            entry(base_ns_, ID("shapely")).ptr() != shapely.ptr())
            return false;
        point_ = c_.g(ID("Point"));
        return shapely_point(point_);
    }

    // roi_filter.Point, as ready() found it.
    py::handle point_class() const { return point_; }

    // geometry.contains(Point(x, y)) of a geometry of a shapely class
    // (shapely_class), through shapely's query on the two floats.
    bool contains(py::handle geometry, py::handle x, py::handle y) {
        return tarn::truth(tarn::call(contains_xy_, {geometry, x, y}));
    }

    bool shapely_class(PyTypeObject* type) const {
        if (Py_TYPE(type) != &PyType_Type || !is_geometry(type) || type->tp_getattro != PyObject_GenericGetAttr ||
            type->tp_dictoffset != 0)
            return false;
#if PY_VERSION_HEX >= 0x030B0000
        if (type->tp_flags & Py_TPFLAGS_MANAGED_DICT) return false;
#endif
        return defined_in(_PyType_Lookup(type, ID("contains").ptr()), base_ns_, ID("contains"));
    }

    py::handle lib() const { return lib_; }

    // An instance of shapely's geometry type (with library() standing).
    bool is_geometry(PyTypeObject* type) const {
        return PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(geometry_.ptr()));
    }

  private:
    bool shapely_point(py::handle point) {
        if (!PyType_Check(point.ptr()) || Py_TYPE(point.ptr()) != &PyType_Type) return false;
        py::object point_ns = namespace_of(loaded(ID("shapely.geometry.point")));
        if (entry(point_ns, ID("Point")).ptr() != point.ptr()) return false;
        auto* type = reinterpret_cast<PyTypeObject*>(point.ptr());
        if (!is_geometry(type)) return false;
        PyObject* init = _PyType_Lookup(type, ID("__init__").ptr());
        if (!init || init != _PyType_Lookup(reinterpret_cast<PyTypeObject*>(geometry_.ptr()), ID("__init__").ptr()))
            return false;
        PyObject* new_ = _PyType_Lookup(type, ID("__new__").ptr());
        if (!new_ || Py_TYPE(new_) != &PyStaticMethod_Type) return false;
        py::object fn = steal(PyStaticMethod_Type.tp_descr_get(new_, nullptr, point.ptr()));
        return defined_in(fn.ptr(), point_ns, ID("__new__"));
    }

    Ctx& c_;
    py::object lib_, contains_xy_, geometry_, base_ns_, point_;
};

// Prepares the shapely geometries of `geometries` (a list) that point
// queries will be made against, all in one call of shapely's prepare, and,
// where the scalar query road stands, makes one query of each so that its
// point index exists before the first frame.  Answers stay those of the
// unprepared geometries; only their cost changes (also for the geometries'
// own contains, which shapely answers with a prepared geometry when it has
// one).
void prepare_for_points(Ctx& c, py::handle geometries) {
    if (PyList_GET_SIZE(geometries.ptr()) == 0) return;
    Shapely shapely(c);
    if (!shapely.library()) return;
    py::object prepare = module_entry(shapely.lib(), ID("prepare"));
    if (!ufunc_named(prepare, "prepare")) return;
    py::list own;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(geometries.ptr()); i++) {
        py::handle geometry = PyList_GET_ITEM(geometries.ptr(), i);
        if (shapely.is_geometry(Py_TYPE(geometry.ptr()))) tarn::append(own, geometry);
    }
    if (PyList_GET_SIZE(own.ptr()) == 0) return;
    tarn::call(prepare, {own});
    if (!shapely.ready()) return;
    py::object zero = steal(PyFloat_FromDouble(0.0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(own.ptr()); i++) {
        py::handle geometry = PyList_GET_ITEM(own.ptr(), i);
        if (shapely.shapely_class(Py_TYPE(geometry.ptr()))) shapely.contains(geometry, zero, zero);
    }
}

// ---------------------------------------------------------------------------
// Copies
// ---------------------------------------------------------------------------

// Whether copy.copy of an instance of `cls` is what the standard library's
// copy.copy makes of an ordinary object (copyreg.__newobj__(cls), then
// _reconstruct updating the new instance's attribute dictionary with the
// item's), as far as the class decides: an ordinary class that defines none
// of the copy and pickle hooks (__copy__, __reduce_ex__, __reduce__,
// __getstate__, __setstate__, __getnewargs__, __getnewargs_ex__, __new__),
// has no slots (its __slotnames__, which the first copy.copy of an instance
// records on the class itself, empty) and keeps nothing outside its
// attribute dictionary.
bool ordinary_class(PyTypeObject* cls) {
    if (Py_TYPE(cls) != &PyType_Type || !(cls->tp_flags & Py_TPFLAGS_HEAPTYPE) || cls->tp_itemsize != 0 ||
        PyType_IsSubtype(cls, &PyType_Type) || cls->tp_getattro != PyObject_GenericGetAttr ||
        cls->tp_setattro != PyObject_GenericSetAttr || cls->tp_new != PyBaseObject_Type.tp_new)
        return false;
    if (_PyType_Lookup(cls, ID("__copy__").ptr())) return false;
    for (py::handle name : {ID("__new__"), ID("__reduce_ex__"), ID("__reduce__"), ID("__getstate__"), ID("__setstate__"),
                            ID("__getnewargs__"), ID("__getnewargs_ex__")})
        if (_PyType_Lookup(cls, name.ptr()) != _PyType_Lookup(&PyBaseObject_Type, name.ptr())) return false;
    PyObject* dict_attr = _PyType_Lookup(cls, ID("__dict__").ptr());
    if (!dict_attr || Py_TYPE(dict_attr) != &PyGetSetDescr_Type) return false;
    PyObject* slotnames = PyDict_GetItemWithError(cls->tp_dict, ID("__slotnames__").ptr());
    if (!slotnames) {
        if (PyErr_Occurred()) tarn::throw_error();
        return false;
    }
    if (slotnames != Py_None && !(PyList_CheckExact(slotnames) && PyList_GET_SIZE(slotnames) == 0)) return false;

    // An attribute dictionary and perhaps weak references, nothing else: the
    // size that object.__getstate__ allows a class without slots.
    Py_ssize_t size = PyBaseObject_Type.tp_basicsize;
#if PY_VERSION_HEX >= 0x030B0000
    const bool managed = cls->tp_flags & Py_TPFLAGS_MANAGED_DICT;
    if (!managed && cls->tp_dictoffset == 0) return false;
    if (!managed) size += (Py_ssize_t)sizeof(PyObject*);
#else
    if (cls->tp_dictoffset == 0) return false;
    size += (Py_ssize_t)sizeof(PyObject*);
#endif
#if PY_VERSION_HEX >= 0x030C0000
    if (cls->tp_weaklistoffset > 0) size += (Py_ssize_t)sizeof(PyObject*);
#else
    if (cls->tp_weaklistoffset) size += (Py_ssize_t)sizeof(PyObject*);
#endif
    return cls->tp_basicsize == size;
}

// The clone that copy.copy makes of an instance of such a class, or an
// empty object when the instance's own attributes hide a hook.
py::object clone(py::handle item) {
    py::object attrs = steal(TARN_ENTER(PyObject_GenericGetDict(item.ptr(), nullptr)));
    // (with plain keys, neither the checks nor the copy run code)
    if (!PyDict_CheckExact(attrs.ptr()) || !tarn::plain_keys(attrs) || tarn::contains(attrs, ID("__reduce_ex__")) ||
        tarn::contains(attrs, ID("__getstate__")))
        return {};
    py::object no_args = steal(PyTuple_New(0));
    py::object made = steal(TARN_ENTER(PyBaseObject_Type.tp_new(Py_TYPE(item.ptr()), no_args.ptr(), nullptr)));
    if (PyDict_GET_SIZE(attrs.ptr()) == 0) return made;
    // made.__dict__ = attrs.copy(), through the class's own __dict__
    // descriptor as the statement goes: the same entries in the same order
    // as made.__dict__.update(attrs), without inserting them one by one.
    // (PyObject_GenericSetDict is no such road: on 3.13 it replaces a
    // fresh instance's dictionary but leaves its inline values in force.)
    py::object made_attrs = steal(TARN_ENTER(PyDict_Copy(attrs.ptr())));
    py::object dict_attr = borrow(_PyType_Lookup(Py_TYPE(made.ptr()), ID("__dict__").ptr()));  // found after all allocations
    if (dict_attr && Py_TYPE(dict_attr.ptr()) == &PyGetSetDescr_Type) {
        if (TARN_ENTER(Py_TYPE(dict_attr.ptr())->tp_descr_set(dict_attr.ptr(), made.ptr(), made_attrs.ptr())) < 0)
            tarn::throw_error();
        return made;
    }
    made_attrs = steal(TARN_ENTER(PyObject_GenericGetDict(made.ptr(), nullptr)));
    if (TARN_ENTER(PyDict_Update(made_attrs.ptr(), attrs.ptr())) < 0) tarn::throw_error();
    return made;
}

// ---------------------------------------------------------------------------
// Deep copies of region lists
// ---------------------------------------------------------------------------

// The function of copy's namespace `ns` named `name`, when the exact dict
// `table` maps `type` to it; with `recursive`, one whose defaults are just
// (deepcopy,): the helpers for containers go back to deepcopy through that
// default.
bool dispatches(py::handle table, PyTypeObject* type, py::handle ns, py::handle name, py::handle deepcopy,
                bool recursive) {
    py::object fn = entry(table, reinterpret_cast<PyObject*>(type));
    if (!defined_in(fn.ptr(), ns, name)) return false;
    if (!recursive) return true;
    PyObject* defaults = PyFunction_GET_DEFAULTS(fn.ptr());
    return defaults && PyTuple_CheckExact(defaults) && PyTuple_GET_SIZE(defaults) == 1 &&
           PyTuple_GET_ITEM(defaults, 0) == deepcopy.ptr();
}

// Whether `fn`, read as copy.deepcopy from `module`, is the standard
// library's deepcopy of the copy module that is loaded, with its memo
// defaulting to None, and whether what it does with lists, dicts, tuples
// and the atomic values (str, int, float, bool, None, bytes) is still the
// standard library's: its dispatch table sends them to the module's own
// helpers, which go back to this deepcopy, the module's _keep_alive, and
// the interpreter's id and type found where the module's code finds them.
bool standard_deepcopy(py::handle module, py::handle fn) {
    if (!module || loaded(ID("copy")).ptr() != module.ptr()) return false;
    py::object ns = namespace_of(module);
    if (!ns || !defined_in(fn.ptr(), ns, ID("deepcopy"))) return false;
    PyObject* defaults = PyFunction_GET_DEFAULTS(fn.ptr());
    if (!defaults || !PyTuple_CheckExact(defaults) || PyTuple_GET_SIZE(defaults) != 2 ||
        PyTuple_GET_ITEM(defaults, 0) != Py_None)
        return false;
    if (!defined_in(entry(ns, ID("_keep_alive")).ptr(), ns, ID("_keep_alive"))) return false;
    py::object table = entry(ns, ID("_deepcopy_dispatch"));
    if (!table || !PyDict_CheckExact(table.ptr())) return false;
    if (!dispatches(table, &PyList_Type, ns, ID("_deepcopy_list"), fn, true) ||
        !dispatches(table, &PyDict_Type, ns, ID("_deepcopy_dict"), fn, true) ||
        !dispatches(table, &PyTuple_Type, ns, ID("_deepcopy_tuple"), fn, true))
        return false;
    for (PyTypeObject* atomic : {&PyUnicode_Type, &PyLong_Type, &PyFloat_Type, &PyBool_Type, Py_TYPE(Py_None),
                                 &PyBytes_Type})
        if (!dispatches(table, atomic, ns, ID("_deepcopy_atomic"), fn, false)) return false;
    if (entry(ns, ID("id")) || entry(ns, ID("type"))) return false;
    py::object builtins = entry(ns, ID("__builtins__"));
    if (builtins && PyModule_CheckExact(builtins.ptr())) builtins = namespace_of(builtins);
    return builtins && PyDict_CheckExact(builtins.ptr()) && builtin_named(entry(builtins, ID("id")), "id") &&
           entry(builtins, ID("type")).ptr() == reinterpret_cast<PyObject*>(&PyType_Type);
}

// The deep copy that the standard deepcopy makes of a value built of exact
// lists, dicts whose keys are atomic, tuples of atomic values and atomic
// values (str, int, float, bool, None, bytes): new lists and dicts, filled
// in order as its helpers fill them (so they grow alike), atomic values and
// such tuples as they are, and a list or dict met twice copied once (its
// memo).  Nothing of the caller's runs in the making, but a collection
// started by an allocation may run finalisers that change the value: the
// walk holds what it reads and takes each list's length anew, as iteration
// does, and gives up on anything else.  An empty object when it gives up, or
// when the standard deepcopy, called now, would go deeper than the
// interpreter allows (it counts two frames per level): the caller then
// calls deepcopy itself.
class PlainDeepCopy {
  public:
    PlainDeepCopy() {
        // deepcopy takes one frame for the value and two more for each
        // level of lists and dicts; keep the room a caller's frames and
        // the kit's call take besides.
        frames_ = tarn::recursion_room() - kAbove;
    }

    py::object of(py::handle x) { return copy(x.ptr(), 1); }

  private:
    static constexpr long kAbove = 8;
    static constexpr int kDeepest = 64;  // levels walked here at most

    static bool atomic(PyObject* o) {
        PyTypeObject* t = Py_TYPE(o);
        return t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type ||
               o == Py_None || t == &PyBytes_Type;
    }

    // The copy of x, reached by deepcopy's frame number `frame`.
    py::object copy(PyObject* x, long frame) {
        if (frame > frames_) return {};
        if (atomic(x)) return borrow(x);
        auto known = memo_.find(x);
        if (known != memo_.end()) return borrow(known->second);
        if (PyTuple_CheckExact(x)) {
            // _deepcopy_tuple, its list display (a frame of its own before
            // 3.12) and deepcopy of each item
            if (frame + 3 > frames_) return {};
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(x); i++)
                if (!atomic(PyTuple_GET_ITEM(x, i))) return {};
            return borrow(x);
        }
        const bool list = PyList_CheckExact(x);
        if ((!list && !PyDict_CheckExact(x)) || depth_ >= kDeepest) return {};
        py::object held = borrow(x);
        py::object made = steal(list ? PyList_New(0) : PyDict_New());
        keep_.push_back(held);
        keep_.push_back(made);
        memo_.emplace(x, made.ptr());
        depth_++;
        bool done = list ? copy_list(x, made.ptr(), frame + 2) : copy_dict(x, made.ptr(), frame + 2);
        depth_--;
        return done ? made : py::object();
    }

    bool copy_list(PyObject* x, PyObject* made, long frame) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(x); i++) {
            py::object item = borrow(PyList_GET_ITEM(x, i));
            py::object value = copy(item.ptr(), frame);
            if (!value) return false;
            if (PyList_Append(made, value.ptr()) < 0) tarn::throw_error();
        }
        return true;
    }

    bool copy_dict(PyObject* x, PyObject* made, long frame) {
        const Py_ssize_t size = PyDict_GET_SIZE(x);
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(x, &pos, &k, &v)) {
            if (!atomic(k)) return false;
            py::object key = borrow(k), item = borrow(v);
            py::object value = copy(item.ptr(), frame);
            if (!value || PyDict_GET_SIZE(x) != size) return false;
            if (PyDict_SetItem(made, key.ptr(), value.ptr()) < 0) tarn::throw_error();
        }
        return PyDict_GET_SIZE(x) == size;
    }

    long frames_;
    int depth_ = 0;
    std::unordered_map<PyObject*, PyObject*> memo_;  // a list or dict met -> its copy
    std::vector<py::object> keep_;                   // both of each pair, held
};

// copy.deepcopy(polygons)
py::object deep_copy(Ctx& c, py::handle polygons) {
    py::object module = c.g(ID("copy"));
    py::object fn = tarn::getattr(module, ID("deepcopy"));
    if (standard_deepcopy(module, fn))
        if (py::object made = PlainDeepCopy().of(polygons)) return made;
    return tarn::call(fn, {polygons});
}

// The bodies of the module's own methods, which the direct roads run.
py::object is_point_excluded_for_polygon(Ctx&, py::handle self, py::handle point_shapely, py::handle polygon);
py::object is_point_in_polygon(Ctx&, py::handle point_shapely, py::handle polygon);
void assign_roi_info(Ctx& c, py::handle item_copy, py::handle matched_polygons, py::handle has_info_attr);

// ---------------------------------------------------------------------------
// What the direct roads of one call stand on
// ---------------------------------------------------------------------------

// Each road is looked at when it is first needed, and again after any step
// that may have run code (the step sets `ran`): nothing it stands on can
// change without code running.  Facts about classes are kept for the call,
// with the class held.
class Roads {
  public:
    Roads(Ctx& c, py::handle self) : c_(c), self_(self), shapely_(c) {}

    bool ran = true;

    // How many times the roads were looked at again (code may have run in
    // between).
    unsigned long looks() const { return looks_; }

    // The point questions: this module's query methods on the instance and
    // shapely's road (Shapely).
    bool queries() {
        look();
        if (queries_ < 0)
            queries_ = own_method<is_point_in_polygon>(self_, ID("_is_point_in_polygon"), true) &&
                       own_method<is_point_excluded_for_polygon>(self_, ID("_is_point_excluded_for_polygon"), false) &&
                       shapely_.ready();
        return queries_ == 1;
    }

    Shapely& shapely() { return shapely_; }

    // Whether geometries of this class answer contains() with shapely's own
    // query (with queries() standing).
    bool shapely_class(PyTypeObject* type) {
        look();
        for (const auto& [cls, ok] : geometry_classes_)
            if (cls.ptr() == reinterpret_cast<PyObject*>(type)) return ok;
        bool ok = shapely_.shapely_class(type);
        geometry_classes_.push_back({borrow(reinterpret_cast<PyObject*>(type)), ok});
        return ok;
    }

    // copy.copy(item), and whether it was made here (sharing every value
    // with the item, so that replacing one of the copy's releases nothing).
    py::object copy(py::handle item, bool& made_here) {
        look();
        made_here = false;
        if (standard_copy()) {
            py::object made;
            if (PyDict_CheckExact(item.ptr())) {
                made = copy_dict(item);
            } else if (copyable(Py_TYPE(item.ptr()))) {
                made = clone(item);
            }
            if (made) {
                made_here = true;
                return made;
            }
        }
        ran = true;
        return tarn::call(tarn::getattr(c_.g(ID("copy")), ID("copy")), {item});
    }

    // Whether looking an exact str or int up in the exact dict `d` runs no
    // code (tarn::plain_keys), remembered until code may have run.
    bool plain_dict(py::handle d) {
        look();
        if (plain_dicts_.count(d.ptr())) return true;
        if (!tarn::plain_keys(d)) return false;
        // Held, so that the identity stays this dictionary's for the call.
        plain_held_.push_back(borrow(d));
        plain_dicts_.insert(d.ptr());
        return true;
    }

    // self.<name>.  A read that finds nothing but the instance's own
    // attribute runs no code, and gives the same value again until code may
    // have run: it is remembered until then.
    py::object self_attr(py::handle name) {
        look();
        for (const auto& [known, value] : self_attrs_)
            if (known.ptr() == name.ptr()) return value;
        const bool own = instance_only(self_, name);
        py::object value = tarn::getattr(self_, name);
        if (own)
            self_attrs_.push_back({borrow(name), value});
        else
            ran = true;
        return value;
    }

    // The module's own _assign_roi_info as the instance gives it, or empty.
    py::object tagger() {
        look();
        if (tagger_ < 0) {
            tagger_fn_ = own_method<assign_roi_info>(self_, ID("_assign_roi_info"), true);
            tagger_ = tagger_fn_ ? 1 : 0;
        }
        return tagger_fn_;
    }

  private:
    void look() {
        if (!ran) return;
        ran = false;
        looks_++;
        queries_ = standard_ = tagger_ = -1;
        tagger_fn_ = py::object();
        geometry_classes_.clear();
        copy_classes_.clear();
        plain_dicts_.clear();
        plain_held_.clear();
        self_attrs_.clear();
    }

    // Whether copy.copy, reached through this module's `copy`, is the
    // standard library's, with the helpers it calls.
    bool standard_copy() {
        if (standard_ < 0) {
            standard_ = 0;
            py::object module = c_.g(ID("copy"));
            if (loaded(ID("copy")).ptr() != module.ptr()) return false;
            py::object ns = namespace_of(module);
            if (!defined_in(entry(ns, ID("copy")).ptr(), ns, ID("copy")) ||
                !defined_in(entry(ns, ID("_reconstruct")).ptr(), ns, ID("_reconstruct")))
                return false;
            dispatch_ = entry(ns, ID("_copy_dispatch"));
            table_ = entry(ns, ID("dispatch_table"));
            if (!dispatch_ || !PyDict_CheckExact(dispatch_.ptr()) || !table_ || !PyDict_CheckExact(table_.ptr()))
                return false;
            // object.__reduce_ex__ names copyreg.__newobj__ as the maker.
            py::object copyreg_ns = namespace_of(loaded(ID("copyreg")));
            standard_ = defined_in(entry(copyreg_ns, ID("__newobj__")).ptr(), copyreg_ns, ID("__newobj__"));
        }
        return standard_ == 1;
    }

    // copy.copy(d) of an exact dict is dict.copy(d) while _copy_dispatch
    // says so.
    py::object copy_dict(py::handle d) {
        PyObject* copier = _PyType_Lookup(&PyDict_Type, ID("copy").ptr());
        if (!copier || entry(dispatch_, reinterpret_cast<PyObject*>(&PyDict_Type)).ptr() != copier) return {};
        if (!tarn::plain_keys(d)) return {};  // copying compares keys of equal hash
        return steal(PyDict_Copy(d.ptr()));
    }

    // An ordinary class (ordinary_class) that neither dispatch table names.
    bool copyable(PyTypeObject* type) {
        for (const auto& [cls, ok] : copy_classes_)
            if (cls.ptr() == reinterpret_cast<PyObject*>(type)) return ok;
        py::object key = borrow(reinterpret_cast<PyObject*>(type));
        bool ok = ordinary_class(type) && !tarn::contains(dispatch_, key) && !tarn::contains(table_, key);
        copy_classes_.push_back({key, ok});
        return ok;
    }

    Ctx& c_;
    py::handle self_;
    Shapely shapely_;
    int queries_ = -1, standard_ = -1, tagger_ = -1;
    unsigned long looks_ = 0;
    py::object tagger_fn_, dispatch_, table_;
    std::vector<std::pair<py::object, bool>> geometry_classes_, copy_classes_;
    std::vector<std::pair<py::object, py::object>> self_attrs_;  // name, value
    std::vector<py::object> plain_held_;
    std::unordered_set<PyObject*> plain_dicts_;  // those of plain_held_
};

// ---------------------------------------------------------------------------
// RoiFilter
// ---------------------------------------------------------------------------

using tarn::float_of;

// id(obj)
py::object identity(py::handle obj) { return steal(PyLong_FromVoidPtr(obj.ptr())); }

void init(Ctx& c, py::handle self, py::handle polygons, py::handle frame_sz) {
    tarn::setattr(self, ID("polygons"), tarn::truth(polygons) ? deep_copy(c, polygons) : py::none());
    tarn::setattr(self, ID("rois"), polygons);

    py::list size;
    if (tarn::truth(frame_sz)) {
        tarn::append(size, float_of(tarn::getitem(frame_sz, tarn::integer(0))));
        tarn::append(size, float_of(tarn::getitem(frame_sz, tarn::integer(1))));
    } else {
        tarn::append(size, steal(PyFloat_FromDouble(1.0)));
        tarn::append(size, steal(PyFloat_FromDouble(1.0)));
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
        py::object polygon_class = c.g(ID("Polygon"));  // looked up before the vertices are read
        tarn::setitem(region, ID("shapely_polygon"), tarn::call(polygon_class, {tarn::getitem(region, points_key)}));
    }

    py::list excludes;
    it = tarn::iter(rois);
    while (py::object region = tarn::next(it))
        if (!tarn::truth(tarn::getitem(region, include_key))) tarn::append(excludes, region);

    // The geometries that point queries will be made against, prepared
    // together at the end.
    py::list queried;
    it = tarn::iter(rois);
    while (py::object region = tarn::next(it)) {
        Py_ssize_t n = TARN_ENTER(PyObject_Length(tarn::getitem(region, points_key).ptr()));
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
            tarn::append(queried, cut);
            tarn::append(cuts, cut);
        }
        tarn::append(queried, polygon);
        tarn::setitem(tarn::getattr(self, ID("_exclusion_intersections")), identity(region), cuts);
    }
    prepare_for_points(c, queried);
}

// The coordinate that shapely's Point stores for `v`, for the number types
// whose value it takes over unchanged.
enum class Coord { Other, Double, Single };

Coord plain_coordinate(py::handle v, double& out) {
    PyObject* o = v.ptr();
    PyTypeObject* type = Py_TYPE(o);
    if (type == &PyFloat_Type || numpy_type(type, "numpy.float64")) {
        out = PyFloat_AS_DOUBLE(o);  // numpy.float64 derives from float
        return Coord::Double;
    }
    if (numpy_type(type, "numpy.float32")) {
        out = TARN_ENTER(PyFloat_AsDouble(o));
        if (out == -1.0 && PyErr_Occurred()) tarn::throw_error();
        return Coord::Single;
    }
    if (type == &PyLong_Type || type == &PyBool_Type) {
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
//
// As written, the point is a Point, and each region is asked through the
// instance: self._is_point_in_polygon(point, region) and then
// self._is_point_excluded_for_polygon(point, region).  While those are this
// module's own methods and the geometry road stands (Roads::queries), their
// bodies run here and shapely is asked with the two coordinates, without a
// Point; a geometry is first tested against its bounding box, which a point
// outside it cannot be inside of.
class Matcher {
  public:
    Matcher(Ctx& c, py::handle self, Roads& roads) : c_(c), self_(self), roads_(roads) {}

    // A new list of the admitting regions; an empty object when none does.
    py::object admitting(py::handle rx, py::handle ry) {
        Query q;
        q.rx = rx;
        q.ry = ry;
        Coord cx = plain_coordinate(rx, q.x);
        Coord cy = plain_coordinate(ry, q.y);
        q.plain = cx != Coord::Other && cx == cy;
        bool fast = q.plain && roads_.queries();
        if (fast) {
            q.fx = float_object(rx, q.x);
            q.fy = float_object(ry, q.y);
            q.point_class = borrow(roads_.shapely().point_class());  // shapely's, as looked at
            if (++items_ >= kBoundsAfter && !bounds_tried_) find_bounds();
        } else {
            q.point = tarn::call(c_.g(ID("Point")), {rx, ry});
            roads_.ran = true;
        }

        py::object matched;
        py::object regions = self_attr(ID("_included_rois"));
        if (!PyList_CheckExact(regions.ptr())) roads_.ran = true;
        const bool list = PyList_CheckExact(regions.ptr());
        py::object it = list ? py::object() : tarn::iter(regions);
        for (Py_ssize_t i = 0;; i++) {
            py::object region;
            if (list) {
                if (i >= PyList_GET_SIZE(regions.ptr())) break;
                region = borrow(PyList_GET_ITEM(regions.ptr(), i));
            } else if (!(region = tarn::next(it))) {
                break;
            }
            if (roads_.ran) fast = q.plain && roads_.queries();
            if (fast && !q.fx) {
                q.fx = float_object(rx, q.x);
                q.fy = float_object(ry, q.y);
            }
            bool inside = fast ? contains(polygon_of(region), q)
                               : asked(ID("_is_point_in_polygon"), point(q), region);
            if (!inside) continue;
            if (roads_.ran) fast = q.plain && roads_.queries();
            bool cut = fast ? excluded(region, q) : asked(ID("_is_point_excluded_for_polygon"), point(q), region);
            if (cut) continue;
            if (!matched) matched = steal(PyList_New(0));
            tarn::append(matched, region);
        }
        return matched;
    }

  private:
    struct Query {
        py::handle rx, ry;
        double x = 0, y = 0;
        bool plain = false;       // coordinates that a Point keeps as they are
        py::object fx, fy;        // x and y as floats
        py::object point;         // the Point, made when a question needs it
        py::object point_class;   // the class it is made with
    };

    // Inputs shorter than this never pay for the bounding boxes.
    static constexpr int kBoundsAfter = 16;

    py::object self_attr(py::handle name) { return roads_.self_attr(name); }

    // self.<method>(point, region), through the instance.
    bool asked(py::handle method, py::handle point, py::handle region) {
        roads_.ran = true;
        return tarn::truth(tarn::call_method(self_, method, {point, region}));
    }

    // Point(rx, ry), made with the class in use when the item's questions
    // began (shapely's, whose Point is made without side effects).
    static py::handle point(Query& q) {
        if (!q.point) q.point = tarn::call(q.point_class, {q.rx, q.ry});
        return q.point;
    }

    static py::object float_object(py::handle v, double d) {
        return PyFloat_CheckExact(v.ptr()) ? borrow(v) : steal(PyFloat_FromDouble(d));
    }

    // region["shapely_polygon"]
    py::object polygon_of(py::handle region) {
        if (PyDict_CheckExact(region.ptr()) && roads_.plain_dict(region))
            if (py::object polygon = entry(region, ID("shapely_polygon"))) return polygon;
        roads_.ran = true;
        return tarn::getitem(region, ID("shapely_polygon"));
    }

    // geometry.contains(point), with the item's point questions on the
    // direct road (the geometry road looked at again if code may have run).
    bool contains(py::handle geometry, Query& q) {
        if (roads_.queries() && roads_.shapely_class(Py_TYPE(geometry.ptr()))) {
            if (outside_bounds(geometry, q)) return false;
            return roads_.shapely().contains(geometry, q.fx, q.fy);
        }
        roads_.ran = true;
        return tarn::truth(tarn::call_method(geometry, ID("contains"), {point(q)}));
    }

    // The body of _is_point_excluded_for_polygon.
    bool excluded(py::handle region, Query& q) {
        py::object table = self_attr(ID("_exclusion_intersections"));
        if (!PyDict_CheckExact(table.ptr()) || !roads_.plain_dict(table)) roads_.ran = true;
        py::object cuts = tarn::dict_get(table, identity(region), py::list());
        if (PyList_CheckExact(cuts.ptr())) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(cuts.ptr()); i++)
                if (contains(borrow(PyList_GET_ITEM(cuts.ptr(), i)), q)) return true;
            return false;
        }
        roads_.ran = true;
        py::object it = tarn::iter(cuts);
        while (py::object cut = tarn::next(it))
            if (contains(cut, q)) return true;
        return false;
    }

    // The bounding boxes of the include regions' polygons and of their
    // exclusion intersections, taken once per call from shapely (a geometry
    // never changes, and each is held here).  A geometry contains only
    // points of its closed bounding box, lines and points included.
    void find_bounds() {
        bounds_tried_ = true;
        bounds_look_ = roads_.looks();
        py::object bounds = module_entry(roads_.shapely().lib(), ID("bounds"));
        if (!ufunc_named(bounds, "bounds")) return;
        py::object regions = self_attr(ID("_included_rois"));
        if (!PyList_CheckExact(regions.ptr())) return;
        py::list polygons;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(regions.ptr()); i++) {
            py::handle region = PyList_GET_ITEM(regions.ptr(), i);
            py::object polygon = PyDict_CheckExact(region.ptr()) && roads_.plain_dict(region)
                                     ? entry(region, ID("shapely_polygon"))
                                     : py::object();
            if (!polygon || !roads_.shapely_class(Py_TYPE(polygon.ptr()))) return;
            tarn::append(polygons, polygon);
        }
        py::object cuts = self_attr(ID("_exclusion_intersections"));
        if (PyDict_CheckExact(cuts.ptr())) {
            Py_ssize_t pos = 0;
            PyObject *k, *v;
            while (PyDict_Next(cuts.ptr(), &pos, &k, &v)) {
                if (!PyList_CheckExact(v)) continue;
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v); i++) {
                    py::handle cut = PyList_GET_ITEM(v, i);
                    if (roads_.shapely_class(Py_TYPE(cut.ptr()))) tarn::append(polygons, cut);
                }
            }
        }
        const Py_ssize_t n = PyList_GET_SIZE(polygons.ptr());
        if (n == 0) return;
        py::object found = tarn::call(bounds, {polygons});
        Py_buffer view;
        if (TARN_ENTER(PyObject_GetBuffer(found.ptr(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT)) < 0) {
            PyErr_Clear();
            return;
        }
        if (view.ndim == 2 && view.shape[0] == n && view.shape[1] == 4 && view.itemsize == 8 && view.format &&
            std::strcmp(view.format, "d") == 0) {
            const double* v = static_cast<const double*>(view.buf);
            for (Py_ssize_t i = 0; i < n; i++) {
                PyObject* geometry = PyList_GET_ITEM(polygons.ptr(), i);
                if (box_of_.count(geometry)) continue;  // the first box of a geometry is the one used
                box_of_.emplace(geometry, boxes_.size());
                boxes_.push_back({borrow(geometry), {v[4 * i], v[4 * i + 1], v[4 * i + 2], v[4 * i + 3]}});
            }
        }
        PyBuffer_Release(&view);
    }

    // Whether the point lies outside the closed bounding box of `geometry`
    // (so that the geometry cannot contain it), when that box is known.  Code
    // that ran since the boxes were taken may have reloaded a geometry in
    // place (__setstate__): they are dropped then, and taken again later.
    bool outside_bounds(py::handle geometry, const Query& q) {
        if (bounds_tried_ && bounds_look_ != roads_.looks()) {
            boxes_.clear();
            box_of_.clear();
            bounds_tried_ = false;
            items_ = 0;
            return false;
        }
        auto found = box_of_.find(geometry.ptr());
        if (found == box_of_.end()) return false;
        const Bounds& b = boxes_[found->second];
        return q.x < b.box[0] || q.x > b.box[2] || q.y < b.box[1] || q.y > b.box[3];
    }

    struct Bounds {
        py::object geometry;
        double box[4];  // min x, min y, max x, max y
    };

    Ctx& c_;
    py::handle self_;
    Roads& roads_;
    std::vector<Bounds> boxes_;  // each holds its geometry
    std::unordered_map<PyObject*, size_t> box_of_;  // a geometry of boxes_ -> its index
    int items_ = 0;
    bool bounds_tried_ = false;
    unsigned long bounds_look_ = 0;  // Roads::looks() when the boxes were taken
};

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

// Python's operators on objects.
py::object add(py::handle a, py::handle b) { return tarn::binary(PyNumber_Add, a, b); }
py::object mul(py::handle a, py::handle b) { return tarn::binary(PyNumber_Multiply, a, b); }
py::object div(py::handle a, py::handle b) { return tarn::binary(PyNumber_TrueDivide, a, b); }
bool greater(py::handle a, py::handle b) { return tarn::compare(a, b, Py_GT); }

// The effects of the _assign_roi_info body, made here when none of its
// steps can run code: region dictionaries with plain keys (a lookup in them
// compares no object of the caller's) and key tables as they are, a copy
// whose values are shared with the item (replacing one releases nothing),
// stores into its own attributes or its own info dictionary.  False, with
// nothing done, otherwise.
bool plain_tag(Ctx& c, Roads& roads, py::handle item_copy, py::handle matched, bool track) {
    py::object keys = c.g(ID("RoiData"));
    py::object id_key = borrow(tarn::class_text(keys, ID("ROI_ID_KEY")));
    py::object label_key = borrow(tarn::class_text(keys, ID("ROI_LABEL_KEY")));
    if (!id_key || !label_key || !PyList_CheckExact(matched.ptr())) return false;
    const Py_ssize_t n = PyList_GET_SIZE(matched.ptr());
    for (Py_ssize_t i = 0; i < n; i++) {
        py::handle region = PyList_GET_ITEM(matched.ptr(), i);
        if (!PyDict_CheckExact(region.ptr()) || !roads.plain_dict(region)) return false;
    }
    py::object info, roi_id_key, roi_name_key;
    if (track) {
        py::object key = c.g(ID("KEY"));
        roi_id_key = borrow(tarn::class_text(key, ID("ROI_ID")));
        roi_name_key = borrow(tarn::class_text(key, ID("ROI_NAME")));
        if (!roi_id_key || !roi_name_key || !instance_only(item_copy, ID("info"))) return false;
        info = tarn::getattr(item_copy, ID("info"));
        if (!PyDict_CheckExact(info.ptr())) return false;
    } else if (!instance_store(item_copy, ID("roi_id")) || !instance_store(item_copy, ID("roi_name"))) {
        return false;
    }

    py::object empty = steal(PyUnicode_FromStringAndSize("", 0));
    py::object ids = steal(PyList_New(n)), names = steal(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; i++) {
        py::handle region = PyList_GET_ITEM(matched.ptr(), i);
        py::object id = entry(region, id_key);
        PyList_SET_ITEM(ids.ptr(), i, (id ? id : empty).inc_ref().ptr());
    }
    for (Py_ssize_t i = 0; i < n; i++) {
        py::handle region = PyList_GET_ITEM(matched.ptr(), i);
        py::object name = entry(region, label_key);
        PyList_SET_ITEM(names.ptr(), i, (name ? name : empty).inc_ref().ptr());
    }
    if (track) {
        tarn::setitem(info, roi_id_key, ids);
        tarn::setitem(info, roi_name_key, names);
    } else {
        tarn::setattr(item_copy, ID("roi_id"), ids);
        tarn::setattr(item_copy, ID("roi_name"), names);
    }
    return true;
}

// self._assign_roi_info(item_copy, matched, track); `shared`: the copy (and
// a track's info) were made here, sharing every value with the item.
void tag(Roads& roads, py::handle self, py::handle item_copy, py::handle matched, bool track, bool shared) {
    if (py::object own = roads.tagger()) {
        Ctx own_ctx{tarn::function_globals(own.ptr()), own.ptr()};
        if (shared && plain_tag(own_ctx, roads, item_copy, matched, track)) return;
        roads.ran = true;
        assign_roi_info(own_ctx, item_copy, matched, tarn::boolean(track));
        return;
    }
    roads.ran = true;
    tarn::call_method(self, ID("_assign_roi_info"), {item_copy, matched, tarn::boolean(track)});
}

// item.<name>, or with `optional` an empty object when it has none.
py::object item_attr(Roads& roads, py::handle item, py::handle name, bool optional) {
    if (!instance_only(item, name)) roads.ran = true;
    return optional ? tarn::lookup_attr(item, name) : tarn::getattr(item, name);
}

py::object filter_items(Ctx& c, py::handle self, py::handle det_or_trk, py::handle frame_sz, py::handle anchor_pt) {
    py::object size = tarn::truth(frame_sz) ? borrow(frame_sz) : tarn::getattr(self, ID("frame_sz"));
    if (!tarn::truth(tarn::getattr(self, ID("rois")))) return borrow(det_or_trk);

    py::object fx = tarn::getitem(size, tarn::integer(0));
    py::object fy = tarn::getitem(size, tarn::integer(1));
    auto [ax, ay] = tarn::unpack<2>(anchor_pt);
    py::object one = steal(PyFloat_FromDouble(1.0));
    Plain pax(ax), pay(ay), pfx(fx), pfy(fy);

    py::list result;
    Roads roads(c, self);
    Matcher matcher(c, self, roads);
    // Taking the next item of a list or a tuple runs no code.
    const bool sequence = PyList_CheckExact(det_or_trk.ptr()) || PyTuple_CheckExact(det_or_trk.ptr());
    py::object items = tarn::iter(det_or_trk);
    while (py::object item = tarn::next(items)) {
        if (!sequence) roads.ran = true;
        py::object info = item_attr(roads, item, ID("info"), true);
        const bool track = static_cast<bool>(info);
        py::object tlwh = item_attr(roads, item, ID("tlwh"), false);
        py::object box = tlwh;
        if (track) {
            info = item_attr(roads, item, ID("info"), false);
            if (!PyDict_CheckExact(info.ptr()) || !tarn::plain_keys(info)) roads.ran = true;
            box = tarn::dict_get(info, ID("rect"), tlwh);
        }
        py::object rx, ry;
        double b[4], px, py;
        if (tarn::numpy::read_f64(box, b, 4) && anchor_point(b, pax, pay, pfx, pfy, px, py)) {
            rx = steal(PyFloat_FromDouble(px));
            ry = steal(PyFloat_FromDouble(py));
        } else {
            roads.ran = true;
            auto [x, y, width, height] = tarn::unpack<4>(box);
            rx = add(x, mul(width, ax));
            ry = add(y, mul(height, ay));
            // A box wider and higher than the whole frame is in pixels.
            if (greater(width, one) && greater(height, one)) {
                rx = div(rx, fx);
                ry = div(ry, fy);
            }
        }

        if (py::object matched = matcher.admitting(rx, ry)) {
            // Tags go on a copy, and a track's copy gets its own info mapping,
            // so the caller's items never change.
            bool shared = false;
            py::object item_copy = roads.copy(item, shared);
            if (track) {
                bool info_shared = false;
                py::object info_copy = roads.copy(item_attr(roads, item, ID("info"), false), info_shared);
                if (!instance_store(item_copy, ID("info")) || !shared) roads.ran = true;
                tarn::setattr(item_copy, ID("info"), info_copy);
                shared = shared && info_shared;
            }
            tag(roads, self, item_copy, matched, track, shared);
            tarn::append(result, item_copy);
        } else {
            py::object whole_frame = roads.self_attr(ID("_empty_polygon"));
            if (!whole_frame.is_none()) tarn::append(result, item);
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
    py::object cuts = tarn::dict_get(tarn::getattr(self, ID("_exclusion_intersections")), identity(polygon),
                                     py::list());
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
    py::object empty = steal(PyUnicode_FromStringAndSize("", 0));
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
        // item_copy.info[KEY.ROI_ID] = ids: the mapping is read before the key.
        py::object info = tarn::getattr(item_copy, ID("info"));
        tarn::setitem(info, tarn::getattr(key, ID("ROI_ID")), ids);
        info = tarn::getattr(item_copy, ID("info"));
        tarn::setitem(info, tarn::getattr(key, ID("ROI_NAME")), names);
    } else {
        tarn::setattr(item_copy, ID("roi_id"), ids);
        tarn::setattr(item_copy, ID("roi_name"), names);
    }
}

}  // namespace

TARN_MODULE(roi_filter, "Region-of-interest filter: keeps the detections and tracks inside configured polygons.") {
    m.import("copy");
    m.import_as("numpy", "np");
    m.import_from("shapely.geometry", {"Point", "Polygon"});
    m.import_from("tarn_sdk.constants", {"KEY"});
    m.import_from("tarn_sdk.logging", {"exception_traceback", "get_logger"});
    m.set("logger", tarn::call(m.get("get_logger"), {ID("RoiFilter")}));

    tarn::Class(m, "RoiData", "Key names of a region description.")
        .attr("POLYGON_INFO", py::str("polygon_roi"))
        .attr("ROI_ID_KEY", py::str("roi_id"))
        .attr("ROI_LABEL_KEY", py::str("label"))
        .attr("INCLUDE_KEY", py::str("include"))
        .attr("POINTS_KEY", py::str("points"))
        .attr("POLYGON_EDGE", tarn::integer(1))
        .finish();

    tarn::Class(m, "RoiFilter",
                    "Keeps the items of a frame whose anchor point lies inside the configured regions.\n"
                    "\n"
                    "Args:\n"
                    "    polygons: region descriptions, dictionaries with \"roi_id\", \"label\", \"include\" and\n"
                    "        \"points\" (normalised [x, y] vertices; [] for the whole frame). Each dictionary is\n"
                    "        given its vertices as a float32 array and its \"shapely_polygon\".\n"
                    "    frame_sz: (width, height) in pixels, for boxes given in pixels; default [1.0, 1.0].\n")
            .def<init>("__init__", {arg("self"), arg("polygons") = py::none(), arg("frame_sz") = py::none()})
            .def<filter_in_roi>(
                "filter_in_roi",
                {arg("self"), arg("det_or_trk"), arg("frame_sz") = py::none(), arg("anchor_pt") = py::make_tuple(0.5, 0.5)},
                nullptr,
                "The items whose anchor point lies inside the configured regions, as a new list.\n"
                "\n"
                "An item's anchor is anchor_pt (ax, ay) of its box: tlwh, or a track's info[\"rect\"].\n"
                "A box wider and higher than 1.0 is in pixels of frame_sz (width, height; default\n"
                "the filter's own).  A kept item is a shallow copy tagged with the ids and labels of\n"
                "the regions that admit it (roi_id and roi_name; a track's in a copy of its info);\n"
                "items that no include region admits pass untagged when a region without vertices\n"
                "is configured.  Without regions, det_or_trk itself is returned.  On any error the\n"
                "error is logged and an empty list is returned.\n")
            .def<is_point_excluded_for_polygon>("_is_point_excluded_for_polygon",
                                                {arg("self"), arg("point_shapely"), arg("polygon")})
            .static_def<is_point_in_polygon>("_is_point_in_polygon", {arg("point_shapely"), arg("polygon")})
            .static_def<assign_roi_info>("_assign_roi_info",
                                         {arg("item_copy"), arg("matched_polygons"), arg("has_info_attr")})
            .finish();
}
