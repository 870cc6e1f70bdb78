// Reading and writing the fields that an ordinary object keeps in its
// attribute dictionary, for hot paths.
//
// obj.<name> on an object with the interpreter's plain attribute access
// looks at the class first (a descriptor there would decide) and then at the
// instance dictionary.  A Field remembers, per place of use, one class that
// defines nothing under its name, at the class's current version tag (see
// tarn::type_version), so that the common case goes straight to the
// dictionary.  No value is remembered: every read looks the dictionary up.
// Everything else takes the ordinary attribute access, with the same result
// and the same errors.
#pragma once

#include "tarn/core.hpp"

namespace tarn {

// The version tag of `type` when a fact found about the type may be kept
// while the tag stays the same: the interpreter gives a type a new tag
// whenever it or one of its bases changes, and from 3.11 on never hands a
// tag out twice (it stops handing them out instead).  Before 3.11 the tag
// wraps around after 2**32 changes, so nothing is remembered there (0).
// 0 also when the type has no valid tag now (from 3.13 on a valid tag is any
// tag but 0; earlier versions mark it with a flag).
inline unsigned int type_version(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030D0000
    return type->tp_version_tag;
#elif PY_VERSION_HEX >= 0x030B0000
    if (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) return type->tp_version_tag;
#else
    (void)type;
#endif
    return 0;
}

struct Field {
    const char* text;
    PyObject* name = nullptr;      // interned on first use, kept for good
    PyTypeObject* type = nullptr;  // a class without an attribute `name` (compared only) ...
    unsigned int version = 0;      // ... at this version tag of it
};

// obj.<field>
py::object get_field(py::handle obj, Field& field);
// obj.<field> = value
void set_field(py::handle obj, Field& field, py::handle value);
// obj.<field> = value, then obj.<field> read back.
py::object set_and_get_field(py::handle obj, Field& field, py::handle value);

}  // namespace tarn

// TARN_FIELD("_lock"): the Field of this place of use.
#define TARN_FIELD(lit)                         \
    ([]() -> ::tarn::Field& {                   \
        static ::tarn::Field tarn_field_{lit};  \
        return tarn_field_;                     \
    }())
