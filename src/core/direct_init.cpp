// A vectorcall entry for classes: what type.__call__ does for a class with
// object.__new__ and a kit function as __init__, minus the tuple and
// dictionary the interpreter builds to call it.
#include "tarn/direct_init.hpp"

#include <cstring>

namespace tarn {

namespace {

PyObject* empty_args;

// type.__call__ through its classic entry, as the interpreter calls it.
PyObject* call_type(PyObject* cls, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject* tuple = PyTuple_New(nargs);
    if (!tuple) return nullptr;
    for (Py_ssize_t i = 0; i < nargs; i++) {
        Py_INCREF(args[i]);
        PyTuple_SET_ITEM(tuple, i, args[i]);
    }
    PyObject* kwargs = nullptr;
    if (kwnames && PyTuple_GET_SIZE(kwnames)) {
        kwargs = PyDict_New();
        if (!kwargs) {
            Py_DECREF(tuple);
            return nullptr;
        }
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); k++) {
            if (TARN_ENTER(PyDict_SetItem(kwargs, PyTuple_GET_ITEM(kwnames, k), args[nargs + k])) < 0) {
                Py_DECREF(tuple);
                Py_DECREF(kwargs);
                return nullptr;
            }
        }
    }
    PyObject* result = TARN_ENTER(PyType_Type.tp_call(cls, tuple, kwargs));
    Py_DECREF(tuple);
    Py_XDECREF(kwargs);
    return result;
}

PyObject* direct_call(PyObject* cls, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    if (Py_TYPE(cls) != &PyType_Type || type->tp_new != PyBaseObject_Type.tp_new ||
        (type->tp_flags & Py_TPFLAGS_IS_ABSTRACT))
        return call_type(cls, args, nargsf, kwnames);
    PyObject* init = _PyType_Lookup(type, TARN_ID("__init__").ptr());
    if (!init || Py_TYPE(init) != function_type()) return call_type(cls, args, nargsf, kwnames);
    Py_INCREF(init);

    PyObject* self = TARN_ENTER(type->tp_new(type, empty_args, nullptr));
    if (!self) {
        Py_DECREF(init);
        return nullptr;
    }
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t total = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
    PyObject* inline_stack[16];
    PyObject** stack = total + 1 <= 16 ? inline_stack : static_cast<PyObject**>(PyMem_Malloc((total + 1) * sizeof(PyObject*)));
    PyObject* result = nullptr;
    if (!stack) {
        PyErr_NoMemory();
    } else {
        stack[0] = self;
        if (total) std::memcpy(stack + 1, args, (std::size_t)total * sizeof(PyObject*));
        result = TARN_ENTER(PyObject_Vectorcall(init, stack, (std::size_t)nargs + 1, kwnames));
        if (stack != inline_stack) PyMem_Free(stack);
    }
    Py_DECREF(init);
    if (!result) {
        Py_DECREF(self);
        return nullptr;
    }
    if (result != Py_None) {
        PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'", Py_TYPE(result)->tp_name);
        Py_DECREF(result);
        Py_DECREF(self);
        return nullptr;
    }
    Py_DECREF(result);
    return self;
}

}  // namespace

void direct_init(py::handle cls) {
    if (!PyType_Check(cls.ptr()) || Py_TYPE(cls.ptr()) != &PyType_Type) return;
    if (!empty_args) {
        empty_args = PyTuple_New(0);
        if (!empty_args) throw_error();
    }
    reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_vectorcall = direct_call;
}

}  // namespace tarn
