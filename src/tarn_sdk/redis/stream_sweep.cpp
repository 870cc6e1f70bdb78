// tarn_sdk.redis.stream_sweep: deletes the Redis stream keys of this node
// and of every node downstream of it, in one bulk call.
//
// The sweep walks the flow's wires depth-first from this node's record
// through the flow client's node table, asks the Redis wrapper for the keys
// of each node reached ("redis_<id>_*"), keeps those that are stream keys
// of that very node ("redis_<id>_<port>"), adds this node's output key and
// deletes them all at once.  A manager sweeps once, then skips until its
// flag is reset.
#include <vector>

#include "tarn/attrs.hpp"
#include "tarn/core.hpp"

namespace {

using tarn::arg;
using tarn::Ctx;

#define ID TARN_ID

using tarn::log;

// set.add(item): hashing the item may run its __hash__.
void set_add(py::handle set, py::handle item) {
    if (TARN_ENTER(PySet_Add(set.ptr(), item.ptr())) < 0) tarn::throw_error();
}

// len(sized), for any object (its __len__ may run).
py::object length(py::handle sized) {
    Py_ssize_t n = TARN_ENTER(PyObject_Length(sized.ptr()));
    if (n < 0) tarn::throw_error();
    return tarn::integer(n);
}

py::object concat(py::handle a, py::handle b) { return tarn::steal(PyUnicode_Concat(a.ptr(), b.ptr())); }

py::object init(Ctx&, py::handle self, py::handle redis_wrapper, py::handle nodered_flow, py::handle node_config,
                py::handle redis_out_key) {
    tarn::setattr(self, ID("redis_wrapper"), redis_wrapper);
    tarn::setattr(self, ID("nodered_flow"), nodered_flow);
    tarn::setattr(self, ID("node_config"), node_config);
    tarn::setattr(self, ID("redis_out_key"), redis_out_key);
    tarn::setattr(self, ID("_keys_cleared"), tarn::boolean(false));
    return py::none();
}

// {"node": node, "port": port, "node_id": node_id}
py::object edge(py::handle node, Py_ssize_t port, py::handle node_id) {
    py::dict e;
    tarn::setitem(e, ID("node"), node);
    tarn::setitem(e, ID("port"), tarn::integer(port));
    tarn::setitem(e, ID("node_id"), node_id);
    return std::move(e);
}

// A node whose wires are being followed: its ports, the port in hand and
// the target ids left on it.
struct Visit {
    py::object ports;
    py::object targets;  // empty between ports
    Py_ssize_t port = -1;
};

// Marks the node visited and starts following its wires; false when it was
// visited before.
bool enter(std::vector<Visit>& path, py::handle node, py::handle visited) {
    py::object id = tarn::dict_get(node, ID("id"), py::none());
    if (tarn::contains(visited, id)) return false;
    set_add(visited, id);
    Visit v;
    v.ports = tarn::iter(tarn::dict_get(node, ID("wires"), py::list()));
    path.push_back(std::move(v));
    return true;
}

// The downstream walk.  Each target is walked by `self._discover_downstream_nodes`
// as found on the instance at that step; while that is this very method the
// walk goes on here, with its own stack instead of the C stack, so a long
// chain of nodes cannot exhaust it.
py::object discover_downstream_nodes(Ctx& c, py::handle self, py::handle node, py::handle visited) {
    py::list records;
    std::vector<Visit> path;
    enter(path, node, visited);
    while (!path.empty()) {
        Visit& here = path.back();
        if (!here.targets) {
            py::object wire = tarn::next(here.ports);
            if (!wire) {
                path.pop_back();
                continue;
            }
            here.port++;
            here.targets = tarn::iter(wire);
            continue;
        }
        py::object target_id = tarn::next(here.targets);
        if (!target_id) {
            here.targets = py::object();
            continue;
        }
        const Py_ssize_t port = here.port;
        py::object nodes = tarn::getattr(tarn::getattr(self, ID("nodered_flow")), ID("_nodes"));
        if (!tarn::contains(nodes, target_id)) continue;
        py::object target = tarn::getitem(nodes, target_id);
        tarn::append(records, edge(target, port, target_id));

        py::object step = tarn::getattr(self, ID("_discover_downstream_nodes"));
        bool here_again = PyMethod_Check(step.ptr()) && PyMethod_GET_FUNCTION(step.ptr()) == c.function &&
                          PyMethod_GET_SELF(step.ptr()) == self.ptr() && PyDict_CheckExact(target.ptr());
        if (here_again) {
            enter(path, target, visited);  // `here` is not used past this point
            continue;
        }
        py::object more = tarn::iter(tarn::call(step, {target, visited}));
        while (py::object record = tarn::next(more)) tarn::append(records, record);
    }
    return std::move(records);
}

// The text of a node id in its key names: the id itself when it is text,
// else its str form.
py::object id_text(py::handle node_id) {
    if (PyUnicode_Check(node_id.ptr())) return tarn::borrow(node_id);
    return tarn::str(node_id);
}

// "redis_<id>_*", the glob that matches the node's stream keys.  Glob
// characters in the id are escaped: an id such as "*" names one node, not
// every node's keys.
py::object scan_pattern(py::handle id_text) {
    py::object id = tarn::borrow(id_text);
    for (const char* special : {"\\", "*", "?", "[", "]"}) {
        py::str from(special);
        const int found = PyUnicode_Contains(id.ptr(), from.ptr());
        if (found < 0) tarn::throw_error();
        if (!found) continue;
        py::str to(std::string("\\") + special);
        id = tarn::steal(PyUnicode_Replace(id.ptr(), from.ptr(), to.ptr(), -1));
    }
    return concat(concat(ID("redis_"), id), ID("_*"));
}

// True when `key` is a stream key of the node whose keys begin with
// `prefix` ("redis_<id>_"): the prefix followed by a port index in decimal
// digits, as the key generator names them.  The pattern alone also matches
// the keys of every node whose id is this one's followed by "_" and more
// ("redis_cam_2_0" of node "cam_2" for node "cam"), which are not this
// node's to delete.  A name is text, or bytes as a Redis client without
// decoding gives it (read as the wrapper decodes names); nothing else is a
// key name.
bool is_stream_key_of(py::handle key, py::handle prefix) {
    py::object name;
    if (PyUnicode_Check(key.ptr())) {
        name = tarn::borrow(key);
    } else if (PyBytes_Check(key.ptr())) {
        name = tarn::steal(
            PyUnicode_DecodeUTF8(PyBytes_AS_STRING(key.ptr()), PyBytes_GET_SIZE(key.ptr()), "surrogateescape"));
    } else {
        return false;
    }
    const Py_ssize_t size = PyUnicode_GetLength(name.ptr());
    const Py_ssize_t start = PyUnicode_GetLength(prefix.ptr());
    if (size < 0 || start < 0) tarn::throw_error();
    if (size <= start) return false;
    const Py_ssize_t at_start = PyUnicode_Tailmatch(name.ptr(), prefix.ptr(), 0, size, -1);
    if (at_start < 0) tarn::throw_error();
    if (!at_start) return false;
    for (Py_ssize_t i = start; i < size; i++) {
        const Py_UCS4 ch = PyUnicode_ReadChar(name.ptr(), i);
        if (ch == (Py_UCS4)-1 && PyErr_Occurred()) tarn::throw_error();
        if (ch < '0' || ch > '9') return false;
    }
    return true;
}

py::object collect_stream_redis_keys(Ctx& c, py::handle self) {
    py::set redis_keys;
    py::set node_ids;
    py::object node_config = tarn::getattr(self, ID("node_config"));
    py::object current_node_id = tarn::dict_get(node_config, ID("id"), py::none());
    log(c, ID("info"), tarn::text({"[stream_sweep] current_node_id=", tarn::Repr{current_node_id}}));
    if (tarn::truth(current_node_id)) {
        set_add(node_ids, current_node_id);
    } else {
        log(c, ID("warning"),
            tarn::text({"[stream_sweep] node_config has no 'id' \u2014 current node keys will not be collected"}));
    }

    py::object downstream_nodes =
        tarn::call_method(self, ID("_discover_downstream_nodes"), {node_config, py::set()});
    py::list downstream_ids;
    py::object records = tarn::iter(downstream_nodes);
    while (py::object record = tarn::next(records)) tarn::append(downstream_ids, tarn::getitem(record, ID("node_id")));
    log(c, ID("info"), tarn::text({"[stream_sweep] downstream nodes found: ", downstream_ids}));
    for (py::handle id : downstream_ids) set_add(node_ids, id);

    set_add(redis_keys, tarn::getattr(self, ID("redis_out_key")));
    py::object ids = tarn::iter(node_ids);
    while (py::object id = tarn::next(ids)) {
        py::object text = id_text(id);
        py::object matched = tarn::call_method_kw(tarn::getattr(self, ID("redis_wrapper")), ID("scan_keys"), {},
                                                  {{ID("pattern"), scan_pattern(text)}});
        py::object prefix = concat(concat(ID("redis_"), text), ID("_"));
        py::object keys = tarn::iter(matched);
        while (py::object key = tarn::next(keys))
            if (is_stream_key_of(key, prefix)) set_add(redis_keys, key);
    }

    // (Sorting compares the keys, which may run their comparisons.)
    py::list sorted = py::reinterpret_steal<py::list>(PySequence_List(redis_keys.ptr()));
    if (!sorted || TARN_ENTER(PyList_Sort(sorted.ptr())) < 0) tarn::throw_error();
    log(c, ID("info"),
        tarn::text({"[stream_sweep] found ", length(redis_keys), " existing keys: ", sorted}));
    py::object keys = py::reinterpret_steal<py::object>(PySequence_List(redis_keys.ptr()));
    if (!keys) tarn::throw_error();
    return keys;
}

py::object clear_stream_keys(Ctx& c, py::handle self, py::handle /*max_ports: no effect*/) {
    if (tarn::truth(tarn::getattr(self, ID("_keys_cleared")))) {
        log(c, ID("debug"), ID("Redis keys already cleared, skipping"));
        return tarn::boolean(true);
    }
    log(c, ID("info"), ID("Clearing all Redis KV stores for this stream"));
    return tarn::catch_exception(
        [&]() -> py::object {
            py::object redis_keys = tarn::call_method(self, ID("_collect_stream_redis_keys"));
            py::object deleted = tarn::call_method(tarn::getattr(self, ID("redis_wrapper")), ID("delete_many"),
                                                   {redis_keys});
            log(c, ID("info"),
                tarn::text({"Stream sweep complete: ", tarn::str(deleted), "/", length(redis_keys), " keys deleted"}));
            tarn::setattr(self, ID("_keys_cleared"), tarn::boolean(true));
            return tarn::boolean(true);
        },
        [&](py::error_already_set& e) -> py::object {
            log(c, ID("error"), tarn::text({"Failed to clear Redis keys: ", e.value()}));
            return tarn::boolean(false);
        });
}

py::object reset_cleanup_flag(Ctx&, py::handle self) {
    tarn::setattr(self, ID("_keys_cleared"), tarn::boolean(false));
    return py::none();
}

py::object clear_stream_redis_keys(Ctx& c, py::handle redis_wrapper, py::handle nodered_flow, py::handle node_config,
                                   py::handle redis_out_key, py::handle max_ports) {
    py::object manager = tarn::call_kw(c.g(ID("StreamSweepManager")), {},
                                       {{ID("redis_wrapper"), redis_wrapper},
                                        {ID("nodered_flow"), nodered_flow},
                                        {ID("node_config"), node_config},
                                        {ID("redis_out_key"), redis_out_key}});
    return tarn::call_method_kw(manager, ID("clear_stream_keys"), {}, {{ID("max_ports"), max_ports}});
}

}  // namespace

TARN_MODULE(stream_sweep, "Deletes the Redis stream keys of a node and of its downstream nodes.") {
    m.import_from("tarn_sdk.logging", {"get_logger"});
    m.import_from("tarn_sdk.redis.utils", {"gen_redis_key_local"});
    m.import_from("typing", {"Any", "Dict", "List", "Set"});
    m.set("logger", tarn::call(m.get("get_logger"), {ID("REDIS_STREAM_SWEEP")}));

    tarn::Class(m, "StreamSweepManager",
                "Deletes the stream keys of this node and of every node downstream of it, once.\n"
                "\n"
                "Args:\n"
                "    redis_wrapper: the node's Redis wrapper (scan_keys and delete_many are used).\n"
                "    nodered_flow: a flow client with its flow loaded (its _nodes table is read).\n"
                "    node_config: this node's record in the flow.\n"
                "    redis_out_key: this node's primary output key, always deleted.\n")
        .def<init>("__init__",
                   {arg("self"), arg("redis_wrapper", "Any"), arg("nodered_flow", "Any"),
                    arg("node_config", "Dict[str, Any]"), arg("redis_out_key", "str")})
        .def<discover_downstream_nodes>("_discover_downstream_nodes",
                                        {arg("self"), arg("node", "Dict[str, Any]"), arg("visited", "Set[str]")},
                                        "List[Dict[str, Any]]")
        .def<collect_stream_redis_keys>("_collect_stream_redis_keys", {arg("self")}, "List[str]")
        .def<clear_stream_keys>("clear_stream_keys", {arg("self"), arg("max_ports", "int") = 10}, "bool",
                                "Deletes the keys of the stream once; True on success (or when already done), "
                                "False after a logged failure.  max_ports has no effect.")
        .def<reset_cleanup_flag>("reset_cleanup_flag", {arg("self")}, "None")
        .finish();

    m.def<clear_stream_redis_keys>("clear_stream_redis_keys",
                                   {arg("redis_wrapper", "Any"), arg("nodered_flow", "Any"),
                                    arg("node_config", "Dict[str, Any]"), arg("redis_out_key", "str"),
                                    arg("max_ports", "int") = 10},
                                   "bool", "Sweeps the stream keys with a new StreamSweepManager.");
}
