// Calls into a library whose own C++ code lets go of the interpreter lock
// and takes it back in a destructor (OpenCV's bindings do).
//
// A daemon thread that wants the lock back while the interpreter shuts down
// is ended by an unwind from inside the interpreter; in such a library that
// unwind meets the library's destructor, which may not let it through, and
// the process aborts.  The kit cannot park the thread there (the frames are
// the library's), so it keeps threads out of such calls while the
// interpreter shuts down instead: an exit handler, registered when the
// module is loaded, waits (at most 10 s, the interpreter lock released) for
// the calls under way to return, and from then on a thread other than the
// one shutting the interpreter down that would start such a call waits,
// holding nothing, until the process ends.
#pragma once

#include "tarn/core.hpp"

namespace tarn {

// Registers the exit handler (once per extension module file), in the
// module body of a module that makes such calls: exit handlers run last
// registered first, so a handler a node program registers later still runs
// before it and may join its own threads.
void guard_library_calls();

namespace detail {
void library_enter();
void library_leave();
}  // namespace detail

// Runs `body`, a call into such a library.
template <class Body>
auto library_call(Body&& body) -> decltype(body()) {
    detail::library_enter();
    struct Leave {
        ~Leave() { detail::library_leave(); }  // plain C++: no Python object is touched
    } leave;
    return body();
}

}  // namespace tarn
