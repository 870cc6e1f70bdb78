// Remembered module-global and module-attribute lookups, valid on the
// interpreter's own guarantee.
//
// Up to CPython 3.11 every dictionary carries a version drawn from one
// process-wide counter when it is made and at each change of its content,
// never reused.  A lookup done at version V therefore stays right for as long
// as the dictionary (whichever it is: no other dictionary ever has V) still
// has version V.  An entry keeps its own reference to the value it found:
// the interpreter may release a replaced value before the version moves (3.11
// does so for instance attributes stored through a specialised STORE_ATTR,
// and a module's dictionary can be made an instance's __dict__), and a value
// the entry holds cannot be freed in that gap.  From 3.12 the version's
// meaning is no longer promised; nothing is cached there.
//
// The same guarantee lets a module remember facts about any dictionary (an
// instance's attribute dictionary, say): a fact found true of a dictionary
// at version V stays true while it has version V.  A fact entry holds no
// reference; the dictionary's address and version are compared, never
// followed.  What a fact means is the module's own (a bit of its choosing).
//
// The entries live in the module object's state (each run of a module body
// has its own), found from the module's dictionary, which is what a kit
// function carries.
#pragma once

#include "tarn/python.hpp"

#include <cstdint>

#if PY_VERSION_HEX < 0x030C0000
#define TARN_NAME_CACHE 1
#else
#define TARN_NAME_CACHE 0
#endif

namespace tarn {

struct NameEntry {
    PyObject* name;   // owned; held so that its address names nothing else
    PyObject* value;  // owned
    std::uint64_t version;
};

struct DictFacts {
    PyObject* dict;  // compared only
    std::uint64_t version;
    std::uint32_t bits;  // the facts known true of the dictionary at that version
};

struct ModuleState {
    static constexpr unsigned global_bits = 6;
    static constexpr unsigned attr_bits = 3;
    static constexpr unsigned fact_bits = 4;
    PyObject* globals;  // the module's dictionary; the module holds it while the state lives
    NameEntry global_entries[1u << global_bits];
    NameEntry attr_entries[1u << attr_bits];
    DictFacts facts[1u << fact_bits];
};

namespace name_cache {

// The PyModuleDef hooks of every kit module.
int traverse(PyObject* module, visitproc visit, void* arg);
int clear(PyObject* module);
void free(void* module);
// Registers the module's state under its dictionary (the exec step).
void attach(PyObject* module);

// The dictionary's version now (0 where nothing is cached).
std::uint64_t version(PyObject* dict);
// True when the module under `globals` knows fact `bit` of `dict` as it is
// now.
bool knows(PyObject* globals, PyObject* dict, unsigned bit);
// Records fact `bit` of `dict`, found true at `version`, when the dictionary
// still has that version (the check may have changed or freed it: the
// caller holds it) and the module's state is still there.
void learn(PyObject* globals, PyObject* dict, std::uint64_t version, unsigned bit);

}  // namespace name_cache
}  // namespace tarn

#if TARN_NAME_CACHE
#define TARN_MODULE_STATE_SIZE ((Py_ssize_t)sizeof(::tarn::ModuleState))
#else
#define TARN_MODULE_STATE_SIZE 0
#endif
