// Module namespaces, imports bound as module attributes, and classes made by
// calling the metaclass.
#include "tarn/core.hpp"

namespace tarn {

// globals_ is a borrowed pointer to the module's dictionary, so it stays valid only while the
// module lives; name_ owns the reference that PyModule_GetNameObject returns.
Module::Module(PyObject* module) : module_(module) {
    globals_ = PyModule_GetDict(module);
    if (!globals_) throw_error();
    name_ = steal(PyModule_GetNameObject(module));
}

void Module::set(const char* attr, py::handle value) {
    given(value);
    if (TARN_ENTER(PyDict_SetItemString(globals_, attr, value.ptr())) < 0) throw_error();
}

// PyDict_GetItemString reports no error of its own, so a missing key and a key whose comparison
// failed both end in NameError here.
py::object Module::get(const char* attr) const {
    py::object held = py::reinterpret_borrow<py::object>(globals_);  // a key's __eq__ may drop it
    PyObject* v = TARN_ENTER(PyDict_GetItemString(globals_, attr));
    if (!v) raise(PyExc_NameError, "name '%s' is not defined", attr);
    return py::reinterpret_borrow<py::object>(v);
}

// The module is bound under `name` exactly as given, so for a dotted name the key is the full
// dotted text and the value is the innermost module.
py::object Module::import(const char* name) {
    py::object mod = steal(TARN_ENTER(PyImport_ImportModule(name)));
    set(name, mod);
    return mod;
}

py::object Module::import_as(const char* name, const char* as) {
    // PyImport_ImportModule hands back the named (innermost) module.
    py::object mod = steal(TARN_ENTER(PyImport_ImportModule(name)));
    set(as, mod);
    return mod;
}

// Works like `from name import a, b`: the non-empty fromlist makes the import return the named
// module itself, level 0 makes it absolute, and each name is read off that module and bound here.
void Module::import_from(const char* name, std::initializer_list<const char*> names) {
    py::object fromlist = steal(PyList_New(0));
    for (const char* n : names) {
        py::object s = steal(PyUnicode_FromString(n));
        if (PyList_Append(fromlist.ptr(), s.ptr()) < 0) throw_error();
    }
    py::object mod = steal(TARN_ENTER(PyImport_ImportModuleLevel(name, globals_, nullptr, fromlist.ptr(), 0)));
    for (const char* n : names) {
        PyObject* v = TARN_ENTER(PyObject_GetAttrString(mod.ptr(), n));
        if (!v) {
            // Only a missing attribute becomes ImportError; any other error from the attribute
            // lookup propagates unchanged.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
            PyErr_Clear();
            // For a module without a file name the error is cleared and the message reads, for
            // example, cannot import name 'x' from 'pkg' (unknown location).
            PyObject* file = PyModule_Check(mod.ptr()) ? PyModule_GetFilenameObject(mod.ptr()) : nullptr;
            if (!file) PyErr_Clear();
            py::object msg =
                file ? steal(PyUnicode_FromFormat("cannot import name '%s' from '%s' (%S)", n, name, file))
                     : steal(PyUnicode_FromFormat("cannot import name '%s' from '%s' (unknown location)", n, name));
            py::object mod_name = steal(PyUnicode_FromString(name));
            PyErr_SetImportError(msg.ptr(), mod_name.ptr(), file);
            Py_XDECREF(file);
            throw_error();
        }
        py::object value = py::reinterpret_steal<py::object>(v);
        set(n, value);
    }
}

py::object Module::add_function(const FunctionSpec& s) {
    py::object f = make_function(s, globals_, name_, s.name, false);
    set(s.name, f);
    return f;
}

// The namespace is filled up front and handed whole to the metaclass by finish(), so attr() and
// add_method() must come before finish().
Class::Class(Module& module, const char* name, const char* doc, py::tuple bases)
    : module_(module), name_(name), bases_(std::move(bases)) {
    setitem(ns_, TARN_ID("__module__"), module.name());
    setitem(ns_, TARN_ID("__qualname__"), py::str(name));
    if (doc) setitem(ns_, TARN_ID("__doc__"), py::str(doc));
}

Class& Class::attr(const char* name, py::handle value) {
    setitem(ns_, py::str(name), value);
    return *this;
}

Class& Class::add_method(const FunctionSpec& s, bool is_static) {
    py::object f = make_function(s, module_.dict().ptr(), module_.name(), name_ + "." + s.name, !is_static);
    if (is_static) f = steal(PyStaticMethod_New(f.ptr()));
    setitem(ns_, py::str(s.name), f);
    return *this;
}

// The metaclass is the type of the first base, or type when there are none; for example, bases
// (A,) with type(A) M calls M(name, (A,), ns), and the result is bound in the module.
py::object Class::finish() {
    py::handle meta = bases_.size() ? py::handle(reinterpret_cast<PyObject*>(Py_TYPE(bases_[0].ptr())))
                                    : py::handle(reinterpret_cast<PyObject*>(&PyType_Type));
    py::object cls = call(meta, {py::str(name_), bases_, ns_});
    module_.set(name_.c_str(), cls);
    return cls;
}

// Returns 0 on success, or -1 with a Python error set from whatever C++ exception the setup or the
// body threw.
int exec_module(PyObject* module, void (*body)(Module&)) {
    try {
        register_function_type();
        Module m(module);
        body(m);
        return 0;
    } catch (...) {
        set_error_from_exception();
    }
    return -1;
}

}  // namespace tarn
