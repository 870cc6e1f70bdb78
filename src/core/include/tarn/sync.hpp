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

  private:
    PyObject* lock_;  // strong reference while held, else NULL
};

// condition.notify() / condition.notify_all() for a condition whose lock
// the caller holds.  A threading.Condition with nobody waiting on it is
// left alone: the call would find no waiter and change nothing.
void notify(py::handle condition);
void notify_all(py::handle condition);

}  // namespace tarn
