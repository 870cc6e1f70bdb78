// Instance-dictionary fields for hot paths.
#include "tarn/instance.hpp"

namespace tarn {

namespace {

PyObject* name_of(Field& field) {
    if (!field.name) field.name = intern(field.text);
    return field.name;
}

// True when `type` (with the plain attribute access) defines nothing under
// the field's name, so that the instance dictionary alone decides.
bool instance_only(PyTypeObject* type, Field& field) {
    const unsigned int version = type_version(type);
    if (version && type == field.type && version == field.version) return true;
    // _PyType_Lookup neither raises nor leaves an error set, and runs no
    // code of the class's.
    if (_PyType_Lookup(type, name_of(field))) return false;
    // (The lookup gives the class a version tag when it had none.)
    if (const unsigned int now = type_version(type)) {
        field.type = type;
        field.version = now;
    }
    return true;
}

// The instance dictionary of `obj`, held, when its attribute reads (or
// writes) are the plain ones and the class defines nothing under the field's
// name; an empty object (no error set) otherwise.
py::object field_dict(PyObject* obj, Field& field, bool writing) {
    PyTypeObject* type = Py_TYPE(obj);
    if (writing ? type->tp_setattro != PyObject_GenericSetAttr : type->tp_getattro != PyObject_GenericGetAttr)
        return {};
#ifdef Py_TPFLAGS_MANAGED_DICT
    // The interpreter keeps such an instance's attributes in a layout of its
    // own until something asks for the dictionary, which it then makes for
    // good (and attribute access on the object is slower from then on): the
    // ordinary access reads them where they are.
    if (type->tp_flags & Py_TPFLAGS_MANAGED_DICT) return {};
#endif
    if (!instance_only(type, field)) return {};
    PyObject** slot = _PyObject_GetDictPtr(obj);
    if (!slot || !*slot || !PyDict_CheckExact(*slot)) {
        PyErr_Clear();
        return {};
    }
    // Held: a key's __eq__ met during the lookup could replace the
    // object's __dict__ and free this one.
    return py::reinterpret_borrow<py::object>(*slot);
}

}  // namespace

py::object get_field(py::handle obj, Field& field) {
    if (py::object dict = field_dict(obj.ptr(), field, false)) {
        if (py::object v = dict_find(dict, field.name)) return v;
    }
    return tarn::getattr(obj, py::handle(name_of(field)));
}

void set_field(py::handle obj, Field& field, py::handle value) {
    given(value);
    if (py::object dict = field_dict(obj.ptr(), field, true)) {
        // The old value is released here, as an ordinary assignment releases it.
        if (TARN_ENTER(PyDict_SetItem(dict.ptr(), field.name, value.ptr())) < 0) throw_error();
        return;
    }
    tarn::setattr(obj, py::handle(name_of(field)), value);
}

py::object set_and_get_field(py::handle obj, Field& field, py::handle value) {
    set_field(obj, field, value);
    return get_field(obj, field);
}

}  // namespace tarn
