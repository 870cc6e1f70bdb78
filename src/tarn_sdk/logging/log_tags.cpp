// tarn_sdk.logging.log_tags: short identifiers that tie a node's log lines
// together.
//
// A LogTagsGenerator hands out one session identifier, kept until a caller
// forces a new one, and numbered error and event identifiers; ErrorType and
// EventType hold the usual type tokens.  One generator may be shared by all
// threads of a node: its own lock guards the session identifier and the two
// counters.
#include "tarn/attrs.hpp"
#include "tarn/core.hpp"
#include "tarn/fast_text.hpp"
#include "tarn/instance.hpp"
#include "tarn/sync.hpp"

namespace {

using tarn::arg;
using tarn::Ctx;

#define ID TARN_ID

// text[:8]
py::object first_eight(py::handle text) {
    // For an exact str the slice is taken directly, and PyUnicode_Substring stops at the text's
    // end, so "ab" stays "ab" and "camera-node-7" gives "camera-n". Any other object, str
    // subclasses included, goes through its own __getitem__ with slice(None, 8), as text[:8]
    // would.
    if (PyUnicode_CheckExact(text.ptr())) return tarn::steal(PyUnicode_Substring(text.ptr(), 0, 8));
    py::object eight = tarn::integer(8);
    return tarn::getitem(text, tarn::steal(PySlice_New(nullptr, eight.ptr(), nullptr)));
}

// Raises the counter by one under the lock and reads it back.
py::object next_count(py::handle self, tarn::Field& counter) {
    // The lock is held from the read through the store, so two threads cannot read the same value
    // and hand out the same number. With the counter at 4, this call stores 5 and returns 5.
    tarn::Held held(tarn::get_field(self, TARN_FIELD("_lock")));
    py::object current = tarn::get_field(self, counter);
    py::object one = tarn::integer(1);  // the interpreter's own small int: no allocation
    // The counter is added to with the number protocol, so it stays a Python int with no fixed
    // upper bound.
    py::object raised = tarn::binary(PyNumber_Add, current, one);
    // (`current` keeps the old value alive, so storing the new one runs no code.)
    py::object count = tarn::set_and_get_field(self, counter, raised);
    held.release();
    return count;
}

// The constructor sets every attribute the other methods read. _session_id starts as None, and
// both counters start at 0 so that the first numbered identifier of each kind is 1.
py::object init(Ctx& c, py::handle self, py::handle node_id, py::handle source_idx) {
    tarn::setattr(self, ID("node_id"), node_id);
    tarn::setattr(self, ID("source_idx"), source_idx);
    tarn::setattr(self, ID("_session_id"), py::none());
    tarn::setattr(self, ID("_error_counter"), tarn::integer(0));
    tarn::setattr(self, ID("_event_counter"), tarn::integer(0));
    // Each generator gets its own threading.Lock, which generate_session_id and next_count take.
    // get_session_id and format_log_with_session read _session_id without it.
    tarn::setattr(self, ID("_lock"), tarn::call_method(c.g(ID("threading")), ID("Lock")));
    return py::none();
}

py::object generate_session_id(Ctx& c, py::handle self, py::handle force) {
    tarn::Held held(tarn::getattr(self, ID("_lock")));
    // force is compared by identity with True, so only the bool True makes a new identifier; a
    // truthy 1 keeps the old one.
    if (tarn::getattr(self, ID("_session_id")).is_none() || force.ptr() == Py_True) {
        // str(uuid.uuid4())[:8]
        py::object str = c.builtin(ID("str"));
        // The text form of uuid4 begins with eight hex digits, which become the random tail. For
        // example, node_id "camera-node-7" and source_idx 2 give SES-camera-n-2- followed by those
        // eight digits.
        py::object random = first_eight(tarn::call(str, {tarn::call_method(c.g(ID("uuid")), ID("uuid4"))}));
        tarn::setattr(self, ID("_session_id"),
                      tarn::text({"SES-", first_eight(tarn::getattr(self, ID("node_id"))), "-",
                                  tarn::getattr(self, ID("source_idx")), "-", random}));
    }
    // The identifier is read again under the lock, so the caller gets what stood when the lock was
    // released, whether just made or kept from earlier.
    py::object session = tarn::getattr(self, ID("_session_id"));
    held.release();
    return session;
}

// kind + type + "-" + node part + "-" + source index + "-" + count
py::object numbered_id(py::handle self, const char (&kind)[5], py::handle type, py::handle count) {
    py::object node_id = tarn::get_field(self, TARN_FIELD("node_id"));
    py::object index = tarn::get_field(self, TARN_FIELD("source_idx"));
    // The buffered text is used only when every add succeeds. If any add returns false, the line
    // below builds the same layout the general way. Both paths cut the node id to 8 characters.
    tarn::AsciiText id;
    if (id.add(kind) && id.add(type) && id.add("-") && id.add(node_id, 8) && id.add("-") && id.add(index) &&
        id.add("-") && id.add(count))
        return id.finish();
    // For example, kind "ERR-", type "REDIS_READ", node "camera-node-7", index 2 and count 5 give
    // ERR-REDIS_READ-camera-n-2-5.
    return tarn::text({kind, type, "-", first_eight(node_id), "-", index, "-", count});
}

py::object generate_error_id(Ctx&, py::handle self, py::handle error_type) {
    // The number is taken under the lock and the text is built after it is released, so concurrent
    // identifiers may finish in either order but never share a number. Error and event counters
    // are separate, so the first of each is numbered 1.
    py::object count = next_count(self, TARN_FIELD("_error_counter"));
    return numbered_id(self, "ERR-", error_type, count);
}

py::object generate_event_id(Ctx&, py::handle self, py::handle event_type) {
    py::object count = next_count(self, TARN_FIELD("_event_counter"));
    return numbered_id(self, "EVT-", event_type, count);
}

// The lock is not taken here; the result is None until generate_session_id has run.
py::object get_session_id(Ctx&, py::handle self) { return tarn::getattr(self, ID("_session_id")); }

py::object format_log_with_id(Ctx&, py::handle message, py::handle log_tags) {
    // This method uses no generator state. For example, "lost frame" with tag
    // "ERR-GEN-camera-n-2-1" gives "[ERR-GEN-camera-n-2-1] lost frame".
    return tarn::text({"[", log_tags, "] ", message});
}

py::object format_log_with_session(Ctx&, py::handle self, py::handle message) {
    // A None or empty session identifier returns the message unchanged, rather than prefixing "[]
    // " or "[None] ".
    if (!tarn::truth(tarn::getattr(self, ID("_session_id")))) return py::reinterpret_borrow<py::object>(message);
    return tarn::text({"[", tarn::getattr(self, ID("_session_id")), "] ", message});
}

}  // namespace

// threading and uuid are imported when the module loads, because init and generate_session_id look
// them up as module globals.
TARN_MODULE(log_tags, "Session, error and event identifiers for tagging log lines.") {
    m.import("threading");
    m.import("uuid");

    // These tokens become the type part of error identifiers. Several differ from their attribute
    // names, so INITIALIZATION yields ERR-INIT-… and GENERAL yields ERR-GEN-….
    py::object error_type =
        tarn::Class(m, "ErrorType", "Type tokens for error identifiers.")
            .attr("FRAME_CAPTURE", py::str("FRAME"))
            .attr("REDIS_READ", py::str("REDIS_READ"))
            .attr("REDIS_WRITE", py::str("REDIS_WRITE"))
            .attr("INITIALIZATION", py::str("INIT"))
            .attr("HEALTH_CHECK", py::str("HEALTH"))
            .attr("CONNECTION", py::str("CONN"))
            .attr("CONFIGURATION", py::str("CONFIG"))
            .attr("PROCESSING", py::str("PROC"))
            .attr("DETECTION", py::str("DETECT"))
            .attr("FILTERING", py::str("FILTER"))
            .attr("QUEUE_FULL", py::str("QUEUE_FULL"))
            .attr("QUEUE_EMPTY", py::str("QUEUE_EMPTY"))
            .attr("MQTT", py::str("MQTT"))
            .attr("GENERAL", py::str("GEN"))
            .finish();
    py::object event_type = tarn::Class(m, "EventType", "Type tokens for event identifiers.")
                                .attr("START", py::str("START"))
                                .attr("STOP", py::str("STOP"))
                                .attr("RESTART", py::str("RESTART"))
                                .attr("TRIGGER", py::str("TRIGGER"))
                                .attr("HEALTH_OK", py::str("HEALTH_OK"))
                                .attr("METADATA_INIT", py::str("META_INIT"))
                                .attr("FRAME_RECEIVED", py::str("FRAME_RX"))
                                .attr("FRAME_DUPLICATE", py::str("FRAME_DUP"))
                                .attr("DETECTION_COMPLETE", py::str("DETECT_OK"))
                                .attr("GENERAL", py::str("EVT"))
                                .finish();

    // The defaults for error_type and event_type are read from the two classes once, at module
    // load: GEN and EVT.
    tarn::Class(m, "LogTagsGenerator",
                "Identifiers for the log lines of one node and source.\n"
                "\n"
                "Session identifiers look like SES-<node>-<source>-<8 hex digits>, error identifiers\n"
                "like ERR-<type>-<node>-<source>-<count> and event identifiers like\n"
                "EVT-<type>-<node>-<source>-<count>, where <node> is the first 8 characters of the\n"
                "node id and each count starts at 1.  Safe to share between threads.\n")
        .def<init>("__init__", {arg("self"), arg("node_id", "str"), arg("source_idx", "int")}, "None")
        .def<generate_session_id>("generate_session_id", {arg("self"), arg("force", "bool") = false}, "str",
                                  "The session identifier, made on first use or when force is true.")
        .def<generate_error_id>("generate_error_id",
                                {arg("self"), arg("error_type", "str") = tarn::getattr(error_type, ID("GENERAL"))},
                                "str", "A new error identifier.")
        .def<generate_event_id>("generate_event_id",
                                {arg("self"), arg("event_type", "str") = tarn::getattr(event_type, ID("GENERAL"))},
                                "str", "A new event identifier.")
        .def<get_session_id>("get_session_id", {arg("self")}, "Optional[str]",
                             "The session identifier, or None before the first one is made.")
        .static_def<format_log_with_id>("format_log_with_id", {arg("message", "str"), arg("log_tags", "str")}, "str",
                                        "\"[\" + log_tags + \"] \" + message")
        .def<format_log_with_session>("format_log_with_session", {arg("self"), arg("message", "str")}, "str",
                                      "The message behind the session identifier, or as it is while there is none.")
        .finish();
}
