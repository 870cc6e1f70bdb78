// Byte views and fill-in-place bytes and str objects.
#include "tarn/buffer.hpp"

namespace tarn {

// Exposes obj's bytes without copying. When str_ok allows it, an ASCII str is read straight from
// its one-byte storage and no buffer is held. Any other object must support the buffer protocol,
// and its view stays acquired until the destructor releases it.
ByteView::ByteView(py::handle obj, const char* what, bool str_ok) {
    PyObject* o = obj.ptr();
    if (PyUnicode_Check(o)) {
        if (!str_ok) raise(PyExc_TypeError, "%s must be a bytes-like object, not 'str'", what);
#if PY_VERSION_HEX < 0x030C0000
        if (PyUnicode_READY(o) < 0) throw_error();
#endif
        // Only an ASCII string's storage is exactly its bytes, one per character, so any other
        // string is refused.
        if (!PyUnicode_IS_ASCII(o))
            raise(PyExc_ValueError, "string argument should contain only ASCII characters");
        data_ = PyUnicode_1BYTE_DATA(o);
        size_ = PyUnicode_GET_LENGTH(o);
        return;
    }
    if (!PyObject_CheckBuffer(o)) {
        raise(PyExc_TypeError, str_ok ? "%s must be a bytes-like object or ASCII str, not '%.200s'"
                                      : "%s must be a bytes-like object, not '%.200s'",
              what, Py_TYPE(o)->tp_name);
    }
    if (TARN_ENTER(PyObject_GetBuffer(o, &view_, PyBUF_SIMPLE)) < 0) throw_error();
    // Only this path sets held_, so the destructor releases only a view that was actually
    // acquired.
    held_ = true;
    data_ = static_cast<const unsigned char*>(view_.buf);
    size_ = view_.len;
}

ByteView::~ByteView() {
    if (held_) TARN_ENTER(PyBuffer_Release(&view_));
}

// The bytes come uninitialised; the caller fills them through data before the object is shared.
py::bytes new_bytes(Py_ssize_t size, unsigned char*& data) {
    PyObject* b = PyBytes_FromStringAndSize(nullptr, size);
    if (!b) throw_error();
    data = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(b));
    return py::reinterpret_steal<py::bytes>(b);
}

py::str new_ascii(Py_ssize_t size, char*& data) {
    // A maximum character of 127 gives a compact ASCII string, one byte per character, written
    // through data.
    PyObject* s = PyUnicode_New(size, 127);
    if (!s) throw_error();
    data = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(s));
    return py::reinterpret_steal<py::str>(s);
}

}  // namespace tarn
