// The exception object of a caught Python error, as an `except ... as e`
// clause binds it.
#pragma once

#include "tarn/core.hpp"

namespace tarn {

// e's exception with its traceback attached as __traceback__, the way the
// interpreter hands it to an except clause, so that whoever formats it (a
// logging helper, traceback.format_exception) sees where it was raised.
py::object caught(const py::error_already_set& e);

}  // namespace tarn
