// The result test of functions declared to return text, for bodies that
// apply it themselves: where a return stands inside a catch-all handler, the
// handler receives the test's TypeError like any other error.
#pragma once

#include "tarn/core.hpp"

namespace tarn {

// `value` when it is exactly str or None; otherwise raises TypeError
// "Expected str, got <type name>", as the boundary test of a function
// declared "Optional[str]" does.
py::object expect_text(py::object value);

}  // namespace tarn
