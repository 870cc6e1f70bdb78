// round(x, ndigits) of a float without the decimal conversion the built-in
// goes through, for the values where the two provably agree.
#include "tarn/number.hpp"

#include <cmath>

namespace tarn {

namespace {

constexpr double kPowers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// 2**52: below it a double has a fractional bit to spare, so the rounding
// below sees every half exactly.
constexpr double kIntegerLimit = 4503599627370496.0;

}  // namespace

py::object round_float(double x, int ndigits) {
    if (ndigits >= 0 && ndigits <= 15 && std::isfinite(x)) {
        const double scale = kPowers[ndigits];
        // scale * x == p + e exactly
        const double p = x * scale;
        const double e = std::fma(x, scale, -p);
        if (std::fabs(p) < kIntegerLimit) {
            double n = std::nearbyint(p);  // ties to even on p
            const double rest = p - n;     // exact
            // Only when p lies exactly half-way can the error e move the
            // nearest integer of the exact product off n.
            if (std::fabs(rest) == 0.5 && e != 0 && (e > 0) == (rest > 0)) n += rest > 0 ? 1.0 : -1.0;
            // n and scale are exact, so the division rounds once, as the
            // built-in's decimal-to-float conversion of n * 10**-ndigits does.
            PyObject* r = PyFloat_FromDouble(n / scale);
            if (!r) throw_error();
            return py::reinterpret_steal<py::object>(r);
        }
    }
    py::object value = py::reinterpret_steal<py::object>(PyFloat_FromDouble(x));
    if (!value) throw_error();
    py::object digits = py::reinterpret_steal<py::object>(PyLong_FromLong(ndigits));
    if (!digits) throw_error();
    return call_method(value, TARN_ID("__round__"), {digits});
}

}  // namespace tarn
