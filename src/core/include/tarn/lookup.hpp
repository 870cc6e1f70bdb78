// Look-ups that Python code writes as `hasattr(obj, name)`,
// `getattr(obj, name, None)` and `from m import x as y`.
#pragma once

#include "tarn/core.hpp"

namespace tarn {

// getattr(obj, name) when obj has the attribute; an empty object when the
// lookup raises AttributeError (without building that error); any other
// error propagates.
py::object lookup_attr(py::handle obj, py::handle name);

// hasattr(obj, name), with the interpreter's rule: only AttributeError means
// "absent", any other error propagates.
inline bool has_attr(py::handle obj, py::handle name) { return static_cast<bool>(lookup_attr(obj, name)); }

// from <module> import <name>, without binding anything: the value, or the
// interpreter's ImportError when the module has no such attribute.
py::object import_name(const char* module, const char* name);

}  // namespace tarn
