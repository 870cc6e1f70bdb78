// Look-ups that Python code writes as `from m import x as y` and
// `getattr(obj, name, None)`.
#pragma once

#include "tarn/core.hpp"

namespace tarn {

// from <module> import <name>, without binding anything: the value, or the
// interpreter's ImportError when the module has no such attribute.
py::object import_name(const char* module, const char* name);

// obj.<name> when obj has it, else an empty object; errors other than
// AttributeError propagate (the test `hasattr` makes).
py::object getattr_opt(py::handle obj, py::handle name);

}  // namespace tarn
