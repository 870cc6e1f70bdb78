// Look-ups that Python code writes as `from m import x as y` and
// `getattr(obj, name, None)`.
#include "tarn/lookup.hpp"

namespace tarn {

py::object import_name(const char* module, const char* name) {
    py::object fromlist = py::make_tuple(py::str(name));
    py::object mod = py::reinterpret_steal<py::object>(
        PyImport_ImportModuleLevel(module, nullptr, nullptr, fromlist.ptr(), 0));
    if (!mod) throw_error();
    PyObject* v = PyObject_GetAttrString(mod.ptr(), name);
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
    PyErr_Clear();
    PyObject* file = PyModule_Check(mod.ptr()) ? PyModule_GetFilenameObject(mod.ptr()) : nullptr;
    if (!file) PyErr_Clear();
    py::object owned_file = py::reinterpret_steal<py::object>(file);
    PyObject* msg = file ? PyUnicode_FromFormat("cannot import name '%s' from '%s' (%S)", name, module, file)
                         : PyUnicode_FromFormat("cannot import name '%s' from '%s' (unknown location)", name, module);
    if (!msg) throw_error();
    py::object owned_msg = py::reinterpret_steal<py::object>(msg);
    py::str mod_name(module);
    PyErr_SetImportError(msg, mod_name.ptr(), file);
    throw_error();
}

py::object getattr_opt(py::handle obj, py::handle name) {
    PyObject* v = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
    PyErr_Clear();
    return py::object();
}

}  // namespace tarn
