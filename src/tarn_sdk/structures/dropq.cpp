// tarn_sdk.structures.dropq: a bounded queue whose put never waits.
//
// DropQueue is a queue.Queue.  It works on the base's own state (the store,
// `mutex`, the conditions built on it and `unfinished_tasks`), so the
// inherited get, get_nowait, put_nowait, task_done, join, qsize, empty and
// full keep working beside the two methods here.  When the queue is full,
// put throws the oldest item away to make room; drain_fast takes a batch of
// the oldest items under one acquisition of the lock.
#include <climits>

#include "tarn/core.hpp"
#include "tarn/method_ref.hpp"
#include "tarn/sync.hpp"

namespace {

using tarn::arg;
using tarn::Ctx;
using tarn::kwonly;

#define ID TARN_ID

py::object add(py::handle a, Py_ssize_t b) {
    py::object step = tarn::integer(b);
    py::object r = py::reinterpret_steal<py::object>(TARN_ENTER(PyNumber_Add(a.ptr(), step.ptr())));
    if (!r) tarn::throw_error();
    return r;
}

bool less(py::handle a, py::handle b) {
    py::object r = py::reinterpret_steal<py::object>(TARN_ENTER(PyObject_RichCompare(a.ptr(), b.ptr(), Py_LT)));
    if (!r) tarn::throw_error();
    return tarn::truth(r);
}

// An exact int, as the argument checks leave it, clamped into the C range.
long long clamped(py::handle number) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (overflow) return overflow > 0 ? LLONG_MAX : LLONG_MIN;
    if (v == -1 && PyErr_Occurred()) tarn::throw_error();
    return v;
}

// queue.Queue's storage methods as the base class had them at load.
PyObject* base_qsize;
PyObject* base_put;
PyObject* base_get;

// The store as put uses it: self._qsize(), self._put(item), self._get().
// The base's own methods are len(self.queue), self.queue.append(item) and
// self.queue.popleft(); while the instance uses those, put does their work
// on the deque directly, reading self.queue once.
class Storage {
  public:
    explicit Storage(py::handle self) : self_(self) {}

    // self._qsize() == self.maxsize
    bool full() {
        tarn::MethodRef qsize(self_, ID("_qsize"));
        if (!qsize.is(base_qsize)) return tarn::eq(qsize(), tarn::getattr(self_, ID("maxsize")));
        py::handle store = deque();
        Py_ssize_t stored = TARN_ENTER(PyObject_Size(store.ptr()));
        if (stored < 0) tarn::throw_error();
        py::object maxsize = tarn::getattr(self_, ID("maxsize"));
        if (PyLong_CheckExact(maxsize.ptr())) {
            int overflow = 0;
            long long cap = PyLong_AsLongLongAndOverflow(maxsize.ptr(), &overflow);
            if (!overflow) return cap == stored;
        }
        return tarn::eq(tarn::integer(stored), maxsize);
    }

    void put(py::handle item) {
        tarn::MethodRef put(self_, ID("_put"));
        if (put.is(base_put))
            tarn::call_method(deque(), ID("append"), {item});
        else
            put({item});
    }

    void drop_oldest() {
        tarn::MethodRef get(self_, ID("_get"));
        if (get.is(base_get))
            tarn::call_method(deque(), ID("popleft"));
        else
            get();
    }

    // Other code ran and may have replaced self.queue.
    void forget() { deque_ = py::object(); }

  private:
    py::handle deque() {
        if (!deque_) deque_ = tarn::getattr(self_, ID("queue"));
        return deque_;
    }

    py::handle self_;
    py::object deque_;
};

py::object init(Ctx& c, py::handle self, py::handle batch_size, py::handle debug) {
    // Room for nothing would make every put fail, and a negative capacity
    // would make a queue without bound: neither is a drop-oldest queue.
    if (clamped(batch_size) < 1) tarn::raise(PyExc_ValueError, "batch_size must be at least 1, got %S", batch_size.ptr());
    py::object base = tarn::getattr(c.g(ID("queue")), ID("Queue"));
    tarn::call_kw(tarn::getattr(base, ID("__init__")), {self}, {{ID("maxsize"), batch_size}});
    tarn::setattr(self, ID("debug"), debug);
    if (tarn::truth(debug)) tarn::setattr(self, ID("logger"), tarn::call(c.g(ID("get_logger")), {ID("RQ: ")}));
    return py::none();
}

py::object put(Ctx&, py::handle self, py::handle item, py::handle /*block*/, py::handle /*timeout*/) {
    tarn::Held held(tarn::getattr(self, ID("mutex")));
    Storage storage(self);
    if (storage.full()) {
        if (tarn::truth(tarn::getattr(self, ID("debug")))) {
            tarn::call_method(tarn::getattr(self, ID("logger")), ID("warning"), {ID("Throwing away element")});
            storage.forget();
        }
        storage.drop_oldest();
        // Nobody will take the dropped item, so nobody will mark it done.
        py::object unfinished = tarn::getattr(self, ID("unfinished_tasks"));
        if (less(tarn::integer(0), unfinished)) tarn::setattr(self, ID("unfinished_tasks"), add(unfinished, -1));
    }
    storage.put(item);
    tarn::setattr(self, ID("unfinished_tasks"), add(tarn::getattr(self, ID("unfinished_tasks")), 1));
    tarn::notify(tarn::getattr(self, ID("not_empty")));
    held.release();
    return py::none();
}

py::object drain_fast(Ctx&, py::handle self, py::handle max_items, py::handle dest_factory,
                      py::handle adjust_unfinished) {
    tarn::Held held(tarn::getattr(self, ID("mutex")));
    py::object store = tarn::getattr(self, ID("queue"));
    Py_ssize_t length = TARN_ENTER(PyObject_Size(store.ptr()));
    if (length < 0) tarn::throw_error();
    long long wanted = clamped(max_items);
    Py_ssize_t n = wanted <= 0 ? 0 : (length < wanted ? length : static_cast<Py_ssize_t>(wanted));

    py::object taken = py::reinterpret_steal<py::object>(PyList_New(n));
    if (!taken) tarn::throw_error();
    if (n) {
        py::object popleft = tarn::getattr(store, ID("popleft"));
        for (Py_ssize_t i = 0; i < n; i++) PyList_SET_ITEM(taken.ptr(), i, tarn::call(popleft).release().ptr());
    }
    py::object result = dest_factory.ptr() == reinterpret_cast<PyObject*>(&PyList_Type)
                            ? taken
                            : tarn::call(dest_factory, {taken});

    if (tarn::truth(adjust_unfinished)) {
        py::object unfinished = tarn::getattr(self, ID("unfinished_tasks"));
        if (tarn::truth(unfinished)) {
            // A count already lowered by task_done calls for items never
            // taken stops at 0 rather than going below it.
            py::object rest = add(unfinished, -n);
            if (less(tarn::integer(0), rest)) {
                tarn::setattr(self, ID("unfinished_tasks"), rest);
            } else {
                tarn::setattr(self, ID("unfinished_tasks"), tarn::integer(0));
                tarn::notify_all(tarn::getattr(self, ID("all_tasks_done")));
            }
        }
    }
    held.release();
    return result;
}

}  // namespace

TARN_MODULE(dropq, "A bounded queue that drops its oldest item instead of waiting for space.") {
    py::object queue = m.import("queue");
    py::object base = tarn::getattr(queue, ID("Queue"));
    py::object base_dict = tarn::getattr(base, ID("__dict__"));
    for (auto [slot, name] : {std::pair{&base_qsize, ID("_qsize")}, {&base_put, ID("_put")}, {&base_get, ID("_get")}}) {
        // Kept for the life of the process; a reload only replaces them.
        *slot = tarn::getitem(base_dict, name).release().ptr();
    }
    m.import("typing");
    m.import_from("tarn_sdk.logging", {"get_logger"});

    tarn::Class(m, "DropQueue",
                "A queue.Queue of capacity batch_size whose put never waits: when the queue is full,\n"
                "the oldest item is thrown away and the new one stored.\n"
                "\n"
                "Args:\n"
                "    batch_size: the capacity, at least 1; numbers are truncated to integers.\n"
                "    debug: when true, each dropped item is logged at warning level on the \"RQ: \" logger.\n"
                "\n"
                "An item thrown away counts as done, so join() returns once every item that was\n"
                "taken has been marked done.\n",
                py::make_tuple(base))
        .def<init>("__init__", {arg("self"), arg("batch_size", "int"), arg("debug") = false}, "None")
        .def<put>("put",
                  {arg("self"), arg("item", "Any"), arg("block", "bool") = true,
                   arg("timeout", "float | None").as(tarn::Kind::Real, true) = py::none()},
                  "None",
                  "Store item, throwing the oldest item away when the queue is full; never waits.\n"
                  "block and timeout are accepted for compatibility with queue.Queue.put.")
        .def<drain_fast>("drain_fast",
                         {arg("self"), arg("max_items", "int"),
                          kwonly("dest_factory") = py::reinterpret_borrow<py::object>(
                              reinterpret_cast<PyObject*>(&PyList_Type)),
                          kwonly("adjust_unfinished") = true},
                         nullptr,
                         "Take up to max_items of the oldest items, oldest first, under one acquisition\n"
                         "of the lock.  The list is returned as it is when dest_factory is list, else\n"
                         "dest_factory(list).  With adjust_unfinished the taken items count as done.")
        .finish();
}
