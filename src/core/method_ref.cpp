// Method lookups for hot paths.
#include "tarn/method_ref.hpp"

namespace tarn {

// unbound_ records that callable_ is a plain function that needs obj_ as its first argument, so
// calls skip building a bound method; otherwise callable_ is the attribute as looked up.
MethodRef::MethodRef(py::handle obj, py::handle name) : obj_(obj) {
#if PY_VERSION_HEX >= 0x03090000 && PY_VERSION_HEX < 0x030D0000
    PyObject* found = nullptr;
    unbound_ = TARN_ENTER(_PyObject_GetMethod(obj.ptr(), name.ptr(), &found)) == 1;
    if (!found) throw_error();
    callable_ = py::reinterpret_steal<py::object>(found);
#else
    callable_ = tarn::getattr(obj, name);
    // A bound method whose self is obj is unwrapped to its function, which matches what the lookup
    // in the other branch gives.
    if (PyMethod_Check(callable_.ptr()) && PyMethod_GET_SELF(callable_.ptr()) == obj.ptr()) {
        callable_ = py::reinterpret_borrow<py::object>(PyMethod_GET_FUNCTION(callable_.ptr()));
        unbound_ = true;
    }
#endif
}

py::object MethodRef::operator()(Args args) const {
    if (!unbound_) return call(callable_, args);
    PyObject* stack[8];
    // The fixed stack holds obj_ plus at most seven arguments; for example, eight arguments need
    // nine slots and raise SystemError.
    if (args.size() + 1 > 8) raise(PyExc_SystemError, "too many arguments for a method call");
    stack[0] = obj_.ptr();
    std::size_t i = 1;
    for (py::handle h : args) stack[i++] = h.ptr();
    PyObject* r = TARN_ENTER(PyObject_Vectorcall(callable_.ptr(), stack, args.size() + 1, nullptr));
    if (!r) throw_error();
    return py::reinterpret_steal<py::object>(r);
}

}  // namespace tarn
