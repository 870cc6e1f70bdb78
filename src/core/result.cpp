// The result test applied by a body itself.
#include <cstring>

#include "tarn/result.hpp"

namespace tarn {

py::object expect_text(py::object value) {
    PyObject* v = value.ptr();
    if (PyUnicode_CheckExact(v) || v == Py_None) return value;
    const char* name = Py_TYPE(v)->tp_name;
    const char* dot = std::strrchr(name, '.');
    raise(PyExc_TypeError, "Expected %s, got %.200s", "str", dot ? dot + 1 : name);
}

}  // namespace tarn
