// Optional attribute lookups.
#include "tarn/lookup.hpp"

namespace tarn {

py::object lookup_attr(py::handle obj, py::handle name) {
    PyObject* value = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    int found = PyObject_GetOptionalAttr(obj.ptr(), name.ptr(), &value);
#else
    int found = _PyObject_LookupAttr(obj.ptr(), name.ptr(), &value);
#endif
    if (found < 0) throw_error();
    return py::reinterpret_steal<py::object>(value);
}

}  // namespace tarn
