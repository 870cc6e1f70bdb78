/*
 * Turns exact ints and ASCII strs into ASCII text without the general str machinery. digits_of
 * writes the decimal form of an int that fits in a long long into the tail of a caller's buffer.
 * decimal wraps those digits in a new str, and AsciiText::add appends them, or an ASCII str's
 * characters, through put. Any other value falls back to str() or makes add return false.
 */
#include "tarn/fast_text.hpp"

#include <cstring>

namespace tarn {

namespace {

// Digits of an exact int that fits in 64 bits, written backwards ending at
// `end`; returns the start, or NULL when the value does not fit.
char* digits_of(PyObject* v, char* end) {
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
    // On overflow or error the error is cleared and null is returned, so the caller takes its
    // fallback.
    if (overflow || (n == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return nullptr;
    }
    static const char pairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    char* at = end;
    // The negation is done unsigned so that LLONG_MIN does not overflow: 0 minus 2^63 as unsigned
    // is 2^63.
    unsigned long long u = n < 0 ? 0ULL - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
    // For example, 1234 writes "34" here, leaving u at 12, which the branch below writes as "12".
    while (u >= 100) {  // two digits at a time
        const unsigned long long pair = u % 100;
        u /= 100;
        at -= 2;
        at[0] = pairs[pair * 2];
        at[1] = pairs[pair * 2 + 1];
    }
    if (u >= 10) {
        at -= 2;
        at[0] = pairs[u * 2];
        at[1] = pairs[u * 2 + 1];
    } else {
        *--at = static_cast<char>('0' + u);
    }
    if (n < 0) *--at = '-';
    return at;
}

}  // namespace

py::str decimal(py::handle value) {
    if (!PyLong_CheckExact(value.ptr())) return str(value);
    // 24 bytes hold the 19 digits and sign of any long long.
    char digits[24];
    char* end = digits + sizeof digits;
    char* at = digits_of(value.ptr(), end);
    if (!at) return str(value);
    PyObject* s = PyUnicode_New(end - at, 127);
    if (!s) throw_error();
    std::memcpy(PyUnicode_DATA(s), at, static_cast<std::size_t>(end - at));
    return py::reinterpret_steal<py::str>(s);
}

bool AsciiText::add(py::handle value, Py_ssize_t max_chars) {
    PyObject* v = value.ptr();
    if (PyUnicode_CheckExact(v)) {
#if PY_VERSION_HEX < 0x030C0000
        if (PyUnicode_READY(v) < 0) throw_error();
#endif
        if (!PyUnicode_IS_ASCII(v)) return false;
        Py_ssize_t n = PyUnicode_GET_LENGTH(v);
        // A negative max_chars means no limit; otherwise the string is cut to that many
        // characters.
        if (max_chars >= 0 && n > max_chars) n = max_chars;
        return put(static_cast<const char*>(PyUnicode_DATA(v)), static_cast<std::size_t>(n));
    }
    // Ints are taken only when no limit is asked for, since their digits are never cut.
    if (PyLong_CheckExact(v) && max_chars == PY_SSIZE_T_MAX) {
        char digits[24];
        char* end = digits + sizeof digits;
        char* at = digits_of(v, end);
        return at && put(at, static_cast<std::size_t>(end - at));
    }
    return false;
}

py::str AsciiText::finish() const {
    PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(len_), 127);
    if (!s) throw_error();
    std::memcpy(PyUnicode_DATA(s), buf_, len_);
    return py::reinterpret_steal<py::str>(s);
}

}  // namespace tarn
