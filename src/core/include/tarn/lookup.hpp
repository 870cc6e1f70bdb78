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

// super() as the running method (c.function, defined under `name` in its
// class) sees it: super(__class__, self), where __class__ is the class of
// type(self).__mro__ whose own namespace holds that very function under
// `name` (the one nearest the base when a subclass took the function over
// under the same name); `super` is looked up as the module's code finds it.
py::object super_of(Ctx& c, py::handle self, py::handle name);

}  // namespace tarn
