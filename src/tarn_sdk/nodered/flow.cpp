// tarn_sdk.nodered.flow: this node's view of the Node-RED flow it runs in.
//
// FlowAPIWrapper downloads the flow from the Node-RED admin API, keeps it as
// a table of node records keyed by node id, and walks its wires: the edges
// into and out of a node, and upstream to the video source that feeds it.
#include <cmath>

#include "tarn/attrs.hpp"
#include "tarn/core.hpp"

namespace {

using tarn::arg;
using tarn::Ctx;

#define ID TARN_ID

using tarn::log;

// {"node": node, "port": port}
py::object edge(py::handle node, Py_ssize_t port) {
    // The node record goes in as given, not copied, so an edge points at the flow's own dict; for
    // example edge(rec, 2) gives {"node": rec, "port": 2}, a new dict on each call.
    py::dict e;
    tarn::setitem(e, ID("node"), node);
    tarn::setitem(e, ID("port"), tarn::integer(port));
    return std::move(e);
}

py::object init(Ctx& c, py::handle self, py::handle host, py::handle port, py::handle node_id,
                py::handle node_type) {
    // A port of None stands for the default port.
    py::object port_text = port.is_none() ? py::reinterpret_borrow<py::object>(ID("1880")) : py::object(tarn::str(port));
    tarn::setattr(self, ID("url"), tarn::text({ID("http://"), host, ID(":"), port_text}));
    tarn::setattr(self, ID("_nodes"), py::dict());
    tarn::setattr(self, ID("_visited_node_ids"), py::list());
    // Any falsy node_id or node_type (an empty string, None) falls back to the module global,
    // which is read here at construction time.
    tarn::setattr(self, ID("node_id"), tarn::truth(node_id) ? py::reinterpret_borrow<py::object>(node_id)
                                                            : c.g(ID("NODE_ID")));
    tarn::setattr(self, ID("node_type"), tarn::truth(node_type) ? py::reinterpret_borrow<py::object>(node_type)
                                                                : c.g(ID("NODE_TYPE")));
    return py::none();
}

// A reading of the clock as a C double: what float() gives for it.
double seconds(py::handle reading) {
    // An exact float needs no conversion. Anything else goes through PyFloat_AsDouble, which may
    // run code and fail; -1.0 is also a valid reading, so only -1.0 together with a set error
    // counts as a failure.
    if (PyFloat_CheckExact(reading.ptr())) return PyFloat_AS_DOUBLE(reading.ptr());
    double v = TARN_ENTER(PyFloat_AsDouble(reading.ptr()));
    if (v == -1.0 && PyErr_Occurred()) tarn::throw_error();
    return v;
}

// The time limit of one request: what is left of `timeout` seconds since
// `start`, at least 1 s; None (no limit) when the deadline is too far away
// for a float.
py::object request_bound(py::handle timeout, py::handle start, py::handle now) {
    // (`timeout` is an exact int: its conversion runs no code.)
    double limit = PyFloat_AsDouble(timeout.ptr());
    if (limit == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) tarn::throw_error();
        PyErr_Clear();
        return py::none();
    }
    double later = seconds(now);
    // Here left is the timeout minus the time elapsed; for example timeout 300, start 1000.0 and
    // now 1250.0 give 50.0, while now 1299.5 gives 0.5, which is raised to 1.0. An infinite or NaN
    // result gives None.
    double left = limit - (later - seconds(start));
    if (!std::isfinite(left)) return py::none();
    return py::float_(left > 1.0 ? left : 1.0);
}

// On the first attempt now equals start, so the request bound is the whole timeout. The clock is
// read again only after a failed attempt.
py::object load_flow(Ctx& c, py::handle self, py::handle timeout) {
    py::object start = tarn::call_method(c.g(ID("time")), ID("time"));
    py::object now = start;
    py::object flows;
    for (;;) {
        // Any Python error inside the attempt ends that attempt. This covers a refused connection,
        // a request timeout and a body that reply.json() cannot parse. The error is logged and the
        // loop goes on to the deadline check.
        bool loaded = tarn::catch_exception(
            [&]() -> bool {
                py::object url = tarn::binary(PyNumber_Add, tarn::getattr(self, ID("url")), ID("/flows"));
                py::dict headers;
                tarn::setitem(headers, ID("Node-RED-API-Version"), ID("v2"));
                // A Node-RED that accepts the connection and never answers
                // must not hold the node past the deadline.  The callee is
                // looked up before the bound is worked out (reading the clock
                // may run code), as the call evaluates them.
                py::object requests = c.g(ID("requests"));
                py::object bound = request_bound(timeout, start, now);
                py::object reply = tarn::call_method_kw(requests, ID("get"), {url},
                                                        {{ID("headers"), headers}, {ID("timeout"), bound}});
                py::object body = tarn::call_method(reply, ID("json"));
                // body.get("flows")
                flows = tarn::get_or_none(body, ID("flows"));
                return true;
            },
            [&](py::error_already_set& e) -> bool {
                log(c, ID("error"), tarn::text({"Failed to parse flow - ", e.value()}));
                return false;
            });
        if (loaded) break;
        now = tarn::call_method(c.g(ID("time")), ID("time"));
        py::object elapsed = tarn::binary(PyNumber_Subtract, now, start);
        // The comparison is strict: with timeout 300, an attempt that fails exactly 300.0 s after
        // start is still retried once more.
        if (tarn::compare(elapsed, timeout, Py_GT)) {
            log(c, ID("error"), tarn::text({"Failed to download flow in ", timeout, " sec, exiting..."}));
            return tarn::boolean(false);
        }
        tarn::call_method(c.g(ID("time")), ID("sleep"), {tarn::integer(1)});
        // The clock is read again after the sleep, so the next request's bound subtracts the
        // second spent sleeping.
        now = tarn::call_method(c.g(ID("time")), ID("time"));
    }
    // Outside the retry: a malformed flow is not worth another attempt.
    py::dict nodes;
    // The table is filled in a new dict and assigned only at the end, so a KeyError from an
    // element without "id" leaves the previous _nodes in place. For a duplicate id the later
    // record wins but keeps the first one's place in dict order.
    py::object it = tarn::iter(flows);
    while (py::object node = tarn::next(it)) tarn::setitem(nodes, tarn::getitem(node, ID("id")), node);
    tarn::setattr(self, ID("_nodes"), nodes);
    return tarn::boolean(true);
}

// self._nodes[self.node_id]
py::object node_of(py::handle self) {
    // Both attributes are read on each call; a node_id absent from _nodes raises KeyError.
    py::object nodes = tarn::getattr(self, ID("_nodes"));
    return tarn::getitem(nodes, tarn::getattr(self, ID("node_id")));
}

py::object parse_flow(Ctx& c, py::handle self) {
    // The visited list is emptied before the load, so each parse_flow walk starts fresh even when
    // the download then fails.
    tarn::setattr(self, ID("_visited_node_ids"), py::list());
    // This goes through the method lookup with its default timeout of 300 s; False ends the parse
    // with None and nothing else logged here.
    if (!tarn::truth(tarn::call_method(self, ID("_load_flow")))) return py::none();

    // self._nodes[self.node_id]["type"], read in that order
    py::object type = tarn::getitem(node_of(self), ID("type"));
    // Equality with ==: a node found under node_id but of another type is logged and yields None
    // rather than raising.
    if (!tarn::eq(type, tarn::getattr(self, ID("node_type")))) {
        log(c, ID("error"),
            tarn::text({"Could not to find node(", tarn::getattr(self, ID("node_type")), ") with id(",
                        tarn::getattr(self, ID("node_id")), "), exiting..."}));
        return py::none();
    }
    py::object cur_node = node_of(self);
    log(c, ID("info"), tarn::text({"Node info: ", cur_node}));

    py::object prev_nodes = tarn::call_method(self, ID("seek_prev_nodes"), {cur_node});
    log(c, ID("info"), tarn::text({"Previous nodes - ", prev_nodes}));

    py::object next_nodes = tarn::call_method(self, ID("seek_next_nodes"), {cur_node});
    log(c, ID("info"), tarn::text({"Next nodes - ", next_nodes}));

    // seek_video_feed must return exactly two items, here the source record and its port.
    auto [vid, vid_port] = tarn::unpack<2>(tarn::call_method(self, ID("seek_video_feed"), {cur_node}));
    log(c, ID("info"), tarn::text({"vid-fed node - ", vid, ", ", vid_port}));

    // The "flow" key holds the video-source node record (or None), not the flow.
    py::dict vid_fed;
    tarn::setitem(vid_fed, ID("flow"), vid);
    tarn::setitem(vid_fed, ID("port"), vid_port);
    py::dict summary;
    tarn::setitem(summary, ID("cur_node"), cur_node);
    tarn::setitem(summary, ID("prev_nodes"), prev_nodes);
    tarn::setitem(summary, ID("next_nodes"), next_nodes);
    tarn::setitem(summary, ID("vid_fed"), vid_fed);
    return std::move(summary);
}

py::object seek_prev_nodes(Ctx&, py::handle self, py::handle cur_node) {
    // A record without "id" gives None as target, which matches only wire lists that contain None.
    py::object target = tarn::dict_get(cur_node, ID("id"), py::none());
    py::list result;
    py::object nodes = tarn::iter(tarn::call_method(tarn::getattr(self, ID("_nodes")), ID("values")));
    // A node without "wires" (a config node, for example) iterates the empty tuple and adds no
    // edge.
    py::tuple no_wires;
    while (py::object node = tarn::next(nodes)) {
        // port counts every output of node, matching or not, so it is that node's own output
        // index; for example wires [["a"],["b","c"]] with target "c" gives port 1.
        py::object wires = tarn::iter(tarn::dict_get(node, ID("wires"), no_wires));
        Py_ssize_t port = 0;
        while (py::object wire = tarn::next(wires)) {
            // The check is a membership test, so a wire list that names the target twice still
            // yields one edge for that port.
            if (tarn::contains(wire, target)) tarn::append(result, edge(node, port));
            port++;
        }
    }
    return std::move(result);
}

py::object seek_next_nodes(Ctx&, py::handle self, py::handle cur_node) {
    py::list result;
    py::object nodes = tarn::getattr(self, ID("_nodes"));
    // Every id is appended, so a repeated id in one wire list gives repeated edges. An empty wire
    // list still advances port; for example [["x"],[],["y","z"]] gives x on 0, and y and z on 2.
    py::object wires = tarn::iter(tarn::dict_get(cur_node, ID("wires"), py::tuple()));
    Py_ssize_t port = 0;
    while (py::object wire = tarn::next(wires)) {
        py::object ids = tarn::iter(wire);
        while (py::object id = tarn::next(ids)) tarn::append(result, edge(tarn::getitem(nodes, id), port));
        port++;
    }
    return std::move(result);
}

bool is_video_source(Ctx& c, py::handle type) {
    // The four source types are read from Module on each call, and the test stops at the first
    // equal one.
    for (py::handle member : {ID("VideoFeed"), ID("VFVideoFile"), ID("VFUsbCamera"), ID("VFIpCamera")}) {
        py::object source_type = tarn::getattr(tarn::getattr(c.g(ID("Module")), member), ID("type"));
        if (tarn::eq(type, source_type)) return true;
    }
    return false;
}

// The walk is depth first, in the order seek_prev_nodes gives. cur_node is marked visited before
// its predecessors are looked at, which is what ends cycles.
py::object seek_video_feed(Ctx& c, py::handle self, py::handle cur_node) {
    py::object prevs = tarn::call_method(self, ID("seek_prev_nodes"), {cur_node});
    // self._visited_node_ids.append(cur_node["id"])
    py::object visited = tarn::getattr(self, ID("_visited_node_ids"));
    tarn::append(visited, tarn::getitem(cur_node, ID("id")));
    py::object edges = tarn::iter(prevs);
    while (py::object e = tarn::next(edges)) {
        py::object pred = tarn::getitem(e, ID("node"));
        py::object port = tarn::getitem(e, ID("port"));
        // The source check comes before the visited check, so a source is returned even when it
        // was already visited; the port is the source's output on the wire into the current node.
        if (is_video_source(c, tarn::getitem(pred, ID("type")))) return py::make_tuple(pred, port);
        // A predecessor with nothing wired into it cannot lead further upstream, so it is skipped
        // without recursing.
        if (!tarn::truth(tarn::call_method(self, ID("seek_prev_nodes"), {pred}))) continue;
        // pred["id"] in self._visited_node_ids
        py::object pred_id = tarn::getitem(pred, ID("id"));
        // For example in a loop A to B to A, starting from A marks A; B is expanded, finds A
        // visited, and the walk returns (None, None).
        if (tarn::contains(tarn::getattr(self, ID("_visited_node_ids")), pred_id)) continue;
        auto [node, node_port] = tarn::unpack<2>(tarn::call_method(self, ID("seek_video_feed"), {pred}));
        // Only the record is tested: a (None, None) from one branch moves on to the next edge.
        if (!node.is_none()) return py::make_tuple(node, node_port);
    }
    return py::make_tuple(py::none(), py::none());
}

}  // namespace

TARN_MODULE(flow, "Node-RED flow client: downloads the flow and walks its wires.") {
    py::object os = m.import("os");
    m.import("time");
    m.import("requests");
    m.import_from("typing", {"Optional", "Union"});
    // Module, NODE_ID and NODE_TYPE become module globals here; init and is_video_source read them
    // through c.g when they run.
    m.import_from("tarn_sdk.constants", {"Module", "NODE_ID", "NODE_TYPE"});
    m.import_from("tarn_sdk.logging", {"get_logger"});
    m.set("logger", tarn::call_kw(m.get("get_logger"), {}, {{ID("name"), ID("FLOW")}}));

    // The environment is read once, at module load; later changes to NODE_RED_HOST do not change
    // the default.
    py::object host_default =
        tarn::call_method(tarn::getattr(os, ID("environ")), ID("get"), {ID("NODE_RED_HOST"), ID("127.0.0.1")});

    tarn::Class(m, "FlowAPIWrapper",
                "Client of the Node-RED admin API for one node of the flow.\n"
                "\n"
                "Args:\n"
                "    host: Node-RED host; defaults to the NODE_RED_HOST environment variable as it was\n"
                "        when this module was loaded, else \"127.0.0.1\".\n"
                "    port: Node-RED admin port, default 1880; numbers are truncated to integers.\n"
                "    node_id: this node's id in the flow; empty or None takes NODE_ID.\n"
                "    node_type: this node's type in the flow; empty or None takes NODE_TYPE.\n")
        .def<init>("__init__",
                   {arg("self"), arg("host", "str") = host_default, arg("port", "Optional[int]") = 1880,
                    arg("node_id", "Optional[str]") = "", arg("node_type", "Optional[str]") = ""},
                   "None")
        .def<load_flow>(
            "_load_flow", {arg("self"), arg("timeout", "int") = 300}, "bool",
            "Download the flow (GET <url>/flows) into _nodes: node id -> node record, in flow order.\n"
            "\n"
            "A failed attempt (no answer, a body that is not a JSON object) is logged and retried\n"
            "after 1 s, until an attempt fails more than `timeout` seconds after the first began;\n"
            "each request waits at most for what is left of that time, at least 1 s.  Returns True\n"
            "once _nodes holds the new table, False when it gave up (the old table stays).  A reply\n"
            "without a \"flows\" list, or a flow element without \"id\", raises at once.")
        .def<parse_flow>(
            "parse_flow", {arg("self")}, "Union[dict, None]",
            "Load the flow and describe this node's place in it.\n"
            "\n"
            "Returns the flow summary, a dict with four keys:\n"
            "    \"cur_node\": this node's record, the one held in _nodes under node_id;\n"
            "    \"prev_nodes\": the edges into this node (seek_prev_nodes);\n"
            "    \"next_nodes\": the edges out of this node (seek_next_nodes);\n"
            "    \"vid_fed\": {\"flow\": the video-source record that feeds this node, or None,\n"
            "                \"port\": that source's output port, or None} (seek_video_feed).\n"
            "An edge is {\"node\": the neighbour's record, \"port\": an output port index}.  The\n"
            "records are the flow's own dicts, not copies.\n"
            "\n"
            "Returns None when the flow could not be downloaded (failed attempts are logged and\n"
            "retried every second for 300 s), or when the node under node_id is not of type\n"
            "node_type (logged at error level).  Raises at once, without retrying, when the reply\n"
            "has no \"flows\" list (TypeError) or a flow element has no \"id\" (KeyError); raises\n"
            "KeyError when node_id is not in the flow, when its record has no \"type\", or when one\n"
            "of its wires names a node missing from the flow.")
        .def<seek_prev_nodes>(
            "seek_prev_nodes", {arg("self"), arg("cur_node", "dict")}, "list",
            "The edges into cur_node: a new list of {\"node\": a predecessor's record, \"port\": its\n"
            "output port}, one for each output port of a node in _nodes (in flow order) whose wire\n"
            "list names cur_node[\"id\"].  Empty when nothing is wired to it.")
        .def<seek_next_nodes>(
            "seek_next_nodes", {arg("self"), arg("cur_node", "dict")}, "list",
            "The edges out of cur_node: a new list of {\"node\": a successor's record from _nodes,\n"
            "\"port\": cur_node's output port}, one for each id in cur_node's wire lists, in port\n"
            "order.  Raises KeyError for a wired id that is not in _nodes.")
        .def<seek_video_feed>(
            "seek_video_feed", {arg("self"), arg("cur_node", "dict")}, "tuple",
            "Search upstream of cur_node, depth first, for the first video-source node.\n"
            "\n"
            "Returns (the source's record, its output port on the wire it feeds through), or\n"
            "(None, None) when no source is found.  Each node expanded has its id appended to\n"
            "_visited_node_ids, and a node listed there is not expanded again, so cycles end;\n"
            "parse_flow empties that list before its walk, a direct call does not.  Raises\n"
            "KeyError when cur_node has no \"id\" or a node on the way has no \"type\".")
        .finish();
}
