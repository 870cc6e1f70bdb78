// A vectorcall entry for classes: what type.__call__ does for a class with
// object.__new__ and a kit function as __init__, minus the tuple and
// dictionary the interpreter builds to call it.
#include "tarn/direct_init.hpp"

#include <cstring>

namespace tarn {

namespace {

PyObject* empty_args;

// The arguments of a vectorcall as the classic entry takes them: a tuple
// and a keyword dictionary (null without keywords).  False, with the error
// set, when they cannot be made.
bool classic_arguments(PyObject* const* args, size_t nargsf, PyObject* kwnames, PyObject** tuple, PyObject** kwargs) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    *tuple = PyTuple_New(nargs);
    *kwargs = nullptr;
    if (!*tuple) return false;
    for (Py_ssize_t i = 0; i < nargs; i++) {
        Py_INCREF(args[i]);
        PyTuple_SET_ITEM(*tuple, i, args[i]);
    }
    if (kwnames && PyTuple_GET_SIZE(kwnames)) {
        *kwargs = PyDict_New();
        if (!*kwargs) {
            Py_CLEAR(*tuple);
            return false;
        }
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); k++) {
            if (TARN_ENTER(PyDict_SetItem(*kwargs, PyTuple_GET_ITEM(kwnames, k), args[nargs + k])) < 0) {
                Py_CLEAR(*tuple);
                Py_CLEAR(*kwargs);
                return false;
            }
        }
    }
    return true;
}

// type.__call__ through its classic entry, as the interpreter calls it.
PyObject* call_type(PyObject* cls, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    PyObject *tuple, *kwargs;
    if (!classic_arguments(args, nargsf, kwnames, &tuple, &kwargs)) return nullptr;
    PyObject* result = TARN_ENTER(PyType_Type.tp_call(cls, tuple, kwargs));
    Py_DECREF(tuple);
    Py_XDECREF(kwargs);
    return result;
}

// What type.__call__ does with the instance `self` that object.__new__ made:
// the __init__ that the class has now (the allocation may have run code, a
// finaliser the collector ran, that replaced or removed it), its result
// checked.  Takes `self` over: the instance, or null with the error set.
PyObject* init_instance(PyTypeObject* type, PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    PyObject* init = _PyType_Lookup(type, TARN_ID("__init__").ptr());
    PyObject* result = nullptr;
    if (init && Py_TYPE(init) == function_type()) {
        // The kit function, called unbound with the instance first, as the
        // class's __init__ slot calls a method descriptor.
        Py_INCREF(init);  // the class may drop it during the call
        const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        const Py_ssize_t total = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
        PyObject* inline_stack[16];
        PyObject** stack = total + 1 <= 16 ? inline_stack
                                           : static_cast<PyObject**>(PyMem_Malloc((total + 1) * sizeof(PyObject*)));
        if (!stack) {
            PyErr_NoMemory();
        } else {
            stack[0] = self;
            if (total) std::memcpy(stack + 1, args, (std::size_t)total * sizeof(PyObject*));
            result = TARN_ENTER(PyObject_Vectorcall(init, stack, (std::size_t)nargs + 1, kwnames));
            if (stack != inline_stack) PyMem_Free(stack);
        }
        Py_DECREF(init);
        if (result && result != Py_None) {
            PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'", Py_TYPE(result)->tp_name);
            Py_CLEAR(result);
        }
    } else if (Py_TYPE(self)->tp_init) {
        // Anything else: the class's own __init__ slot, as type.__call__
        // runs it, with the arguments as it passes them.
        PyObject *tuple, *kwargs;
        if (classic_arguments(args, nargsf, kwnames, &tuple, &kwargs)) {
            if (TARN_ENTER(Py_TYPE(self)->tp_init(self, tuple, kwargs)) >= 0) result = py::none().release().ptr();
            Py_DECREF(tuple);
            Py_XDECREF(kwargs);
        }
    } else {
        result = py::none().release().ptr();
    }
    if (!result) {
        Py_DECREF(self);
        return nullptr;
    }
    Py_DECREF(result);
    return self;
}

PyObject* direct_call(PyObject* cls, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    if (Py_TYPE(cls) != &PyType_Type || type->tp_new != PyBaseObject_Type.tp_new ||
        (type->tp_flags & Py_TPFLAGS_IS_ABSTRACT))
        return call_type(cls, args, nargsf, kwnames);
    // object.__new__ refuses arguments only when the class keeps object's
    // __init__; with a kit function as __init__ it takes none of them.
    PyObject* init = _PyType_Lookup(type, TARN_ID("__init__").ptr());
    if (!init || Py_TYPE(init) != function_type()) return call_type(cls, args, nargsf, kwnames);
    PyObject* self = TARN_ENTER(type->tp_new(type, empty_args, nullptr));
    if (!self) return nullptr;
    // (object.__new__ gives an instance of exactly `type`.)
    return init_instance(type, self, args, nargsf, kwnames);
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
