// Holding a lock of the threading module from C++.
#pragma once

#include "tarn/core.hpp"

namespace tarn {

// Holds `lock` (a threading.Lock or anything with acquire() and release())
// for the life of the guard, like a `with lock:` block.  Acquiring goes
// through the lock's own acquire(), so a thread that has to wait does so
// with the interpreter lock released.  The release at the end of the scope
// also runs when the block ends by an exception; an error raised by
// release() itself is reported as unraisable, since a destructor cannot
// raise.
class Holding {
  public:
    explicit Holding(py::handle lock);
    ~Holding();
    Holding(const Holding&) = delete;
    Holding& operator=(const Holding&) = delete;

  private:
    py::object lock_;
};

}  // namespace tarn
