// The interpreter's C API as every file of the kit sees it: Python.h, with
// reference releases that a thread ended at interpreter exit cannot crash.
//
// Releasing the last reference to an object runs its finaliser, weak
// reference callbacks and whatever they call; such code may let go of the
// interpreter lock (a __del__ that sleeps).  A daemon thread that wants the
// lock back while the interpreter shuts down is ended by an unwind from
// inside the interpreter.  Most releases happen in destructors, which may
// not let an unwind through (the process would abort), so every release in
// the kit stops that unwind where it starts and parks the thread instead
// (tarn::exit_unwind).  Py_DECREF and Py_XDECREF are redefined to do so for
// every file that includes this header first (core.hpp does), pybind11's
// object handles included.  A release that cannot free its object (another
// reference remains) costs what it always did.
#pragma once

#include <Python.h>

namespace tarn {

[[noreturn]] void exit_unwind();

namespace detail {

// The interpreter's own release, compiled here before the macros change.
inline void plain_decref(PyObject* o) { Py_DECREF(o); }

// A release that may free its object, with the exit unwind stopped in it.
void release_last(PyObject* o);

inline void release(PyObject* o) {
#ifdef Py_GIL_DISABLED
    release_last(o);
#else
    if (__builtin_expect(Py_REFCNT(o) > 1, 1)) {
        plain_decref(o);
        return;
    }
    release_last(o);
#endif
}

inline void release_nullable(PyObject* o) {
    if (o) release(o);
}

}  // namespace detail
}  // namespace tarn

#undef Py_DECREF
#define Py_DECREF(op) ::tarn::detail::release(_PyObject_CAST(op))
#undef Py_XDECREF
#define Py_XDECREF(op) ::tarn::detail::release_nullable(_PyObject_CAST(op))
