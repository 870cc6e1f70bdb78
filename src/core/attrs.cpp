// Attribute and mapping operations for the open-record modules.
#include "tarn/attrs.hpp"

#include <memory>

namespace tarn {

py::object get_or_none(py::handle mapping, py::handle key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw_error();
        return py::none();
    }
    return call_method(mapping, TARN_ID("get"), {key});
}

py::str format_empty(py::handle value) {
    if (PyUnicode_CheckExact(value.ptr())) return py::reinterpret_borrow<py::str>(value);
    return py::reinterpret_steal<py::str>(steal(PyObject_Format(value.ptr(), TARN_ID("").ptr())).release());
}

bool compare(py::handle a, py::handle b, int op) {
    return truth(steal(PyObject_RichCompare(a.ptr(), b.ptr(), op)));
}

py::handle class_attr(py::handle obj, py::handle name) {
    // _PyType_Lookup neither raises nor leaves an error set.
    return _PyType_Lookup(Py_TYPE(obj.ptr()), name.ptr());
}

py::object call_method_kwargs(py::handle obj, py::handle name, Args args, KwArgs kwargs) {
#if PY_VERSION_HEX >= 0x03090000
    const std::size_t n = 1 + args.size() + kwargs.size();
    PyObject* inline_stack[9];
    std::unique_ptr<PyObject*[]> heap;
    PyObject** a = inline_stack + 1;
    if (n + 1 > 9) {
        heap.reset(new PyObject*[n + 1]);
        a = heap.get() + 1;
    }
    std::size_t i = 0;
    a[i++] = obj.ptr();
    for (py::handle h : args) a[i++] = h.ptr();
    py::object names = steal(PyTuple_New((Py_ssize_t)kwargs.size()));
    Py_ssize_t k = 0;
    for (const auto& kv : kwargs) {
        PyTuple_SET_ITEM(names.ptr(), k++, kv.first.inc_ref().ptr());
        a[i++] = kv.second.ptr();
    }
    return steal(PyObject_VectorcallMethod(name.ptr(), a, (1 + args.size()) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           names.ptr()));
#else
    return call_kw(tarn::getattr(obj, name), args, kwargs);
#endif
}

}  // namespace tarn
