// Lock guards and condition wake-ups over the threading module's objects.
#include "tarn/sync.hpp"

#include "tarn/lookup.hpp"

namespace tarn {

namespace {

PyObject* call_no_args(PyObject* obj, PyObject* name) {
#if PY_VERSION_HEX >= 0x03090000
    return TARN_ENTER(PyObject_VectorcallMethod(name, &obj, 1, nullptr));
#else
    return TARN_ENTER(PyObject_CallMethodObjArgs(obj, name, nullptr));
#endif
}

// The plain lock type of the threading module (_thread.lock) and its
// acquire and release methods as found on the type, taken once.  The type is
// immutable and its instances have no attribute dictionary, so for an
// instance of exactly that type lock.acquire() always runs that method: it
// is called directly, without looking the name up each time.
struct PlainLock {
    PyTypeObject* type = nullptr;
    PyObject* acquire = nullptr;
    PyObject* release = nullptr;
    bool looked = false;
};

// A type whose attributes cannot be changed and that has no subclasses.
bool immutable(PyTypeObject* t) {
    if (t->tp_flags & Py_TPFLAGS_BASETYPE) return false;
    if (!(t->tp_flags & Py_TPFLAGS_HEAPTYPE)) return true;
#ifdef Py_TPFLAGS_IMMUTABLETYPE
    return (t->tp_flags & Py_TPFLAGS_IMMUTABLETYPE) != 0;
#else
    return false;
#endif
}

PlainLock& plain_lock() {
    // Set once under the interpreter lock; _thread is never unloaded.
    static PlainLock lock;
    if (lock.looked) return lock;
    lock.looked = true;
    PyObject *err_type, *err_value, *err_tb;  // an error being handled stays as it is
    PyErr_Fetch(&err_type, &err_value, &err_tb);
    PyObject* module = TARN_ENTER(PyImport_ImportModule("_thread"));
    PyObject* type = module ? TARN_ENTER(PyObject_GetAttrString(module, "LockType")) : nullptr;
    Py_XDECREF(module);
    if (type && PyType_Check(type) && immutable(reinterpret_cast<PyTypeObject*>(type))) {
        PyTypeObject* t = reinterpret_cast<PyTypeObject*>(type);
        PyObject* acquire = _PyType_Lookup(t, TARN_ID("acquire").ptr());
        PyObject* release = _PyType_Lookup(t, TARN_ID("release").ptr());
        if (acquire && release && Py_TYPE(acquire) == &PyMethodDescr_Type &&
            Py_TYPE(release) == &PyMethodDescr_Type) {
            Py_INCREF(acquire);
            Py_INCREF(release);
            lock.acquire = acquire;
            lock.release = release;
            lock.type = t;
            type = nullptr;  // kept for good in lock.type
        }
    }
    Py_XDECREF(type);
    PyErr_Clear();  // without the shortcut every lock takes the ordinary call
    PyErr_Restore(err_type, err_value, err_tb);
    return lock;
}

PyObject* acquire_lock(PyObject* obj) {
    const PlainLock& plain = plain_lock();
    if (Py_TYPE(obj) == plain.type) return TARN_ENTER(PyObject_Vectorcall(plain.acquire, &obj, 1, nullptr));
    return call_no_args(obj, TARN_ID("acquire").ptr());
}

PyObject* release_lock(PyObject* obj) {
    const PlainLock& plain = plain_lock();
    if (Py_TYPE(obj) == plain.type) return TARN_ENTER(PyObject_Vectorcall(plain.release, &obj, 1, nullptr));
    return call_no_args(obj, TARN_ID("release").ptr());
}

}  // namespace

Held::Held(py::handle lock) : lock_(lock.inc_ref().ptr()) {
    PyObject* r = acquire_lock(lock_);
    if (!r) {
        Py_CLEAR(lock_);
        throw_error();
    }
    Py_DECREF(r);
}

void Held::release() {
    PyObject* lock = lock_;
    lock_ = nullptr;
    PyObject* r = release_lock(lock);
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
    PyObject* r = release_lock(lock_);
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

// True when `condition` is a plain threading.Condition over the lock `held`
// (which the caller holds) that nobody waits on.  Its waiter list only
// changes under its lock.
bool nobody_waits(py::handle condition, py::handle held) {
    if (Py_TYPE(condition.ptr()) != condition_type()) return false;
    py::object lock = lookup_attr(condition, TARN_ID("_lock"));
    if (!lock || lock.ptr() != held.ptr()) return false;
    py::object waiters = lookup_attr(condition, TARN_ID("_waiters"));
    if (!waiters) return false;
    Py_ssize_t n = TARN_ENTER(PyObject_Size(waiters.ptr()));
    if (n < 0) {
        PyErr_Clear();
        return false;
    }
    return n == 0;
}

}  // namespace

void notify(py::handle condition, py::handle held) {
    if (nobody_waits(condition, held)) return;
    call_method(condition, TARN_ID("notify"));
}

void notify_all(py::handle condition, py::handle held) {
    if (nobody_waits(condition, held)) return;
    call_method(condition, TARN_ID("notify_all"));
}

}  // namespace tarn
