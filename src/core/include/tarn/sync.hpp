// Working with the threading module's locks and conditions from a body.
//
// Waiting goes through the lock objects themselves, so the interpreter lock
// is released while a thread waits, exactly as for Python code.
#pragma once

#include "tarn/core.hpp"

namespace tarn {

// Holds a lock object (threading.Lock, RLock, ...) for the life of the
// guard: acquire() on construction, release() when the scope ends, also
// when an exception leaves it.  Call release() on the normal path so that a
// failing release raises; the destructor can only report it as unraisable.
class Held {
  public:
    explicit Held(py::handle lock);
    ~Held();
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

    void release();

    // The lock object held.
    py::handle lock() const { return lock_; }

  private:
    PyObject* lock_;  // strong reference while held, else NULL
};

// condition.notify() / condition.notify_all(), called while the caller
// holds `held`.  A threading.Condition whose lock is `held` and that nobody
// waits on is left alone: the call would find its lock owned and no waiter,
// and change nothing.  Any other condition is called (and raises as it
// would, for instance when its lock is not held).
void notify(py::handle condition, py::handle held);
void notify_all(py::handle condition, py::handle held);

}  // namespace tarn
