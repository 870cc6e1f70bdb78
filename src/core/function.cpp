// The kit's function type: a vectorcall callable that binds arguments the way
// the interpreter binds them for a Python function, applies the declared-type
// rules, and carries the attributes that introspection reads.
#include "tarn/core.hpp"

#include <structmember.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#if PY_VERSION_HEX < 0x03090000
#define TARN_TPFLAGS_HAVE_VECTORCALL _Py_TPFLAGS_HAVE_VECTORCALL
#else
#define TARN_TPFLAGS_HAVE_VECTORCALL Py_TPFLAGS_HAVE_VECTORCALL
#endif

namespace tarn {
namespace {

constexpr Py_ssize_t kMaxSlots = 32;
static_assert(kMaxSlots <= 64, "bind_borrowed marks the parameters given in 64 bits");

struct ParamDef {
    PyObject* name;  // interned, kept for the life of the process
    Kind kind;
    bool optional;
};

struct FuncDef {
    std::vector<ParamDef> params;  // positional, then keyword-only, then **kwargs
    Py_ssize_t n_pos = 0;
    Py_ssize_t n_kwonly = 0;
    bool varkw = false;
    bool method = false;
    std::vector<Py_ssize_t> converted;  // parameters that are Int, Real or Truth
    std::vector<Py_ssize_t> checked;    // parameters that are Str, Dict, List, Set or OptTruth
    Kind ret_kind = Kind::Any;
    bool ret_optional = false;
    Thunk thunk = nullptr;
    bool direct = false;  // no conversions, no keyword-only parameters, no **kwargs
    bool typed = false;   // some parameter is converted or checked
    // A second body published for other kit modules (publish_native), and
    // the name of its road.
    NativeThunk native = nullptr;
    const char* native_road = nullptr;

    Py_ssize_t named() const { return n_pos + n_kwonly; }
    Py_ssize_t slots() const { return named() + (varkw ? 1 : 0); }
};

struct FuncObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    FuncDef* def;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* defaults;     // tuple or NULL
    PyObject* kwdefaults;   // dict or NULL
    PyObject* annotations;  // dict or NULL
    PyObject* dict;
    PyObject* globals;
    PyObject* signature;  // set by a caller, else NULL
    PyObject* weakreflist;
};

inline FuncObject* as_func(PyObject* o) { return reinterpret_cast<FuncObject*>(o); }

// The name the interpreter puts in front of its argument messages.
inline PyObject* display_name(FuncObject* f) {
#if PY_VERSION_HEX >= 0x030A0000
    return f->qualname;
#else
    return f->name;
#endif
}

const char* short_type_name(PyObject* obj) {
    const char* s = Py_TYPE(obj)->tp_name;
    const char* dot = std::strrchr(s, '.');
    return dot ? dot + 1 : s;
}

// ---------------------------------------------------------------------------
// Argument binding, after the interpreter's own rules and messages
// ---------------------------------------------------------------------------

void format_missing(FuncObject* f, const char* kind, PyObject* names) {
    Py_ssize_t len = PyList_GET_SIZE(names);
    PyObject* name_str = nullptr;
    if (len == 1) {
        name_str = PyList_GET_ITEM(names, 0);
        Py_INCREF(name_str);
    } else if (len == 2) {
        name_str = PyUnicode_FromFormat("%U and %U", PyList_GET_ITEM(names, 0), PyList_GET_ITEM(names, 1));
    } else {
        PyObject* tail = PyUnicode_FromFormat(", %U, and %U", PyList_GET_ITEM(names, len - 2),
                                              PyList_GET_ITEM(names, len - 1));
        if (!tail) return;
        if (PyList_SetSlice(names, len - 2, len, nullptr) < 0) {
            Py_DECREF(tail);
            return;
        }
        PyObject* comma = PyUnicode_FromString(", ");
        PyObject* head = comma ? PyUnicode_Join(comma, names) : nullptr;
        Py_XDECREF(comma);
        if (head) name_str = PyUnicode_Concat(head, tail);
        Py_XDECREF(head);
        Py_DECREF(tail);
    }
    if (!name_str) return;
    PyErr_Format(PyExc_TypeError, "%U() missing %i required %s argument%s: %U", display_name(f), (int)len, kind,
                 len == 1 ? "" : "s", name_str);
    Py_DECREF(name_str);
}

void missing_arguments(FuncObject* f, Py_ssize_t missing, Py_ssize_t defcount, PyObject** slots) {
    const FuncDef& d = *f->def;
    bool positional = defcount != -1;
    Py_ssize_t start = positional ? 0 : d.n_pos;
    Py_ssize_t end = positional ? d.n_pos - defcount : d.named();
    PyObject* names = PyList_New(missing);
    if (!names) return;
    Py_ssize_t j = 0;
    for (Py_ssize_t i = start; i < end && j < missing; i++) {
        if (slots[i]) continue;
        PyObject* r = PyObject_Repr(d.params[i].name);
        if (!r) {
            Py_DECREF(names);
            return;
        }
        PyList_SET_ITEM(names, j++, r);
    }
    format_missing(f, positional ? "positional" : "keyword-only", names);
    Py_DECREF(names);
}

void too_many_positional(FuncObject* f, Py_ssize_t given, PyObject** slots) {
    const FuncDef& d = *f->def;
    Py_ssize_t kwonly_given = 0;
    for (Py_ssize_t i = d.n_pos; i < d.named(); i++)
        if (slots[i]) kwonly_given++;
    Py_ssize_t defcount = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
    PyObject* sig;
    bool plural;
    if (defcount) {
        plural = true;
        sig = PyUnicode_FromFormat("from %zd to %zd", d.n_pos - defcount, d.n_pos);
    } else {
        plural = d.n_pos != 1;
        sig = PyUnicode_FromFormat("%zd", d.n_pos);
    }
    if (!sig) return;
    PyObject* kwonly_sig;
    if (kwonly_given) {
        kwonly_sig = PyUnicode_FromFormat(" positional argument%s (and %zd keyword-only argument%s)",
                                          given != 1 ? "s" : "", kwonly_given, kwonly_given != 1 ? "s" : "");
    } else {
        kwonly_sig = PyUnicode_FromString("");
    }
    if (kwonly_sig) {
        PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd%U %s given", display_name(f), sig,
                     plural ? "s" : "", given, kwonly_sig, given == 1 && !kwonly_given ? "was" : "were");
        Py_DECREF(kwonly_sig);
    }
    Py_DECREF(sig);
}

// Since 3.13 the interpreter suggests the nearest parameter name.
PyObject* keyword_suggestion(FuncObject* f, PyObject* key) {
#if PY_VERSION_HEX >= 0x030D0000
    const FuncDef& d = *f->def;
    PyObject* names = PyList_New(d.named());
    if (!names) return nullptr;
    for (Py_ssize_t i = 0; i < d.named(); i++) {
        Py_INCREF(d.params[i].name);
        PyList_SET_ITEM(names, i, d.params[i].name);
    }
    PyObject* suggestion = nullptr;
    PyObject* module = TARN_ENTER(PyImport_ImportModule("_suggestions"));
    if (module) {
        suggestion = TARN_ENTER(PyObject_CallMethod(module, "_generate_suggestions", "OO", names, key));
        Py_DECREF(module);
    }
    Py_DECREF(names);
    if (!suggestion || !PyUnicode_Check(suggestion)) {
        Py_XDECREF(suggestion);
        PyErr_Clear();
        return nullptr;
    }
    return suggestion;
#else
    (void)f;
    (void)key;
    return nullptr;
#endif
}

void unexpected_keyword(FuncObject* f, PyObject* key) {
    PyObject* suggestion = keyword_suggestion(f, key);
    if (suggestion) {
        PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?",
                     display_name(f), key, suggestion);
        Py_DECREF(suggestion);
    } else {
        PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", display_name(f), key);
    }
}

// Index of the named parameter called `key`, -1 when there is none, -2 on
// error.
Py_ssize_t find_keyword(const FuncDef& d, PyObject* key) {
    const Py_ssize_t n = d.named();
    for (Py_ssize_t j = 0; j < n; j++)
        if (d.params[j].name == key) return j;
    for (Py_ssize_t j = 0; j < n; j++) {
        int cmp = TARN_ENTER(PyObject_RichCompareBool(key, d.params[j].name, Py_EQ));
        if (cmp > 0) return j;
        if (cmp < 0) return -2;
    }
    return -1;
}

// The default of keyword-only parameter i from __kwdefaults__, or an empty
// object (with an error set when the lookup failed).  A key's __eq__ may
// replace __kwdefaults__ while it is searched.
py::object keyword_default(FuncObject* f, Py_ssize_t i) {
    if (!f->kwdefaults) return {};
    return dict_lookup(f->kwdefaults, f->def->params[i].name);
}

// Fills `slots` (all NULL on entry) with new references.  On failure some
// slots may be filled; the caller releases them.
bool bind(FuncObject* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) {
    const FuncDef& d = *f->def;
    const Py_ssize_t n = nargs < d.n_pos ? nargs : d.n_pos;
    for (Py_ssize_t i = 0; i < n; i++) {
        Py_INCREF(args[i]);
        slots[i] = args[i];
    }
    PyObject* kwdict = nullptr;
    if (d.varkw) {
        kwdict = PyDict_New();
        if (!kwdict) return false;
        slots[d.named()] = kwdict;
    }
    if (kwnames) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; k++) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            PyObject* value = args[nargs + k];
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", display_name(f));
                return false;
            }
            Py_ssize_t j = find_keyword(d, key);
            if (j == -2) return false;
            if (j == -1) {
                if (kwdict) {
                    if (TARN_ENTER(PyDict_SetItem(kwdict, key, value)) < 0) return false;
                    continue;
                }
                unexpected_keyword(f, key);
                return false;
            }
            if (slots[j]) {
                PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", display_name(f), key);
                return false;
            }
            Py_INCREF(value);
            slots[j] = value;
        }
    }
    if (nargs > d.n_pos) {
        too_many_positional(f, nargs, slots);
        return false;
    }
    if (nargs < d.n_pos) {
        const Py_ssize_t defcount = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
        const Py_ssize_t m = d.n_pos - defcount;
        Py_ssize_t missing = 0;
        for (Py_ssize_t i = nargs; i < m; i++)
            if (!slots[i]) missing++;
        if (missing) {
            missing_arguments(f, missing, defcount, slots);
            return false;
        }
        for (Py_ssize_t i = n > m ? n - m : 0; i < defcount; i++) {
            if (!slots[m + i]) {
                PyObject* dv = PyTuple_GET_ITEM(f->defaults, i);
                Py_INCREF(dv);
                slots[m + i] = dv;
            }
        }
    }
    if (d.n_kwonly) {
        Py_ssize_t missing = 0;
        for (Py_ssize_t i = d.n_pos; i < d.named(); i++) {
            if (slots[i]) continue;
            if (py::object dv = keyword_default(f, i)) {
                slots[i] = dv.release().ptr();
                continue;
            }
            if (PyErr_Occurred()) return false;
            missing++;
        }
        if (missing) {
            missing_arguments(f, missing, -1, slots);
            return false;
        }
    }
    return true;
}

// Binds a call to a function without keyword-only parameters or **kwargs
// when nothing about it is unusual: no more positional arguments than
// parameters, keywords that are the parameter names themselves (interned),
// each parameter given once or defaulted.  Fills `slots` with borrowed
// references (the defaults from the current __defaults__) and returns true;
// false leaves any other case, errors included, to bind().
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-tree-loop-distribute-patterns")))
#endif
bool bind_borrowed(FuncObject* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) {
    const FuncDef& d = *f->def;
    const Py_ssize_t n_pos = d.n_pos;
    if (nargs > n_pos) return false;
    PyObject* defaults = f->defaults;
    const Py_ssize_t defcount = defaults ? PyTuple_GET_SIZE(defaults) : 0;
    const Py_ssize_t m = n_pos - defcount;
    // One pass: the arguments given by position, then each default (an
    // empty slot where there is none), which a keyword below replaces.
    for (Py_ssize_t i = 0; i < nargs; i++) slots[i] = args[i];
    for (Py_ssize_t i = nargs; i < n_pos; i++) slots[i] = i < m ? nullptr : PyTuple_GET_ITEM(defaults, i - m);
    if (kwnames) {
        // Parameters given by keyword, one bit each (kMaxSlots fits).
        std::uint64_t given = 0;
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; k++) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            Py_ssize_t j = nargs;
            while (j < n_pos && d.params[j].name != key) j++;
            if (j == n_pos || (given >> j) & 1) return false;
            given |= std::uint64_t(1) << j;
            slots[j] = args[nargs + k];
        }
    }
    for (Py_ssize_t i = nargs; i < m; i++)
        if (!slots[i]) return false;
    return true;
}

// ---------------------------------------------------------------------------
// Declared-type rules
// ---------------------------------------------------------------------------

bool is_number(PyObject* v) {
    if (PyLong_Check(v) || PyFloat_Check(v)) return true;
    if (PyComplex_Check(v)) return false;  // not a real number (3.8 and 3.9 give complex a __float__)
    PyNumberMethods* nb = Py_TYPE(v)->tp_as_number;
    return nb && (nb->nb_index || nb->nb_float);
}

PyObject* to_int(PyObject* v) {
    if (PyLong_CheckExact(v)) {
        Py_INCREF(v);
        return v;
    }
    if (PyLong_Check(v) || PyFloat_Check(v)) return TARN_ENTER(PyNumber_Long(v));
    if (PyIndex_Check(v)) {
        PyObject* i = TARN_ENTER(PyNumber_Index(v));
        if (!i || PyLong_CheckExact(i)) return i;
        PyObject* r = TARN_ENTER(PyNumber_Long(i));
        Py_DECREF(i);
        return r;
    }
    PyObject* fl = TARN_ENTER(PyNumber_Float(v));
    if (!fl) return nullptr;
    PyObject* r = TARN_ENTER(PyNumber_Long(fl));
    Py_DECREF(fl);
    return r;
}

PyObject* to_real(PyObject* v) {
    if (PyFloat_CheckExact(v)) {
        Py_INCREF(v);
        return v;
    }
    return TARN_ENTER(PyNumber_Float(v));
}

const char* expected_name(Kind k) {
    switch (k) {
        case Kind::Str: return "str";
        case Kind::Dict: return "dict";
        case Kind::List: return "list";
        case Kind::Set: return "set";
        case Kind::Int: return "int";
        case Kind::Real: return "float";
        case Kind::Truth:
        case Kind::OptTruth: return "bool";
        default: return "object";
    }
}

void arg_type_error(const ParamDef& p, PyObject* got) {
    PyErr_Format(PyExc_TypeError, "Argument '%U' has incorrect type (expected %s, got %s)", p.name,
                 expected_name(p.kind), short_type_name(got));
}

// Numeric and truth conversions first, in parameter order; then the exact
// type checks, in parameter order.  Only conversions write to `slots`.
bool apply_types(const FuncDef& d, PyObject** slots) {
    for (Py_ssize_t i : d.converted) {
        const ParamDef& p = d.params[i];
        PyObject* v = slots[i];
        PyObject* r;
        if (p.kind == Kind::Truth) {
            int t = TARN_ENTER(PyObject_IsTrue(v));
            if (t < 0) return false;
            r = t ? Py_True : Py_False;
            Py_INCREF(r);
        } else {
            if (v == Py_None && p.optional) continue;
            if (!is_number(v)) {
                arg_type_error(p, v);
                return false;
            }
            r = p.kind == Kind::Int ? to_int(v) : to_real(v);
            if (!r) return false;
        }
        slots[i] = r;
        Py_DECREF(v);
    }
    for (Py_ssize_t i : d.checked) {
        const ParamDef& p = d.params[i];
        PyObject* v = slots[i];
        bool ok;
        switch (p.kind) {
            case Kind::Str: ok = PyUnicode_CheckExact(v); break;
            case Kind::Dict: ok = PyDict_CheckExact(v); break;
            case Kind::List: ok = PyList_CheckExact(v); break;
            case Kind::Set: ok = Py_TYPE(v) == &PySet_Type; break;
            default: ok = v == Py_True || v == Py_False; break;
        }
        if (!ok && !(p.optional && v == Py_None)) {
            arg_type_error(p, v);
            return false;
        }
    }
    return true;
}

// The exact type checks alone, reporting nothing: true when every checked
// parameter holds its type (apply_types then has nothing to do or to say).
inline bool checks_hold(const FuncDef& d, PyObject* const* slots) {
    for (Py_ssize_t i : d.checked) {
        const ParamDef& p = d.params[i];
        PyObject* v = slots[i];
        if (p.kind == Kind::Str ? PyUnicode_CheckExact(v) : false) continue;
        if (p.optional && v == Py_None) continue;
        return false;
    }
    return true;
}

bool check_result(const FuncDef& d, PyObject* r) {
    if (d.ret_kind != Kind::Str) return true;
    if (PyUnicode_CheckExact(r) || (d.ret_optional && r == Py_None)) return true;
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "str", short_type_name(r));
    return false;
}

// ---------------------------------------------------------------------------
// Calling
// ---------------------------------------------------------------------------

// The recursion accounting of one kit call.  A kit function stands in for a
// Python function, so it counts against the recursion limit as one; being a
// C call, it is charged to the interpreter's count of C levels too, as
// Py_EnterRecursiveCall charges it (up to 3.11 one count serves both; from
// 3.12 on the call takes one from each).
//
// The code it calls may recurse in C (a repr of a deep list, a decoder) as
// far as the count of C levels lets it, and has the room it would have if a
// Python function had called it, as far as the stack holds it.  So for the
// length of the call the count is lowered, where it would allow more, to
// the smaller of
//  - what the thread's outermost kit call left the code it called, less the
//    levels of stack taken since, at the stack a level of the count stands
//    for (least_depth): kit calls nested in it cost the code they call what
//    their frames take beyond the levels they were charged, and the
//    outermost one costs nothing;
//  - what the stack below holds (stack_room), which binds on small stacks,
//    under a raised limit and near the floor, where whatever handles the
//    RecursionError that the stack guard raises has room that fits.
// What was taken off is given back on leaving.
//
// On 3.8 a RecursionError sets an overflow flag that the interpreter clears
// only once the depth falls back below its last 50 levels; while it is set,
// no RecursionError is raised up to 50 levels past the limit, and the
// process aborts beyond them (3.9 keeps the flag too).  Code called at a
// lowered count could not fall back below those levels before the call
// returns, so a call that would lower the count into them raises
// RecursionError itself instead.
struct CallDepth {
    int lowered = 0;         // taken off the count of C levels for the call
    bool outermost = false;  // the thread's outermost kit call
};

// The interpreter's limit and depth of C recursion, and a change of depth.
inline long c_limit(PyThreadState* ts) {
#if PY_VERSION_HEX >= 0x030D0000
    (void)ts;
    return Py_C_RECURSION_LIMIT;
#elif PY_VERSION_HEX >= 0x030C0000
    (void)ts;
    return C_RECURSION_LIMIT;
#elif PY_VERSION_HEX >= 0x030B0000
    return ts->recursion_limit;
#else
    (void)ts;
    return Py_GetRecursionLimit();
#endif
}

inline long c_depth(PyThreadState* ts, long limit) {
#if PY_VERSION_HEX >= 0x030C0000
    return limit - ts->c_recursion_remaining;
#elif PY_VERSION_HEX >= 0x030B0000
    return limit - ts->recursion_remaining;
#else
    (void)limit;
    return ts->recursion_depth;
#endif
}

inline void deepen(PyThreadState* ts, int levels) {
#if PY_VERSION_HEX >= 0x030C0000
    ts->c_recursion_remaining -= levels;
#elif PY_VERSION_HEX >= 0x030B0000
    ts->recursion_remaining -= levels;
#else
    ts->recursion_depth += levels;
#endif
}

inline bool charge(PyThreadState* ts) {
#if PY_VERSION_HEX >= 0x030C0000
    if (ts->py_recursion_remaining-- <= 0) {
        ts->py_recursion_remaining++;
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
        return false;
    }
    if (Py_EnterRecursiveCall(" while calling a Python object")) {
        ts->py_recursion_remaining++;
        return false;
    }
    return true;
#else
    (void)ts;
    return !Py_EnterRecursiveCall(" while calling a Python object");
#endif
}

inline void discharge(PyThreadState* ts) {
    Py_LeaveRecursiveCall();
#if PY_VERSION_HEX >= 0x030C0000
    ts->py_recursion_remaining++;
#else
    (void)ts;
#endif
}

// The depth of C recursion that the code called by a call starting at
// `here` starts from (see above), when deeper than `depth`; else `depth`.
// At most the limit: code called then may still make calls that do not
// recurse.  A level of the count is taken to stand for the usual 8 MiB of
// stack spread over the limit (from 3.12 on kLevelBytes; up to 3.11, where
// the count is the recursion limit's, 8 KiB at the default limit).
inline long least_depth(const detail::ThreadStack& stack, std::uintptr_t here, long depth, long limit) {
    long least = depth;
    if (here < stack.outer && limit > 0) {
        // the bytes taken over (8 MiB / limit), without a division
        const auto taken = static_cast<long>(
            (static_cast<unsigned __int128>(stack.outer - here) * static_cast<unsigned long>(limit)) >> 23);
        if (stack.outer_depth + taken > least) least = stack.outer_depth + taken;
    }
    const long room = stack_room(stack, here);
    if (room < limit && limit - room > least) least = limit - room;
    return least < limit ? least : (depth > limit ? depth : limit);
}

inline bool enter_call(PyThreadState* ts, detail::ThreadStack& stack, std::uintptr_t here, CallDepth& call) {
    if (!charge(ts)) return false;
    if (stack_exhausted(stack, here)) {
        discharge(ts);
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while calling a Python object");
        return false;
    }
    const long limit = c_limit(ts);
    const long depth = c_depth(ts, limit);
    if (!stack.outer) {
        stack.outer = here;
        stack.outer_depth = depth;
        call.outermost = true;
    }
    const long least = least_depth(stack, here, depth, limit);
    if (least == depth) return true;
#if PY_VERSION_HEX < 0x030A0000
    const long water = limit > 200 ? limit - 50 : 3 * (limit >> 2);
    if (least + 1 >= water) {
        if (call.outermost) stack.outer = 0;
        discharge(ts);
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while calling a Python object");
        return false;
    }
#endif
    call.lowered = static_cast<int>(least - depth);
    deepen(ts, call.lowered);
    return true;
}

inline void leave_call(PyThreadState* ts, detail::ThreadStack& stack, const CallDepth& call) {
    deepen(ts, -call.lowered);
    discharge(ts);
    if (call.outermost) stack.outer = 0;
}

// Runs `invoke(ctx)`, a body of `f`, as a call of `f`: recursion and stack
// accounting, C++ errors turned into the interpreter's, the result checked.
template <class Invoke>
inline PyObject* run_as_call(FuncObject* f, Invoke invoke) {
    if (!f->globals) {
        PyErr_SetString(PyExc_SystemError, "function called after it was cleared");
        return nullptr;
    }
    // The thread state and the thread's stack serve the whole call: the
    // body returns on the thread it started on.
    PyThreadState* ts = PyThreadState_Get();
    detail::ThreadStack& stack = thread_stack();
    CallDepth call;
    if (!enter_call(ts, stack, TARN_STACK_HERE(), call)) return nullptr;
    PyObject* result = nullptr;
    Ctx ctx{f->globals, reinterpret_cast<PyObject*>(f)};
    try {
        result = invoke(ctx);
    } catch (...) {
        set_error_from_exception();
    }
    leave_call(ts, stack, call);
    // A result together with an error, or no result without one, is caught
    // by the interpreter's own check of every vectorcall result.
    if (result && !check_result(*f->def, result)) Py_CLEAR(result);
    return result;
}

inline PyObject* run_body(FuncObject* f, PyObject* const* slots) {
    return run_as_call(f, [&](Ctx& ctx) { return f->def->thunk(ctx, slots); });
}

// The slot vector is a handful of pointers: clearing them in line beats a
// call to memset, which gcc would otherwise put in place of the loop.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-tree-loop-distribute-patterns")))
#endif
PyObject* func_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    FuncObject* f = as_func(self);
    const FuncDef& d = *f->def;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (d.direct) {
        // Every parameter given by position and nothing to convert: the body
        // works on the caller's argument vector (the caller owns those
        // references for the duration of the call).
        if (!kwnames && nargs == d.n_pos) {
            if (!checks_hold(d, args) && !apply_types(d, const_cast<PyObject**>(args))) return nullptr;
            return run_body(f, const_cast<PyObject**>(args));
        }
        // The usual shapes otherwise: borrowed references throughout, the
        // defaults tuple held so that its items outlive the call whatever
        // the body does to __defaults__.
        PyObject* slots[kMaxSlots];
        if (bind_borrowed(f, args, nargs, kwnames, slots)) {
            PyObject* defaults = f->defaults;
            Py_XINCREF(defaults);
            PyObject* result =
                (checks_hold(d, slots) || apply_types(d, slots)) ? run_body(f, slots) : nullptr;
            Py_XDECREF(defaults);
            return result;
        }
    }
    const Py_ssize_t total = d.slots();
    PyObject* slots[kMaxSlots];
    for (Py_ssize_t i = 0; i < total; i++) slots[i] = nullptr;

    PyObject* result = nullptr;
    if (bind(f, args, nargs, kwnames, slots) && (!d.typed || apply_types(d, slots))) result = run_body(f, slots);
    for (Py_ssize_t i = 0; i < total; i++) Py_XDECREF(slots[i]);
    return result;
}

// ---------------------------------------------------------------------------
// Attributes
// ---------------------------------------------------------------------------

// An object slot of the function shown as an attribute: None while empty,
// and on assignment checked as a Python function checks it.
struct Slot {
    std::size_t offset;
    const char* attr;
    PyTypeObject* type;
    const char* type_word;
    bool none_clears;  // assigning None (or deleting) empties the slot
};

PyObject*& slot_of(PyObject* self, void* closure) {
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + static_cast<Slot*>(closure)->offset);
}

PyObject* get_slot(PyObject* self, void* closure) {
    PyObject* v = slot_of(self, closure);
    if (!v) Py_RETURN_NONE;
    Py_INCREF(v);
    return v;
}

int set_slot(PyObject* self, PyObject* v, void* closure) {
    const Slot& s = *static_cast<Slot*>(closure);
    if (v == Py_None && s.none_clears) v = nullptr;
    if (v ? !PyObject_TypeCheck(v, s.type) : !s.none_clears) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a %s object", s.attr, s.type_word);
        return -1;
    }
    Py_XINCREF(v);
    Py_XSETREF(slot_of(self, closure), v);
    return 0;
}

Slot name_slot{offsetof(FuncObject, name), "__name__", &PyUnicode_Type, "string", false};
Slot qualname_slot{offsetof(FuncObject, qualname), "__qualname__", &PyUnicode_Type, "string", false};
Slot defaults_slot{offsetof(FuncObject, defaults), "__defaults__", &PyTuple_Type, "tuple", true};
Slot kwdefaults_slot{offsetof(FuncObject, kwdefaults), "__kwdefaults__", &PyDict_Type, "dict", true};
Slot annotations_slot{offsetof(FuncObject, annotations), "__annotations__", &PyDict_Type, "dict", true};
Slot globals_slot{offsetof(FuncObject, globals), "__globals__", &PyDict_Type, "dict", false};

// Like a Python function's, an emptied annotation table reads as a new dict.
PyObject* get_annotations(PyObject* self, void*) {
    FuncObject* f = as_func(self);
    if (!f->annotations) {
        f->annotations = PyDict_New();
        if (!f->annotations) return nullptr;
    }
    Py_INCREF(f->annotations);
    return f->annotations;
}

// Current positional defaults aligned to the end of the positional
// parameters, as the binding applies them: returns the default of
// positional parameter i, or NULL.
PyObject* positional_default(FuncObject* f, Py_ssize_t i) {
    if (!f->defaults) return nullptr;
    Py_ssize_t defcount = PyTuple_GET_SIZE(f->defaults);
    Py_ssize_t k = i - (f->def->n_pos - defcount);
    if (k < 0 || k >= defcount) return nullptr;
    return PyTuple_GET_ITEM(f->defaults, k);
}

PyObject* get_text_signature(PyObject* self, void*) {
    FuncObject* f = as_func(self);
    const FuncDef& d = *f->def;
    try {
        py::list parts;
        for (Py_ssize_t i = 0; i < (Py_ssize_t)d.params.size(); i++) {
            const ParamDef& p = d.params[i];
            if (i == d.n_pos && d.n_kwonly) parts.append(py::str("*"));
            if (i == d.named()) {
                parts.append(text({"**", py::handle(p.name)}));
                continue;
            }
            // Held: its repr may run code that replaces the defaults.
            py::object dv = i < d.n_pos ? py::reinterpret_borrow<py::object>(positional_default(f, i))
                                        : keyword_default(f, i);
            if (!dv && PyErr_Occurred()) throw_error();
            const char* prefix = (i == 0 && d.method) ? "$" : "";
            if (dv) {
                parts.append(text({prefix, py::handle(p.name), "=", Repr{dv}}));
            } else {
                parts.append(text({prefix, py::handle(p.name)}));
            }
        }
        py::str sep(", ");
        return text({"(", py::reinterpret_steal<py::object>(PyUnicode_Join(sep.ptr(), parts.ptr())), ")"})
            .release()
            .ptr();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    }
}

// inspect.Signature built from the current defaults and annotations, as
// inspect builds one for a Python function.
PyObject* get_signature(PyObject* self, void*) {
    FuncObject* f = as_func(self);
    if (f->signature) {
        Py_INCREF(f->signature);
        return f->signature;
    }
    const FuncDef& d = *f->def;
    try {
        py::object inspect = py::reinterpret_steal<py::object>(TARN_ENTER(PyImport_ImportModule("inspect")));
        if (!inspect) throw_error();
        py::object Parameter = tarn::getattr(inspect, TARN_ID("Parameter"));
        py::object Signature = tarn::getattr(inspect, TARN_ID("Signature"));
        py::object empty = tarn::getattr(Parameter, TARN_ID("empty"));
        py::object annotations = py::reinterpret_steal<py::object>(get_annotations(self, nullptr));
        if (!annotations) throw_error();
        py::list params;
        for (Py_ssize_t i = 0; i < (Py_ssize_t)d.params.size(); i++) {
            const ParamDef& p = d.params[i];
            py::handle kind_name = i < d.n_pos      ? TARN_ID("POSITIONAL_OR_KEYWORD")
                                   : i < d.named() ? TARN_ID("KEYWORD_ONLY")
                                                   : TARN_ID("VAR_KEYWORD");
            py::object kind = tarn::getattr(Parameter, kind_name);
            py::object ann = tarn::dict_get(annotations, p.name, empty);
            py::object dv;  // held: building the parameter may run code that replaces the defaults
            if (i < d.n_pos) {
                dv = py::reinterpret_borrow<py::object>(positional_default(f, i));
            } else if (i < d.named()) {
                dv = keyword_default(f, i);
                if (!dv && PyErr_Occurred()) throw_error();
            }
            py::handle dflt = dv ? py::handle(dv) : py::handle(empty);
            params.append(tarn::call_kw(Parameter, {p.name, kind},
                                  {{TARN_ID("default"), dflt}, {TARN_ID("annotation"), ann}}));
        }
        py::object ret = tarn::dict_get(annotations, TARN_ID("return"), empty);
        return tarn::call_kw(Signature, {params}, {{TARN_ID("return_annotation"), ret}}).release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    }
}

int set_signature(PyObject* self, PyObject* v, void*) {
    if (v == Py_None) v = nullptr;
    Py_XINCREF(v);
    Py_XSETREF(as_func(self)->signature, v);
    return 0;
}

PyGetSetDef func_getset[] = {
    {"__name__", get_slot, set_slot, nullptr, &name_slot},
    {"__qualname__", get_slot, set_slot, nullptr, &qualname_slot},
    {"__defaults__", get_slot, set_slot, nullptr, &defaults_slot},
    {"__kwdefaults__", get_slot, set_slot, nullptr, &kwdefaults_slot},
    {"__annotations__", get_annotations, set_slot, nullptr, &annotations_slot},
    {"__globals__", get_slot, nullptr, nullptr, &globals_slot},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, set_signature, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef func_members[] = {
    {const_cast<char*>("__module__"), T_OBJECT, offsetof(FuncObject, module), 0, nullptr},
    {const_cast<char*>("__doc__"), T_OBJECT, offsetof(FuncObject, doc), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Pickled and copied by reference, like a Python function.
PyObject* func_reduce(PyObject* self, PyObject*) {
    Py_INCREF(as_func(self)->qualname);
    return as_func(self)->qualname;
}

PyMethodDef func_methods[] = {
    {"__reduce__", func_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* func_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

PyObject* func_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_func(self)->qualname, self);
}

int func_traverse(PyObject* self, visitproc visit, void* arg) {
    FuncObject* f = as_func(self);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->dict);
    Py_VISIT(f->globals);
    Py_VISIT(f->signature);
    return 0;
}

int func_clear(PyObject* self) {
    FuncObject* f = as_func(self);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->signature);
    return 0;
}

void func_dealloc(PyObject* self) {
    FuncObject* f = as_func(self);
    PyObject_GC_UnTrack(self);
    if (f->weakreflist) PyObject_ClearWeakRefs(self);
    func_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    delete f->def;
    PyObject_GC_Del(self);
}

PyTypeObject FuncType;
bool type_ready = false;

bool ready_type() {
    if (type_ready) return true;
    FuncType.tp_name = "tarn_sdk.function";
    FuncType.tp_basicsize = sizeof(FuncObject);
    FuncType.tp_flags =
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | TARN_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
    FuncType.tp_vectorcall_offset = offsetof(FuncObject, vectorcall);
    FuncType.tp_call = PyVectorcall_Call;
    FuncType.tp_descr_get = func_descr_get;
    FuncType.tp_repr = func_repr;
    FuncType.tp_getset = func_getset;
    FuncType.tp_members = func_members;
    FuncType.tp_methods = func_methods;
    FuncType.tp_dictoffset = offsetof(FuncObject, dict);
    FuncType.tp_weaklistoffset = offsetof(FuncObject, weakreflist);
    FuncType.tp_traverse = func_traverse;
    FuncType.tp_clear = func_clear;
    FuncType.tp_dealloc = func_dealloc;
    FuncType.tp_doc = "A function of the kit.";
    if (PyType_Ready(&FuncType) < 0) return false;
    type_ready = true;
    return true;
}

}  // namespace

PyTypeObject* function_type() {
    if (!ready_type()) throw_error();
    return &FuncType;
}

bool function_runs(PyObject* fn, Thunk thunk) {
    return type_ready && Py_TYPE(fn) == &FuncType && as_func(fn)->def->thunk == thunk;
}

PyObject* function_globals(PyObject* fn) { return as_func(fn)->globals; }

// ---------------------------------------------------------------------------
// Native roads between kit modules
// ---------------------------------------------------------------------------
//
// Every extension module links its own copy of this file, so each has its
// own FuncType.  Each module puts its type into a registry of the
// interpreter (a dictionary in its per-interpreter dictionary) under the
// build stamp of the core, with what its copy offers other modules: a kit
// module can tell a kit function of any module of the same build and call
// a native road its owner published.  A module of another build finds a
// registry of its own and none of these types in it.
//
// The registered types are static objects of shared libraries the
// interpreter never unloads, so the registry's keys stay valid for the life
// of the process.

#ifndef TARN_BUILD_STAMP
#error "TARN_BUILD_STAMP: the build defines it (CMakeLists.txt)"
#endif

namespace {

// What one module's copy of this file offers the others.
struct FunctionApi {
    // call_native for a function of this module's type: sets *offered when
    // `fn` has the road, returns the result or NULL with an error.
    PyObject* (*call_native)(PyObject* fn, const char* road, PyObject* const* args, Py_ssize_t n,
                             const void* payload, bool* offered);
};

constexpr const char kRegistryKey[] = "tarn_sdk.function_types." TARN_BUILD_STAMP;
constexpr const char kApiCapsule[] = "tarn_sdk.function_api";

PyObject* call_own_native(PyObject* fn, const char* road, PyObject* const* args, Py_ssize_t n, const void* payload,
                          bool* offered) {
    *offered = false;
    if (!type_ready || Py_TYPE(fn) != &FuncType) return nullptr;
    FuncObject* f = as_func(fn);
    const FuncDef& d = *f->def;
    if (!d.native || std::strcmp(d.native_road, road) != 0 || n != d.slots()) return nullptr;
    *offered = true;
    // As a call binding every parameter: own references in the slots, the
    // conversions and checks of the declared types, then the body.
    PyObject* slots[kMaxSlots];
    for (Py_ssize_t i = 0; i < n; i++) {
        slots[i] = args[i];
        Py_INCREF(slots[i]);
    }
    PyObject* result = nullptr;
    if (!d.typed || apply_types(d, slots))
        result = run_as_call(f, [&](Ctx& ctx) { return d.native(ctx, slots, payload); });
    for (Py_ssize_t i = 0; i < n; i++) Py_DECREF(slots[i]);
    return result;
}

const FunctionApi own_api{call_own_native};

PyInterpreterState* current_interpreter() {
#if PY_VERSION_HEX >= 0x03090000
    return PyInterpreterState_Get();
#else
    return _PyInterpreterState_Get();
#endif
}

// The registry of this build in the current interpreter (a new reference),
// made when `create`; an empty object when there is none.  Without an
// interpreter dictionary (the interpreter may give none, setting no error)
// there is no registry: every call then takes the ordinary road.
py::object registry(bool create) {
    PyObject* interp = PyInterpreterState_GetDict(current_interpreter());
    if (!interp) return py::object();
    py::object key = py::str(kRegistryKey);
    PyObject* found = PyDict_GetItemWithError(interp, key.ptr());
    if (found) return py::reinterpret_borrow<py::object>(found);
    if (PyErr_Occurred()) throw_error();
    if (!create) return py::object();
    py::object fresh = py::reinterpret_steal<py::object>(PyDict_New());
    if (!fresh) throw_error();
    if (PyDict_SetItem(interp, key.ptr(), fresh.ptr()) < 0) throw_error();
    return fresh;
}

// The functions of the module whose kit function type is `type`, when that
// is a kit type of this build; null otherwise.
const FunctionApi* api_of(PyTypeObject* type) {
    py::object reg = registry(false);
    if (!reg) return nullptr;
    py::object key = py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(type));
    if (!key) throw_error();
    PyObject* capsule = PyDict_GetItemWithError(reg.ptr(), key.ptr());
    if (!capsule) {
        if (PyErr_Occurred()) throw_error();
        return nullptr;
    }
    void* api = PyCapsule_GetPointer(capsule, kApiCapsule);
    if (!api) throw_error();
    return static_cast<const FunctionApi*>(api);
}

}  // namespace

void register_function_type() {
    PyTypeObject* type = function_type();
    py::object reg = registry(true);
    if (!reg) return;  // no registry in this interpreter: no native roads
    py::object key = py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(type));
    if (!key) throw_error();
    py::object capsule = py::reinterpret_steal<py::object>(
        PyCapsule_New(const_cast<FunctionApi*>(&own_api), kApiCapsule, nullptr));
    if (!capsule) throw_error();
    if (PyDict_SetItem(reg.ptr(), key.ptr(), capsule.ptr()) < 0) throw_error();
}

void publish_native(py::handle fn, const char* road, NativeThunk body) {
    if (!type_ready || Py_TYPE(fn.ptr()) != &FuncType) raise(PyExc_SystemError, "%s: not a kit function", road);
    FuncDef& d = *as_func(fn.ptr())->def;
    d.native = body;
    d.native_road = road;
}

py::object call_native(py::handle fn, const char* road, PyObject* const* args, Py_ssize_t n, const void* payload) {
    bool offered = false;
    PyObject* result;
    if (type_ready && Py_TYPE(fn.ptr()) == &FuncType) {
        result = call_own_native(fn.ptr(), road, args, n, payload, &offered);
    } else {
        const FunctionApi* api = api_of(Py_TYPE(fn.ptr()));
        if (!api) return py::object();
        result = api->call_native(fn.ptr(), road, args, n, payload, &offered);
    }
    if (!offered) return py::object();
    if (!result) throw_error();
    return py::reinterpret_steal<py::object>(result);
}

py::object make_function(const FunctionSpec& spec, PyObject* globals, py::handle module_name,
                         const std::string& qualname, bool method) {
    PyTypeObject* type = function_type();
    auto def = new FuncDef();
    std::unique_ptr<FuncDef> owner(def);
    def->method = method;
    def->thunk = spec.thunk;

    py::list defaults;
    py::dict kwdefaults;
    py::dict annotations;
    int stage = 0;  // 0 positional, 1 keyword-only, 2 **kwargs
    for (const Param& p : spec.params) {
        int s = p.style == Param::Positional ? 0 : p.style == Param::KeywordOnly ? 1 : 2;
        if (s < stage || (stage == 2)) raise(PyExc_SystemError, "%s: parameters out of order", spec.name);
        stage = s;
        ParamDef pd{intern(p.name.c_str()), p.kind, p.optional};
        def->params.push_back(pd);
        if (s == 0) {
            def->n_pos++;
            if (p.default_value) {
                defaults.append(p.default_value);
            } else if (defaults.size()) {
                raise(PyExc_SystemError, "%s: parameter without default follows parameter with default", spec.name);
            }
        } else if (s == 1) {
            def->n_kwonly++;
            if (p.default_value) kwdefaults[py::handle(pd.name)] = p.default_value;
        } else {
            def->varkw = true;
        }
        const Py_ssize_t index = (Py_ssize_t)def->params.size() - 1;
        if (s < 2 && (p.kind == Kind::Int || p.kind == Kind::Real || p.kind == Kind::Truth))
            def->converted.push_back(index);
        if (s < 2 && (p.kind == Kind::Str || p.kind == Kind::Dict || p.kind == Kind::List || p.kind == Kind::Set ||
                      p.kind == Kind::OptTruth))
            def->checked.push_back(index);
        if (p.annotated) annotations[py::handle(pd.name)] = py::str(p.annotation);
    }
    def->direct = def->converted.empty() && !def->n_kwonly && !def->varkw;
    def->typed = !def->converted.empty() || !def->checked.empty();
    if (def->slots() > kMaxSlots) raise(PyExc_SystemError, "%s: too many parameters", spec.name);
    if ((std::size_t)def->slots() != spec.arity)
        raise(PyExc_SystemError, "%s: %zd parameters declared, body takes %zu", spec.name, def->slots(), spec.arity);
    if (spec.returns) {
        annotations[TARN_ID("return")] = py::str(spec.returns);
        Param r = arg("return").ann(spec.returns);
        def->ret_kind = r.kind;
        def->ret_optional = r.optional || spec.returns_none;
    }

    py::object name = py::str(spec.name);
    py::object qual = py::str(qualname);
    py::object doc = spec.doc ? py::object(py::str(spec.doc)) : py::none();
    py::object defaults_tuple;
    if (defaults.size()) {
        defaults_tuple = py::reinterpret_steal<py::object>(PyList_AsTuple(defaults.ptr()));
        if (!defaults_tuple) throw_error();
    }

    FuncObject* f = PyObject_GC_New(FuncObject, type);
    if (!f) throw_error();
    f->vectorcall = func_vectorcall;
    f->def = owner.release();
    f->name = name.release().ptr();
    f->qualname = qual.release().ptr();
    f->module = module_name.inc_ref().ptr();
    f->doc = doc.release().ptr();
    f->defaults = defaults_tuple.release().ptr();
    f->kwdefaults = kwdefaults.size() ? kwdefaults.release().ptr() : nullptr;
    f->annotations = annotations.release().ptr();
    f->dict = nullptr;
    Py_INCREF(globals);
    f->globals = globals;
    f->signature = nullptr;
    f->weakreflist = nullptr;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
}

}  // namespace tarn
