// Numeric operations of the interpreter, done without a call into it where
// that is exact.
#pragma once

#include "tarn/core.hpp"

namespace tarn {

// round(x, ndigits) for a float x and 0 <= ndigits <= 15: the multiple of
// 10**-ndigits nearest to the exact value of x, ties to even, as the
// built-in gives it (same value, same sign of zero).
py::object round_float(double x, int ndigits);

// int(v), float(v): an exact int (float) as it is, anything else through
// the number protocol.
inline py::object int_of(py::handle v) {
    if (PyLong_CheckExact(v.ptr())) return borrow(v);
    return steal(TARN_ENTER(PyNumber_Long(v.ptr())));
}
inline py::object float_of(py::handle v) {
    if (PyFloat_CheckExact(v.ptr())) return borrow(v);
    return steal(TARN_ENTER(PyNumber_Float(v.ptr())));
}

}  // namespace tarn
