// tarn_sdk.status.status_cache: the node's status reporter.
//
// Any thread feeds StatusCaching metrics (update_status_info) and errors
// (error, update_error_info).  Once started, the reporter's thread creates
// its own MQTT link and Redis client and, every 0.1 s, sends the pending
// Error record (while the link is connected) and, every `log_interval`
// seconds, the Status record, which it also stores under the node's status
// key.  One mutex guards both records; waiting for it releases the
// interpreter lock.
//
// The reporter outlives the failures of its sends: a Redis or broker that is
// down, a value orjson cannot take, a topic the library refuses.  Each kind
// of failure is logged at error level when it begins and when it clears; the
// record it concerns goes out at the next interval.  Only stop() ends the
// thread.
#include "tarn/attrs.hpp"
#include "tarn/core.hpp"
#include "tarn/lookup.hpp"
#include "tarn/number.hpp"
#include "tarn/sync.hpp"

namespace {

using tarn::arg;
using tarn::Ctx;

#define ID TARN_ID

using tarn::log;
using tarn::steal;

// time.time(), through the module's `time`.
double now(Ctx& c) {
    py::object t = tarn::call_method(c.g(ID("time")), ID("time"));
    double v = TARN_ENTER(PyFloat_AsDouble(t.ptr()));
    if (v == -1.0 && PyErr_Occurred()) tarn::throw_error();
    return v;
}

// int(time.time()): whole seconds, truncated toward zero.
py::object whole_seconds(Ctx& c) {
    py::object t = tarn::call_method(c.g(ID("time")), ID("time"));
    return tarn::int_of(t);
}

// "<prefix>_<node_id>", both as str() gives them.
py::object joined(py::handle prefix, py::handle node_id) { return tarn::text({prefix, "_", node_id}); }

py::object prefix(Ctx& c, py::handle group, py::handle name) {
    return tarn::getattr(tarn::getattr(c.g(ID("PREFIX")), group), name);
}

// More than `log_interval` seconds since `stamp`?
bool due(Ctx& c, py::handle self, double stamp) {
    py::object elapsed = steal(PyFloat_FromDouble(now(c) - stamp));
    py::object interval = tarn::getattr(self, ID("log_interval"));
    return tarn::compare(elapsed, interval, Py_GT);
}

// --- encoding ------------------------------------------------------------------

// The Redis wrapper's module, found now, as an import inside a function
// would find it.
py::object wrapper_module() { return steal(TARN_ENTER(PyImport_ImportModule("tarn_sdk.redis.redis_wrapper"))); }

// default= of the records' encoding: the Redis wrapper's `_json_default`
// (numpy values as numbers and lists), and for what it does not take, the
// value's str.
py::object encode_default(Ctx&, py::handle value) {
    py::object wrapper_default = tarn::getattr(wrapper_module(), ID("_json_default"));
    return tarn::catch_exception([&] { return tarn::call(wrapper_default, {value}); },
                                 [&](py::error_already_set&) -> py::object { return tarn::str(value); });
}

py::object dumps(Ctx& c, py::handle value, py::handle json_default, py::handle options) {
    return tarn::call_method_kw(c.g(ID("orjson")), ID("dumps"), {value},
                                {{ID("default"), json_default}, {ID("option"), options}});
}

bool encodes(Ctx& c, py::handle value, py::handle json_default, py::handle options) {
    return tarn::catch_exception(
        [&] {
            dumps(c, value, json_default, options);
            return true;
        },
        [](py::error_already_set&) { return false; });
}

// The record with each item orjson refuses made encodable: a key that is not
// text as its str, then, when the item still cannot be encoded (an integer
// beyond 64 bits, nesting too deep), its value as its str.
py::object item_by_item(Ctx& c, py::handle record, py::handle json_default, py::handle options) {
    py::dict out;
    py::object items = tarn::iter(tarn::call_method(record, ID("items")));
    while (py::object item = tarn::next(items)) {
        auto [key, value] = tarn::unpack<2>(item);
        py::dict one;
        tarn::setitem(one, key, value);
        if (!encodes(c, one, json_default, options)) {
            if (!PyUnicode_Check(key.ptr())) key = tarn::str(key);
            one = py::dict();
            tarn::setitem(one, key, value);
            if (!encodes(c, one, json_default, options)) value = tarn::str(value);
        }
        tarn::setitem(out, key, value);
    }
    return out;
}

// A record's JSON text, written as the Redis wrapper writes its values:
// compact orjson with the wrapper's `_JSON_OPTIONS` (numpy values, keys that
// are not text) and the default above; a record it still refuses goes out
// item by item.  Both names are looked up in the wrapper's module now.
py::object to_json(Ctx& c, py::handle record, py::handle json_default) {
    py::object options = tarn::getattr(wrapper_module(), ID("_JSON_OPTIONS"));
    py::object raw;
    auto failure = tarn::capture([&] { raw = dumps(c, record, json_default, options); });
    if (failure) {
        if (!failure->matches(PyExc_Exception) || !PyDict_Check(record.ptr())) throw *failure;
        raw = dumps(c, item_by_item(c, record, json_default, options), json_default, options);
    }
    return tarn::call_method(raw, ID("decode"), {ID("utf-8")});
}

// A copy of the Status record that later updates do not reach: updates put
// values into the record's lists in place, so those are copied too.  Taken
// under the mutex, so that the record is encoded without it (the encoding may
// run the values' own code) and never holds part of an update.
py::object snapshot(py::handle record) {
    py::dict copy;
    py::object items = tarn::iter(tarn::call_method(record, ID("items")));
    while (py::object item = tarn::next(items)) {
        auto [key, value] = tarn::unpack<2>(item);
        if (PyList_Check(value.ptr())) value = steal(PyList_GetSlice(value.ptr(), 0, PY_SSIZE_T_MAX));
        tarn::setitem(copy, key, value);
    }
    return copy;
}

// --- failures ----------------------------------------------------------------

// One kind of failure of the reporter's work.  It is logged at error level
// when it begins, with the error, and when it clears, with the number of
// failed tries; not at each try in between.
struct Trouble {
    const char* failing;  // "Cannot store the Status record in Redis"
    const char* cleared;  // "Stored the Status record in Redis again"
    Py_ssize_t failures = 0;
};

// A line of the reporter's own failure handling.  Should the logging itself
// fail, there is nowhere left to report to, and the reporter goes on.
template <class Line>
void log_failure(Ctx& c, Line&& line) {
    tarn::catch_exception([&] { log(c, ID("error"), line()); }, [](py::error_already_set&) {});
}

// Runs `body`, which returns whether it did the work `trouble` is about (a
// pass on which nothing was due clears nothing).  An error of the ordinary
// kind is kept from the reporter's thread and counted.  True when `body`
// raised nothing.
template <class Body>
bool attempt(Ctx& c, Trouble& trouble, Body&& body) {
    std::optional<bool> worked = tarn::catch_exception(
        [&] { return std::optional<bool>(body()); },
        [&](py::error_already_set& e) {
            if (trouble.failures++ == 0) {
                log_failure(c, [&] {
                    return tarn::text({trouble.failing, " - ", tarn::getattr(e.type(), ID("__name__")), ": ", e.value()});
                });
            }
            return std::optional<bool>();
        });
    if (!worked) return false;
    if (*worked && trouble.failures) {
        py::object failures = tarn::integer(trouble.failures);
        const char* tries = trouble.failures == 1 ? " failed try" : " failed tries";
        trouble.failures = 0;
        log_failure(c, [&] { return tarn::text({trouble.cleared, " after ", failures, tries}); });
    }
    return true;
}

// --- the reporter ----------------------------------------------------------------

py::object init(Ctx& c, py::handle self, py::handle node_id, py::handle node_name, py::handle node_type,
                py::handle log_interval, py::handle verbose) {
    py::object threading = c.g(ID("threading"));
    tarn::call_method(tarn::getattr(threading, ID("Thread")), ID("__init__"), {self});
    tarn::setattr(self, ID("_mutex"), tarn::call_method(threading, ID("Lock")));

    tarn::setattr(self, ID("node_id"), node_id);
    tarn::setattr(self, ID("node_name"), node_name);
    tarn::setattr(self, ID("node_type"), node_type);
    tarn::setattr(self, ID("log_interval"), log_interval);
    py::dict status;
    tarn::setitem(status, ID("ts"), tarn::integer(0));
    tarn::setitem(status, ID("id"), node_id);
    tarn::setitem(status, ID("name"), node_name);
    tarn::setitem(status, ID("msg_type"), ID("info"));
    tarn::setitem(status, ID("type"), node_type);
    tarn::setattr(self, ID("_status_buf"), status);
    tarn::setattr(self, ID("_error_buf"), py::dict());
    tarn::setattr(self, ID("_b_stop"), tarn::call_method(threading, ID("Event")));
    tarn::setattr(self, ID("verbose"), verbose);
    return py::none();
}

// Error step: the pending record goes out once the link is connected and
// more than `log_interval` seconds have passed since the previous one.
// Returns whether it went out.  A record that could not be sent is pending
// again, unless a newer one came meanwhile, and is tried at the next
// interval.
bool send_error(Ctx& c, py::handle self, py::handle link, py::handle json_default, double& last_sent) {
    if (!tarn::truth(tarn::getattr(self, ID("_error_buf"))) || !due(c, self, last_sent)) return false;
    // Until the link is connected the record stays pending: published now it
    // would be gone for good.
    if (!tarn::truth(tarn::call_method(tarn::getattr(link, ID("client")), ID("is_connected")))) return false;
    py::object record;
    {
        tarn::Held holding(tarn::getattr(self, ID("_mutex")));
        record = tarn::getattr(self, ID("_error_buf"));
        tarn::setattr(self, ID("_error_buf"), py::dict());
        holding.release();
    }
    py::object message;
    auto failure = tarn::capture([&] {
        message = to_json(c, record, json_default);
        py::object topic_prefix = prefix(c, ID("MQTT"), ID("CLOUD"));  // read before the node id
        py::object topic = joined(topic_prefix, tarn::getattr(self, ID("node_id")));
        tarn::call_method_kw(link, ID("publish"), {}, {{ID("topic"), topic}, {ID("message"), message}});
    });
    if (failure) {
        if (failure->matches(PyExc_Exception)) {
            tarn::Held holding(tarn::getattr(self, ID("_mutex")));
            if (!tarn::truth(tarn::getattr(self, ID("_error_buf")))) tarn::setattr(self, ID("_error_buf"), record);
            holding.release();
            last_sent = now(c);
        }
        throw *failure;
    }
    log(c, ID("warning"), tarn::text({"Published error message to MQTT - ", message}));
    last_sent = now(c);
    return true;
}

// Status step: every `log_interval` seconds, to MQTT and to Redis, each of
// which may fail on its own; either way the next try is at the next
// interval, with the record current then.
void send_status(Ctx& c, py::handle self, py::handle link, py::handle redis, py::handle json_default,
                 double& last_sent, Trouble& publishing, Trouble& storing) {
    bool is_due = false;
    py::object message;
    const bool published = attempt(c, publishing, [&] {
        is_due = due(c, self, last_sent);
        if (!is_due) return false;
        py::object record;
        {
            tarn::Held holding(tarn::getattr(self, ID("_mutex")));
            record = snapshot(tarn::getattr(self, ID("_status_buf")));
            holding.release();
        }
        message = to_json(c, record, json_default);
        py::object topic_prefix = prefix(c, ID("MQTT"), ID("DEBUG"));  // read before the node id
        py::object topic = joined(topic_prefix, tarn::getattr(self, ID("node_id")));
        tarn::call_method_kw(link, ID("publish"), {}, {{ID("topic"), topic}, {ID("message"), message}});
        return true;
    });
    if (!is_due) return;
    if (message) {
        attempt(c, storing, [&] {
            py::object make_key = c.g(ID("gen_redis_key_status"));  // looked up before the node id is read
            py::object key = tarn::call_kw(make_key, {}, {{ID("node_id"), tarn::getattr(self, ID("node_id"))}});
            tarn::call_method_kw(redis, ID("write_data"), {}, {{ID("redis_key"), key}, {ID("data"), message}});
            return true;
        });
    }
    attempt(c, publishing, [&] {
        if (published && tarn::truth(tarn::getattr(self, ID("verbose"))))
            log(c, ID("info"), tarn::text({"publish message - ", message}));
        last_sent = now(c);
        return false;
    });
}

void stop_link(py::handle link) {
    tarn::call_method(link, ID("stop"));
    tarn::call_method(link, ID("join"), {steal(PyFloat_FromDouble(0.5))});
}

py::object run(Ctx& c, py::handle self) {
    // Made for this run: the module keeps no function of its own for it.
    py::object json_default = tarn::make_function(tarn::spec<encode_default>("_json_default", {arg("value")}),
                                                  c.globals, c.g(ID("__name__")),
                                                  "StatusCaching.run.<locals>._json_default", false);
    Trouble creating{"Cannot create the reporter's MQTT link and Redis client",
                     "Created the reporter's MQTT link and Redis client"};
    Trouble sending_error{"Cannot send the Error record", "Sent the Error record"};
    Trouble publishing{"Cannot publish the Status record", "Published the Status record again"};
    Trouble storing{"Cannot store the Status record in Redis", "Stored the Status record in Redis again"};
    py::object link;
    py::object redis;
    auto create = [&] {
        return attempt(c, creating, [&] {
            if (!link) link = tarn::call(c.g(ID("TarnMqtt")));
            if (!redis) redis = tarn::call(c.g(ID("TarnRedis")));
            return true;
        });
    };
    auto ready = [&] { return link && redis; };  // what create() succeeding leaves
    auto failure = tarn::capture([&] {
        create();
        double last_error = 0.0;
        double last_status = 0.0;
        while (!tarn::truth(tarn::call_method(tarn::getattr(self, ID("_b_stop")), ID("is_set")))) {
            if (!ready()) create();
            if (ready()) {
                attempt(c, sending_error, [&] { return send_error(c, self, link, json_default, last_error); });
                send_status(c, self, link, redis, json_default, last_status, publishing, storing);
            }
            tarn::call_method(c.g(ID("time")), ID("sleep"), {steal(PyFloat_FromDouble(0.1))});
        }
    });
    if (failure) {
        // What the loop does not keep from its thread (an interrupt, a
        // failure of its own stop test or pause) ends it; the link's thread,
        // which keeps the process alive, must not outlive it.
        if (link) tarn::catch_exception([&] { stop_link(link); }, [](py::error_already_set&) {});
        throw *failure;
    }
    if (link) stop_link(link);
    return py::none();
}

// Puts `value` at `position` of a metric's list, list indexing rules.
void set_position(py::handle list, py::handle position, py::handle value) {
    tarn::setitem(list, position, value);
}

// Appends empty texts to a metric's list until it holds `size` positions.
// In one step, so that a size that cannot be had fails at once with
// MemoryError rather than after filling the memory one item at a time.
void pad(py::handle list, Py_ssize_t size) {
    const Py_ssize_t length = TARN_ENTER(PyObject_Length(list.ptr()));
    if (length < 0) tarn::throw_error();
    if (length >= size) return;
    py::object one = steal(PyList_New(1));
    PyList_SET_ITEM(one.ptr(), 0, ID("").inc_ref().ptr());
    py::object padding = steal(PySequence_Repeat(one.ptr(), size - length));
    if (PyList_CheckExact(list.ptr())) {
        if (PyList_SetSlice(list.ptr(), length, length, padding.ptr()) < 0) tarn::throw_error();
    } else {
        tarn::call_method(list, ID("extend"), {padding});
    }
}

py::object update_status_info(Ctx& c, py::handle self, py::handle info, py::handle source_idx) {
    const Py_ssize_t idx = PyLong_AsSsize_t(source_idx.ptr());
    if (idx == -1 && PyErr_Occurred()) tarn::throw_error();
    if (idx == PY_SSIZE_T_MAX) tarn::raise(PyExc_OverflowError, "cannot fit 'int' into an index-sized integer");
    py::object line;
    {
        tarn::Held holding(tarn::getattr(self, ID("_mutex")));
        py::object status = tarn::getattr(self, ID("_status_buf"));
        tarn::setitem(status, ID("ts"), whole_seconds(c));
        py::object items = tarn::iter(tarn::call_method(info, ID("items")));
        while (py::object item = tarn::next(items)) {
            py::handle key = PyTuple_GET_ITEM(item.ptr(), 0);
            py::handle value = PyTuple_GET_ITEM(item.ptr(), 1);
            py::object current = tarn::dict_get(status, key, py::none());
            if (current.is_none()) {
                py::list fresh;
                pad(fresh, idx + 1);
                set_position(fresh, source_idx, value);
                tarn::setitem(status, key, fresh);
            } else if (PyList_Check(current.ptr())) {
                pad(current, idx + 1);
                set_position(current, source_idx, value);
            } else {
                tarn::setitem(status, key, value);
            }
        }
        if (tarn::truth(tarn::getattr(self, ID("verbose")))) line = tarn::text({"Status info: ", status});
        holding.release();
    }
    if (line) log(c, ID("info"), line);
    return py::none();
}

py::object update_error_info(Ctx& c, py::handle self, py::handle msg) {
    py::dict record;
    tarn::setitem(record, ID("ts"), whole_seconds(c));
    tarn::setitem(record, ID("id"), tarn::getattr(self, ID("node_id")));
    tarn::setitem(record, ID("name"), tarn::getattr(self, ID("node_name")));
    tarn::setitem(record, ID("type"), tarn::getattr(self, ID("node_type")));
    tarn::setitem(record, ID("msg_type"), ID("error"));
    tarn::setitem(record, ID("message"), msg);
    {
        tarn::Held holding(tarn::getattr(self, ID("_mutex")));
        tarn::setattr(self, ID("_error_buf"), record);
        holding.release();
    }
    log(c, ID("warning"), tarn::text({"Updated error buf - ", record}));
    return py::none();
}

py::object info(Ctx& c, py::handle msg) {
    log(c, ID("info"), msg);
    return py::none();
}

py::object warning(Ctx& c, py::handle msg) {
    log(c, ID("warning"), msg);
    return py::none();
}

py::object error(Ctx&, py::handle self, py::handle msg) {
    tarn::call_method_kw(self, ID("update_error_info"), {}, {{ID("msg"), msg}});
    return py::none();
}

py::object stop(Ctx&, py::handle self) {
    tarn::call_method(tarn::getattr(self, ID("_b_stop")), ID("set"));
    return py::none();
}

py::object get_status_cache(Ctx& c, py::handle node_id, py::handle node_name, py::handle node_type) {
    py::object id = node_id.is_none() ? c.g(ID("NODE_ID")) : py::reinterpret_borrow<py::object>(node_id);
    py::object type = node_type.is_none() ? c.g(ID("NODE_TYPE")) : py::reinterpret_borrow<py::object>(node_type);
    return tarn::call(c.g(ID("StatusCaching")), {id, node_name, type});
}

}  // namespace

TARN_MODULE(status_cache, "Status reporter: the node's Status and Error records over MQTT, the Status in Redis.") {
    m.import("orjson");
    m.import("threading");
    m.import("time");
    m.import_from("tarn_sdk.logging", {"get_logger"});
    m.set("TarnMqtt", tarn::import_name("tarn_sdk.mqtt.mqtt_link", "MqttLink"));
    m.set("TarnRedis", tarn::import_name("tarn_sdk.redis.redis_wrapper", "RedisWrapper"));
    m.import_from("tarn_sdk.redis.utils", {"gen_redis_key_status"});
    m.import_from("tarn_sdk.constants", {"PREFIX", "NODE_ID", "NODE_TYPE"});
    m.set("STATUS_LOG_INTERVAL", tarn::integer(60));
    m.set("logger", tarn::call_kw(m.get("get_logger"), {}, {{ID("name"), ID("STATUS")}}));

    py::object thread = tarn::getattr(m.get("threading"), ID("Thread"));
    tarn::Class(m, "StatusCaching",
                "The node's status reporter, a thread that the node program starts.\n"
                "\n"
                "update_status_info() and error() may be called from any thread.  Once started,\n"
                "the reporter sends the Status record on the status topic and stores it under the\n"
                "node's status key about every `log_interval` seconds, and sends the latest\n"
                "pending Error record on the error topic once its MQTT link is connected.\n"
                "Values that JSON cannot hold are written as the Redis wrapper writes them\n"
                "(numpy values as numbers and lists, anything else as its str).  A failing send\n"
                "(Redis or the broker down) is logged at error level when it begins and when it\n"
                "clears, and tried again at the next interval; only stop() ends the thread,\n"
                "within about 0.1 s.\n"
                "\n"
                "Args:\n"
                "    node_id, node_name, node_type: this node, as the records name it.\n"
                "    log_interval: seconds between two sends of a record, default 60.\n"
                "    verbose: when true, each update and each Status send is logged.\n",
                py::make_tuple(thread))
        .attr("__slots__", py::make_tuple(py::str("_mutex")))
        .def<init>("__init__",
                   {arg("self"), arg("node_id", "str") = "", arg("node_name", "str") = "",
                    arg("node_type", "str") = "", arg("log_interval", "int") = m.get("STATUS_LOG_INTERVAL"),
                    arg("verbose") = false},
                   "None",
                   "Set the reporter up, not started: nothing is created, sent or logged.\n"
                   "\n"
                   "Returns None.  An argument of the wrong type raises TypeError.")
        .def<run>("run", {arg("self")}, "None",
                  "The reporter's loop, run by start() on the reporter's thread: creates the MQTT\n"
                  "link and the Redis client, then sends what is due every 0.1 s until stop().\n"
                  "\n"
                  "Returns None once stopped, after stopping its link.  Failures of the sends are\n"
                  "logged and tried again; they do not end the loop.")
        .def<update_status_info>("update_status_info",
                                 {arg("self"), arg("info", "dict"), arg("source_idx", "int")}, "None",
                                 "Merge `info` into the Status record: each value goes to position\n"
                                 "`source_idx` of its key's list (the fixed keys are replaced), and \"ts\"\n"
                                 "becomes now.\n"
                                 "\n"
                                 "Returns None.  A position that does not exist raises IndexError, and\n"
                                 "`info` changing size meanwhile raises RuntimeError; the keys handled\n"
                                 "before stay updated.")
        .def<update_error_info>("update_error_info", {arg("self"), arg("msg", "str")}, "None",
                                "Make a new Error record with `msg` the pending one, replacing one not\n"
                                "yet sent, and log it at warning level.\n"
                                "\n"
                                "Returns None.  A `msg` that is not a str raises TypeError.")
        .static_def<info>("info", {arg("msg", "str")}, "None",
                          "Write `msg` to the module's logger at info level.\n"
                          "\n"
                          "Returns None.  A `msg` that is not a str raises TypeError; errors of the\n"
                          "logger are raised as they are.")
        .static_def<warning>("warning", {arg("msg", "str")}, "None",
                             "Write `msg` to the module's logger at warning level.\n"
                             "\n"
                             "Returns None.  A `msg` that is not a str raises TypeError; errors of the\n"
                             "logger are raised as they are.")
        .def<error>("error", {arg("self"), arg("msg", "str")}, "None",
                    "Report an error: update_error_info(msg=msg).\n"
                    "\n"
                    "Returns None.  A `msg` that is not a str raises TypeError.")
        .def<stop>("stop", {arg("self")}, "None",
                   "Ask the reporter's thread to end; it does so within one pass (about 0.1 s,\n"
                   "more while a send is under way), stopping its link, with no last send.\n"
                   "\n"
                   "Returns None; never fails.")
        .finish();

    m.def<get_status_cache>("get_status_cache",
                            {arg("node_id", "Optional[str]") = py::none(), arg("node_name", "Optional[str]") = "",
                             arg("node_type", "Optional[str]") = ""},
                            "StatusCaching",
                            "Make the status reporter of this node; `node_id` and `node_type` left as\n"
                            "None come from NODE_ID and NODE_TYPE.\n"
                            "\n"
                            "Returns a new StatusCaching, not started, at each call.  A value that is\n"
                            "not a str (None for `node_name` included) raises TypeError.");
}
