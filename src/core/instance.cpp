// Instance-dictionary fields for hot paths.
#include "tarn/instance.hpp"

namespace tarn {

namespace {

PyObject* name_of(Field& field) {
    if (!field.name) field.name = intern(field.text);
    return field.name;
}

bool valid_version(PyTypeObject* type) {
    return (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) && type->tp_version_tag != 0;
}

// True when `type` (with the plain attribute access) defines nothing under
// the field's name, so that the instance dictionary alone decides.
bool instance_only(PyTypeObject* type, Field& field) {
    if (type == field.type && valid_version(type) && type->tp_version_tag == field.version) return true;
    // _PyType_Lookup neither raises nor leaves an error set.
    if (_PyType_Lookup(type, name_of(field))) return false;
    if (valid_version(type)) {
        field.type = type;
        field.version = type->tp_version_tag;
    }
    return true;
}

// The instance dictionary of `obj` when its attribute reads and writes are
// the plain ones and the class defines nothing under the field's name; NULL
// (no error set) otherwise.
PyObject* field_dict(PyObject* obj, Field& field, bool writing) {
    PyTypeObject* type = Py_TYPE(obj);
    if (writing ? type->tp_setattro != PyObject_GenericSetAttr : type->tp_getattro != PyObject_GenericGetAttr)
        return nullptr;
    if (!instance_only(type, field)) return nullptr;
    PyObject** slot = _PyObject_GetDictPtr(obj);
    if (!slot || !*slot || !PyDict_CheckExact(*slot)) {
        PyErr_Clear();
        return nullptr;
    }
    return *slot;
}

}  // namespace

py::object get_field(py::handle obj, Field& field) {
    if (PyObject* dict = field_dict(obj.ptr(), field, false)) {
        const std::uint64_t version = dict_version(dict);
        if (version && dict == field.dict && version == field.dict_version)
            return py::reinterpret_borrow<py::object>(field.value);
        // (Only a key of another type with the same hash could run code.)
        if (PyObject* v = TARN_ENTER(PyDict_GetItemWithError(dict, field.name))) {
            if (version) {
                field.dict = dict;
                field.dict_version = version;
                field.value = v;
            }
            return py::reinterpret_borrow<py::object>(v);
        }
        if (PyErr_Occurred()) throw_error();
    }
    return tarn::getattr(obj, py::handle(name_of(field)));
}

namespace {

// True when the value went into the attribute dictionary directly.
bool store_field(py::handle obj, Field& field, py::handle value) {
    if (PyObject* dict = field_dict(obj.ptr(), field, true)) {
        // The old value is released here, as an ordinary assignment releases it.
        if (TARN_ENTER(PyDict_SetItem(dict, field.name, value.ptr())) < 0) throw_error();
        return true;
    }
    tarn::setattr(obj, py::handle(name_of(field)), value);
    return false;
}

}  // namespace

void set_field(py::handle obj, Field& field, py::handle value) { store_field(obj, field, value); }

py::object set_and_get_field(py::handle obj, Field& field, py::handle value) {
    if (store_field(obj, field, value) && Py_TYPE(obj.ptr())->tp_getattro == PyObject_GenericGetAttr)
        return py::reinterpret_borrow<py::object>(value);
    return get_field(obj, field);
}

}  // namespace tarn
