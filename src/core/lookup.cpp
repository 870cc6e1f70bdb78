// Optional attribute lookups, single-name imports and the module-name
// lookups of Ctx::g and Ctx::module_attr.
#include "tarn/lookup.hpp"

namespace tarn {

py::object lookup_attr(py::handle obj, py::handle name) {
    PyObject* value = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    int found = TARN_ENTER(PyObject_GetOptionalAttr(obj.ptr(), name.ptr(), &value));
#else
    int found = TARN_ENTER(_PyObject_LookupAttr(obj.ptr(), name.ptr(), &value));
#endif
    if (found < 0) throw_error();
    return py::reinterpret_steal<py::object>(value);
}

py::object import_name(const char* module, const char* name) {
    py::object fromlist = py::make_tuple(py::str(name));
    py::object mod = py::reinterpret_steal<py::object>(
        TARN_ENTER(PyImport_ImportModuleLevel(module, nullptr, nullptr, fromlist.ptr(), 0)));
    if (!mod) throw_error();
    PyObject* v = TARN_ENTER(PyObject_GetAttrString(mod.ptr(), name));
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
    PyErr_Clear();
    PyObject* file = PyModule_Check(mod.ptr()) ? PyModule_GetFilenameObject(mod.ptr()) : nullptr;
    if (!file) PyErr_Clear();
    py::object owned_file = py::reinterpret_steal<py::object>(file);
    PyObject* msg = file ? PyUnicode_FromFormat("cannot import name '%s' from '%s' (%S)", name, module, file)
                         : PyUnicode_FromFormat("cannot import name '%s' from '%s' (unknown location)", name, module);
    if (!msg) throw_error();
    py::object owned_msg = py::reinterpret_steal<py::object>(msg);
    py::str mod_name(module);
    PyErr_SetImportError(msg, mod_name.ptr(), file);
    throw_error();
}

py::object find_global(PyObject* globals, PyObject* name) { return dict_lookup(globals, name); }

py::object find_module_attr(PyObject* module, PyObject* name) {
    // The attribute of an exact module is its dictionary's entry, unless the
    // module type itself defines the name (ModuleType cannot be changed).
    if (!PyModule_CheckExact(module) || !PyUnicode_CheckExact(name)) return {};
    PyObject* dict = PyModule_GetDict(module);
    if (!dict || !PyDict_CheckExact(dict)) return {};
    // (_PyType_Lookup neither raises nor runs code: the name is an exact str
    // and ModuleType's namespace holds only exact str keys.)
    if (_PyType_Lookup(&PyModule_Type, name)) return {};
    return dict_find(dict, name);  // held meanwhile: a key's __eq__ may drop the module
}

py::object super_of(Ctx& c, py::handle self, py::handle name) {
    py::object mro = borrow(Py_TYPE(self.ptr())->tp_mro);  // held: the class may change meanwhile
    py::object owner;
    for (Py_ssize_t i = 0, n = mro ? PyTuple_GET_SIZE(mro.ptr()) : 0; i < n; i++) {
        py::handle cls = PyTuple_GET_ITEM(mro.ptr(), i);
        py::handle dict = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict;
        if (!dict) continue;
        if (dict_find(dict, name).ptr() == c.function) owner = borrow(cls);
    }
    if (!owner) raise(PyExc_TypeError, "super(type, obj): obj must be an instance or subtype of type");
    py::object super = c.builtin(TARN_ID("super"));
    return call(super, {owner, self});
}

}  // namespace tarn
