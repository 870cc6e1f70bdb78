// numpy's C API behind tarn/numpy.hpp.  Only this file includes numpy's
// headers; the table of numpy's API is fetched once, on first use.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include "tarn/numpy.hpp"

#include <numpy/arrayobject.h>

#include <cstring>

namespace tarn::numpy {

namespace {

// The interpreter lock serialises the first use; two threads racing through
// an import that releases the lock both store the same table.
void ready() {
    // numpy's macros all go through PyArray_API, so once it is set every later call returns at
    // once.
    if (PyArray_API) return;
    if (TARN_ENTER(_import_array()) < 0) throw_error();
}

// Copies n elements of T into a fresh 1-D array; T's size must equal the element size of `type`,
// as with double for NPY_FLOAT64 and float for NPY_FLOAT32.
template <class T>
py::object make(const T* values, Py_ssize_t n, int type) {
    ready();
    npy_intp dims[1] = {n};
    py::object a = steal(PyArray_SimpleNew(1, dims, type));
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(a.ptr())), values, sizeof(T) * (std::size_t)n);
    return a;
}

// 2**52
constexpr double kExactLimit = 4503599627370496.0;

}  // namespace

py::object f64(const double* values, Py_ssize_t n) { return make(values, n, NPY_FLOAT64); }

py::object f32(const float* values, Py_ssize_t n) { return make(values, n, NPY_FLOAT32); }

// Accepts only an exact ndarray that is 1-D and holds n float64 values in native byte order; any
// other shape, length or type returns false with no error set.
bool read_f64(py::handle obj, double* out, Py_ssize_t n) {
    ready();
    if (!PyArray_CheckExact(obj.ptr())) return false;
    auto* a = reinterpret_cast<PyArrayObject*>(obj.ptr());
    if (PyArray_NDIM(a) != 1 || PyArray_DIM(a, 0) != n || PyArray_TYPE(a) != NPY_FLOAT64 || PyArray_ISBYTESWAPPED(a))
        return false;
    const char* data = static_cast<const char*>(PyArray_DATA(a));
    const npy_intp stride = PyArray_STRIDE(a, 0);
    // Copying each element through its stride reads non-contiguous, reversed and unaligned data
    // alike.
    for (Py_ssize_t i = 0; i < n; i++) std::memcpy(&out[i], data + i * stride, sizeof(double));
    return true;
}

// Returns an empty object, with no error set, unless obj is an exact signed int32 or int64 array
// of shape (n,) or (n, 1); for (n, 1), stepping by the first stride reads the single column.
py::object int_list(py::handle obj) {
    ready();
    if (!PyArray_CheckExact(obj.ptr())) return py::object();
    auto* a = reinterpret_cast<PyArrayObject*>(obj.ptr());
    if (!PyArray_ISINTEGER(a) || !PyArray_ISSIGNED(a) || PyArray_ISBYTESWAPPED(a)) return py::object();
    const int itemsize = (int)PyArray_ITEMSIZE(a);
    if (itemsize != 4 && itemsize != 8) return py::object();
    const int nd = PyArray_NDIM(a);
    if (nd != 1 && !(nd == 2 && PyArray_DIM(a, 1) == 1)) return py::object();
    const npy_intp n = PyArray_DIM(a, 0);
    const npy_intp stride = PyArray_STRIDE(a, 0);
    const char* data = static_cast<const char*>(PyArray_DATA(a));
    py::object list = steal(PyList_New(n));
    for (npy_intp i = 0; i < n; i++) {
        long long v;
        if (itemsize == 4) {
            npy_int32 x;
            std::memcpy(&x, data + i * stride, sizeof x);
            v = x;
        } else {
            npy_int64 x;
            std::memcpy(&x, data + i * stride, sizeof x);
            v = x;
        }
        // PyList_SET_ITEM takes over the reference that release() gives up and fills a slot that
        // PyList_New left empty.
        PyList_SET_ITEM(list.ptr(), i, steal(PyLong_FromLongLong(v)).release().ptr());
    }
    return list;
}

// Exact floats pass as they are; exact ints pass only within ±2**52, so 2**60, or an int beyond
// long long, returns false without an error.
bool plain_real(PyObject* obj, double& out) {
    if (PyFloat_CheckExact(obj)) {
        out = PyFloat_AS_DOUBLE(obj);
        return true;
    }
    if (!PyLong_CheckExact(obj)) return false;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow) return false;
    if (v == -1 && PyErr_Occurred()) throw_error();
    const double d = (double)v;
    if (d > kExactLimit || d < -kExactLimit) return false;
    out = d;
    return true;
}

// Takes an exact list or tuple of four plain reals, or else a four-element float64 array; when it
// returns false, out may already hold some values.
bool plain_box(py::handle obj, double out[4]) {
    PyObject* o = obj.ptr();
    PyObject* const* items;
    if (PyList_CheckExact(o) && PyList_GET_SIZE(o) == 4) {
        items = &PyList_GET_ITEM(o, 0);
    } else if (PyTuple_CheckExact(o) && PyTuple_GET_SIZE(o) == 4) {
        items = &PyTuple_GET_ITEM(o, 0);
    } else {
        return read_f64(obj, out, 4);
    }
    for (int i = 0; i < 4; i++)
        if (!plain_real(items[i], out[i])) return false;
    return true;
}

}  // namespace tarn::numpy
