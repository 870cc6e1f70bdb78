// Keeping threads out of library calls that cannot be ended at interpreter
// exit.
#include "tarn/library_call.hpp"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tarn {

namespace {

// Process-wide by nature (threads, not module objects): nothing here holds
// a Python object, so a second run of a module body finds it valid.
std::mutex mutex;
std::condition_variable idle;
long active = 0;             // threads inside a library call
bool closing = false;        // the exit handler has run
unsigned long closer = 0;    // the thread that ran it
bool registered = false;     // under the interpreter lock

constexpr auto kExitWait = std::chrono::seconds(10);

[[noreturn]] void park() {
    PyEval_SaveThread();
    for (;;) pause();
}

PyObject* exit_handler(PyObject*, PyObject*) {
    std::unique_lock<std::mutex> lock(mutex);
    closing = true;
    closer = PyThread_get_thread_ident();
    if (active) {
        lock.unlock();
        without_gil([] {
            std::unique_lock<std::mutex> wait(mutex);
            idle.wait_for(wait, kExitWait, [] { return active == 0; });
        });
    }
    Py_RETURN_NONE;
}

PyMethodDef exit_handler_def = {"_wait_for_library_calls", exit_handler, METH_NOARGS,
                                "Waits for the kit's library calls under way to return."};

}  // namespace

void guard_library_calls() {
    if (registered) return;
    py::object handler = steal(PyCFunction_New(&exit_handler_def, nullptr));
    py::object atexit = steal(TARN_ENTER(PyImport_ImportModule("atexit")));
    call_method(atexit, TARN_ID("register"), {handler});
    registered = true;
}

namespace detail {

void library_enter() {
    std::unique_lock<std::mutex> lock(mutex);
    if (closing && PyThread_get_thread_ident() != closer) {
        lock.unlock();
        park();
    }
    ++active;
}

void library_leave() {
    std::lock_guard<std::mutex> lock(mutex);
    if (--active == 0 && closing) idle.notify_all();
}

}  // namespace detail
}  // namespace tarn
