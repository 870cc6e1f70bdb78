// Method lookups that hot paths use to take a shortcut safely.
#pragma once

#include "tarn/core.hpp"

namespace tarn {

// obj.<name> found the way a method call finds it: for a plain function on
// the class (not shadowed by an instance attribute, and with the class's
// ordinary attribute access) the function itself, unbound, else whatever
// the attribute lookup gives.
class MethodRef {
  public:
    MethodRef(py::handle obj, py::handle name);

    // The lookup found exactly the function `original` on the class, so a
    // call would run `original` with obj as its first argument.
    bool is(py::handle original) const { return unbound_ && callable_.ptr() == original.ptr(); }

    // obj.<name>(*args)
    py::object operator()(Args args = {}) const;

  private:
    py::handle obj_;
    py::object callable_;
    bool unbound_ = false;
};

}  // namespace tarn
