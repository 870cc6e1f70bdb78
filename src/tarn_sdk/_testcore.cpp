// tarn_sdk._testcore: a small module that exercises every rule of the binding
// layer, for the test suite and the call benchmark.  Node programs have no
// use for it.
#include <chrono>
#include <stdexcept>
#include <thread>

#include "tarn/core.hpp"

namespace {

using tarn::arg;
using tarn::Ctx;
using tarn::kwargs;
using tarn::kwonly;

// Ignores its four arguments and returns None, so a call costs only the binding layer's handling
// of four plain positional arguments.
py::object four(Ctx&, py::handle, py::handle, py::handle, py::handle) { return py::none(); }

// Returns its ten arguments unchanged, in declaration order; the annotations at registration (str,
// dict, list, set, int, float, bool, and the three Optional forms) decide what may reach it, and
// opt_text and opt_count default to None.
py::object kinds(Ctx&, py::handle text, py::handle mapping, py::handle items, py::handle members, py::handle count,
                 py::handle ratio, py::handle flag, py::handle maybe, py::handle opt_text, py::handle opt_count) {
    return py::make_tuple(text, mapping, items, members, count, ratio, flag, maybe, opt_text, opt_count);
}

// With the defaults 2, 3 and 4 given at registration, defaulted(1) returns (1, 2, 3, 4) and
// defaulted(1, c=9) returns (1, 2, 9, 4).
py::object defaulted(Ctx&, py::handle a, py::handle b, py::handle c, py::handle d) { return py::make_tuple(a, b, c, d); }

// kw receives what kwargs() collects; c is keyword-only without a default, so it must be passed by
// name: keywords(1, c=5) binds a=1, b=2, c=5, d=4.
py::object keywords(Ctx&, py::handle a, py::handle b, py::handle c, py::handle d, py::handle kw) {
    return py::make_tuple(a, b, c, d, kw);
}

// One body is registered twice, once with the result type "str" and once with "Optional[str]", so
// the two names differ only in the result test applied to the same returned value.
py::object identity(Ctx&, py::handle value) { return py::reinterpret_borrow<py::object>(value); }

// Each text takes a different way out. "runtime" and "memory" throw C++ standard exceptions,
// "null" returns an empty object with no error set, "value" raises ValueError with the text "bad
// value 7", and any other text throws the int 42.
py::object fail(Ctx&, py::handle what) {
    std::string w = tarn::str(what);
    if (w == "runtime") throw std::runtime_error("boom");
    if (w == "memory") throw std::bad_alloc();
    if (w == "null") return py::object();
    if (w == "value") tarn::raise(PyExc_ValueError, "bad value %d", 7);
    throw 42;
}

// fn is called with no arguments. If it raises, the handler turns the error into text: "caught "
// followed by the repr of the exception value.
py::object guarded(Ctx&, py::handle fn) {
    return tarn::catch_exception([&]() -> py::object { return tarn::call(fn); },
                                 [](py::error_already_set& e) -> py::object {
                                     return tarn::text({"caught ", tarn::Repr{e.value()}});
                                 });
}

// value must unpack into exactly two items; they come back as a fresh tuple.
py::object unpack2(Ctx&, py::handle value) {
    auto [a, b] = tarn::unpack<2>(value);
    return py::make_tuple(a, b);
}

py::object apply(Ctx&, py::handle fn, py::handle value) { return tarn::call(fn, {value}); }

// Waits `seconds` in C++ without the interpreter lock, over and over.
py::object idle(Ctx&, py::handle seconds, py::handle times) {
    // Both conversions run before one error check. Each returns -1 with an error set when it
    // fails, so a single PyErr_Occurred covers either failure. A count of zero or less skips the
    // loop.
    double s = PyFloat_AsDouble(seconds.ptr());
    long n = PyLong_AsLong(times.ptr());
    if (PyErr_Occurred()) tarn::throw_error();
    for (long i = 0; i < n; i++)
        tarn::without_gil([&] { std::this_thread::sleep_for(std::chrono::duration<double>(s)); });
    return py::none();
}

py::object lookup(Ctx& c) { return c.g(TARN_ID("target")); }

// globals()[name] and getattr(obj, name) as the module bodies read them.
py::object lookup_name(Ctx& c, py::handle name) { return c.g(name); }
py::object attr_of(Ctx& c, py::handle obj, py::handle name) { return c.module_attr(obj, name); }

// a goes into the text as it is and b through Repr. For a = b = "x" the result is "a=x, b='x',
// none=None".
py::object describe(Ctx&, py::handle a, py::handle b) {
    return tarn::text({"a=", a, ", b=", tarn::Repr{b}, ", none=", py::none()});
}

// value defaults to 0 at registration. The class also has the class attribute label, which this
// does not touch.
py::object probe_init(Ctx&, py::handle self, py::handle value) {
    tarn::setattr(self, TARN_ID("value"), value);
    return py::none();
}

py::object probe_get(Ctx&, py::handle self) { return tarn::getattr(self, TARN_ID("value")); }

// Registered as a static method, so x is the only argument: twice(3) gives 6 and twice("ab") gives
// "abab".
py::object probe_twice(Ctx&, py::handle x) { return tarn::call(tarn::getattr(x, TARN_ID("__add__")), {x}); }

py::object worker_init(Ctx& c, py::handle self) {
    // Thread is found through the module global threading on every call. Thread.__init__ must run
    // on self before the thread can be started. ran starts False, and only run() sets it True, so
    // a test can tell whether run executed.
    py::object thread = tarn::getattr(c.g(TARN_ID("threading")), TARN_ID("Thread"));
    tarn::call_method(thread, TARN_ID("__init__"), {self});
    tarn::setattr(self, TARN_ID("ran"), tarn::boolean(false));
    return py::none();
}

py::object worker_run(Ctx&, py::handle self) {
    tarn::setattr(self, TARN_ID("ran"), tarn::boolean(true));
    return py::none();
}

}  // namespace

// The imports come first: the annotation "Optional[...]" names typing's Optional, and Worker's
// base is read from the threading global further down.
TARN_MODULE(_testcore, "Exercises the binding layer (tests and benchmarks only).") {
    m.import("threading");
    m.import_from("typing", {"Optional"});
    m.set("target", py::none());

    m.def<four>("four", {arg("a"), arg("b"), arg("c"), arg("d")});
    m.def<kinds>("kinds",
                 {arg("text", "str"), arg("mapping", "dict"), arg("items", "list"), arg("members", "set"),
                  arg("count", "int"), arg("ratio", "float"), arg("flag", "bool"), arg("maybe", "Optional[bool]"),
                  arg("opt_text", "Optional[str]") = py::none(), arg("opt_count", "Optional[int]") = py::none()},
                 "tuple");
    m.def<defaulted>("defaulted", {arg("a"), arg("b") = 2, arg("c") = 3, arg("d") = 4});
    // kwonly("c") has no default, so c is a required keyword-only argument; kwargs() takes any
    // further keywords.
    m.def<keywords>("keywords", {arg("a"), arg("b") = 2, kwonly("c"), kwonly("d", "int") = 4, kwargs()});
    m.def<identity>("text_result", {arg("value")}, "str");
    m.def<identity>("maybe_text", {arg("value")}, "Optional[str]");
    m.def<fail>("fail", {arg("what")});
    m.def<guarded>("guarded", {arg("fn")});
    m.def<unpack2>("unpack2", {arg("value")});
    m.def<apply>("apply", {arg("fn"), arg("value")});
    m.def<lookup>("lookup", {});
    m.def<lookup_name>("lookup_name", {tarn::arg("name")});
    m.def<attr_of>("attr_of", {tarn::arg("obj"), tarn::arg("name")});
    m.def<idle>("idle", {arg("seconds", "float"), arg("times", "int")});
    m.def<describe>("describe", {arg("a"), arg("b")}, "str", "Formats two values.");

    tarn::Class(m, "Probe", "A plain class.")
        .attr("label", py::none())
        .def<probe_init>("__init__", {arg("self"), arg("value", "int") = 0}, "None")
        .def<probe_get>("get", {arg("self")})
        .static_def<probe_twice>("twice", {arg("x")})
        .finish();

    // Worker subclasses threading.Thread as this module imported it; it has no docstring.
    py::object thread = tarn::getattr(m.get("threading"), TARN_ID("Thread"));
    tarn::Class(m, "Worker", nullptr, py::make_tuple(thread))
        .def<worker_init>("__init__", {arg("self")})
        .def<worker_run>("run", {arg("self")})
        .finish();
}
