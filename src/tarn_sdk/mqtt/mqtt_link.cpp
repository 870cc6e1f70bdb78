// tarn_sdk.mqtt.mqtt_link: one MQTT broker connection kept by a thread.
//
// MqttLink is a thread that its constructor starts.  Once a second it checks
// the client and connects again when the connection is down; the library's
// network thread acknowledges each connection (then every topic of
// `callbacks` is subscribed), hands over every received message (dispatched
// to the callable of its exact topic) and reports publishes.  An error in
// one of those callbacks is logged and the network thread goes on: letting
// it through would stop that thread while the connection still looked up.
#include "tarn/attrs.hpp"
#include "tarn/core.hpp"
#include "tarn/lookup.hpp"
#include "tarn/sync.hpp"

#include <algorithm>

namespace {

using tarn::arg;
using tarn::Ctx;

#define ID TARN_ID

using tarn::log;

// Runs `body`; an error of the Exception family is logged at error level
// with the line that `line(error)` makes, and goes no further.  Used on the
// library's network thread, which must keep running whatever a callback
// does; should even the logging fail, there is nowhere left to report to.
template <class Body, class Line>
void shielded(Ctx& c, Body&& body, Line&& line) {
    tarn::catch_exception(body, [&](py::error_already_set& e) {
        tarn::catch_exception([&] { log(c, ID("error"), line(e)); }, [](py::error_already_set&) {});
    });
}

// How much of an untrusted text a log line shows.
constexpr Py_ssize_t kShown = 200;

// `text` (a str) as a log line shows it: its first kShown characters, then
// " ... (<n> characters)" when it is longer.
py::object cut(py::handle text) {
    const Py_ssize_t n = PyUnicode_GetLength(text.ptr());
    if (n < 0) tarn::throw_error();
    if (n <= kShown) return py::reinterpret_borrow<py::object>(text);
    return tarn::text({tarn::steal(PyUnicode_Substring(text.ptr(), 0, kShown)), " ... (", tarn::integer(n),
                       " characters)"});
}

// A received payload or a topic as a log line shows it: the repr of its
// first kShown characters (bytes, for bytes), then its length when it is
// longer.  The repr's escapes keep a line break in the text (CR, LF, or one
// the broker lets through in a topic, such as U+2028) from starting a line
// of its own.  Anything else shows its repr, cut the same way.  A plain
// topic reads as before in the lines that quote it: 'a/b'.
py::object shown(py::handle payload) {
    PyObject* p = payload.ptr();
    if (PyUnicode_Check(p)) {
        const Py_ssize_t n = PyUnicode_GetLength(p);
        if (n < 0) tarn::throw_error();
        // an exact str, whose repr is the interpreter's own
        py::object head = tarn::steal(PyUnicode_Substring(p, 0, std::min(n, kShown)));
        if (n <= kShown) return tarn::repr(head);
        return tarn::text({tarn::Repr{head}, " ... (", tarn::integer(n), " characters)"});
    }
    if (PyBytes_Check(p) || PyByteArray_Check(p)) {
        const bool bytes = PyBytes_Check(p);
        const Py_ssize_t n = bytes ? PyBytes_GET_SIZE(p) : PyByteArray_GET_SIZE(p);
        const char* data = bytes ? PyBytes_AS_STRING(p) : PyByteArray_AS_STRING(p);
        py::object head = tarn::steal(PyBytes_FromStringAndSize(data, std::min(n, kShown)));
        if (n <= kShown) return tarn::repr(head);
        return tarn::text({tarn::Repr{head}, " ... (", tarn::integer(n), " bytes)"});
    }
    return cut(tarn::repr(payload));
}

// An error as the link's own failure lines show it: its repr, cut.
py::object shown_error(py::error_already_set& e) { return cut(tarn::repr(e.value())); }

// a < b, as a truth value.
bool less(py::handle a, py::handle b) { return tarn::compare(a, b, Py_LT); }

// version[0] < "2": the library predates the version-2 callback interface.
bool before_v2(py::handle version) { return less(tarn::getitem(version, tarn::integer(0)), ID("2")); }

py::object init(Ctx& c, py::handle self, py::handle host, py::handle port, py::handle subscribe_topics,
                py::handle verbose, py::handle username, py::handle password) {
    tarn::call_method(tarn::getattr(c.g(ID("threading")), ID("Thread")), ID("__init__"), {self});

    py::dict callbacks;
    if (!subscribe_topics.is_none()) {
        py::object topics = tarn::iter(subscribe_topics);
        while (py::object topic = tarn::next(topics)) {
            if (topic.is_none() || tarn::contains(callbacks, topic)) continue;
            tarn::setitem(callbacks, topic, tarn::getattr(self, ID("_on_tarn_msg_listen")));
        }
    }
    tarn::setattr(self, ID("callbacks"), callbacks);
    tarn::setattr(self, ID("host"), host);
    tarn::setattr(self, ID("port"), port);
    tarn::setattr(self, ID("verbose"), verbose);

    py::object client_class = tarn::getattr(c.g(ID("mqttc")), ID("Client"));
    py::object client =
        before_v2(c.g(ID("mqtt_v")))
            ? tarn::call(client_class)
            : tarn::call_kw(client_class, {},
                            {{ID("callback_api_version"), tarn::getattr(c.g(ID("CallbackAPIVersion")), ID("VERSION2"))}});
    tarn::setattr(self, ID("client"), client);
    // Reconnecting is the watch of `run` alone.  Left on, the library's own
    // retries park its network thread for up to two minutes between tries,
    // so the connections `run` makes meanwhile are never read (and the two
    // would race for the socket); off, the network thread ends with the
    // connection and `connect` starts a fresh one.
    tarn::setattr(client, ID("_reconnect_on_failure"), tarn::boolean(false));

    tarn::setattr(self, ID("_username"), username);
    tarn::setattr(self, ID("_password"), password);
    if (tarn::truth(username) && tarn::truth(password))
        tarn::call_method(client, ID("username_pw_set"), {username, password});

    tarn::setattr(client, ID("on_connect"), tarn::getattr(self, ID("_on_connect")));
    tarn::setattr(client, ID("on_publish"), tarn::getattr(self, ID("_on_publish")));
    tarn::setattr(client, ID("on_message"), tarn::getattr(self, ID("_on_message")));

    py::object threading = c.g(ID("threading"));
    tarn::setattr(self, ID("_b_stop"), tarn::call_method(threading, ID("Event")));
    tarn::setattr(self, ID("_lock"), tarn::call_method(threading, ID("Lock")));
    tarn::setattr(self, ID("msg_subscribed"), py::dict());

    tarn::call_method(self, ID("start"));
    return py::none();
}

py::object connect(Ctx& c, py::handle self) {
    bool connected = tarn::catch_exception(
        [&] {
            py::object client = tarn::getattr(self, ID("client"));  // read before host and port
            tarn::call_method_kw(client, ID("connect"), {},
                                 {{ID("host"), tarn::getattr(self, ID("host"))},
                                  {ID("port"), tarn::getattr(self, ID("port"))}});
            return true;
        },
        [&](py::error_already_set& e) {
            log(c, ID("error"),
                tarn::text({"Failed to connect to ", tarn::getattr(self, ID("host")), ":",
                            tarn::getattr(self, ID("port")), " - ", e.value()}));
            return false;
        });
    if (!connected) return tarn::boolean(false);
    tarn::call_method(tarn::getattr(self, ID("client")), ID("loop_start"));
    return tarn::boolean(true);
}

py::object run(Ctx&, py::handle self) {
    for (;;) {
        if (tarn::truth(tarn::call_method(tarn::getattr(self, ID("_b_stop")), ID("is_set")))) return py::none();
        if (!tarn::truth(tarn::call_method(tarn::getattr(self, ID("client")), ID("is_connected"))))
            tarn::call_method(self, ID("connect"));
        // The 1 s pause waits on the stop event, so that stop() ends the
        // thread at once: whoever stops a link and joins it briefly (the
        // status reporter waits 0.5 s) must not leave it running.
        tarn::call_method(tarn::getattr(self, ID("_b_stop")), ID("wait"), {tarn::integer(1)});
    }
}

py::object disconnect(Ctx&, py::handle self) {
    tarn::call_method(tarn::getattr(self, ID("client")), ID("loop_stop"));
    tarn::call_method(tarn::getattr(self, ID("client")), ID("disconnect"));
    return py::none();
}

py::object on_connect(Ctx& c, py::handle self, py::handle, py::handle, py::handle, py::handle reason_code,
                      py::handle) {
    shielded(
        c,
        [&] {
            py::object code = tarn::lookup_attr(reason_code, ID("value"));
            if (!code) code = py::reinterpret_borrow<py::object>(reason_code);
            log(c, ID("info"), tarn::text({"Connected with result code ", code}));
            if (!tarn::eq(code, tarn::integer(0))) return;
            // A copy of the keys: callers may change `callbacks` meanwhile.
            py::object callbacks = tarn::getattr(self, ID("callbacks"));
            py::object topics = tarn::steal(TARN_ENTER(PySequence_List(callbacks.ptr())));
            for (py::handle topic : py::reinterpret_borrow<py::list>(topics)) {
                shielded(
                    c, [&] { tarn::call_method_kw(self, ID("subscribe"), {}, {{ID("topic"), topic}}); },
                    [&](py::error_already_set& e) {
                        return tarn::text({"Failed to subscribe topic ", shown(topic), " - ", shown_error(e)});
                    });
            }
        },
        [&](py::error_already_set& e) {
            return tarn::text({"Failed to handle the connection acknowledgement - ", shown_error(e)});
        });
    return py::none();
}

py::object on_message(Ctx& c, py::handle self, py::handle, py::handle, py::handle msg) {
    py::object topic;
    shielded(
        c,
        [&] {
            topic = tarn::getattr(msg, ID("topic"));
            py::object payload = tarn::call_method(tarn::getattr(msg, ID("payload")), ID("decode"), {ID("utf-8")});
            if (tarn::truth(tarn::getattr(self, ID("verbose"))))
                log(c, ID("info"),
                    tarn::text({"Received a message(`", shown(payload), "`) on topic: `", shown(topic), "`"}));
            py::object callbacks = tarn::getattr(self, ID("callbacks"));
            py::object callback = tarn::dict_get(callbacks, topic, py::none());
            if (PyCallable_Check(callback.ptr())) {
                tarn::call_kw(tarn::getitem(callbacks, topic), {}, {{ID("topic"), topic}, {ID("msg"), payload}});
            } else {
                log(c, ID("error"), tarn::text({"Callback of topic ", shown(topic), " is not callable!"}));
            }
        },
        [&](py::error_already_set& e) {
            if (!topic) return tarn::text({"Failed to handle a message - ", shown_error(e)});
            return tarn::text({"Failed to handle a message on topic ", shown(topic), " - ", shown_error(e)});
        });
    return py::none();
}

py::object on_publish(Ctx& c, py::handle self, py::handle, py::handle, py::handle mid, py::handle, py::handle) {
    shielded(
        c,
        [&] {
            if (tarn::truth(tarn::getattr(self, ID("verbose"))))
                log(c, ID("info"), tarn::text({"Published message with ID: ", mid}));
        },
        [&](py::error_already_set& e) {
            return tarn::text({"Failed to handle the publish of message ", mid, " - ", shown_error(e)});
        });
    return py::none();
}

py::object publish(Ctx&, py::handle self, py::handle topic, py::handle message) {
    auto [result_code, mid] =
        tarn::unpack<2>(tarn::call_method(tarn::getattr(self, ID("client")), ID("publish"), {topic, message}));
    (void)result_code;
    py::object connected = tarn::call_method(tarn::getattr(self, ID("client")), ID("is_connected"));
    return py::make_tuple(connected, mid);
}

py::object subscribe(Ctx&, py::handle self, py::handle topic) {
    tarn::call_method(tarn::getattr(self, ID("client")), ID("subscribe"), {topic});
    return py::none();
}

py::object unsubscribe(Ctx&, py::handle self, py::handle topic) {
    tarn::call_method(tarn::getattr(self, ID("client")), ID("unsubscribe"), {topic});
    return py::none();
}

py::object stop(Ctx&, py::handle self) {
    tarn::call_method(tarn::getattr(self, ID("_b_stop")), ID("set"));
    return py::none();
}

py::object on_tarn_msg_listen(Ctx& c, py::handle self, py::handle topic, py::handle msg) {
    py::object value = tarn::catch_exception(
        [&] { return tarn::call_method(c.g(ID("json")), ID("loads"), {msg}); },
        [&](py::error_already_set& e) {
            log(c, ID("error"), tarn::text({"Failed to parse subscribed message(", shown(msg), ") - ", e.value()}));
            return py::object();
        });
    if (!value) return py::none();
    tarn::Held holding(tarn::getattr(self, ID("_lock")));
    py::object stored = tarn::getattr(self, ID("msg_subscribed"));
    // Only a JSON object has top-level keys; every other value shares the
    // slot of the objects without "source_key".
    if (PyDict_Check(value.ptr()) && tarn::contains(value, ID("source_key"))) {
        tarn::setitem(stored, topic, value);
    } else {
        tarn::setitem(stored, tarn::integer(0), value);
    }
    holding.release();
    return py::none();
}

py::object get_last_published_msg(Ctx& c, py::handle self) {
    return tarn::catch_exception([&] { return tarn::getattr(self, ID("msg_subscribed")); },
                                 [&](py::error_already_set& e) -> py::object {
                                     if (tarn::truth(tarn::getattr(self, ID("verbose"))))
                                         log(c, ID("warning"), e.value());
                                     return py::dict();
                                 });
}

}  // namespace

TARN_MODULE(mqtt_link, "MQTT link: one broker connection kept by a thread, messages dispatched by topic.") {
    py::object os = m.import("os");
    m.import("threading");
    m.import("time");
    m.import_as("paho.mqtt.client", "mqttc");
    py::object mqtt = m.import_as("paho.mqtt", "mqtt");
    m.import_from("paho.mqtt.client", {"CallbackAPIVersion"});
    m.import("json");
    m.import_from("typing", {"Optional"});
    m.import_from("tarn_sdk.logging", {"get_logger"});
    m.set("logger", tarn::call_kw(m.get("get_logger"), {}, {{ID("name"), ID("MQTT")}}));
    m.set("DEFAULT_MQTT_HOST", ID("127.0.0.1"));
    m.set("DEFAULT_MQTT_PORT", tarn::integer(1883));
    py::object version = tarn::getattr(mqtt, ID("__version__"));
    m.set("mqtt_v", version);

    if (before_v2(version))
        tarn::call_method(m.get("logger"), ID("info"), {tarn::text({"mqtt version is ", version, " "})});

    py::object host_default = tarn::call_method(tarn::getattr(os, ID("environ")), ID("get"),
                                                {ID("MQTT_HOST"), m.get("DEFAULT_MQTT_HOST")});

    py::object thread = tarn::getattr(m.get("threading"), ID("Thread"));
    tarn::Class(m, "MqttLink",
                "A thread that keeps one MQTT broker connection and dispatches messages by topic.\n"
                "\n"
                "The constructor starts the thread.  It connects at once and, while not stopped,\n"
                "checks the connection once a second and connects again when it is down.  Each\n"
                "acknowledged connection subscribes every topic of `callbacks`; each message is\n"
                "handed to the callable of its exact topic as callback(topic=..., msg=...), on the\n"
                "library's network thread.\n"
                "\n"
                "Args:\n"
                "    host: broker host; defaults to the MQTT_HOST environment variable as it was\n"
                "        when this module was loaded, else \"127.0.0.1\".\n"
                "    port: broker port, default 1883; numbers are truncated to integers.\n"
                "    subscribe_topics: topics whose messages go to the default callback, which\n"
                "        keeps the last JSON object received (see get_last_published_msg).\n"
                "    verbose: True, False or None; when true every message (its payload escaped and\n"
                "        cut to 200 characters, as the parse-error line shows it) and publish is logged.\n"
                "    username, password: broker credentials, used when both are given.\n",
                py::make_tuple(thread))
        .def<init>("__init__",
                   {arg("self"), arg("host", "str") = host_default, arg("port", "Optional[int]") = 1883,
                    arg("subscribe_topics", "Optional[list]") = py::none(), arg("verbose", "Optional[bool]") = false,
                    arg("username") = py::none(), arg("password") = py::none()},
                   "None",
                   "Set the link up and start its thread (see the class).\n"
                   "\n"
                   "Returns None.  A wrong argument raises TypeError, and an error of the\n"
                   "library's client creation is raised as it is; the thread is not started then.")
        .def<connect>("connect", {arg("self")}, "bool",
                      "One connection attempt: the library's connect, then its network loop.\n"
                      "\n"
                      "Returns True when the library took the connect call (the broker answers\n"
                      "later, in _on_connect), False when the connect raised; that failure is\n"
                      "logged at error level.  An error of the network loop's start is raised.")
        .def<run>("run", {arg("self")}, "None",
                  "Body of the link's thread, started by the constructor: until stop(), check the\n"
                  "connection once a second and connect again when it is down.\n"
                  "\n"
                  "Returns None once stopped.  An error that escapes a check ends the thread.")
        .def<disconnect>("disconnect", {arg("self")}, "None",
                         "Stop the library's network loop, then disconnect.\n"
                         "\n"
                         "Returns None; the library's errors are raised.  While the link's thread\n"
                         "runs it connects again within about a second; after stop() the\n"
                         "disconnection is for good.")
        .def<on_connect>("_on_connect",
                         {arg("self"), arg("client"), arg("userdata"), arg("flags"), arg("reason_code"),
                          arg("properties")},
                         nullptr,
                         "The library's connect callback: logs the result code and, when it is 0,\n"
                         "subscribes every topic of `callbacks`.\n"
                         "\n"
                         "Returns None.  A subscription the library refuses is logged at error\n"
                         "level and the other topics are still subscribed.")
        .def<on_message>("_on_message", {arg("self"), arg("client"), arg("userdata"), arg("msg")}, nullptr,
                         "The library's message callback: hands the message to the callable of its\n"
                         "exact topic in `callbacks`, as callback(topic=..., msg=payload text).\n"
                         "\n"
                         "Returns None.  A topic without a callable entry, a payload that is not\n"
                         "UTF-8 or a callback that raises is logged at error level; the message is\n"
                         "dropped and later messages are dispatched as before.")
        .def<on_publish>("_on_publish",
                         {arg("self"), arg("client"), arg("userdata"), arg("mid"), arg("reason_code") = py::none(),
                          arg("properties") = py::none()},
                         nullptr,
                         "The library's publish callback: logs the message id when verbose.\n"
                         "\n"
                         "Returns None; a failure to log is itself logged at error level.")
        .def<publish>("publish", {arg("self"), arg("topic"), arg("message")}, "tuple",
                      "Publish `message` on `topic` (QoS 0, not retained).\n"
                      "\n"
                      "Returns (connected, message id).  connected False means the link is down\n"
                      "and the message was not sent.  The library's errors (an invalid topic, a\n"
                      "payload of the wrong type) are raised.")
        .def<subscribe>("subscribe", {arg("self"), arg("topic")}, "None",
                        "Subscribe `topic` now.  It is not added to `callbacks`, so it is not\n"
                        "subscribed again after a reconnection.\n"
                        "\n"
                        "Returns None; the library's errors are raised.")
        .def<unsubscribe>("unsubscribe", {arg("self"), arg("topic")}, "None",
                          "Unsubscribe `topic`.  A topic of `callbacks` is subscribed again at the\n"
                          "next acknowledged connection.\n"
                          "\n"
                          "Returns None; the library's errors are raised.")
        .def<stop>("stop", {arg("self")}, "None",
                   "Ask the link's thread to end; it does so at once, or once a connection\n"
                   "attempt in progress returns.  The connection stays up and messages are\n"
                   "still dispatched until disconnect().\n"
                   "\n"
                   "Returns None; never fails.")
        .def<on_tarn_msg_listen>("_on_tarn_msg_listen", {arg("self"), arg("topic"), arg("msg")}, "None",
                                 "The default topic callback: keeps the JSON value of `msg` in\n"
                                 "`msg_subscribed`, under `topic` when it is an object with a top-level\n"
                                 "\"source_key\", else under 0 (one slot for all such values).\n"
                                 "\n"
                                 "Returns None.  A payload that is not JSON is logged at error level\n"
                                 "(its first 200 characters) and dropped.")
        .def<get_last_published_msg>("get_last_published_msg", {arg("self")}, "dict",
                                     "The live `msg_subscribed` dictionary, not a copy: later messages\n"
                                     "keep changing it (hold `_lock` to walk it).\n"
                                     "\n"
                                     "Returns a new empty dictionary when the attribute cannot be read,\n"
                                     "with a warning line when verbose.")
        .finish();
}
