// tarn_sdk.redis.tarn_data: the record a node writes for its successors.
//
// Every record is {"meta", "result", "frame"}.  "meta" says where the frame
// came from (MetaSource), which node wrote the record (MetaModule) and how
// the frame text is encoded (MetaFrameFormat).  TarnData builds records for
// this node and parses received ones, merging the received "source" and
// "frame_format" into its own metadata.  Version 0 of a record is the frame
// alone as base64 text.
//
// A received frame is decoded with the frame format its own record carries
// (its "encoder" and "with_base64" as received, null included); only what
// the record leaves out falls back to the merged frame format, which never
// takes a null: a raw frame after a JPEG one is still read as raw.
//
// The metadata objects are open: their fields live in the instance
// dictionary, class attributes are the defaults, and a merge may add any
// received field.  Received keys that name behaviour (a method of the class,
// or any "__x__" name such as __dict__ or __class__) are never merged: a
// record from another node must not be able to replace the object's
// methods or its attribute dictionary.
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "tarn/attrs.hpp"
#include "tarn/buffer.hpp"
#include "tarn/core.hpp"
#include "tarn/direct_init.hpp"
#include "tarn/instance.hpp"
#include "tarn/json_scan.hpp"

#ifndef TARN_CLASS_FACTS
#define TARN_CLASS_FACTS 1
#endif

namespace {

using tarn::arg;
using tarn::Ctx;
using tarn::kwargs;

#define ID TARN_ID

// {k0: v0, k1: v1, ...}: a new dict with these keys in this order.
template <std::size_t N>
py::dict display(const std::array<py::handle, N>& keys, const std::array<py::handle, N>& values) {
    py::dict d;
    for (std::size_t i = 0; i < N; i++) {
        tarn::given(values[i]);
        if (PyDict_SetItem(d.ptr(), keys[i].ptr(), values[i].ptr()) < 0) tarn::throw_error();
    }
    return d;
}

// obj.<name>, for an interned name.
py::object read_attr(py::handle obj, py::handle name) {
    return tarn::steal(TARN_ENTER(PyObject_GetAttr(obj.ptr(), name.ptr())));
}

// time.time(), with `time` looked up in the module's globals at each call
// and its attribute `time` on it, as Python code reads them.
py::object now(Ctx& c) {
    py::object time_module = tarn::dict_find(c.globals, ID("time"));
    if (!time_module) time_module = c.g(ID("time"));  // its NameError
    py::object clock;
    if (PyModule_CheckExact(time_module.ptr()) && !_PyType_Lookup(&PyModule_Type, ID("time").ptr())) {
        // (_PyType_Lookup neither raises nor runs code: an interned name.)
        // A module's attribute that its type does not define is its
        // dictionary's entry.
        PyObject* attrs = PyModule_GetDict(time_module.ptr());
        if (attrs) clock = tarn::dict_find(attrs, ID("time"));
    }
    if (!clock) clock = read_attr(time_module, ID("time"));
    return tarn::steal(TARN_ENTER(PyObject_Vectorcall(clock.ptr(), nullptr, 0, nullptr)));
}

// f"{a}_{b}"
py::object joined(py::handle a, py::handle b) {
    py::object left = py::reinterpret_steal<py::object>(PyUnicode_Concat(tarn::format_empty(a).ptr(), ID("_").ptr()));
    if (!left) tarn::throw_error();
    py::object whole = py::reinterpret_steal<py::object>(PyUnicode_Concat(left.ptr(), tarn::format_empty(b).ptr()));
    if (!whole) tarn::throw_error();
    return whole;
}

// key.startswith("__") and key.endswith("__") for a text key: an exact str
// read directly, a subclass through its own methods, as Python code calls
// them (whatever they are, and whatever they raise).
bool dunder_name(py::handle key) {
    if (!PyUnicode_CheckExact(key.ptr())) {
        return tarn::truth(tarn::call_method(key, ID("startswith"), {ID("__")})) &&
               tarn::truth(tarn::call_method(key, ID("endswith"), {ID("__")}));
    }
    const Py_ssize_t n = PyUnicode_GET_LENGTH(key.ptr());
    return n >= 2 && PyUnicode_READ_CHAR(key.ptr(), 0) == '_' && PyUnicode_READ_CHAR(key.ptr(), 1) == '_' &&
           PyUnicode_READ_CHAR(key.ptr(), n - 1) == '_' && PyUnicode_READ_CHAR(key.ptr(), n - 2) == '_';
}

// A name of the interpreter's own ("__dict__", "__class__", ...) or of a
// method (or any other descriptor) of the object's class.
bool names_behaviour(py::handle self, py::handle key) {
    if (dunder_name(key)) return true;
    py::handle found = tarn::class_attr(self, key);
    return found && (Py_TYPE(found.ptr())->tp_descr_get || PyCallable_Check(found.ptr()));
}

// The attribute dictionary of an object whose attribute reads and writes
// are the interpreter's plain ones, or an empty handle.
py::handle plain_attributes(py::handle self) {
    PyTypeObject* type = Py_TYPE(self.ptr());
    if (type->tp_getattro != PyObject_GenericGetAttr || type->tp_setattro != PyObject_GenericSetAttr) return {};
    PyObject** dict = _PyObject_GetDictPtr(self.ptr());
    if (!dict || !*dict || !PyDict_CheckExact(*dict)) return {};
    return *dict;
}

// getattr(self, key) for a name that does not name behaviour (see
// names_behaviour), or an empty object when self has no such attribute.
// With the plain attribute access that is the attribute dictionary's entry,
// else the class attribute (never a descriptor here).
py::object current_value(py::handle self, py::handle key) {
    py::object attrs = py::reinterpret_borrow<py::object>(plain_attributes(self));  // held during the lookup
    if (!attrs) return tarn::lookup_attr(self, key);
    if (py::object found = tarn::dict_find(attrs, key)) return found;
    return py::reinterpret_borrow<py::object>(tarn::class_attr(self, key));
}

// One received field: None is skipped, a value equal to the current one
// (the class default included) is not written.  The field is read twice,
// hasattr(self, key) and then getattr(self, key), as a merge written in
// Python reads it (the first read may run code that changes the second).
void merge_field(py::handle self, py::handle key, py::handle value) {
    if (value.is_none()) return;
    if (!PyUnicode_Check(key.ptr())) tarn::raise(PyExc_TypeError, "hasattr(): attribute name must be string");
    if (names_behaviour(self, key)) return;
    if (!current_value(self, key)) {
        tarn::setattr(self, key, value);
        return;
    }
    py::object current = current_value(self, key);
    if (!current) current = tarn::getattr(self, key);  // gone meanwhile: getattr's own error
    // Texts, integers and truth values are never unequal to themselves.
    PyObject* v = value.ptr();
    if (current.ptr() == v && (PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyBool_Check(v))) return;
    if (tarn::compare(current, value, Py_NE)) tarn::setattr(self, key, value);
}

// for key, value in info.items(): merge_field(...)
void merge(py::handle self, py::handle info) {
    if (PyDict_CheckExact(info.ptr())) {
        // Every field goes through the rule, also when `info` is the
        // object's own attribute dictionary (a record built here and parsed
        // back): the rule's reads and comparisons are what Python code runs.
        tarn::for_items(info, [&](PyObject* k, PyObject* v) {
            py::object key = tarn::borrow(k), value = tarn::borrow(v);
            merge_field(self, key, value);
        });
        return;
    }
    py::object items = tarn::iter(tarn::call_method(info, ID("items")));
    while (py::object pair = tarn::next(items)) {
        auto [key, value] = tarn::unpack<2>(pair);
        merge_field(self, key, value);
    }
}

py::object update(Ctx&, py::handle self, py::handle info) {
    merge(self, info);
    return py::none();
}

// --- calls between the module's own objects ------------------------------------
//
// The methods call each other through the instance.  A call obj.<name>(...)
// is looked up as the interpreter looks it up for a call: the class's
// attribute first (held while the rest runs), then, when that is a method,
// the instance's own attributes.  When the class gives one of this module's
// own functions and the instance does not shadow it, its body runs here at
// once instead of through the interpreter's call machinery: same lookups,
// same effect, less cost on the per-frame path.  Nothing is remembered
// between calls.
//
// Where the interpreter keeps an object's attributes in a layout of its own
// (3.11 on) and the object's attribute dictionary is not otherwise needed
// (the Meta and the TarnData), the kit reads the object through the ordinary
// attribute access: asking for the dictionary would make the interpreter
// create it, after which Python code reads that object's attributes more
// slowly.  The three parts' dictionaries are what to_dict() returns, so
// they are made anyway.

py::object meta_to_dict(Ctx& c, py::handle self);


py::object part_of(py::handle meta, py::handle name);
py::object meta_update_source(Ctx&, py::handle self, py::handle source_info);
py::object meta_update_frame_format(Ctx&, py::handle self, py::handle frame_format_info);

// A method name of the module's objects.
// (The name is interned on first use and kept for the process, as ID does.)
struct MethodName {
    const char* text;
    mutable PyObject* interned = nullptr;
    py::handle name() const {
        if (!interned) interned = tarn::intern(text);
        return interned;
    }
};
MethodName kToDict{"to_dict"};
MethodName kUpdate{"update"};
MethodName kUpdateSource{"update_source"};
MethodName kUpdateFrameFormat{"update_frame_format"};

// How obj.<name>(...) would be called, for an object whose attribute reads
// and attribute dictionary are the interpreter's plain ones and whose class
// gives this module's function running the body F under the name:
//   Own:     that function, with obj (the body can run here);
//   Shadow:  `shadow`, the instance attribute under the name, without obj;
//   Generic: anything else, for the interpreter's own method call (nothing
//            has been searched that could run code).
enum class Call { Own, Shadow, Generic };

bool plain_part_class(PyTypeObject* type);
py::object attribute_dict(Ctx&, py::handle self);

// The parts' two methods, which the facts of plain_part_class name.
template <auto F>
constexpr bool kPartMethod = false;
template <>
constexpr bool kPartMethod<attribute_dict> = true;
template <>
constexpr bool kPartMethod<update> = true;

// `found`, when given, receives the function for Own (held; empty where
// it is known by a fact about the class).
template <auto F>
Call method_call(py::handle obj, const MethodName& method, py::object& shadow, py::object* found_out = nullptr) {
    PyTypeObject* type = Py_TYPE(obj.ptr());
    py::object found;
    if (!kPartMethod<F> || !plain_part_class(type)) {
        if (type->tp_getattro != PyObject_GenericGetAttr) return Call::Generic;
        // (_PyType_Lookup neither raises nor runs code of the class's: the
        // name is an interned text.)  Held, as the interpreter holds what it
        // found: the search below may run code that changes the class.
        found = tarn::borrow(_PyType_Lookup(type, method.name().ptr()));
        if (!found || !tarn::runs_body<F>(found)) return Call::Generic;
    }
    py::object attrs = py::reinterpret_borrow<py::object>(plain_attributes(obj));  // held: a key may drop it
    if (!attrs) return Call::Generic;
    shadow = tarn::dict_find(attrs, method.name());
    if (shadow) return Call::Shadow;
    if (found_out) *found_out = std::move(found);
    return Call::Own;
}

// The reader of the __dict__ descriptor that the interpreter gives a class
// made by a class statement (or by calling type): one function of the
// interpreter for every such class, taken from this module's first class
// when the module is loaded.
getter class_dict_reader = nullptr;

void learn_class_dict_reader(py::handle cls) {
    if (class_dict_reader) return;
    PyObject* descriptor = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), ID("__dict__").ptr());
    if (descriptor && Py_TYPE(descriptor) == &PyGetSetDescr_Type)
        class_dict_reader = reinterpret_cast<PyGetSetDescrObject*>(descriptor)->d_getset->get;
}

// type.__dict__ is the interpreter's own descriptor of its instances'
// attribute dictionary: reading it gives the instance's dictionary.
bool plain_dict_descriptor(PyTypeObject* type) {
    // (_PyType_Lookup neither raises nor runs code of the class's: the name
    // is an interned text.)
    PyObject* descriptor = _PyType_Lookup(type, ID("__dict__").ptr());
    return class_dict_reader && descriptor && Py_TYPE(descriptor) == &PyGetSetDescr_Type &&
           reinterpret_cast<PyGetSetDescrObject*>(descriptor)->d_getset->get == class_dict_reader &&
           PyType_IsSubtype(type, PyDescr_TYPE(descriptor));
}

py::object attribute_dict(Ctx&, py::handle self);

// Classes known to be plain part classes (see plain_part_class), each at
// the version tag it had when that was found (see tarn::type_version: the
// interpreter gives a class a new tag whenever it or one of its bases
// changes, and from 3.11 on never hands a tag out twice; before that
// nothing is kept).  A class's address and tag are kept for comparison
// only, never followed; no object is kept.  The few classes a node uses
// take turns in the slots.
class ClassFacts {
  public:
    bool hold(PyTypeObject* type) const {
        const unsigned int version = tarn::type_version(type);
        if (!version) return false;
        for (const Seen& s : seen_)
            if (s.type == type && s.version == version) return true;
        return false;
    }
    void learn(PyTypeObject* type) {
        if (const unsigned int version = tarn::type_version(type)) {
            seen_[next_] = {type, version};
            next_ = (next_ + 1) % kSlots;
        }
    }

  private:
    static constexpr int kSlots = 4;
    struct Seen {
        PyTypeObject* type = nullptr;
        unsigned int version = 0;
    };
    Seen seen_[kSlots];
    int next_ = 0;
};

// Known at the class's version tag (see ClassFacts): the class reads and
// writes attributes the interpreter's plain way, its instances' __dict__ is
// the interpreter's own descriptor, and its to_dict and update are this
// module's functions of the three parts.  False where no fact can be kept
// (before 3.11, a class without a valid tag): the callers then search the
// class for what they need, each time.
bool plain_part_class(PyTypeObject* type) {
#if TARN_CLASS_FACTS && PY_VERSION_HEX >= 0x030B0000
    static ClassFacts facts;
    if (facts.hold(type)) return true;
    if (type->tp_getattro != PyObject_GenericGetAttr || type->tp_setattro != PyObject_GenericSetAttr) return false;
    // (_PyType_Lookup neither raises nor runs code of the class's; it gives
    // the class a version tag.)
    PyObject* to_dict = _PyType_Lookup(type, kToDict.name().ptr());
    PyObject* update_fn = _PyType_Lookup(type, kUpdate.name().ptr());
    if (!to_dict || !update_fn || !tarn::runs_body<attribute_dict>(to_dict) || !tarn::runs_body<update>(update_fn) ||
        !plain_dict_descriptor(type) || !tarn::type_version(type))
        return false;
    facts.learn(type);
    return true;
#else
    (void)type;
    return false;
#endif
}

// self.__dict__: with the interpreter's own __dict__ descriptor and the
// plain attribute access, the attribute dictionary at hand.
py::object attributes_of(py::handle self) {
    PyTypeObject* type = Py_TYPE(self.ptr());
    if (plain_part_class(type) ||
        (type->tp_getattro == PyObject_GenericGetAttr && plain_dict_descriptor(type)))
        if (py::handle attrs = plain_attributes(self)) return py::reinterpret_borrow<py::object>(attrs);
    return tarn::getattr(self, ID("__dict__"));
}

py::object attribute_dict(Ctx&, py::handle self) { return attributes_of(self); }

// self.<part> of a Meta (source, module, frame_format).  On 3.11 and 3.12
// the Meta's attributes are read where the interpreter keeps them: making
// its attribute dictionary would slow Python code's later reads of the
// object.  Before 3.11 the attributes live in the dictionary anyway, and
// from 3.13 on the interpreter keeps reading them in place after the
// dictionary is made: there, reading them through it is the shorter road.
#ifndef TARN_META_DICT_ROAD
#define TARN_META_DICT_ROAD (PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030D0000)
#endif

#if TARN_META_DICT_ROAD
// Known at the class's version tag (see ClassFacts): the class reads
// attributes the interpreter's plain way and defines none of the part
// names, so that the instance dictionary alone decides.
bool plain_meta_class(PyTypeObject* type) {
#if TARN_CLASS_FACTS && PY_VERSION_HEX >= 0x030B0000
    static ClassFacts facts;
    if (facts.hold(type)) return true;
    // (_PyType_Lookup neither raises nor runs code of the class's.)
    if (type->tp_getattro != PyObject_GenericGetAttr || _PyType_Lookup(type, ID("source").ptr()) ||
        _PyType_Lookup(type, ID("module").ptr()) || _PyType_Lookup(type, ID("frame_format").ptr()) ||
        !tarn::type_version(type))
        return false;
    facts.learn(type);
    return true;
#else
    (void)type;
    return false;
#endif
}
#endif

py::object part_of(py::handle meta, py::handle name) {
#if TARN_META_DICT_ROAD
    PyTypeObject* type = Py_TYPE(meta.ptr());
    // (_PyType_Lookup neither raises nor runs code of the class's.)
    if (plain_meta_class(type) ||
        (type->tp_getattro == PyObject_GenericGetAttr && !_PyType_Lookup(type, name.ptr()))) {
        PyObject** slot = _PyObject_GetDictPtr(meta.ptr());
        if (slot && *slot && PyDict_CheckExact(*slot)) {
            if (py::object found = tarn::dict_find(tarn::borrow(*slot), name)) return found;
        }
    }
#endif
    return read_attr(meta, name);
}

// part.to_dict()
py::object part_to_dict(py::handle part) {
    PyTypeObject* type = Py_TYPE(part.ptr());
    if (plain_part_class(type)) {
        PyObject** slot = _PyObject_GetDictPtr(part.ptr());
        if (slot && *slot && PyDict_CheckExact(*slot)) {
            {
                py::object attrs = tarn::borrow(*slot);  // held: a key's __eq__ may drop it
                PyObject* shadow = TARN_ENTER(PyDict_GetItemWithError(attrs.ptr(), kToDict.name().ptr()));
                if (shadow) return tarn::call(tarn::borrow(shadow));
                if (PyErr_Occurred()) tarn::throw_error();
            }
            // The body: self.__dict__, read anew (the search may have run
            // code that changed the object or its class).
            PyObject* attrs = Py_TYPE(part.ptr()) == type && plain_part_class(type) ? *slot : nullptr;
            if (attrs && PyDict_CheckExact(attrs)) return tarn::borrow(attrs);
            return attributes_of(part);
        }
    }
    py::object shadow;
    switch (method_call<attribute_dict>(part, kToDict, shadow)) {
        case Call::Own: return attributes_of(part);
        case Call::Shadow: return tarn::call(shadow);
        default: return tarn::call_method(part, kToDict.name());
    }
}

// part.update(info)
void part_update(py::handle part, py::handle info) {
    py::object shadow;
    switch (method_call<update>(part, kUpdate, shadow)) {
        case Call::Own: merge(part, info); return;
        case Call::Shadow: tarn::call(shadow, {info}); return;
        default: tarn::call_method(part, kUpdate.name(), {info});
    }
}

// obj.<name> read for a call (a bound method when the class gives a
// function), and whether calling it runs this module's body F with obj.
template <auto F>
bool own_bound(py::handle obj, py::handle method) {
    PyObject* m = method.ptr();
    return PyMethod_Check(m) && PyMethod_GET_SELF(m) == obj.ptr() && tarn::runs_body<F>(PyMethod_GET_FUNCTION(m)) &&
           tarn::function_globals(PyMethod_GET_FUNCTION(m));
}

// --- MetaSource, MetaModule, MetaFrameFormat ---------------------------------

py::object source_init(Ctx& c, py::handle self, py::handle src_node, py::handle src_output_port,
                       py::handle src_name) {
    if (src_node.is_none()) return py::none();
    tarn::setattr(self, ID("id"), tarn::get_or_none(src_node, ID("id")));
    tarn::setattr(self, ID("type"), tarn::get_or_none(src_node, ID("type")));
    tarn::setattr(self, ID("name"), tarn::get_or_none(src_node, ID("name")));
    tarn::setattr(self, ID("source_name"),
                  tarn::truth(src_name) ? py::reinterpret_borrow<py::object>(src_name)
                                        : joined(tarn::get_or_none(src_node, ID("type")), src_output_port));
    tarn::setattr(self, ID("source_key"), joined(tarn::get_or_none(src_node, ID("id")), src_output_port));
    tarn::setattr(self, ID("output_port_idx"), src_output_port);
    tarn::setattr(self, ID("frame_id"), py::none());
    tarn::setattr(self, ID("ts"), now(c));
    return py::none();
}

py::object module_init(Ctx&, py::handle self, py::handle cur_node, py::handle feed_port_idx) {
    if (cur_node.is_none()) return py::none();
    tarn::setattr(self, ID("id"), tarn::get_or_none(cur_node, ID("id")));
    tarn::setattr(self, ID("type"), tarn::get_or_none(cur_node, ID("type")));
    tarn::setattr(self, ID("feed_port_idx"), feed_port_idx);
    return py::none();
}

py::object frame_format_init(Ctx&, py::handle self, py::handle fields) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(fields.ptr(), &pos, &k, &v)) tarn::setattr(self, k, v);
    return py::none();
}

// --- Meta --------------------------------------------------------------------

py::object meta_init(Ctx& c, py::handle self, py::handle cur_node, py::handle feed_idx, py::handle src_node,
                     py::handle src_port, py::handle src_name) {
    tarn::setattr(self, ID("ts"), now(c));
    tarn::setattr(self, ID("module"),
                  tarn::call_kw(c.g(ID("MetaModule")), {}, {{ID("cur_node"), cur_node}, {ID("feed_port_idx"), feed_idx}}));
    tarn::setattr(self, ID("source"),
                  tarn::call_kw(c.g(ID("MetaSource")), {},
                                {{ID("src_node"), src_node}, {ID("src_output_port"), src_port}, {ID("src_name"), src_name}}));
    tarn::setattr(self, ID("frame_format"), tarn::call(c.g(ID("MetaFrameFormat"))));
    return py::none();
}

// self.<part>.update(info or {})
void update_part(py::handle self, py::handle part, py::handle info) {
    py::object target = part_of(self, part);
    if (info.is_none()) {
        part_update(target, py::dict());
    } else {
        part_update(target, info);
    }
}

py::object meta_update_source(Ctx&, py::handle self, py::handle source_info) {
    update_part(self, ID("source"), source_info);
    return py::none();
}

py::object meta_update_frame_format(Ctx&, py::handle self, py::handle frame_format_info) {
    update_part(self, ID("frame_format"), frame_format_info);
    return py::none();
}

py::object meta_update_module(Ctx&, py::handle self, py::handle module_info) {
    update_part(self, ID("module"), module_info);
    return py::none();
}

py::object meta_to_dict(Ctx& c, py::handle self) {
    py::object ts = now(c);
    py::object source = part_to_dict(part_of(self, ID("source")));
    py::object module = part_to_dict(part_of(self, ID("module")));
    py::object frame_format = part_to_dict(part_of(self, ID("frame_format")));
    return display<4>({ID("ts"), ID("source"), ID("module"), ID("frame_format")}, {ts, source, module, frame_format});
}

// meta.to_dict(): where the Meta's attributes are read through its
// dictionary (see part_of) the body runs here when the call would run it;
// on 3.11 and 3.12 the interpreter's own method call finds it without
// making the Meta's attribute dictionary.
py::object call_meta_to_dict(py::handle meta) {
#if TARN_META_DICT_ROAD
    py::object shadow, own;
    switch (method_call<meta_to_dict>(meta, kToDict, shadow, &own)) {
        case Call::Own:
            // The function found on the class before the instance was
            // searched, with its module's globals.
            if (tarn::function_globals(own.ptr())) {
                Ctx callee{tarn::function_globals(own.ptr()), own.ptr()};
                return meta_to_dict(callee, meta);
            }
            return tarn::call(own, {meta});
        case Call::Shadow: return tarn::call(shadow);
        default: break;
    }
#endif
    return tarn::call_method(meta, kToDict.name());
}

// --- TarnData ----------------------------------------------------------------

py::object tarn_data_init(Ctx& c, py::handle self, py::handle feed_idx, py::handle cur_node, py::handle src_node,
                          py::handle src_port, py::handle src_name) {
    tarn::setattr(self, ID("meta"),
                  tarn::call_kw(c.g(ID("Meta")), {},
                                {{ID("cur_node"), cur_node},
                                 {ID("feed_idx"), feed_idx},
                                 {ID("src_node"), src_node},
                                 {ID("src_port"), src_port},
                                 {ID("src_name"), src_name}}));
    return py::none();
}

// version <op> 0, as the interpreter compares (integers directly).
bool compare_with_zero(py::handle version, int op) {
    if (PyLong_CheckExact(version.ptr())) {
        int overflow = 0;
        const long v = PyLong_AsLongAndOverflow(version.ptr(), &overflow);
        const int sign = overflow ? overflow : (v > 0) - (v < 0);
        return op == Py_EQ ? sign == 0 : sign > 0;
    }
    return tarn::compare(version, tarn::integer(0), op);
}

// The standard JSON decoder as the json module in place when this module was
// first loaded in the process has it: json.loads, its code and keyword
// defaults, the default decoder that json.loads uses, that decoder's class,
// its decode and raw_decode methods (code and defaults) and its scanner.
// Each is held for good (so that no other object can ever take its address)
// and compared by identity only.  A json imported anew gives other objects,
// and the ordinary road; a second load of this module keeps the first ones,
// so that a loads replaced in the meantime is never taken for the standard
// one.  `fast_loads` is orjson.loads, when orjson can be imported.
struct StandardJson {
    PyObject* loads = nullptr;
    PyObject* loads_code = nullptr;
    PyObject* loads_kwdefaults = nullptr;
    PyObject* decoder = nullptr;
    PyTypeObject* decoder_type = nullptr;
    PyObject* decode = nullptr;
    PyObject* decode_code = nullptr;
    PyObject* decode_defaults = nullptr;
    PyObject* raw_decode = nullptr;
    PyObject* raw_decode_code = nullptr;
    PyObject* scanner = nullptr;
    PyObject* fast_loads = nullptr;
};
StandardJson standard_json;

PyObject* kept(py::object o) { return o.release().ptr(); }

// Takes the standard decoder's parts from the json module, once per process.
void learn_standard_json(py::handle json) {
    StandardJson& s = standard_json;
    if (s.loads) return;
    py::object loads = tarn::getattr(json, ID("loads"));
    s.loads = kept(loads);
    if (!PyFunction_Check(s.loads)) return;  // no special road
    py::object decoder = tarn::lookup_attr(json, ID("_default_decoder"));
    py::object decoder_type = tarn::borrow(reinterpret_cast<PyObject*>(decoder ? Py_TYPE(decoder.ptr()) : nullptr));
    py::object decode = decoder ? tarn::lookup_attr(decoder_type, ID("decode")) : py::object();
    py::object raw_decode = decoder ? tarn::lookup_attr(decoder_type, ID("raw_decode")) : py::object();
    py::object scanner = decoder ? tarn::lookup_attr(decoder, ID("scan_once")) : py::object();
    if (!decode || !raw_decode || !scanner || !PyFunction_Check(decode.ptr()) || !PyFunction_Check(raw_decode.ptr()))
        return;
    py::object fast = tarn::catch_exception([] { return tarn::import_name("orjson", "loads"); },
                                            [](py::error_already_set&) { return py::object(); });
    s.loads_code = kept(tarn::borrow(PyFunction_GET_CODE(s.loads)));
    s.loads_kwdefaults = kept(tarn::borrow(PyFunction_GET_KW_DEFAULTS(s.loads)));
    s.decoder = kept(decoder);
    s.decoder_type = reinterpret_cast<PyTypeObject*>(kept(decoder_type));
    s.decode = kept(decode);
    s.decode_code = kept(tarn::borrow(PyFunction_GET_CODE(s.decode)));
    s.decode_defaults = kept(tarn::borrow(PyFunction_GET_DEFAULTS(s.decode)));
    s.raw_decode = kept(raw_decode);
    s.raw_decode_code = kept(tarn::borrow(PyFunction_GET_CODE(s.raw_decode)));
    s.scanner = kept(scanner);
    s.fast_loads = kept(fast);
}

// True when a call loads(text) runs the standard decoder as it was learnt,
// unchanged: the same functions with the same code and defaults (every
// keyword default of json.loads None), the same default decoder of the same
// class found under the same names, with the same scanner.  Every test is an
// identity, or a lookup whose dictionary is held.
bool standard_decoder(py::handle loads) {
    const StandardJson& s = standard_json;
    if (!s.decoder || loads.ptr() != s.loads) return false;
    if (PyFunction_GET_CODE(s.loads) != s.loads_code || PyFunction_GET_KW_DEFAULTS(s.loads) != s.loads_kwdefaults)
        return false;
    if (s.loads_kwdefaults) {
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(s.loads_kwdefaults, &pos, &k, &v))
            if (v != Py_None) return false;
    }
    py::object globals = tarn::borrow(PyFunction_GET_GLOBALS(s.loads));
    if (TARN_ENTER(PyDict_GetItemWithError(globals.ptr(), ID("_default_decoder").ptr())) != s.decoder) {
        if (PyErr_Occurred()) tarn::throw_error();
        return false;
    }
    PyTypeObject* type = s.decoder_type;
    if (Py_TYPE(s.decoder) != type || type->tp_getattro != PyObject_GenericGetAttr) return false;
    // (_PyType_Lookup of an interned name runs no code.)
    if (_PyType_Lookup(type, ID("decode").ptr()) != s.decode || _PyType_Lookup(type, ID("raw_decode").ptr()) != s.raw_decode ||
        _PyType_Lookup(type, ID("scan_once").ptr()))
        return false;
    if (PyFunction_GET_CODE(s.decode) != s.decode_code || PyFunction_GET_DEFAULTS(s.decode) != s.decode_defaults ||
        PyFunction_GET_CODE(s.raw_decode) != s.raw_decode_code)
        return false;
    PyObject** slot = _PyObject_GetDictPtr(s.decoder);
    if (!slot || !*slot || !PyDict_CheckExact(*slot)) {
        PyErr_Clear();
        return false;
    }
    py::object attrs = tarn::borrow(*slot);
    for (py::handle name : {ID("decode"), ID("raw_decode")}) {
        if (TARN_ENTER(PyDict_GetItemWithError(attrs.ptr(), name.ptr()))) return false;
        if (PyErr_Occurred()) tarn::throw_error();
    }
    PyObject* scanner = TARN_ENTER(PyDict_GetItemWithError(attrs.ptr(), ID("scan_once").ptr()));
    if (!scanner && PyErr_Occurred()) tarn::throw_error();
    return scanner == s.scanner;
}

// The standard decoder's result for the JSON text `text` (bytes), taken
// from orjson, which gives the same objects wherever it succeeds on a text
// without integers beyond 64 bits, which it gives as floats (its reals are
// the standard decoder's to the bit; it refuses what the standard decoder
// reads differently: NaN and infinities, reals beyond the largest double,
// lone surrogates, nesting deeper than 1024, invalid UTF-8, ...) and
// nesting the standard decoder has recursion room for (which it counts, and
// orjson does not); an empty object whenever it does not succeed, and the
// caller then takes the ordinary road, with its own errors.
// Whether the standard decoder, called now, has recursion room for the
// nesting of `data`: it counts one level for each level of nesting, and
// raises RecursionError past the interpreter's limit.  False near the limit,
// where only the decoder itself can tell.
bool json_has_room(const char* data, std::size_t size) {
    // Levels the decoder takes above its scanner (json.loads, decode,
    // raw_decode, the scanner call), with room to spare.
    constexpr long kAbove = 8;
    const long room = tarn::recursion_room() - kAbove;
    return room > 0 && tarn::nesting_below(data, size, static_cast<std::size_t>(room));
}

py::object fast_decode(py::handle text) {
    const StandardJson& s = standard_json;
    if (!s.fast_loads) return {};
    const char* data = PyBytes_AS_STRING(text.ptr());
    const std::size_t size = (std::size_t)PyBytes_GET_SIZE(text.ptr());
    if (tarn::has_integer_beyond_64_bits(data, size) || !json_has_room(data, size)) return {};
    return tarn::catch_exception([&] { return tarn::call(s.fast_loads, {text}); },
                                 [](py::error_already_set&) { return py::object(); });
}

// json.loads(data.decode("utf-8"))
py::object decode_record(Ctx& c, py::handle data) {
    const char* bytes = PyBytes_AS_STRING(data.ptr());
    const Py_ssize_t size = PyBytes_GET_SIZE(data.ptr());
    py::object loads = tarn::getattr(c.g(ID("json")), ID("loads"));
    const bool standard = standard_decoder(loads);

    // With the standard decoder in place: a record's frame text is long,
    // plain ASCII and needs no decoding, so the record is decoded without it
    // and the text goes in afterwards as it stands in the bytes; the rest is
    // decoded by orjson where that gives the same objects.  Anything unusual
    // (or any failure) takes the ordinary road below, which gives the same
    // result and the same errors.
    std::size_t begin = 0, end = 0;
    if (standard && size >= 4096 &&
        tarn::find_plain_member_text(bytes, (std::size_t)size, "frame", 1024, &begin, &end)) {
        py::object record = tarn::catch_exception(
            [&]() -> py::object {
                const Py_ssize_t rest_size = size - (Py_ssize_t)(end - begin);
                unsigned char* rest = nullptr;
                py::bytes rest_bytes = tarn::new_bytes(rest_size, rest);
                std::memcpy(rest, bytes, begin);
                std::memcpy(rest + begin, bytes + end, (std::size_t)size - end);
                if (py::object fast = fast_decode(rest_bytes)) return fast;
                py::object text = py::reinterpret_steal<py::object>(
                    PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(rest), rest_size, "strict"));
                if (!text) tarn::throw_error();
                return tarn::call(loads, {text});
            },
            [](py::error_already_set&) { return py::object(); });
        if (record && PyDict_CheckExact(record.ptr())) {
            PyObject* name = ID("frame").ptr();
            PyObject* placeholder = TARN_ENTER(PyDict_GetItemWithError(record.ptr(), name));
            if (placeholder && PyUnicode_CheckExact(placeholder) && PyUnicode_GET_LENGTH(placeholder) == 0) {
                // The scan found printable ASCII only: the text is those
                // bytes as they stand, copied without checking them again.
                char* text = nullptr;
                py::str frame = tarn::new_ascii((Py_ssize_t)(end - begin), text);
                std::memcpy(text, bytes + begin, end - begin);
                tarn::setitem(record, ID("frame"), frame);
                return record;
            }
            if (PyErr_Occurred()) tarn::throw_error();
        }
    } else if (standard) {
        if (py::object fast = fast_decode(data)) return fast;
    }

    py::object text = py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(bytes, size, "strict"));
    if (!text) tarn::throw_error();
    return tarn::call(loads, {text});
}

// The argument, or when it is None the value of this object's merged frame
// format.
py::object format_or_merged(py::handle self, py::handle given, py::handle field) {
    if (!given.is_none()) return py::reinterpret_borrow<py::object>(given);
    return tarn::getattr(tarn::getattr(tarn::getattr(self, ID("meta")), ID("frame_format")), field);
}

// The argument; when it is None the value that the received frame format
// (a dictionary) holds under `field`, None included; when it holds none (or
// the record carried no frame format) the merged one.
py::object format_or_received(py::handle self, py::handle given, py::handle received, py::handle field) {
    if (!given.is_none()) return py::reinterpret_borrow<py::object>(given);
    if (PyDict_CheckExact(received.ptr())) {
        if (py::object found = tarn::dict_find(received, field)) return found;
    } else if (PyDict_Check(received.ptr()) && tarn::contains(received, field)) {
        return tarn::getitem(received, field);
    }
    return format_or_merged(self, given, field);
}

py::object parse_tarn_data(Ctx& c, py::handle self, py::handle data, py::handle version, py::handle encoder,
                           py::handle with_base64) {
    if (compare_with_zero(version, Py_EQ))
        return tarn::call_kw(c.g(ID("base64_to_img")), {}, {{ID("b64_bytes"), data}});

    py::object record = py::reinterpret_borrow<py::object>(data);
    if (PyBytes_CheckExact(data.ptr())) {
        record = decode_record(c, data);
    } else if (PyBytes_Check(data.ptr())) {
        // json.loads(data.decode("utf-8")) with the subclass's own decode
        py::object loads = tarn::getattr(c.g(ID("json")), ID("loads"));
        py::object text = tarn::call_method(data, ID("decode"), {ID("utf-8")});
        record = tarn::call(loads, {text});
    }

    // record.get("meta", {})
    py::object received = tarn::dict_get(record, ID("meta"), py::dict());

    // self.meta.update_source(source_info=received.get("source")): the
    // method is read before its argument, and self.meta is read again for
    // the next statement.
    {
        py::object meta = read_attr(self, ID("meta"));
        py::object method = tarn::getattr(meta, kUpdateSource.name());
        py::object source_info = tarn::get_or_none(received, ID("source"));
        if (own_bound<meta_update_source>(meta, method)) {
            update_part(meta, ID("source"), source_info);
        } else {
            tarn::call_kw(method, {}, {{ID("source_info"), source_info}});
        }
    }
    // frame_format_info = received.get("frame_format")
    // self.meta.update_frame_format(frame_format_info)
    py::object frame_format_info = tarn::get_or_none(received, ID("frame_format"));
    {
        py::object meta = read_attr(self, ID("meta"));
        py::object method = tarn::getattr(meta, kUpdateFrameFormat.name());
        if (own_bound<meta_update_frame_format>(meta, method)) {
            update_part(meta, ID("frame_format"), frame_format_info);
        } else {
            tarn::call(method, {frame_format_info});
        }
    }

    py::object frame = tarn::get_or_none(record, ID("frame"));
    if (tarn::truth(frame)) {
        py::object enc = format_or_received(self, encoder, frame_format_info, ID("encoder"));
        py::object b64 = format_or_received(self, with_base64, frame_format_info, ID("with_base64"));
        tarn::setitem(record, ID("frame"),
                      tarn::call_kw(c.g(ID("str_to_img")), {},
                                    {{ID("img_as_str"), frame}, {ID("encoder"), enc}, {ID("with_base64"), b64}}));
    } else {
        tarn::setitem(record, ID("frame"), py::none());
    }
    return record;
}

// meta_dict[k] = v for each entry of a dictionary ext_info.
void add_extensions(py::handle meta_dict, py::handle ext_info) {
    if (!tarn::truth(ext_info) || !PyDict_Check(ext_info.ptr())) return;
    if (PyDict_CheckExact(ext_info.ptr())) {
        tarn::for_items(ext_info, [&](PyObject* k, PyObject* v) {
            py::object key = tarn::borrow(k), value = tarn::borrow(v);
            tarn::setitem(meta_dict, key, value);
        });
        return;
    }
    py::object items = tarn::iter(tarn::call_method(ext_info, ID("items")));
    while (py::object pair = tarn::next(items)) {
        auto [key, value] = tarn::unpack<2>(pair);
        tarn::setitem(meta_dict, key, value);
    }
}

py::object create_tarn_data(Ctx& c, py::handle self, py::handle version, py::handle ext_info, py::handle result,
                            py::handle frame, py::handle encoder, py::handle with_base64) {
    if (!compare_with_zero(version, Py_GT)) {
        if (frame.is_none()) return py::none();
        return tarn::call_kw(c.g(ID("img_to_base64str")), {}, {{ID("image"), frame}});
    }

    py::object meta_dict = call_meta_to_dict(read_attr(self, ID("meta")));
    add_extensions(meta_dict, ext_info);
    py::object items = result.is_none() ? py::object(py::list()) : py::reinterpret_borrow<py::object>(result);

    py::object frame_text = py::none();
    if (!frame.is_none()) {
        py::object enc = format_or_merged(self, encoder, ID("encoder"));
        py::object b64 = format_or_merged(self, with_base64, ID("with_base64"));
        frame_text = tarn::call_kw(c.g(ID("img_to_str")), {},
                                   {{ID("image"), frame}, {ID("encoder"), enc}, {ID("with_base64"), b64}});
        tarn::setitem(meta_dict, ID("frame_format"), tarn::dict_of({{ID("encoder"), enc}, {ID("with_base64"), b64}}));
    }

    return display<3>({ID("meta"), ID("result"), ID("frame")}, {meta_dict, items, frame_text});
}

}  // namespace

TARN_MODULE(tarn_data, "The inter-node record: metadata, building and parsing.") {
    m.import("time");
    py::object json = m.import("json");
    learn_standard_json(json);
    m.import_from("tarn_sdk.redis.utils", {"img_to_str", "str_to_img", "Encoder", "base64_to_img", "img_to_base64str"});

    py::object source_class = tarn::Class(m, "MetaSource",
                "The upstream node and output port a record comes from.\n"
                "\n"
                "Args:\n"
                "    src_node: the upstream node's record (anything with get), or None for no source.\n"
                "    src_output_port: the upstream node's output port.\n"
                "    src_name: a name for the source; empty takes \"<type>_<port>\".\n")
        .attr("id", py::none())
        .attr("type", py::none())
        .attr("name", py::none())
        .attr("source_name", py::none())
        .attr("source_key", py::none())
        .attr("output_port_idx", py::none())
        .attr("frame_id", py::none())
        .attr("ts", py::none())
        .def<source_init>("__init__",
                          {arg("self"), arg("src_node") = py::none(), arg("src_output_port") = py::none(),
                           arg("src_name") = py::none()})
        .def<update>("update", {arg("self"), arg("source_info")}, nullptr,
                     "Merges received source fields: None is skipped, different values replace the current "
                     "ones, new names are added.")
        .def<attribute_dict>("to_dict", {arg("self")}, nullptr, "The attribute dictionary itself (not a copy).")
        .finish();
    learn_class_dict_reader(source_class);
    tarn::direct_init(source_class);

    py::object module_class = tarn::Class(m, "MetaModule",
                "The node that writes a record and the input it is fed at.\n"
                "\n"
                "Args:\n"
                "    cur_node: the current node's record, or None.\n"
                "    feed_port_idx: the input index.\n")
        .attr("id", py::none())
        .attr("type", py::none())
        .attr("feed_port_idx", py::none())
        .def<module_init>("__init__", {arg("self"), arg("cur_node") = py::none(), arg("feed_port_idx") = py::none()})
        .def<attribute_dict>("to_dict", {arg("self")}, nullptr, "The attribute dictionary itself (not a copy).")
        .def<update>("update", {arg("self"), arg("module_info")}, nullptr,
                     "Merges received module fields, as MetaSource.update does.")
        .finish();
    tarn::direct_init(module_class);

    py::object frame_format_class = tarn::Class(m, "MetaFrameFormat",
                "How a record's frame text is encoded: encoder (None: raw pixels) and with_base64.\n"
                "Each keyword argument becomes an attribute.\n")
        .attr("encoder", py::none())
        .attr("with_base64", tarn::boolean(false))
        .def<frame_format_init>("__init__", {arg("self"), kwargs()})
        .def<attribute_dict>("to_dict", {arg("self")}, nullptr, "The attribute dictionary itself (not a copy).")
        .def<update>("update", {arg("self"), arg("frame_format_info")}, nullptr,
                     "Merges received frame format fields, as MetaSource.update does.")
        .finish();
    tarn::direct_init(frame_format_class);

    py::object meta_class = tarn::Class(m, "Meta",
                "The metadata of one input of the current node: module, source and frame format.\n")
        .def<meta_init>("__init__",
                        {arg("self"), arg("cur_node"), arg("feed_idx"), arg("src_node"), arg("src_port"),
                         arg("src_name")})
        .def<meta_update_source>("update_source", {arg("self"), arg("source_info") = py::none()})
        .def<meta_update_frame_format>("update_frame_format", {arg("self"), arg("frame_format_info") = py::none()})
        .def<meta_update_module>("update_module", {arg("self"), arg("module_info") = py::none()})
        .def<meta_to_dict>("to_dict", {arg("self")}, nullptr,
                           "A new \"meta\" dictionary: ts (now), source, module, frame_format.")
        .finish();
    tarn::direct_init(meta_class);

    py::object jpg = tarn::getattr(m.get("Encoder"), ID("JPG"));
    py::object tarn_data_class = tarn::Class(m, "TarnData",
                "Builds the records this node writes for one of its inputs and parses the ones it receives.\n"
                "\n"
                "Args:\n"
                "    feed_idx: the input of the current node this object serves.\n"
                "    cur_node: the current node's record, or None.\n"
                "    src_node: the upstream node's record, or None.\n"
                "    src_port: the upstream node's output port.\n"
                "    src_name: an optional name for the source.\n")
        .attr("frame", py::none())
        .attr("result", py::none())
        .def<tarn_data_init>("__init__",
                             {arg("self"), arg("feed_idx"), arg("cur_node"), arg("src_node") = py::none(),
                              arg("src_port") = py::none(), arg("src_name") = py::none()})
        .def<parse_tarn_data>("parse_tarn_data",
                              {arg("self"), arg("data"), arg("version") = 1, arg("encoder") = py::none(),
                               arg("with_base64") = py::none()},
                              nullptr,
                              "Decodes a received record (JSON bytes or its dict), merges its source and frame "
                              "format into this object's metadata and replaces its \"frame\" by the image.\n"
                              "Version 0: the base64 frame text, decoded to the image.")
        .def<create_tarn_data>("create_tarn_data",
                               {arg("self"), arg("version") = 1, arg("ext_info") = py::none(),
                                arg("result") = py::none(), arg("frame") = py::none(), arg("encoder") = jpg,
                                arg("with_base64") = false},
                               nullptr,
                               "Builds the record {\"meta\", \"result\", \"frame\"} this node writes.\n"
                               "Version 0 (or below): the frame alone as base64 text, None without a frame.")
        .finish();
    tarn::direct_init(tarn_data_class);

}
