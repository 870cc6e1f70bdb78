// Caught exceptions handed on with their traceback.
#include "tarn/caught.hpp"

namespace tarn {

py::object caught(const py::error_already_set& e) {
    py::object value = e.value();
    const py::object& trace = e.trace();
    if (value && trace && PyExceptionInstance_Check(value.ptr()) && PyTraceBack_Check(trace.ptr())) {
        // (The traceback it replaces is released here.)
        if (TARN_ENTER(PyException_SetTraceback(value.ptr(), trace.ptr())) < 0) throw_error();
    }
    return value;
}

}  // namespace tarn
