// Lock guards and condition wake-ups over the threading module's objects.
#include "tarn/sync.hpp"

namespace tarn {

namespace {

PyObject* call_no_args(PyObject* obj, PyObject* name) {
#if PY_VERSION_HEX >= 0x03090000
    return TARN_ENTER(PyObject_VectorcallMethod(name, &obj, 1, nullptr));
#else
    return TARN_ENTER(PyObject_CallMethodObjArgs(obj, name, nullptr));
#endif
}

}  // namespace

Held::Held(py::handle lock) : lock_(lock.inc_ref().ptr()) {
    PyObject* r = call_no_args(lock_, TARN_ID("acquire").ptr());
    if (!r) {
        Py_CLEAR(lock_);
        throw_error();
    }
    Py_DECREF(r);
}

void Held::release() {
    PyObject* lock = lock_;
    lock_ = nullptr;
    PyObject* r = call_no_args(lock, TARN_ID("release").ptr());
    Py_DECREF(lock);
    if (!r) throw_error();
    Py_DECREF(r);
}

Held::~Held() {
    if (!lock_) return;
    // Only on the way out of an error: keep that error, report a failing
    // release beside it.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject* r = call_no_args(lock_, TARN_ID("release").ptr());
    if (r) {
        Py_DECREF(r);
    } else {
        PyErr_WriteUnraisable(lock_);
    }
    Py_CLEAR(lock_);
    PyErr_Restore(type, value, tb);
}

namespace {

PyTypeObject* condition_type() {
    // Set once under the interpreter lock; threading is never unloaded.
    static PyObject* type;
    if (!type) {
        py::object threading = py::reinterpret_steal<py::object>(TARN_ENTER(PyImport_ImportModule("threading")));
        if (!threading) throw_error();
        py::object cls = tarn::getattr(threading, TARN_ID("Condition"));
        if (!PyType_Check(cls.ptr())) raise(PyExc_TypeError, "threading.Condition is not a class");
        type = cls.release().ptr();
    }
    return reinterpret_cast<PyTypeObject*>(type);
}

// True when `condition` is a plain threading.Condition that nobody waits
// on.  Its waiter list only changes under its lock, which the caller holds.
bool nobody_waits(py::handle condition) {
    if (Py_TYPE(condition.ptr()) != condition_type()) return false;
    py::handle name = TARN_ID("_waiters");
    PyObject* waiters = TARN_ENTER(PyObject_GetAttr(condition.ptr(), name.ptr()));
    if (!waiters) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
        PyErr_Clear();
        return false;
    }
    Py_ssize_t n = TARN_ENTER(PyObject_Size(waiters));
    Py_DECREF(waiters);
    if (n < 0) {
        PyErr_Clear();
        return false;
    }
    return n == 0;
}

}  // namespace

void notify(py::handle condition) {
    if (nobody_waits(condition)) return;
    call_method(condition, TARN_ID("notify"));
}

void notify_all(py::handle condition) {
    if (nobody_waits(condition)) return;
    call_method(condition, TARN_ID("notify_all"));
}

}  // namespace tarn
