// tarn_sdk.structures.dropq: a bounded queue whose put never waits.
//
// DropQueue is a queue.Queue.  It works on the base's own state (the store,
// `mutex`, the conditions built on it and `unfinished_tasks`), so the
// inherited get, get_nowait, put_nowait, task_done, join, qsize, empty and
// full keep working beside the two methods here.  When the queue is full,
// put throws the oldest item away to make room; drain_fast takes a batch of
// the oldest items under one acquisition of the lock.
#include <climits>
#include <cstring>

#include "tarn/attrs.hpp"
#include "tarn/core.hpp"
#include "tarn/lookup.hpp"
#include "tarn/method_ref.hpp"
#include "tarn/sync.hpp"

namespace {

using tarn::arg;
using tarn::Ctx;
using tarn::kwonly;

#define ID TARN_ID

py::object add(py::handle a, Py_ssize_t b) { return tarn::binary(PyNumber_Add, a, tarn::integer(b)); }

bool less(py::handle a, py::handle b) { return tarn::compare(a, b, Py_LT); }

// An exact int, as the argument checks leave it, clamped into the C range.
long long clamped(py::handle number) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (overflow) return overflow > 0 ? LLONG_MAX : LLONG_MIN;
    if (v == -1 && PyErr_Occurred()) tarn::throw_error();
    return v;
}

// True when `fn` is the interpreter's own len(): a built-in function of that
// name bound to the builtins module, which no Python code can make.  Its C
// function, once seen, is recognised by its address alone.
bool is_builtin_len(py::handle fn) {
    static PyCFunction len_body;  // a C function of the interpreter, no object
    if (!PyCFunction_Check(fn.ptr())) return false;
    const PyMethodDef* method = reinterpret_cast<PyCFunctionObject*>(fn.ptr())->m_ml;
    if (!method) return false;
    if (len_body && method->ml_meth == len_body) return true;
    PyObject* owner = PyCFunction_GET_SELF(fn.ptr());
    if (std::strcmp(method->ml_name, "len") != 0 || !owner || !PyModule_Check(owner)) return false;
    const PyModuleDef* def = PyModule_GetDef(owner);
    if (!def || !def->m_name || std::strcmp(def->m_name, "builtins") != 0) return false;
    len_body = method->ml_meth;
    return true;
}

// len(obj), with `len` looked up as the module's own code finds it.
Py_ssize_t length(Ctx& c, py::handle obj) {
    py::object len = c.builtin(ID("len"));
    Py_ssize_t n = is_builtin_len(len) ? TARN_ENTER(PyObject_Size(obj.ptr()))
                                       : TARN_ENTER(PyNumber_AsSsize_t(tarn::call(len, {obj}).ptr(), PyExc_OverflowError));
    if (n == -1 && PyErr_Occurred()) tarn::throw_error();
    return n;
}


// queue.Queue's own storage methods, taken when the module body runs and
// only ever compared with: a storage method found on a queue that is one of
// these does exactly what put does in its place.  A later run of the body
// takes them again; should the queue module itself have been loaded anew in
// between, queues of classes built on the older Queue just take the
// ordinary road.
struct BaseStorage {
    PyObject* qsize = nullptr;
    PyObject* put = nullptr;
    PyObject* get = nullptr;
};
BaseStorage queue_base;

// The store as put uses it: self._qsize(), self._put(item), self._get().
// The base's own methods are len(self.queue), self.queue.append(item) and
// self.queue.popleft(); where the instance uses those, put does their work
// on the store directly, reading self.queue each time as they do.
bool full(py::handle self) {
    tarn::MethodRef qsize(self, ID("_qsize"));
    if (!qsize.is(queue_base.qsize)) {
        // self._qsize() == self.maxsize
        py::object stored = qsize();
        return tarn::eq(stored, tarn::getattr(self, ID("maxsize")));
    }
    py::object store = tarn::getattr(self, ID("queue"));
    Py_ssize_t stored = TARN_ENTER(PyObject_Size(store.ptr()));
    if (stored < 0) tarn::throw_error();
    py::object maxsize = tarn::getattr(self, ID("maxsize"));
    if (PyLong_CheckExact(maxsize.ptr())) {
        int overflow = 0;
        long long cap = PyLong_AsLongLongAndOverflow(maxsize.ptr(), &overflow);
        if (!overflow) return cap == stored;
    }
    return tarn::eq(tarn::integer(stored), maxsize);
}

void store_item(py::handle self, py::handle item) {
    tarn::MethodRef put(self, ID("_put"));
    if (put.is(queue_base.put))
        tarn::call_method(tarn::getattr(self, ID("queue")), ID("append"), {item});
    else
        put({item});
}

void drop_oldest(py::handle self) {
    tarn::MethodRef get(self, ID("_get"));
    if (get.is(queue_base.get))
        tarn::call_method(tarn::getattr(self, ID("queue")), ID("popleft"));
    else
        get();
}

py::object init(Ctx& c, py::handle self, py::handle batch_size, py::handle debug) {
    // Room for nothing would make every put fail, and a negative capacity
    // would make a queue without bound: neither is a drop-oldest queue.
    if (clamped(batch_size) < 1) tarn::raise(PyExc_ValueError, "batch_size must be at least 1, got %S", batch_size.ptr());
    // super().__init__(maxsize=batch_size)
    tarn::call_method_kw(tarn::super_of(c, self, ID("__init__")), ID("__init__"), {}, {{ID("maxsize"), batch_size}});
    tarn::setattr(self, ID("debug"), debug);
    if (tarn::truth(debug)) tarn::setattr(self, ID("logger"), tarn::call(c.g(ID("get_logger")), {ID("RQ: ")}));
    return py::none();
}

py::object put(Ctx&, py::handle self, py::handle item, py::handle /*block*/, py::handle /*timeout*/) {
    tarn::Held held(tarn::getattr(self, ID("mutex")));
    if (full(self)) {
        if (tarn::truth(tarn::getattr(self, ID("debug"))))
            tarn::call_method(tarn::getattr(self, ID("logger")), ID("warning"), {ID("Throwing away element")});
        drop_oldest(self);
        // Nobody will take the dropped item, so nobody will mark it done.
        py::object unfinished = tarn::getattr(self, ID("unfinished_tasks"));
        if (less(tarn::integer(0), unfinished)) tarn::setattr(self, ID("unfinished_tasks"), add(unfinished, -1));
    }
    store_item(self, item);
    tarn::setattr(self, ID("unfinished_tasks"), add(tarn::getattr(self, ID("unfinished_tasks")), 1));
    tarn::notify(tarn::getattr(self, ID("not_empty")), held.lock());
    held.release();
    return py::none();
}

py::object drain_fast(Ctx& c, py::handle self, py::handle max_items, py::handle dest_factory,
                      py::handle adjust_unfinished) {
    tarn::Held held(tarn::getattr(self, ID("mutex")));
    py::object store = tarn::getattr(self, ID("queue"));
    Py_ssize_t stored = length(c, store);
    long long wanted = clamped(max_items);
    Py_ssize_t n = wanted <= 0 ? 0 : (stored < wanted ? stored : static_cast<Py_ssize_t>(wanted));

    // Filled by appending: the list is never seen with empty slots, whatever
    // a store's popleft runs.
    py::list taken;
    if (n) {
        py::object popleft = tarn::getattr(store, ID("popleft"));
        for (Py_ssize_t i = 0; i < n; i++) tarn::append(taken, tarn::call(popleft));
    }
    py::object result = dest_factory.ptr() == reinterpret_cast<PyObject*>(&PyList_Type)
                            ? py::object(taken)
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
                tarn::notify_all(tarn::getattr(self, ID("all_tasks_done")), held.lock());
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
    for (auto [slot, name] : {std::pair{&queue_base.qsize, ID("_qsize")}, {&queue_base.put, ID("_put")}, {&queue_base.get, ID("_get")}}) {
        py::object method = tarn::getitem(base_dict, name);
        if (method.ptr() == *slot) continue;
        PyObject* earlier = *slot;
        *slot = method.release().ptr();
        Py_XDECREF(earlier);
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
