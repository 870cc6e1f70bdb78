// Holding a lock of the threading module from C++.
#include "tarn/sync.hpp"

namespace tarn {

Holding::Holding(py::handle lock) : lock_(py::reinterpret_borrow<py::object>(lock)) {
    call_method(lock_, TARN_ID("acquire"));
}

Holding::~Holding() {
    // A thread that is being ended at interpreter exit unwinds without the
    // interpreter lock: it must not touch any object then.
    if (!PyGILState_Check()) {
        lock_.release();
        return;
    }
    try {
        call_method(lock_, TARN_ID("release"));
    } catch (py::error_already_set& e) {
        e.restore();
        PyErr_WriteUnraisable(lock_.ptr());
    }
}

}  // namespace tarn
