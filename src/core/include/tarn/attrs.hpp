// Attribute and mapping operations that the open-record modules need beyond
// core.hpp: one-argument get, format() with an empty format string, rich
// comparison as a truth value and class-level lookups (attribute lookups
// that tell "absent" apart: tarn/lookup.hpp).
#pragma once

#include "tarn/core.hpp"
#include "tarn/lookup.hpp"

namespace tarn {

// mapping.get(key): None when the key is absent (exact dicts directly,
// anything else through its own get with the one argument).
py::object get_or_none(py::handle mapping, py::handle key);

// format(value, ""): what an f-string writes for {value}.
py::str format_empty(py::handle value);

// a <op> b (Py_LT ... Py_GE) taken as a truth value.
bool compare(py::handle a, py::handle b, int op);

// a <op> b through the number protocol (op: PyNumber_Add, PyNumber_Subtract, ...).
py::object binary(PyObject* (*op)(PyObject*, PyObject*), py::handle a, py::handle b);

// cls.<name> when cls is a class of the plain metaclass whose attribute
// holds an exact str, which reading it gives as it is (found without the
// attribute machinery, running no code); an empty handle for anything else.
// Borrowed from the class.
py::handle class_text(py::handle cls, py::handle name);

// Whether every key of the exact dict `d` is an exact str or an exact int.
// Looking up an exact str or int in such a dictionary, or copying it,
// compares those keys only with each other, which runs no code.
bool plain_keys(py::handle d);

// True when `descriptor`, found on `type` under "__dict__", is the
// interpreter's own descriptor of an instance's attribute dictionary (the
// one a class statement gives a class whose instances have a dictionary)
// and applies to instances of `type`: reading it gives the instance
// dictionary.  Any other object, another getset descriptor included, may
// give anything or raise.  `descriptor` may be null (false).
bool is_instance_dict_descriptor(PyTypeObject* type, PyObject* descriptor);

// The attribute `name` as found through type(obj) and its bases (methods,
// properties, class-level defaults), or an empty handle.  Borrowed.
py::handle class_attr(py::handle obj, py::handle name);

}  // namespace tarn
