// Optional attribute lookups: hasattr() and getattr(obj, name, <absent>)
// without building the AttributeError that the absent case would raise.
#pragma once

#include "tarn/core.hpp"

namespace tarn {

// getattr(obj, name) when obj has the attribute; an empty object when the
// lookup raises AttributeError; any other error propagates.
py::object lookup_attr(py::handle obj, py::handle name);

// hasattr(obj, name), with the interpreter's rule: only AttributeError means
// "absent", any other error propagates.
inline bool has_attr(py::handle obj, py::handle name) { return static_cast<bool>(lookup_attr(obj, name)); }

}  // namespace tarn
