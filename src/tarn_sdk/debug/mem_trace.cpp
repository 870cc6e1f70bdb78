// tarn_sdk.debug.mem_trace: heap and garbage-collector diagnostics for a
// long-running node.
//
// MemTraceManager is a threading.Thread that is never started: its owner
// calls tracemalloc_check() from its own loop.  Without debug a check is one
// full collection; with debug the manager traces allocations from its
// construction on and each check logs the top allocation sites, the traced
// memory, the growth against the first and the previous snapshot, and the
// collector's counts around a full collection.
#include "tarn/attrs.hpp"
#include "tarn/core.hpp"
#include "tarn/lookup.hpp"

namespace {

using tarn::arg;
using tarn::Ctx;

#define ID TARN_ID

// self.logger.info(<line>): the logger's method is looked up before the line
// is built, as Python evaluates the call.
template <class Line>
void info(py::handle self, Line&& line) {
    py::object method = tarn::getattr(tarn::getattr(self, ID("logger")), ID("info"));
    tarn::call(method, {line()});
}

// Divides bytes by 1024 with true division, then applies format(value, spec): 3072 with ".2f"
// gives "3.00", and 1536 with ".1f" gives "1.5".
py::object kib(py::handle bytes, py::handle spec) {
    py::object unit = tarn::integer(1024);
    py::object value = tarn::binary(PyNumber_TrueDivide, bytes, unit);
    return tarn::steal(TARN_ENTER(PyObject_Format(value.ptr(), spec.ptr())));
}

// sum(stat.size for stat in stats)
py::object total_size(Ctx& c, py::handle stats) {
    // Gathers the sizes into a list in one pass over stats, then hands an iterator over that list
    // to the builtin sum; an empty stats gives 0.
    py::object sum = c.builtin(ID("sum"));
    py::list sizes;
    py::object it = tarn::iter(stats);
    while (py::object stat = tarn::next(it)) tarn::append(sizes, tarn::getattr(stat, ID("size")));
    return tarn::call(sum, {tarn::iter(sizes)});
}

py::object slice(py::handle start, py::handle stop) {
    // Builds slice(start, stop) with no step; passing None as start gives [:stop]. A NULL result
    // carries a Python error, which throw_error raises.
    py::object s = py::reinterpret_steal<py::object>(PySlice_New(start.ptr(), stop.ptr(), nullptr));
    if (!s) tarn::throw_error();
    return s;
}


py::object init(Ctx& c, py::handle self, py::handle limit, py::handle logger, py::handle debug) {
    // super().__init__()
    tarn::call_method(tarn::super_of(c, self, ID("__init__")), ID("__init__"));
    // A logger of None is replaced by get_logger("tracemalloc"), taken from tarn_sdk.logging; any
    // other value is kept as given.
    tarn::setattr(self, ID("logger"), logger.is_none() ? tarn::call(c.g(ID("get_logger")), {ID("tracemalloc")})
                                                       : py::reinterpret_borrow<py::object>(logger));
    tarn::setattr(self, ID("debug"), debug);
    tarn::setattr(self, ID("_limit"), limit);
    // Both snapshots start as None, so compare_snapshots skips each comparison whose snapshot was
    // never taken.
    tarn::setattr(self, ID("_first_tm_snapshot"), py::none());
    tarn::setattr(self, ID("_last_tm_snapshot"), py::none());
    // debug is read back from the attribute just set, not from the argument. Tracing has to start
    // before take_snapshot, which tracemalloc refuses while tracing is off.
    if (tarn::truth(tarn::getattr(self, ID("debug")))) {
        tarn::call_method(c.g(ID("tracemalloc")), ID("start"));
        tarn::setattr(self, ID("_first_tm_snapshot"), tarn::call_method(c.g(ID("tracemalloc")), ID("take_snapshot")));
    }
    return py::none();
}

py::object display_top_trace_scripts(Ctx& c, py::handle self, py::handle snapshot, py::handle key_type) {
    py::object filter = tarn::getattr(c.g(ID("tracemalloc")), ID("Filter"));
    // The two filters are made in the order the tuple lists them.
    py::object importing = tarn::call(filter, {Py_False, ID("<frozen importlib._bootstrap>")});
    py::object unknown = tarn::call(filter, {Py_False, ID("<unknown>")});
    py::object filters = py::make_tuple(importing, unknown);
    py::object filtered = tarn::call_method(snapshot, ID("filter_traces"), {filters});
    // statistics() returns the groups sorted largest first, so the slices below take the biggest
    // sites first.
    py::object top_stats = tarn::call_method(filtered, ID("statistics"), {key_type});

    info(self, [&] { return tarn::text({"leak.tm - Top ", tarn::getattr(self, ID("_limit")), " lines"}); });
    // _limit is read from self at this point rather than stored at construction. With _limit 10
    // this takes the ten largest sites, numbered from 1.
    py::object listed = tarn::iter(tarn::getitem(top_stats, slice(Py_None, tarn::getattr(self, ID("_limit")))));
    Py_ssize_t index = 0;
    while (py::object stat = tarn::next(listed)) {
        index++;
        // Only the first frame of each statistic's traceback gives the file and line that are
        // logged.
        py::object frame = tarn::getitem(tarn::getattr(stat, ID("traceback")), tarn::integer(0));
        info(self, [&] {
            return tarn::text({"leak.tm -  #", tarn::integer(index), ": ", tarn::getattr(frame, ID("filename")), ":",
                               tarn::getattr(frame, ID("lineno")), ": ",
                               kib(tarn::getattr(stat, ID("size")), ID(".2f")), "KiB"});
        });
        // linecache.getline gives an empty string for a line it cannot read, and after strip()
        // that line is not logged.
        py::object getline = tarn::getattr(c.g(ID("linecache")), ID("getline"));
        py::object line = tarn::call_method(
            tarn::call(getline, {tarn::getattr(frame, ID("filename")), tarn::getattr(frame, ID("lineno"))}),
            ID("strip"));
        if (tarn::truth(line)) info(self, [&] { return tarn::text({"leak.tm - \t", line}); });
    }

    // The statistics beyond _limit are only summed. With 25 of them and _limit 10, one line
    // reports "15 other" and their total in KiB.
    py::object other = tarn::getitem(top_stats, slice(tarn::getattr(self, ID("_limit")), Py_None));
    if (tarn::truth(other)) {
        info(self, [&] {
            py::object count = tarn::call(c.builtin(ID("len")), {other});
            return tarn::text({"leak.tm -  ", count, " other: ", kib(total_size(c, other), ID(".1f")), " KiB"});
        });
    }
    // The total covers every statistic, the listed ones and the rest alike.
    info(self, [&] {
        return tarn::text({"leak.tm -  Total allocated size: ", kib(total_size(c, top_stats), ID(".1f")), " KiB"});
    });
    return py::none();
}

void compare_with(py::handle self, py::handle current, py::handle earlier, const char* header, const char* prefix) {
    info(self, [&] { return tarn::text({header}); });
    // compare_to groups by line and orders the differences largest first; the header is logged
    // even when there are no differences.
    py::object diffs = tarn::call_method(current, ID("compare_to"), {earlier, ID("lineno")});
    py::object first_ten = tarn::iter(tarn::getitem(diffs, slice(Py_None, tarn::integer(10))));
    while (py::object diff = tarn::next(first_ten)) info(self, [&] { return tarn::text({prefix, diff}); });
}

py::object compare_snapshots(Ctx&, py::handle self, py::handle cur_tm_snapshot) {
    py::object first = tarn::getattr(self, ID("_first_tm_snapshot"));
    // Inside a check, _first_tm_snapshot is set whenever debug was true at construction.
    if (!first.is_none())
        compare_with(self, cur_tm_snapshot, first, "leak.tm - compare with first: =======================",
                     "leak.tm - compare with first: ");
    py::object last = tarn::getattr(self, ID("_last_tm_snapshot"));
    // On the first check _last_tm_snapshot is still None, so only the comparison with the first
    // snapshot is logged.
    if (!last.is_none())
        compare_with(self, cur_tm_snapshot, last, "leak.tm - compare with last: =======================",
                     "leak.tm - compare with last: ");
    return py::none();
}

py::object tracemalloc_check(Ctx& c, py::handle self) {
    // Without debug, a check is one full collection and logs nothing. It returns True in both
    // modes.
    if (!tarn::truth(tarn::getattr(self, ID("debug")))) {
        tarn::call_method(c.g(ID("gc")), ID("collect"));
        return tarn::boolean(true);
    }
    py::object cur = tarn::call_method(c.g(ID("tracemalloc")), ID("take_snapshot"));
    // The two steps are called through self by keyword, so a subclass's override of either one is
    // used.
    tarn::call_method_kw(self, ID("display_top_trace_scripts"), {}, {{ID("snapshot"), cur}});
    // get_traced_memory returns the current and the peak traced size, in bytes.
    auto [size, peak] = tarn::unpack<2>(tarn::call_method(c.g(ID("tracemalloc")), ID("get_traced_memory")));
    info(self, [&] { return tarn::text({"leak.tm - get_traced_memory: ", size, ", ", peak}); });
    // Runs before _last_tm_snapshot is replaced, so "last" is the snapshot of the previous check.
    tarn::call_method_kw(self, ID("compare_snapshots"), {}, {{ID("cur_tm_snapshot"), cur}});
    tarn::setattr(self, ID("_last_tm_snapshot"), tarn::call_method(c.g(ID("copy")), ID("copy"), {cur}));
    // The three lines run in order: the collector's counts, the number collect() returns, then the
    // counts again, so the report shows the state before and after one full collection.
    info(self, [&] { return tarn::text({"leak.gc - get_count (before): ", tarn::call_method(c.g(ID("gc")), ID("get_count"))}); });
    info(self, [&] { return tarn::text({"leak.gc - collect: ", tarn::call_method(c.g(ID("gc")), ID("collect"))}); });
    info(self, [&] { return tarn::text({"leak.gc - get_count (after): ", tarn::call_method(c.g(ID("gc")), ID("get_count"))}); });
    return tarn::boolean(true);
}

py::object stop(Ctx& c, py::handle self) {
    // Tracing runs only in debug mode, so only then is there tracing to stop; tracemalloc.stop
    // also drops the traces gathered so far.
    if (tarn::truth(tarn::getattr(self, ID("debug")))) tarn::call_method(c.g(ID("tracemalloc")), ID("stop"));
    return py::none();
}

}  // namespace

TARN_MODULE(mem_trace, "Heap and garbage-collector diagnostics.") {
    m.import("copy");
    m.import("gc");
    m.import("linecache");
    py::object threading = m.import("threading");
    m.import("tracemalloc");
    m.import("logging");
    m.import_from("typing", {"Optional"});
    m.import_from("tarn_sdk.logging", {"get_logger"});

    // The base is threading.Thread, but nothing here calls start(), and the owner drives the
    // checks.
    tarn::Class(m, "MemTraceManager",
                "Heap and garbage-collector diagnostics, driven by its owner's loop.\n"
                "\n"
                "A thread class that is never started: call tracemalloc_check() as often as\n"
                "wanted and stop() at shut-down.\n"
                "\n"
                "Args:\n"
                "    limit: how many allocation sites a report lists; numbers are truncated.\n"
                "    logger: where the report goes (info level); None takes the \"tracemalloc\" logger.\n"
                "    debug: when true, tracing starts now and each check logs a report; otherwise\n"
                "        a check is one full garbage collection and logs nothing.\n",
                py::make_tuple(tarn::getattr(threading, ID("Thread"))))
        .def<init>("__init__",
                   {arg("self"), arg("limit", "int") = 10, arg("logger", "Optional[logging.Logger]") = py::none(),
                    arg("debug", "bool") = false},
                   "None")
        .def<display_top_trace_scripts>(
            "display_top_trace_scripts",
            {arg("self"), arg("snapshot", "tracemalloc.Snapshot"), arg("key_type", "str") = "lineno"}, "None",
            "Log the largest allocation sites of snapshot, the rest and the total.")
        .def<compare_snapshots>("compare_snapshots", {arg("self"), arg("cur_tm_snapshot", "tracemalloc.Snapshot")},
                                "None", "Log the 10 largest differences against the first and the last snapshot.")
        .def<tracemalloc_check>("tracemalloc_check", {arg("self")}, "bool",
                                "One check: a full collection, and the report in debug mode.  Returns True.")
        .def<stop>("stop", {arg("self")}, "None", "End tracing when in debug mode.")
        .finish();
}
