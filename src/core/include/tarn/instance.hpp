// Reading and writing the fields that an ordinary object keeps in its
// attribute dictionary, for hot paths.
//
// obj.<name> on an object with the interpreter's plain attribute access
// looks at the class first (a descriptor there would decide) and then at the
// instance dictionary.  A Field remembers, per place of use, one class that
// defines nothing under its name, at the class's current version (any change
// to the class or its bases gives it a new version), so that the common case
// goes straight to the dictionary.  Everything else takes the ordinary
// attribute access, with the same result and the same errors.
#pragma once

#include <cstdint>

#include "tarn/core.hpp"

namespace tarn {

// A number that changes with every change to the dictionary and is never
// given to two dictionaries of the process, so that a fact found about one
// holds while its dictionary and number are the same; 0 where the
// interpreter keeps no such number (3.12 on), and nothing is remembered.
inline std::uint64_t dict_version(PyObject* dict) {
#if PY_VERSION_HEX < 0x030C0000
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#else
    (void)dict;
    return 0;
#endif
}

struct Field {
    const char* text;
    PyObject* name = nullptr;      // interned on first use, kept for good
    PyTypeObject* type = nullptr;  // a class without an attribute `name` ...
    unsigned int version = 0;      // ... at this version of it
    PyObject* dict = nullptr;      // the attribute dictionary last read (compared only) ...
    std::uint64_t dict_version = 0;  // ... as it was then (see dict_version) ...
    PyObject* value = nullptr;     // ... and the value it held, which it still holds while unchanged
};

// obj.<field>
py::object get_field(py::handle obj, Field& field);
// obj.<field> = value
void set_field(py::handle obj, Field& field, py::handle value);
// obj.<field> = value, then obj.<field> read back.  When the value went
// straight into the attribute dictionary, and the caller still holds the
// value it replaced (so that storing it ran no code), the read gives the
// value just stored and is not repeated.
py::object set_and_get_field(py::handle obj, Field& field, py::handle value);

}  // namespace tarn

// TARN_FIELD("_lock"): the Field of this place of use.
#define TARN_FIELD(lit)                         \
    ([]() -> ::tarn::Field& {                   \
        static ::tarn::Field tarn_field_{lit};  \
        return tarn_field_;                     \
    }())
