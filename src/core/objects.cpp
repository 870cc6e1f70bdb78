// Object operations, calls, text building and parameter descriptions.
#include <cxxabi.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>

#include "tarn/attrs.hpp"
#include "tarn/core.hpp"

namespace tarn {

// Returns a new reference to the interned text, which the caller owns; a failure throws instead of
// returning null.
PyObject* intern(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (!s) throw_error();
    return s;
}

// Makes sure a Python error is set before throwing, so whatever catches error_already_set has an
// exception to restore.
void throw_error() {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    throw py::error_already_set();
}

namespace {

bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

}  // namespace

// Must run inside a catch handler, since `throw;` rethrows the exception being handled; while the
// interpreter is finalising, the thread instead sleeps in pause() forever and never returns.
void exit_unwind() {
    if (!finalizing()) throw;
    for (;;) pause();
}

namespace detail {

// Any exception raised while dropping the reference goes to exit_unwind, which rethrows it unless
// the interpreter is finalising.
__attribute__((noinline)) void release_last(PyObject* o) {
    try {
        plain_decref(o);
    } catch (...) {
        exit_unwind();
    }
}

}  // namespace detail

void restore_thread(PyThreadState* state) { TARN_ENTER(PyEval_RestoreThread(state)); }

// (The handler of the forced unwind binds no object: UBSan's null check would
// take that for a null reference.)
__attribute__((no_sanitize("null"))) void set_error_from_exception() {
    // Must run inside a catch handler: it rethrows the current exception and turns it into a
    // Python error. A forced unwind from thread cancellation is passed on through exit_unwind. The
    // specific handlers come before std::exception so they take precedence, and anything
    // unrecognised becomes SystemError.
    try {
        throw;
    } catch (abi::__forced_unwind&) {
        exit_unwind();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

// Formats like PyErr_Format, so raise(PyExc_ValueError, "bad %d", 3) sets ValueError('bad 3'),
// then always throws.
void raise(PyObject* type, const char* format, ...) {
    va_list va;
    va_start(va, format);
    PyErr_FormatV(type, format, va);
    va_end(va);
    throw_error();
}

namespace {

// A short argument vector with the slot in front that vectorcall may use.
class Stack {
  public:
    // Reserves n + 1 slots so that args() leaves slot 0 free for callees given
    // PY_VECTORCALL_ARGUMENTS_OFFSET; up to 15 arguments fit inline, while 16 arguments need 17
    // slots and go to the heap.
    explicit Stack(std::size_t n) {
        if (n + 1 > kInline) {
            heap_ = new PyObject*[n + 1];
            data_ = heap_;
        } else {
            data_ = inline_;
        }
    }
    ~Stack() { delete[] heap_; }
    PyObject** args() { return data_ + 1; }
    PyObject** with_self() { return data_; }

  private:
    static constexpr std::size_t kInline = 16;
    PyObject* inline_[kInline];
    PyObject** heap_ = nullptr;
    PyObject** data_;
};

}  // namespace

namespace {

void given_all(Args args) {
    for (py::handle h : args) given(h);
}

}  // namespace

py::object getattr(py::handle obj, py::handle name) {
    given(obj);
    return steal(TARN_ENTER(PyObject_GetAttr(obj.ptr(), name.ptr())));
}

void setattr(py::handle obj, py::handle name, py::handle value) {
    given(obj);
    given(value);
    // An interned name needs none of PyObject_SetAttr's preparation.
    PyObject* n = name.ptr();
    // The shortcut calls the type's tp_setattro directly when the name is an exact interned str;
    // every other name goes through PyObject_SetAttr, which does its own checks.
    setattrofunc set = Py_TYPE(obj.ptr())->tp_setattro;
    int r = (set && PyUnicode_CheckExact(n) && PyUnicode_CHECK_INTERNED(n))
                ? TARN_ENTER(set(obj.ptr(), n, value.ptr()))
                : TARN_ENTER(PyObject_SetAttr(obj.ptr(), n, value.ptr()));
    if (r < 0) throw_error();
}

py::object getitem(py::handle obj, py::handle key) {
    given(obj);
    given(key);
    return steal(TARN_ENTER(PyObject_GetItem(obj.ptr(), key.ptr())));
}

void setitem(py::handle obj, py::handle key, py::handle value) {
    given(obj);
    given(key);
    given(value);
    // An exact dict's item assignment is PyDict_SetItem.
    int r = PyDict_CheckExact(obj.ptr()) ? TARN_ENTER(PyDict_SetItem(obj.ptr(), key.ptr(), value.ptr()))
                                         : TARN_ENTER(PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr()));
    if (r < 0) throw_error();
}

// Keys must be exact str, or SystemError is raised; a repeated key keeps the later value, since
// PyDict_SetItem overwrites.
py::dict dict_of(std::initializer_list<std::pair<py::handle, py::handle>> items) {
    py::dict d;
    for (const auto& [key, value] : items) {
        given(value);
        if (!PyUnicode_CheckExact(key.ptr())) raise(PyExc_SystemError, "dict_of: a key is not an exact text");
        if (PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()) < 0) throw_error();
    }
    return d;
}

// An exact dict is read directly and a missing key yields dflt; any other object goes through its
// own get(key, dflt) method.
py::object dict_get(py::handle obj, py::handle key, py::handle dflt) {
    if (PyDict_CheckExact(obj.ptr())) {
        if (py::object v = dict_find(obj, key)) return v;
        return py::reinterpret_borrow<py::object>(dflt);
    }
    return call_method(obj, TARN_ID("get"), {key, dflt});
}

bool truth(py::handle obj) {
    int r = TARN_ENTER(PyObject_IsTrue(obj.ptr()));
    if (r < 0) throw_error();
    return r != 0;
}

bool eq(py::handle a, py::handle b) {
    // a == b, without the identity shortcut that containment tests take
    return compare(a, b, Py_EQ);
}

bool contains(py::handle container, py::handle item) {
    int r = TARN_ENTER(PySequence_Contains(container.ptr(), item.ptr()));
    if (r < 0) throw_error();
    return r != 0;
}

py::str str(py::handle obj) { return py::reinterpret_steal<py::str>(steal(TARN_ENTER(PyObject_Str(obj.ptr()))).release()); }

py::str repr(py::handle obj) { return py::reinterpret_steal<py::str>(steal(TARN_ENTER(PyObject_Repr(obj.ptr()))).release()); }

py::object iter(py::handle obj) { return steal(TARN_ENTER(PyObject_GetIter(obj.ptr()))); }

// Returns an empty object with no error set when the iterator is exhausted, and throws only when
// the iteration raised.
py::object next(py::handle iterator) {
    PyObject* item = TARN_ENTER(PyIter_Next(iterator.ptr()));
    if (!item && PyErr_Occurred()) throw_error();
    return py::reinterpret_steal<py::object>(item);
}

void append(py::handle list, py::handle item) {
    if (PyList_CheckExact(list.ptr())) {
        if (PyList_Append(list.ptr(), item.ptr()) < 0) throw_error();
        return;
    }
    call_method(list, TARN_ID("append"), {item});
}

py::object integer(Py_ssize_t v) { return steal(PyLong_FromSsize_t(v)); }

// Positional arguments are copied after Stack's reserved slot, and nargsf carries
// PY_VECTORCALL_ARGUMENTS_OFFSET; two arguments, for example, pass 2 | offset, which lets the
// callee borrow the slot before them.
py::object call(py::handle callable, Args args) {
    given(callable);
    given_all(args);
    Stack st(args.size());
    PyObject** a = st.args();
    std::size_t i = 0;
    for (py::handle h : args) a[i++] = h.ptr();
    return steal(TARN_ENTER(PyObject_Vectorcall(callable.ptr(), a, args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr)));
}

// Keyword values follow the positional ones in a single array, with their names in a tuple in the
// same order; the count passed covers positional arguments only, so f(1, x=2) passes [1, 2],
// ('x',) and 1.
py::object call_kw(py::handle callable, Args args, KwArgs kwargs) {
    given(callable);
    given_all(args);
    for (const auto& kv : kwargs) given(kv.second);
    Stack st(args.size() + kwargs.size());
    PyObject** a = st.args();
    std::size_t i = 0;
    for (py::handle h : args) a[i++] = h.ptr();
    py::object names = steal(PyTuple_New((Py_ssize_t)kwargs.size()));
    Py_ssize_t k = 0;
    for (const auto& kv : kwargs) {
        // PyTuple_SET_ITEM steals a reference, hence the inc_ref on the borrowed key.
        PyTuple_SET_ITEM(names.ptr(), k++, kv.first.inc_ref().ptr());
        a[i++] = kv.second.ptr();
    }
    return steal(TARN_ENTER(
        PyObject_Vectorcall(callable.ptr(), a, args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, names.ptr())));
}

namespace {

// module.<name> for a module of the interpreter's own module type whose
// dictionary holds the name: what the attribute lookup gives (the type
// defines no such attribute, so the dictionary decides), found directly.
// Empty (no error set) for everything else.
py::object module_function(PyObject* obj, PyObject* name) { return find_module_attr(obj, name); }

}  // namespace

// For a plain module whose dictionary holds the name, the function is called directly; otherwise
// obj becomes the first of args.size() + 1 arguments to PyObject_VectorcallMethod, which looks the
// method up on obj.
py::object call_method(py::handle obj, py::handle name, Args args) {
    given(obj);
    given_all(args);
    if (py::object fn = module_function(obj.ptr(), name.ptr())) return call(fn, args);
#if PY_VERSION_HEX >= 0x03090000
    Stack st(args.size() + 1);
    PyObject** a = st.args();
    a[0] = obj.ptr();
    std::size_t i = 1;
    for (py::handle h : args) a[i++] = h.ptr();
    return steal(TARN_ENTER(
        PyObject_VectorcallMethod(name.ptr(), a, (args.size() + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr)));
#else
    return call(tarn::getattr(obj, name), args);
#endif
}

py::object call_method_kw(py::handle obj, py::handle name, Args args, KwArgs kwargs) {
    given(obj);
    given_all(args);
    for (const auto& kv : kwargs) given(kv.second);
#if PY_VERSION_HEX >= 0x03090000
    // Through the instance, without making a bound method first when the
    // attribute is a function of the class.
    Stack st(1 + args.size() + kwargs.size());
    PyObject** a = st.args();
    std::size_t i = 0;
    a[i++] = obj.ptr();
    for (py::handle h : args) a[i++] = h.ptr();
    py::object names = steal(PyTuple_New((Py_ssize_t)kwargs.size()));
    Py_ssize_t k = 0;
    for (const auto& kv : kwargs) {
        PyTuple_SET_ITEM(names.ptr(), k++, kv.first.inc_ref().ptr());
        a[i++] = kv.second.ptr();
    }
    // The positional count includes obj itself but not the keyword values.
    return steal(TARN_ENTER(PyObject_VectorcallMethod(
        name.ptr(), a, (1 + args.size()) | PY_VECTORCALL_ARGUMENTS_OFFSET, names.ptr())));
#else
    return call_kw(tarn::getattr(obj, name), args, kwargs);
#endif
}

// Exact tuples and lists of exactly n items are copied directly; anything else is iterated, and
// failures get Python's own unpacking messages.
void unpack_into(py::handle value, py::object* out, std::size_t n) {
    PyObject* v = value.ptr();
    if ((PyTuple_CheckExact(v) && (std::size_t)PyTuple_GET_SIZE(v) == n) ||
        (PyList_CheckExact(v) && (std::size_t)PyList_GET_SIZE(v) == n)) {
        PyObject** items = PyTuple_CheckExact(v) ? &PyTuple_GET_ITEM(v, 0) : &PyList_GET_ITEM(v, 0);
        for (std::size_t i = 0; i < n; i++) out[i] = py::reinterpret_borrow<py::object>(items[i]);
        return;
    }
    PyObject* it = TARN_ENTER(PyObject_GetIter(v));
    if (!it) {
        // The TypeError is reworded only when the type offers neither tp_iter nor the sequence
        // protocol, so an error raised inside a defined __iter__ is kept.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(v)->tp_iter && !PySequence_Check(v)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(v)->tp_name);
        }
        throw_error();
    }
    py::object iterator = py::reinterpret_steal<py::object>(it);
    for (std::size_t i = 0; i < n; i++) {
        py::object item = next(iterator);
        // For example, n = 3 over two items raises 'not enough values to unpack (expected 3, got
        // 2)'; the slots filled so far keep their values.
        if (!item) raise(PyExc_ValueError, "not enough values to unpack (expected %d, got %d)", (int)n, (int)i);
        out[i] = std::move(item);
    }
    // One extra next() checks for leftovers, and it consumes one item from the iterator when there
    // is one.
    if (next(iterator)) raise(PyExc_ValueError, "too many values to unpack (expected %d)", (int)n);
}

// A literal is built from its C text, a repr piece uses repr(), an exact str is reused as it is,
// and anything else goes through str().
py::object Piece::render() const {
    if (literal_) return steal(PyUnicode_FromString(literal_));
    if (repr_) return tarn::repr(value_);
    if (PyUnicode_CheckExact(value_.ptr())) return py::reinterpret_borrow<py::object>(value_);
    return tarn::str(value_);
}

namespace {

// Holds the rendered pieces of one text.
class Parts {
  public:
    // Capacity is fixed at n, so at most n items may be pushed; the destructor releases every
    // pushed reference, including when building the text throws part way.
    explicit Parts(std::size_t n) : items_(n > kInline ? new PyObject*[n] : inline_) {}
    ~Parts() {
        for (std::size_t i = 0; i < n_; i++) Py_DECREF(items_[i]);
        if (items_ != inline_) delete[] items_;
    }
    void push(py::object s) { items_[n_++] = s.release().ptr(); }
    std::size_t size() const { return n_; }
    PyObject* operator[](std::size_t i) const { return items_[i]; }

  private:
    static constexpr std::size_t kInline = 16;
    PyObject* inline_[kInline];
    PyObject** items_;
    std::size_t n_ = 0;
};

}  // namespace

// Renders every piece first, summing the lengths and the largest code point so that PyUnicode_New
// picks the narrowest kind, then copies the pieces in; maxchar starts at 127, so all-ASCII text
// comes out compact ASCII.
py::str text(std::initializer_list<Piece> pieces) {
    Parts parts(pieces.size());
    Py_ssize_t length = 0;
    Py_UCS4 maxchar = 127;
    for (const Piece& p : pieces) {
        py::object s = p.render();
#if PY_VERSION_HEX < 0x030C0000
        // Before 3.12 a str may still need PyUnicode_READY before its length and kind can be read.
        if (PyUnicode_READY(s.ptr()) < 0) throw_error();
#endif
        length += PyUnicode_GET_LENGTH(s.ptr());
        Py_UCS4 m = PyUnicode_MAX_CHAR_VALUE(s.ptr());
        if (m > maxchar) maxchar = m;
        parts.push(std::move(s));
    }
    PyObject* out = PyUnicode_New(length, maxchar);
    if (!out) throw_error();
    const int kind = PyUnicode_KIND(out);
    void* data = PyUnicode_DATA(out);
    Py_ssize_t at = 0;
    for (std::size_t i = 0; i < parts.size(); i++) {
        PyObject* s = parts[i];
        const Py_ssize_t len = PyUnicode_GET_LENGTH(s);
        const int skind = PyUnicode_KIND(s);
        const void* sdata = PyUnicode_DATA(s);
        // Pieces of the result's kind are copied bytewise; narrower ones are widened code point by
        // code point, as with 'ab' (1 byte each) inside a text that also holds '€' (2 bytes each).
        if (skind == kind) {
            std::memcpy(static_cast<char*>(data) + at * kind, sdata, (std::size_t)len * kind);
        } else {
            for (Py_ssize_t j = 0; j < len; j++) PyUnicode_WRITE(kind, data, at + j, PyUnicode_READ(skind, sdata, j));
        }
        at += len;
    }
    return py::reinterpret_steal<py::str>(out);
}

// ---------------------------------------------------------------------------
// Parameters
// ---------------------------------------------------------------------------

namespace {

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The declared type that an annotation text names.
void derive_kind(std::string t, Kind& kind, bool& optional) {
    // Strips one Optional[...] wrapper: 'Optional[int]' (13 chars) keeps substr(9, 3) = 'int' and
    // gives Int with optional set, 'Optional[bool]' gives OptTruth, and an unrecognised text gives
    // Any with optional cleared.
    optional = false;
    if (starts_with(t, "Optional[") && t.size() > 10 && t.back() == ']') {
        optional = true;
        t = t.substr(9, t.size() - 10);
    }
    // Only the exact names and the capitalised Dict[, List[ and Set[ prefixes are recognised, so
    // 'dict[str, int]' falls to Any.
    if (t == "str")
        kind = Kind::Str;
    else if (t == "dict" || t == "Dict" || starts_with(t, "Dict["))
        kind = Kind::Dict;
    else if (t == "list" || t == "List" || starts_with(t, "List["))
        kind = Kind::List;
    else if (t == "set" || t == "Set" || starts_with(t, "Set["))
        kind = Kind::Set;
    else if (t == "int")
        kind = Kind::Int;
    else if (t == "float")
        kind = Kind::Real;
    else if (t == "bool")
        kind = optional ? Kind::OptTruth : Kind::Truth;
    else
        kind = Kind::Any;
    if (kind == Kind::Any) optional = false;
}

}  // namespace

Param& Param::ann(const char* t) {
    annotation = t;
    annotated = true;
    derive_kind(annotation, kind, optional);
    return *this;
}

// Each overload returns a new reference that the caller takes over.
PyObject* Param::make_default(const char* v) { return steal(PyUnicode_FromString(v)).release().ptr(); }
PyObject* Param::make_default(bool v) { return boolean(v).release().ptr(); }
PyObject* Param::make_default(int v) { return steal(PyLong_FromLong(v)).release().ptr(); }
PyObject* Param::make_default(long v) { return steal(PyLong_FromLong(v)).release().ptr(); }
PyObject* Param::make_default(double v) { return steal(PyFloat_FromDouble(v)).release().ptr(); }

// Without an annotation the Param keeps its default kind and its annotated flag.
Param arg(const char* name, const char* annotation) {
    Param p;
    p.name = name;
    if (annotation) p.ann(annotation);
    return p;
}

Param kwonly(const char* name, const char* annotation) {
    Param p = arg(name, annotation);
    p.style = Param::KeywordOnly;
    return p;
}

Param kwargs(const char* name) {
    Param p = arg(name);
    p.style = Param::VarKeyword;
    return p;
}

// The level names the logger method to call, so level 'info' calls logger.info(message) on the
// module global 'logger'.
void log(Ctx& c, py::handle level, py::handle message) { call_method(c.g(TARN_ID("logger")), level, {message}); }

namespace {

// An error that is already set, such as one raised by the lookup itself, is kept instead of being
// replaced by NameError.
[[noreturn]] void name_error(py::handle name) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
    throw_error();
}

}  // namespace

// find_global may answer from the module's remembered lookups; an empty result means the name is
// missing or the lookup failed, and name_error then throws.
py::object Ctx::g(py::handle name) const {
    if (py::object v = find_global(globals, name.ptr())) return v;
    name_error(name);
}

// The direct path only answers for exact modules; every other object, and any name that path
// cannot decide, goes through getattr.
py::object Ctx::module_attr(py::handle obj, py::handle name) const {
    given(obj);
    if (py::object v = find_module_attr(obj.ptr(), name.ptr())) return v;
    return tarn::getattr(obj, name);
}

py::object Ctx::builtin(py::handle name) const {
    // Module globals are tried first, so a global of the same name shadows the builtin.
    if (py::object v = dict_find(globals, name)) return v;
    // The builtins of the running frame, else the interpreter's.
    PyObject* builtins = PyEval_GetBuiltins();
    if (builtins && PyDict_Check(builtins)) {
        if (py::object v = dict_find(builtins, name)) return v;
    }
    name_error(name);
}

}  // namespace tarn
