// Small numeric arrays through numpy's C API, for the per-frame paths that
// make and read boxes.  Module files see plain C++ types here; numpy's own
// headers stay inside the core.
//
// Every function makes numpy's C API ready on first use (numpy is imported
// once per extension module), so a module that never reaches these paths
// never loads numpy through them.
#pragma once

#include "tarn/core.hpp"

namespace tarn::numpy {

// A new one-dimensional array of `n` 64-bit (f64) or 32-bit (f32) floats
// holding `values`, as numpy.array(values, dtype=...) makes it.
py::object f64(const double* values, Py_ssize_t n);
py::object f32(const float* values, Py_ssize_t n);

// The values of `obj` when it is exactly a numpy.ndarray (no subclass) of one
// dimension holding `n` 64-bit floats in native byte order, any strides.
// False for anything else, with nothing read.
bool read_f64(py::handle obj, double* out, Py_ssize_t n);

// The elements of `obj`, flattened in C order, as a new list of ints, when
// `obj` is exactly a numpy.ndarray of 32- or 64-bit integers of one
// dimension or of N rows by 1 column.  An empty object for anything else.
py::object int_list(py::handle obj);

// A number that numpy takes into a float64 array without loss and without a
// warning: an exact float, or an exact int of at most 2**52 in magnitude
// (so that sums of two stay exact).  False for anything else (bool, int
// subclasses, numpy scalars, text, ...).
bool plain_real(PyObject* obj, double& out);

// Four plain reals from an exact list or tuple of four plain_real items, or
// from a float64 array as read_f64 reads it.  False for anything else.
bool plain_box(py::handle obj, double out[4]);

}  // namespace tarn::numpy
