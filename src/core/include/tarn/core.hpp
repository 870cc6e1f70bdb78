// The binding layer shared by every extension module of tarn_sdk.
//
// A module file describes its functions and classes declaratively (names,
// parameter kinds, defaults, annotation texts) and writes their bodies as
// plain C++ over pybind11 object handles.  Everything about turning those
// bodies into Python callables lives here: the function type, argument
// binding with the interpreter's own messages, the declared-type rules, class
// creation through the metaclass, module namespaces, text building and the
// exception guards.
#pragma once

#include "tarn/python.hpp"  // first: the kit's reference releases
#include <pybind11/pybind11.h>

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#if PY_VERSION_HEX < 0x03090000
#define PyObject_Vectorcall _PyObject_Vectorcall
#endif

namespace py = pybind11;

namespace tarn {

// ---------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------

// An interned str kept alive for the life of the process.
PyObject* intern(const char* text);

// TARN_ID("logger"): an interned name created on first use and reused after.
// No thread-safe-static guard on purpose: the interpreter lock serialises the
// first use, and a guard could deadlock if interning ever released the lock.
#define TARN_ID(lit)                                   \
    ([]() -> ::pybind11::handle {                      \
        static PyObject* tarn_id_;                     \
        if (!tarn_id_) tarn_id_ = ::tarn::intern(lit); \
        return tarn_id_;                               \
    }())

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------

// Throws the Python error currently set as py::error_already_set.
[[noreturn]] void throw_error();

// Inside a catch block: makes the exception being handled the interpreter's
// error (a Python error as it was, C++ exceptions as MemoryError or
// SystemError).  The boundary of every function and module body uses it.
void set_error_from_exception();

// Inside a catch block for an unwind that left the interpreter.  The
// interpreter ends a daemon thread that wakes up during its shut-down by
// unwinding the thread's stack; unwinding through kit frames would release
// Python objects without the interpreter lock while the main thread tears the
// interpreter down, so such a thread stays parked, holding nothing, until the
// process exits.  Otherwise (a cancelled thread) the unwind goes on.
[[noreturn]] void exit_unwind();

// TARN_ENTER(PyObject_Call(...)): one call into the interpreter, which may
// release the interpreter lock and so be where a thread is ended at shut-down.
// The core's object operations below all enter this way; a module that calls
// the C API directly for something that can run Python code does the same.
// (The C API raises no C++ exception: what arrives here is that unwind.)
#define TARN_ENTER(expr)           \
    ([&]() -> decltype(auto) {     \
        try {                      \
            return expr;           \
        } catch (...) {            \
            ::tarn::exit_unwind(); \
        }                          \
    }())

// Runs `body`, plain C++ that touches no Python object, without the
// interpreter lock, so that other threads run meanwhile.  The lock is taken
// back by an ordinary call, never in a destructor: a thread that the
// interpreter ends there at shut-down is parked (see exit_unwind), where a
// scoped guard's destructor would abort the process.
void restore_thread(PyThreadState* state);

template <class Body>
auto without_gil(Body&& body) -> decltype(body()) {
    using R = decltype(body());
    PyThreadState* state = PyEval_SaveThread();
    std::exception_ptr failure;
    if constexpr (std::is_void_v<R>) {
        try {
            body();
        } catch (...) {
            failure = std::current_exception();
        }
        restore_thread(state);
        if (failure) std::rethrow_exception(failure);
    } else {
        std::optional<R> result;
        try {
            result.emplace(body());
        } catch (...) {
            failure = std::current_exception();
        }
        restore_thread(state);
        if (failure) std::rethrow_exception(failure);
        return std::move(*result);
    }
}

// Raises `type` with a message formatted like PyErr_Format.
[[noreturn]] void raise(PyObject* type, const char* format, ...);

// Runs `body`; when it raises an exception of the ordinary family (Exception
// and what derives from it) `handler(error)` runs instead and its value is
// returned.  KeyboardInterrupt, SystemExit and GeneratorExit pass through.
// The handler runs after the catch block has closed: a thread ended at
// shut-down while the handler is in the interpreter could not be parked
// inside a catch block (see exit_unwind).  For the same reason module code
// never calls into the interpreter inside a catch block of its own: it takes
// the error out with `capture` and handles it afterwards.
template <class Body, class Handler>
auto catch_exception(Body&& body, Handler&& handler) -> decltype(body()) {
    std::optional<py::error_already_set> caught;
    try {
        return body();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        caught.emplace(std::move(e));
    }
    return handler(*caught);
}

// Runs `body` (returning nothing); the Python error it raised, of any
// family, or nothing.  `throw *error;` passes it on.
template <class Body>
std::optional<py::error_already_set> capture(Body&& body) {
    try {
        body();
    } catch (py::error_already_set& e) {
        return std::optional<py::error_already_set>(std::move(e));
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// The C stack
// ---------------------------------------------------------------------------

namespace detail {
// What the kit knows of a thread's C stack, found on the thread's first kit
// call: where the stack ends (its lowest address) and its floor, the end
// plus a margin, below which no kit call starts (both 1 when the bounds are
// unknown).  And the outermost kit call running on the thread: the frame
// address it started at (0 while none runs), and the interpreter's depth of
// C recursion once that call was charged.  Each module links a core of its
// own and keeps its own: a call nested in a call of another module counts
// from the outermost call of its own module.
struct ThreadStack {
    std::uintptr_t end = 0;
    std::uintptr_t floor = 0;  // 0 until found
    std::uintptr_t margin_levels = 0;  // stack_room's levels below the floor
    std::uintptr_t outer = 0;
    long outer_depth = 0;
};

extern thread_local ThreadStack this_thread_stack;
void find_stack_bounds(ThreadStack& stack);
}  // namespace detail

// The calling thread's stack, its bounds found.  The address is looked up
// once and hidden from the optimiser, which would otherwise look the
// thread-local variable up again after every call a kit call makes.
inline detail::ThreadStack& thread_stack() {
    detail::ThreadStack* stack = &detail::this_thread_stack;
    asm("" : "+r"(stack));
    if (!stack->floor) detail::find_stack_bounds(*stack);
    return *stack;
}

// The calling function's frame address.
#define TARN_STACK_HERE() reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0))

// True when a kit call starting at `here` is too close to the end of its C
// stack (below the floor).  Every kit call checks it, whatever the recursion
// limit, and raises RecursionError instead of overflowing the stack.
inline bool stack_exhausted(const detail::ThreadStack& stack, std::uintptr_t here) {
    return here < stack.floor;
}

// The C stack one level of the interpreter's C recursion count is taken to
// use: what the interpreter's own budget of C levels assumes, 8 MiB (the
// usual main thread's stack) shared by its levels (from 3.12 on its own
// limit of C levels; before, when one count covers Python frames and C
// calls, the 10 000 levels that the later interpreters give 8 MiB).
#if PY_VERSION_HEX >= 0x030D0000
constexpr long kLevelBytes = (8L << 20) / Py_C_RECURSION_LIMIT;
#elif PY_VERSION_HEX >= 0x030C0000
constexpr long kLevelBytes = (8L << 20) / C_RECURSION_LIMIT;
#else
constexpr long kLevelBytes = (8L << 20) / 10000;
#endif

// About the least C stack a level of the interpreter's usual C recursion
// takes (on x86-64 release builds: a list's repr 145 bytes, the C JSON
// encoder 100 to 160): room counted at this size is about all that such
// recursion can use before it overflows the stack.
constexpr long kLeastLevelBytes = 160;

// How many levels of C recursion the stack below `here` (at or above the
// floor) holds: at kLeastLevelBytes each above the floor, and at kLevelBytes
// each in the guard's margin below it, so that code that starts near the
// floor (a handler of the RecursionError the guard raised) fits in the
// margin whatever it runs.  LONG_MAX when the bounds are unknown.
inline long stack_room(const detail::ThreadStack& stack, std::uintptr_t here) {
    if (stack.floor == 1) return LONG_MAX;
    return static_cast<long>((here - stack.floor) / kLeastLevelBytes + stack.margin_levels);
}

// How many more levels Python code called now may recurse before the
// interpreter raises RecursionError (from 3.12 on, the smaller of what the
// Python frame count and the C call count leave).
long recursion_room();

// ---------------------------------------------------------------------------
// Object operations (each throws py::error_already_set on failure)
// ---------------------------------------------------------------------------

// A new reference from the C API as an object, or the interpreter's error
// when it gave NULL; a borrowed one as an object of its own.
inline py::object steal(PyObject* o) {
    if (!o) throw_error();
    return py::reinterpret_steal<py::object>(o);
}
inline py::object borrow(py::handle h) { return py::reinterpret_borrow<py::object>(h); }

// d[key] for a dict `d` (an exact one, or any whose lookup is the dict's
// own), held while it is searched, since a key's __eq__ may drop it: the
// value, or an empty object when there is no such key or (with the error
// set) the lookup failed.  For callers that may not throw.
inline py::object dict_lookup(py::handle d, py::handle key) {
    py::object held = borrow(d);
    return borrow(TARN_ENTER(PyDict_GetItemWithError(d.ptr(), key.ptr())));
}

// dict_lookup that throws the lookup's error.
inline py::object dict_find(py::handle d, py::handle key) {
    py::object v = dict_lookup(d, key);
    if (!v && PyErr_Occurred()) throw_error();
    return v;
}

// for key, value in d.items(): body(key, value) over an exact dict `d`,
// held meanwhile, with the checks of the interpreter's dict iterator: the
// body may run code that changes `d`, and a change of its size raises
// RuntimeError "dictionary changed size during iteration", more entries
// than it had "dictionary keys changed during iteration".  The key and
// value are borrowed from `d`: a body that runs code holds them first.
template <class Body>
void for_items(py::handle d, Body&& body) {
    py::object held = borrow(d);
    const Py_ssize_t size = PyDict_GET_SIZE(d.ptr());
    Py_ssize_t pos = 0, left = size;
    PyObject *k, *v;
    for (;;) {
        if (PyDict_GET_SIZE(d.ptr()) != size) raise(PyExc_RuntimeError, "dictionary changed size during iteration");
        if (!PyDict_Next(d.ptr(), &pos, &k, &v)) return;
        if (left-- == 0) raise(PyExc_RuntimeError, "dictionary keys changed during iteration");
        body(k, v);
    }
}

// An object handed to an operation: an empty handle (a helper's "absent" or
// failed result passed on) raises the error set, or SystemError, here
// instead of reaching the C API, where it would crash or, as a value to
// store, delete.  The operations below check what they are given with it.
inline void given(py::handle h) {
    if (__builtin_expect(!h.ptr(), 0)) throw_error();
}

py::object getattr(py::handle obj, py::handle name);
void setattr(py::handle obj, py::handle name, py::handle value);
py::object getitem(py::handle obj, py::handle key);
void setitem(py::handle obj, py::handle key, py::handle value);
// {key: value, ...} as a dict display builds it, for keys that are exact
// texts (interned names): storing them in a new dict runs no code.
py::dict dict_of(std::initializer_list<std::pair<py::handle, py::handle>> items);
// obj.get(key, default), with the dict fast path for exact dicts.
py::object dict_get(py::handle obj, py::handle key, py::handle dflt);
bool truth(py::handle obj);
// a == b taken as a truth value; `item in container`.
bool eq(py::handle a, py::handle b);
bool contains(py::handle container, py::handle item);
py::str str(py::handle obj);
py::str repr(py::handle obj);
py::object iter(py::handle obj);
// Next item of an iterator, or an empty object at its end.
py::object next(py::handle iterator);
// list.append (or obj.append through the method for other types).
void append(py::handle list, py::handle item);

using Args = std::initializer_list<py::handle>;
using KwArgs = std::initializer_list<std::pair<py::handle, py::handle>>;

py::object call(py::handle callable, Args args = {});
py::object call_kw(py::handle callable, Args args, KwArgs kwargs);
py::object call_method(py::handle obj, py::handle name, Args args = {});
py::object call_method_kw(py::handle obj, py::handle name, Args args, KwArgs kwargs);

// a, b = value, with the interpreter's messages for the wrong item count.
template <std::size_t N>
std::array<py::object, N> unpack(py::handle value);
void unpack_into(py::handle value, py::object* out, std::size_t n);

template <std::size_t N>
std::array<py::object, N> unpack(py::handle value) {
    std::array<py::object, N> out;
    unpack_into(value, out.data(), N);
    return out;
}

inline py::object boolean(bool v) { return py::reinterpret_borrow<py::object>(v ? Py_True : Py_False); }
py::object integer(Py_ssize_t v);

// ---------------------------------------------------------------------------
// Text: one finished line from pieces.  A literal is taken as it stands, any
// object as the interpreter's str() gives it, repr(x) as Repr{x}.
// ---------------------------------------------------------------------------

struct Repr {
    py::handle value;
};

class Piece {
  public:
    Piece(const char* literal) : literal_(literal) {}
    Piece(py::handle value) : value_(value) {}
    Piece(const py::object& value) : value_(value) {}
    Piece(Repr r) : value_(r.value), repr_(true) {}
    py::object render() const;

  private:
    const char* literal_ = nullptr;
    py::handle value_;
    bool repr_ = false;
};

py::str text(std::initializer_list<Piece> pieces);

// ---------------------------------------------------------------------------
// Declared signatures
// ---------------------------------------------------------------------------

// The declared type of a parameter, and so the check applied on entry.
enum class Kind : unsigned char {
    Any,      // not examined
    Str,      // exactly str
    Dict,     // exactly dict
    List,     // exactly list
    Set,      // exactly set
    Int,      // any real number, truncated to int
    Real,     // any real number, converted to float
    Truth,    // any value, replaced by its truth value
    OptTruth  // only True, False (and None)
};

struct Param {
    enum Style : unsigned char { Positional, KeywordOnly, VarKeyword };

    std::string name;
    std::string annotation;
    bool annotated = false;
    Kind kind = Kind::Any;
    bool optional = false;  // None accepted
    Style style = Positional;
    py::object default_value;  // empty: no default

    // The declared type follows from the annotation text ("str",
    // "Optional[int]", "Dict[str, Any]", ...); `as` overrides it.
    Param& ann(const char* text);
    Param& as(Kind k, bool none_ok = false) {
        kind = k;
        optional = none_ok;
        return *this;
    }
    template <class T>
    Param& operator=(T&& value) {
        default_value = py::reinterpret_steal<py::object>(make_default(std::forward<T>(value)));
        return *this;
    }

  private:
    static PyObject* make_default(const py::object& v) { return v.inc_ref().ptr(); }
    static PyObject* make_default(py::object&& v) { return v.release().ptr(); }
    static PyObject* make_default(const char* v);
    static PyObject* make_default(bool v);
    static PyObject* make_default(int v);
    static PyObject* make_default(long v);
    static PyObject* make_default(double v);
};

// A positional-or-keyword parameter, optionally with its annotation text.
Param arg(const char* name, const char* annotation = nullptr);
// A keyword-only parameter.
Param kwonly(const char* name, const char* annotation = nullptr);
// **name
Param kwargs(const char* name = "kwargs");

// What a function body sees besides its arguments.
struct Ctx {
    PyObject* globals;  // the module's dictionary
    PyObject* function;

    // A module attribute, looked up now in the module's dictionary (NameError
    // when it is missing).  Nothing is remembered between calls: each read is
    // a search of the dictionary as it is then, with whatever code the
    // search runs (a key's __eq__), as a Python function's body reads a name.
    py::object g(py::handle name) const;
    // getattr(obj, name), now; for an exact module object whose type defines
    // no such name, its dictionary's entry, searched directly.
    py::object module_attr(py::handle obj, py::handle name) const;
    // A name as a Python function's body finds it, looked up now: the
    // module's globals first, then the builtins (NameError when neither
    // has it).  For every builtin a body uses (`open`, `len`, ...), so that
    // a module attribute of the same name takes its place, as in Python.
    py::object builtin(py::handle name) const;
};

// logger.<level>(message) with the module's `logger` attribute as it is now.
void log(Ctx& c, py::handle level, py::handle message);

using Thunk = PyObject* (*)(Ctx&, PyObject* const*);

struct FunctionSpec {
    const char* name;
    std::vector<Param> params;
    const char* returns = nullptr;  // return annotation text
    bool returns_none = false;      // None passes the result test even where `returns` is "str"
    const char* doc = nullptr;
    Thunk thunk = nullptr;
    std::size_t arity = 0;
};

// Creates a kit function.  `qualname` is the dotted name inside the module;
// `method` marks the first parameter as the instance (for the text
// signature).
py::object make_function(const FunctionSpec& spec, PyObject* globals, py::handle module_name,
                         const std::string& qualname, bool method);

PyTypeObject* function_type();

namespace detail {

template <class R, class... A, std::size_t... I>
PyObject* invoke(R (*f)(Ctx&, A...), Ctx& c, PyObject* const* a, std::index_sequence<I...>) {
    if constexpr (std::is_void_v<R>) {
        f(c, py::handle(a[I])...);
        Py_RETURN_NONE;
    } else {
        static_assert(std::is_base_of_v<py::object, R>, "a body returns py::object or void");
        return f(c, py::handle(a[I])...).release().ptr();
    }
}

template <class R, class... A>
PyObject* invoke_dispatch(R (*f)(Ctx&, A...), Ctx& c, PyObject* const* a) {
    static_assert((std::is_same_v<A, py::handle> && ...), "parameters are py::handle");
    return invoke(f, c, a, std::index_sequence_for<A...>{});
}

template <auto F>
PyObject* thunk(Ctx& c, PyObject* const* a) {
    return invoke_dispatch(F, c, a);
}

template <class R, class... A>
constexpr std::size_t arity_of(R (*)(Ctx&, A...)) {
    return sizeof...(A);
}

}  // namespace detail

// True when `fn` is a kit function of this extension module whose body is
// `thunk`; `fn` is borrowed and only examined.
bool function_runs(PyObject* fn, Thunk thunk);
// The module dictionary a kit function looks its names up in (borrowed).
PyObject* function_globals(PyObject* fn);

// Native roads.  A module may publish on one of its kit functions a second
// body, the function's native road `road`, which takes part of what the
// function's parameters give as a C++ value (`payload`, of a type the
// module's header declares) instead.  Any kit module of the same build can
// then call that function through the road: the arguments are converted and
// checked by the declared types as in a call, and the body runs as a call
// of the function, with its globals.
using NativeThunk = PyObject* (*)(Ctx&, PyObject* const* slots, const void* payload);
// Publishes `body` on `fn`, a kit function of this module.
void publish_native(py::handle fn, const char* road, NativeThunk body);
// Calls `fn` through its road `road` when it is a kit function, of any kit
// module of this build, that has one: `args` are its `n` parameters in
// order, as a call binding all of them gives them, `payload` the road's
// value.  An empty object, with nothing done, when `fn` offers no such road;
// errors are thrown.
py::object call_native(py::handle fn, const char* road, PyObject* const* args, Py_ssize_t n, const void* payload);
// Puts this module's kit function type into the interpreter's registry, so
// that other kit modules reach its native roads (done by exec_module).
void register_function_type();

// True when `fn` is a kit function of this module running the body F, so
// that calling it with an instance runs F.  Stable across a second run of
// the module body: the functions of each run carry their own globals.
template <auto F>
bool runs_body(py::handle fn) {
    return function_runs(fn.ptr(), &detail::thunk<F>);
}

template <auto F>
FunctionSpec spec(const char* name, std::vector<Param> params, const char* returns = nullptr,
                  const char* doc = nullptr) {
    FunctionSpec s;
    s.name = name;
    s.params = std::move(params);
    s.returns = returns;
    s.doc = doc;
    s.thunk = &detail::thunk<F>;
    s.arity = detail::arity_of(F);
    return s;
}

// ---------------------------------------------------------------------------
// Modules and classes
// ---------------------------------------------------------------------------

class Module {
  public:
    explicit Module(PyObject* module);

    py::handle module() const { return module_; }
    py::handle dict() const { return globals_; }
    py::handle name() const { return name_; }

    void set(const char* attr, py::handle value);
    py::object get(const char* attr) const;

    // import os            -> binds "os"
    py::object import(const char* name);
    // import a.b as c      -> binds "c"
    py::object import_as(const char* name, const char* as);
    // from a import x, y   -> binds "x", "y"
    void import_from(const char* name, std::initializer_list<const char*> names);

    // A module function, bound under its name.
    template <auto F>
    py::object def(const char* name, std::vector<Param> params, const char* returns = nullptr,
                   const char* doc = nullptr) {
        return add_function(spec<F>(name, std::move(params), returns, doc));
    }
    py::object add_function(const FunctionSpec& s);

  private:
    PyObject* module_;
    PyObject* globals_;
    py::object name_;
};

// Builds an ordinary class the way a class statement does: the namespace in
// declared order, then metaclass(name, bases, namespace).
class Class {
  public:
    Class(Module& module, const char* name, const char* doc = nullptr, py::tuple bases = py::tuple());

    Class& attr(const char* name, py::handle value);

    template <auto F>
    Class& def(const char* name, std::vector<Param> params, const char* returns = nullptr,
               const char* doc = nullptr) {
        return add_method(spec<F>(name, std::move(params), returns, doc), false);
    }
    template <auto F>
    Class& static_def(const char* name, std::vector<Param> params, const char* returns = nullptr,
                      const char* doc = nullptr) {
        return add_method(spec<F>(name, std::move(params), returns, doc), true);
    }
    Class& add_method(const FunctionSpec& s, bool is_static);

    // Creates the class and binds it in the module under its name.
    py::object finish();

  private:
    Module& module_;
    std::string name_;
    py::tuple bases_;
    py::dict ns_;
};

// globals[name] as Ctx::g finds it, searched now: the value, or empty (error
// set when the search failed).
py::object find_global(PyObject* globals, PyObject* name);
// The attribute `name` of an exact module object when its dictionary holds
// it and the module type defines no such name, searched now.  Empty, no
// error set, for everything else; the search's own error is thrown.
py::object find_module_attr(PyObject* module, PyObject* name);

// The exec step of a module: runs `body` on it, turns any failure into the
// interpreter's error (-1).
int exec_module(PyObject* module, void (*body)(Module&));

}  // namespace tarn

#if PY_VERSION_HEX >= 0x030C0000
#define TARN_MODULE_SLOTS_EXTRA {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#else
#define TARN_MODULE_SLOTS_EXTRA
#endif

// Defines the extension module `leaf` with multi-phase initialisation, so
// that each import executes the body on a fresh module, as for a Python
// module.  The block that follows is the body; `m` is the module.
#define TARN_MODULE(leaf, doc)                                                                   \
    static void tarn_module_body_##leaf(::tarn::Module&);                                        \
    static int tarn_module_exec_##leaf(PyObject* module) {                                      \
        return ::tarn::exec_module(module, &tarn_module_body_##leaf);                            \
    }                                                                                            \
    static PyModuleDef_Slot tarn_module_slots_##leaf[] = {                                       \
        {Py_mod_exec, reinterpret_cast<void*>(&tarn_module_exec_##leaf)},                        \
        TARN_MODULE_SLOTS_EXTRA{0, nullptr}};                                                    \
    static PyModuleDef tarn_module_def_##leaf = {                                                \
        PyModuleDef_HEAD_INIT, #leaf, doc, 0, nullptr, tarn_module_slots_##leaf,                 \
        nullptr, nullptr, nullptr};                                                              \
    extern "C" __attribute__((visibility("default"))) PyObject* PyInit_##leaf() {                \
        return PyModuleDef_Init(&tarn_module_def_##leaf);                                        \
    }                                                                                            \
    static void tarn_module_body_##leaf(::tarn::Module& m)
