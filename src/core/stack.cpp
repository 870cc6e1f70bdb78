// Where the calling thread's C stack ends, for the guard of every kit call,
// and how much recursion the interpreter still allows.
#include <pthread.h>

#include "tarn/core.hpp"

namespace tarn {
namespace detail {

thread_local ThreadStack this_thread_stack;

void find_stack_bounds(ThreadStack& stack) {
    // The stack grows down from addr + size to addr.  The margin keeps room
    // for what runs between two kit calls (the interpreter's own frames, a
    // library call) and for raising the error: 1 MiB of a usual 8 MiB stack,
    // a quarter of a small one.
    std::uintptr_t end = 1, floor = 1;  // unknown bounds: never refuse
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void* addr = nullptr;
        std::size_t size = 0;
        if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr && size) {
            std::size_t margin = size >= (std::size_t(4) << 20) ? (std::size_t(1) << 20) : size / 4;
            end = reinterpret_cast<std::uintptr_t>(addr);
            floor = end + margin;
        }
        pthread_attr_destroy(&attr);
    }
    stack.end = end;
    stack.floor = floor;
    stack.margin_levels = floor == 1 ? 0 : (floor - end) / kLevelBytes;
}

}  // namespace detail

long recursion_room() {
    PyThreadState* ts = PyThreadState_Get();
#if PY_VERSION_HEX >= 0x030C0000
    return ts->py_recursion_remaining < ts->c_recursion_remaining ? ts->py_recursion_remaining
                                                                  : ts->c_recursion_remaining;
#elif PY_VERSION_HEX >= 0x030B0000
    return ts->recursion_remaining;
#else
    return static_cast<long>(Py_GetRecursionLimit()) - ts->recursion_depth;
#endif
}

}  // namespace tarn
