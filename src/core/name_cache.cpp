// Remembered module-global and module-attribute lookups (see name_cache.hpp).
#include "tarn/name_cache.hpp"

#include "tarn/core.hpp"

#include <cstdlib>

namespace tarn {
namespace name_cache {

#if TARN_NAME_CACHE

namespace {

// The states of this extension's live modules.  Each is added by the exec
// step and taken out when the module is cleared or freed (its dictionary
// may go then), before its memory goes.  The
// interpreter lock serialises every use (sub-interpreters share it up to
// 3.11, the only versions that cache).  Plain storage, without a destructor:
// used until the last module goes.
ModuleState** registered = nullptr;
std::size_t n_registered = 0;
std::size_t registered_room = 0;

inline ModuleState* state_of(PyObject* globals) {
    for (std::size_t i = 0; i < n_registered; ++i)
        if (registered[i]->globals == globals) return registered[i];
    return nullptr;
}

ModuleState* module_state(PyObject* module) { return static_cast<ModuleState*>(PyModule_GetState(module)); }

inline std::uint64_t version_of(PyObject* dict) { return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag; }

template <unsigned Bits>
inline NameEntry& slot(NameEntry (&table)[1u << Bits], PyObject* name) {
    auto h = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(name) >> 4) * 0x9E3779B97F4A7C15ull;
    return table[h >> (64 - Bits)];
}

// Stores a lookup of `name` that found `value` at `version`.  The entry it
// replaces is released last: its finaliser may come back here.
void remember(NameEntry& e, PyObject* name, PyObject* value, std::uint64_t version) {
    PyObject* old_name = e.name;
    PyObject* old_value = e.value;
    Py_INCREF(name);
    Py_INCREF(value);
    e.name = name;
    e.value = value;
    e.version = version;
    Py_XDECREF(old_value);
    Py_XDECREF(old_name);
}

template <unsigned Bits>
void release_all(NameEntry (&table)[1u << Bits]) {
    for (NameEntry& e : table) {
        PyObject* name = e.name;
        PyObject* value = e.value;
        e.name = e.value = nullptr;
        e.version = 0;
        Py_XDECREF(value);
        Py_XDECREF(name);
    }
}

void release_entries(ModuleState* s) {
    release_all<ModuleState::global_bits>(s->global_entries);
    release_all<ModuleState::attr_bits>(s->attr_entries);
    for (DictFacts& f : s->facts) f = DictFacts{};
}

inline DictFacts& fact_slot(ModuleState* s, PyObject* dict) {
    auto h = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(dict) >> 4) * 0x9E3779B97F4A7C15ull;
    return s->facts[h >> (64 - ModuleState::fact_bits)];
}

// dict[name] looked up now, remembered in the table of the state under
// `globals` when the dictionary did not change during the lookup and the
// state is still there (the lookup may have run code that freed it).  Value or empty (error set when the lookup failed).
template <unsigned Bits, NameEntry (ModuleState::*Table)[1u << Bits]>
__attribute__((noinline)) py::object look_up(PyObject* globals, PyObject* dict, PyObject* name, std::uint64_t version) {
    py::object found = dict_find(dict, name);  // may run a key's __eq__
    if (!found || version_of(dict) != version) return found;
    if (ModuleState* s = state_of(globals)) remember(slot<Bits>(s->*Table, name), name, found.ptr(), version);
    return found;
}

}  // namespace

int traverse(PyObject* module, visitproc visit, void* arg) {
    ModuleState* s = module_state(module);
    if (!s) return 0;
    for (NameEntry& e : s->global_entries) Py_VISIT(e.value);
    for (NameEntry& e : s->attr_entries) Py_VISIT(e.value);
    return 0;
}

// Takes the module's state out of the registry and releases its entries,
// whose finalisers then find no state and look names up each time.
static void detach(PyObject* module) {
    ModuleState* s = module_state(module);
    if (!s) return;
    for (std::size_t i = 0; i < n_registered; ++i) {
        if (registered[i] == s) {
            registered[i] = registered[--n_registered];
            break;
        }
    }
    release_entries(s);
}

int clear(PyObject* module) {
    detach(module);
    return 0;
}

void free(void* module) { detach(static_cast<PyObject*>(module)); }

void attach(PyObject* module) {
    ModuleState* s = module_state(module);
    if (!s) return;
    s->globals = PyModule_GetDict(module);
    for (std::size_t i = 0; i < n_registered; ++i)
        if (registered[i] == s) return;
    if (n_registered == registered_room) {
        std::size_t room = registered_room ? 2 * registered_room : 16;
        void* grown = std::realloc(registered, room * sizeof(ModuleState*));
        if (!grown) return;  // this module's names are then looked up each time
        registered = static_cast<ModuleState**>(grown);
        registered_room = room;
    }
    registered[n_registered++] = s;
}

std::uint64_t version(PyObject* dict) { return version_of(dict); }

bool knows(PyObject* globals, PyObject* dict, unsigned bit) {
    ModuleState* s = state_of(globals);
    if (!s) return false;
    const DictFacts& f = fact_slot(s, dict);
    return f.dict == dict && f.version == version_of(dict) && (f.bits >> bit & 1u);
}

void learn(PyObject* globals, PyObject* dict, std::uint64_t version, unsigned bit) {
    if (version_of(dict) != version) return;
    ModuleState* s = state_of(globals);
    if (!s) return;
    DictFacts& f = fact_slot(s, dict);
    if (f.dict != dict || f.version != version) f = DictFacts{dict, version, 0};
    f.bits |= 1u << bit;
}

#else  // no caching

int traverse(PyObject*, visitproc, void*) { return 0; }
int clear(PyObject*) { return 0; }
void free(void*) {}
void attach(PyObject*) {}
std::uint64_t version(PyObject*) { return 0; }
bool knows(PyObject*, PyObject*, unsigned) { return false; }
void learn(PyObject*, PyObject*, std::uint64_t, unsigned) {}

#endif

namespace {

__attribute__((noinline)) py::object plain_find(PyObject* dict, PyObject* name) { return dict_find(dict, name); }

}  // namespace

py::object find_global(PyObject* globals, PyObject* name) {
#if TARN_NAME_CACHE
    if (ModuleState* s = state_of(globals)) {
        const std::uint64_t version = version_of(globals);
        NameEntry& e = slot<ModuleState::global_bits>(s->global_entries, name);
        if (e.name == name && e.version == version) return py::reinterpret_borrow<py::object>(e.value);
        return look_up<ModuleState::global_bits, &ModuleState::global_entries>(globals, globals, name, version);
    }
#endif
    return plain_find(globals, name);
}

namespace {

// The module's dictionary entry unless the module type defines the name,
// looked up now (and remembered in `s`, when there is one).
__attribute__((noinline)) py::object module_entry(ModuleState* s, PyObject* globals, PyObject* dict,
                                                  PyObject* name) {
    if (_PyType_Lookup(&PyModule_Type, name)) return {};
    py::object held = py::reinterpret_borrow<py::object>(dict);  // a key's __eq__ may drop the module
#if TARN_NAME_CACHE
    py::object found = s ? look_up<ModuleState::attr_bits, &ModuleState::attr_entries>(globals, dict, name,
                                                                                       version_of(dict))
                         : dict_find(dict, name);
#else
    (void)s;
    (void)globals;
    py::object found = dict_find(dict, name);
#endif
    if (!found) PyErr_Clear();
    return found;
}

}  // namespace

py::object find_module_attr(PyObject* globals, PyObject* module, PyObject* name) {
    // The attribute of an exact module is its dictionary's entry, unless the
    // module type itself defines the name (ModuleType cannot be changed).
    if (!PyModule_CheckExact(module) || !PyUnicode_CheckExact(name)) return {};
    PyObject* dict = PyModule_GetDict(module);
    if (!dict || !PyDict_CheckExact(dict)) return {};
    ModuleState* s = nullptr;
#if TARN_NAME_CACHE
    if (globals && (s = state_of(globals))) {
        NameEntry& e = slot<ModuleState::attr_bits>(s->attr_entries, name);
        if (e.name == name && e.version == version_of(dict)) return py::reinterpret_borrow<py::object>(e.value);
    }
#endif
    return module_entry(s, globals, dict, name);
}

}  // namespace name_cache
}  // namespace tarn
