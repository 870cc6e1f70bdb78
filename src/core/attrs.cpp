// Attribute and mapping operations for the open-record modules.
#include "tarn/attrs.hpp"


namespace tarn {

py::object get_or_none(py::handle mapping, py::handle key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        if (py::object v = dict_find(mapping, key)) return v;
        return py::none();
    }
    return call_method(mapping, TARN_ID("get"), {key});
}

py::str format_empty(py::handle value) {
    if (PyUnicode_CheckExact(value.ptr())) return py::reinterpret_borrow<py::str>(value);
    PyObject* empty = TARN_ID("").ptr();
    return py::reinterpret_steal<py::str>(steal(TARN_ENTER(PyObject_Format(value.ptr(), empty))).release());
}

bool compare(py::handle a, py::handle b, int op) {
    return truth(steal(TARN_ENTER(PyObject_RichCompare(a.ptr(), b.ptr(), op))));
}

py::handle class_text(py::handle cls, py::handle name) {
    // (_PyType_Lookup neither raises nor runs code of the class's)
    if (!PyType_Check(cls.ptr()) || Py_TYPE(cls.ptr()) != &PyType_Type || _PyType_Lookup(&PyType_Type, name.ptr()))
        return {};
    PyObject* value = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), name.ptr());
    return value && PyUnicode_CheckExact(value) ? value : nullptr;
}

py::object binary(PyObject* (*op)(PyObject*, PyObject*), py::handle a, py::handle b) {
    return steal(TARN_ENTER(op(a.ptr(), b.ptr())));
}

bool plain_keys(py::handle d) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(d.ptr(), &pos, &key, &value))
        if (!PyUnicode_CheckExact(key) && !PyLong_CheckExact(key)) return false;
    return true;
}

namespace {

// The reader of the __dict__ descriptor that the interpreter gives a class
// statement's class: a function of the interpreter, the same for every such
// class, taken from a class made for the purpose (never released).
getter instance_dict_getter() {
    static getter found = nullptr;
    if (!found) {
        py::object cls = steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s()N",
                                                     "_plain", PyDict_New()));
        PyObject* descriptor = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), TARN_ID("__dict__").ptr());
        if (!descriptor || Py_TYPE(descriptor) != &PyGetSetDescr_Type)
            raise(PyExc_SystemError, "a plain class without a __dict__ descriptor");
        found = reinterpret_cast<PyGetSetDescrObject*>(descriptor)->d_getset->get;
        cls.release();  // kept: its getter must stay the one compared with
    }
    return found;
}

}  // namespace

bool is_instance_dict_descriptor(PyTypeObject* type, PyObject* descriptor) {
    if (!descriptor || Py_TYPE(descriptor) != &PyGetSetDescr_Type) return false;
    auto* d = reinterpret_cast<PyGetSetDescrObject*>(descriptor);
    return d->d_getset->get == instance_dict_getter() && PyType_IsSubtype(type, PyDescr_TYPE(descriptor));
}

py::handle class_attr(py::handle obj, py::handle name) {
    // _PyType_Lookup neither raises nor leaves an error set; a name that is
    // not an exact str runs its own hash and comparison in it.
    return TARN_ENTER(_PyType_Lookup(Py_TYPE(obj.ptr()), name.ptr()));
}

}  // namespace tarn
