// Raw bytes in and out of the interpreter: a read-only view of any object
// that exports a buffer (or of an ASCII str), and new bytes / ASCII str
// objects whose storage a body fills in place.
#pragma once

#include "tarn/core.hpp"

namespace tarn {

// The bytes of `obj`, held for the life of the view: any contiguous buffer
// (bytes, bytearray, memoryview, numpy arrays, ...) and, when `str_ok`, a
// str of ASCII characters (its own storage, not a copy).  A str with other
// characters raises ValueError, anything else TypeError naming `what`.
class ByteView {
  public:
    ByteView(py::handle obj, const char* what, bool str_ok);
    ~ByteView();
    ByteView(const ByteView&) = delete;
    ByteView& operator=(const ByteView&) = delete;

    const unsigned char* data() const { return data_; }
    Py_ssize_t size() const { return size_; }

  private:
    Py_buffer view_{};
    bool held_ = false;
    const unsigned char* data_ = nullptr;
    Py_ssize_t size_ = 0;
};

// A new bytes object of `size` bytes; `data` points at its storage.
py::bytes new_bytes(Py_ssize_t size, unsigned char*& data);

// A new str of `size` ASCII characters; `data` points at its storage, which
// must be filled with characters below 128 only.
py::str new_ascii(Py_ssize_t size, char*& data);

}  // namespace tarn
