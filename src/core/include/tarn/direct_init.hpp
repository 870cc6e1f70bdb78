// Calls of a class whose __init__ is a kit function, without the argument
// tuple and keyword dictionary that type.__call__ takes.
#pragma once

#include "tarn/core.hpp"

namespace tarn {

// From now on a call of `cls` creates the instance with object.__new__ and
// hands the caller's argument vector straight to its __init__, for as long as
// the class keeps object.__new__ and a kit function as __init__; otherwise
// (and for subclasses, which do not inherit this) the call is type.__call__'s.
// The effect is what type.__call__ does, errors included.  Only for classes
// whose metaclass is type; others are left as they are.
void direct_init(py::handle cls);

}  // namespace tarn
