import re
import subprocess
import sys
import threading
import tracemalloc
import uuid

import pytest

from tarn_sdk.logging import log_tags
from tarn_sdk.logging.log_tags import ErrorType, EventType, LogTagsGenerator

SESSION = re.compile(r"SES-([a-z0-9]{1,8})-(\d+)-([0-9a-f]{8})\Z")


@pytest.fixture
def gen():
    return LogTagsGenerator("abcdef1234567890", 2)


def count_of(identifier):
    return int(identifier.rsplit("-", 1)[1])


# --- tables and module ----------------------------------------------------------


def table(cls):
    return [(k, v) for k, v in vars(cls).items() if not k.startswith("__")]


def test_token_tables_hold_the_usual_tokens_in_order():
    assert table(ErrorType) == [
        ("FRAME_CAPTURE", "FRAME"), ("REDIS_READ", "REDIS_READ"), ("REDIS_WRITE", "REDIS_WRITE"),
        ("INITIALIZATION", "INIT"), ("HEALTH_CHECK", "HEALTH"), ("CONNECTION", "CONN"),
        ("CONFIGURATION", "CONFIG"), ("PROCESSING", "PROC"), ("DETECTION", "DETECT"), ("FILTERING", "FILTER"),
        ("QUEUE_FULL", "QUEUE_FULL"), ("QUEUE_EMPTY", "QUEUE_EMPTY"), ("MQTT", "MQTT"), ("GENERAL", "GEN")]
    assert table(EventType) == [
        ("START", "START"), ("STOP", "STOP"), ("RESTART", "RESTART"), ("TRIGGER", "TRIGGER"),
        ("HEALTH_OK", "HEALTH_OK"), ("METADATA_INIT", "META_INIT"), ("FRAME_RECEIVED", "FRAME_RX"),
        ("FRAME_DUPLICATE", "FRAME_DUP"), ("DETECTION_COMPLETE", "DETECT_OK"), ("GENERAL", "EVT")]
    for cls in (ErrorType, EventType, LogTagsGenerator):
        assert cls.__bases__ == (object,) and cls.__module__ == "tarn_sdk.logging.log_tags"


def test_module_defines_its_classes_in_order_and_binds_only_what_it_uses():
    names = [k for k in vars(log_tags) if not k.startswith("__")]
    assert names == ["threading", "uuid", "ErrorType", "EventType", "LogTagsGenerator"]
    assert log_tags.threading is threading and log_tags.uuid is uuid
    assert [k for k in vars(LogTagsGenerator) if not k.startswith("__") or k == "__init__"] == [
        "__init__", "generate_session_id", "generate_error_id", "generate_event_id", "get_session_id",
        "format_log_with_id", "format_log_with_session"]


def test_type_defaults_are_taken_once_when_the_class_is_defined(monkeypatch):
    monkeypatch.setattr(ErrorType, "GENERAL", "OTHER")
    monkeypatch.setattr(EventType, "GENERAL", "OTHER")
    g = LogTagsGenerator("xyz", 1)
    assert g.generate_error_id() == "ERR-GEN-xyz-1-1"
    assert g.generate_event_id() == "EVT-EVT-xyz-1-1"


# --- constructor ------------------------------------------------------------------


def test_new_generator_state(gen):
    assert vars(gen).keys() == {"node_id", "source_idx", "_session_id", "_error_counter", "_event_counter", "_lock"}
    assert list(vars(gen))[:5] == ["node_id", "source_idx", "_session_id", "_error_counter", "_event_counter"]
    assert (gen.node_id, gen.source_idx, gen._session_id, gen._error_counter, gen._event_counter) == (
        "abcdef1234567890", 2, None, 0, 0)
    assert type(gen._lock) is type(threading.Lock())
    assert gen._lock is not LogTagsGenerator("abcdef1234567890", 2)._lock


@pytest.mark.parametrize(
    "args, message",
    [
        ((None, 1), r"Argument 'node_id' has incorrect type \(expected str, got NoneType\)"),
        ((b"abc", 1), r"Argument 'node_id' has incorrect type \(expected str, got bytes\)"),
        (("abc", "1"), r"Argument 'source_idx' has incorrect type \(expected int, got str\)"),
        (("abc", None), r"Argument 'source_idx' has incorrect type \(expected int, got NoneType\)"),
    ],
)
def test_constructor_argument_checks(args, message):
    with pytest.raises(TypeError, match=message):
        LogTagsGenerator(*args)


def test_source_index_is_truncated():
    g = LogTagsGenerator(node_id="n", source_idx=3.9)
    assert g.source_idx == 3 and type(g.source_idx) is int
    assert g.generate_error_id() == "ERR-GEN-n-3-1"


# --- identifiers -------------------------------------------------------------------


def test_session_identifier_is_made_once_and_kept(gen):
    assert gen.get_session_id() is None
    first = gen.generate_session_id()
    node, index, _ = SESSION.match(first).groups()
    assert (node, index) == ("abcdef12", "2")
    assert gen.generate_session_id() == first and gen.generate_session_id(False) == first
    assert gen.get_session_id() == first


@pytest.mark.parametrize("force", [True, 1, "yes"])
def test_forced_session_identifier_replaces_it_and_leaves_counters_alone(gen, force):
    gen.generate_error_id()
    gen.generate_event_id()
    first = gen.generate_session_id()
    forced = gen.generate_session_id(force=force)
    assert SESSION.match(forced) and forced != first
    assert gen.get_session_id() == forced
    assert gen.format_log_with_session("hello") == "[%s] hello" % forced
    assert (gen._error_counter, gen._event_counter) == (1, 1)


@pytest.mark.parametrize("force", [False, None, 0, ""])
def test_false_force_keeps_the_session_identifier(gen, force):
    first = gen.generate_session_id()
    assert gen.generate_session_id(force) == first


def test_short_node_ids_are_used_whole():
    g = LogTagsGenerator("xyz", 1)
    assert g.generate_error_id() == "ERR-GEN-xyz-1-1"
    assert g.generate_event_id() == "EVT-EVT-xyz-1-1"
    assert SESSION.match(LogTagsGenerator("abc", 0).generate_session_id()).group(1, 2) == ("abc", "0")


@pytest.mark.parametrize(
    "method, token, prefix",
    [
        ("generate_error_id", ErrorType.FRAME_CAPTURE, "ERR-FRAME-"),
        ("generate_error_id", "custom-type", "ERR-custom-type-"),
        ("generate_event_id", EventType.START, "EVT-START-"),
        ("generate_event_id", "", "EVT--"),
    ],
)
def test_type_token_goes_in_as_given(gen, method, token, prefix):
    assert getattr(gen, method)(token) == prefix + "abcdef12-2-1"


@pytest.mark.parametrize("method, other", [("generate_error_id", "generate_event_id"),
                                           ("generate_event_id", "generate_error_id")])
def test_counters_count_from_one_each_on_its_own(gen, method, other):
    assert [count_of(getattr(gen, method)()) for _ in range(5)] == [1, 2, 3, 4, 5]
    assert getattr(gen, other)().endswith("-1")


def test_identifiers_read_node_id_and_index_at_each_call(gen):
    gen.node_id = "n-1"
    gen.source_idx = 7
    assert gen.generate_error_id() == "ERR-GEN-n-1-7-1"
    gen._event_counter = 41
    assert gen.generate_event_id() == "EVT-EVT-n-1-7-42"
    assert re.fullmatch(r"SES-n-1-7-[0-9a-f]{8}", gen.generate_session_id())


def test_class_and_lock_changes_after_many_calls_take_effect():
    # The same generator used many times first, then changed where the
    # attributes and the lock are found.
    class Tags(LogTagsGenerator):
        pass

    gen = Tags("abcdef1234567890", 2)
    for _ in range(50):
        gen.generate_error_id()
    Tags.node_id = property(lambda self: "fromclass-node")
    Tags._error_counter = property(lambda self: 99, lambda self, value: seen.append(value))
    seen, used = [], []

    class Recording:
        def acquire(self):
            used.append("acquire")

        def release(self):
            used.append("release")

    gen._lock = Recording()
    assert gen.generate_error_id() == "ERR-GEN-fromclas-2-99"
    assert seen == [100] and used == ["acquire", "release"]
    del Tags.node_id, Tags._error_counter
    gen._lock = threading.RLock()
    assert gen.generate_error_id() == "ERR-GEN-abcdef12-2-51"


@pytest.mark.parametrize(
    "node_id, source_idx, token, expected",
    [
        ("nœud-éèçà-xyz", 1, "GEN", "ERR-GEN-nœud-éèç-1-1"),
        ("abcdefgh", 1, "TÖKEN", "ERR-TÖKEN-abcdefgh-1-1"),
        ("🙂" * 10, 1, "GEN", "ERR-GEN-" + "🙂" * 8 + "-1-1"),
        ("node", 2.5, "GEN", "ERR-GEN-node-2.5-1"),
        ("node", -3, "GEN", "ERR-GEN-node--3-1"),
        ("node", 2**70, "GEN", "ERR-GEN-node-%d-1" % 2**70),
        (["a", "b"], 0, "GEN", "ERR-GEN-['a', 'b']-0-1"),
        ("n" * 300, 0, "T" * 300, "ERR-" + "T" * 300 + "-nnnnnnnn-0-1"),
    ],
)
def test_identifier_parts_of_any_kind_go_in_as_text(node_id, source_idx, token, expected):
    g = LogTagsGenerator("x", 0)
    g.node_id, g.source_idx = node_id, source_idx
    assert g.generate_error_id(token) == expected


def test_a_node_id_that_cannot_be_cut_fails_like_a_slice(gen):
    gen.node_id = 5
    with pytest.raises(TypeError, match="'int' object is not subscriptable"):
        gen.generate_error_id()
    with pytest.raises(TypeError, match="'int' object is not subscriptable"):
        gen.generate_session_id()
    assert gen.get_session_id() is None and gen._error_counter == 1 and not gen._lock.locked()


@pytest.mark.parametrize("method, bad", [("generate_error_id", None), ("generate_event_id", 5)])
def test_type_token_must_be_text(gen, method, bad):
    with pytest.raises(TypeError, match="expected str, got %s" % type(bad).__name__):
        getattr(gen, method)(bad)
    assert (gen._error_counter, gen._event_counter) == (0, 0)


# --- result checks and failures under the lock ------------------------------------------


@pytest.mark.parametrize("value, name", [(42, "int"), (b"SES", "bytes"), (["SES"], "list")])
def test_a_stored_session_identifier_that_is_not_text_is_refused(gen, value, name):
    gen._session_id = value
    for call in (gen.generate_session_id, gen.get_session_id):
        with pytest.raises(TypeError, match=r"^Expected str, got %s$" % name):
            call()
    assert not gen._lock.locked()


def test_empty_session_identifier_counts_as_present_but_not_for_formatting(gen):
    gen._session_id = ""
    assert gen.generate_session_id() == ""
    assert gen.format_log_with_session("msg") == "msg"


def test_failure_while_building_releases_the_lock_and_keeps_the_old_identifier(gen, monkeypatch):
    first = gen.generate_session_id()

    def broken():
        raise OSError("no randomness")

    monkeypatch.setattr(uuid, "uuid4", broken)
    with pytest.raises(OSError, match="no randomness"):
        gen.generate_session_id(force=True)
    assert gen.get_session_id() == first and not gen._lock.locked()


def test_uuid_module_attribute_is_looked_up_at_each_call(gen, monkeypatch):
    fixed = uuid.UUID("0123abcd-0000-4000-8000-000000000000")
    monkeypatch.setattr(log_tags, "uuid", type("U", (), {"uuid4": staticmethod(lambda: fixed)}))
    assert gen.generate_session_id() == "SES-abcdef12-2-0123abcd"


def test_uuid_text_comes_from_the_str_the_module_finds(gen, monkeypatch):
    # a module attribute of that name stands in front of the builtin
    monkeypatch.setattr(log_tags, "str", lambda value: "feedface-" + value.hex, raising=False)
    assert gen.generate_session_id().endswith("-2-feedface")


def test_generation_waits_for_a_lock_held_elsewhere(gen):
    got = []
    with gen._lock:
        t = threading.Thread(target=lambda: got.append(gen.generate_error_id()))
        t.start()
        t.join(0.2)
        assert t.is_alive() and got == []
    t.join(5)
    assert got == ["ERR-GEN-abcdef12-2-1"]


# --- formatting -----------------------------------------------------------------------


def test_format_log_with_id_is_static_and_joins_its_texts(gen):
    err = gen.generate_error_id()
    assert LogTagsGenerator.format_log_with_id("hello", err) == "[%s] hello" % err
    assert gen.format_log_with_id(message="m", log_tags="t") == "[t] m"
    with pytest.raises(TypeError, match="'log_tags' has incorrect type"):
        LogTagsGenerator.format_log_with_id("m", None)


def test_format_log_with_session(gen):
    assert gen.format_log_with_session("hello") == "hello"
    sid = gen.generate_session_id()
    assert gen.format_log_with_session("hello") == "[%s] hello" % sid
    with pytest.raises(TypeError, match="'message' has incorrect type"):
        gen.format_log_with_session(1)


# --- threads and memory ---------------------------------------------------------------


@pytest.mark.parametrize("method", ["generate_error_id", "generate_event_id"])
def test_fifty_threads_share_the_counts_one_to_fifty(gen, method):
    barrier = threading.Barrier(50)
    got = []

    def work():
        barrier.wait()
        got.append(count_of(getattr(gen, method)()))

    threads = [threading.Thread(target=work) for _ in range(50)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(got) == list(range(1, 51))


def test_concurrent_first_sessions_make_one_identifier(gen, run_threads):
    barrier = threading.Barrier(8)
    got = []

    def work(i):
        barrier.wait()
        got.append(gen.generate_session_id())
        got.append(gen.generate_session_id(force=False))

    assert run_threads(work) == []
    assert len(set(got)) == 1 and len(got) == 16


def test_forced_calls_each_return_what_they_stored(gen, run_threads):
    mine = []

    def work(i):
        for _ in range(200):
            sid = gen.generate_session_id(force=True)
            mine.append(sid)
            assert SESSION.match(sid)

    assert run_threads(work) == []
    assert gen.get_session_id() in mine


def test_generation_keeps_memory_flat(gen):
    node = gen.node_id
    base = sys.getrefcount(node)
    for _ in range(1000):
        gen.generate_error_id()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(5000):
            gen.generate_error_id(ErrorType.MQTT)
            gen.generate_event_id()
            gen.format_log_with_session("m")
            gen.generate_session_id(True)
        growth = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert growth < 64 * 1024
    assert sys.getrefcount(node) == base


EXIT_PROBE = r"""
import threading, time
from tarn_sdk.logging.log_tags import LogTagsGenerator

g = LogTagsGenerator("node", 1)

def work():
    while True:
        g.generate_error_id()
        g.generate_session_id(True)

for _ in range(4):
    threading.Thread(target=work, daemon=True).start()
time.sleep(0.2)
print("leaving")

class SlowToGo:
    # Keeps the interpreter finalising for a moment after the daemon threads
    # have been stopped, so that a thread dying badly shows in the exit code.
    def __del__(self):
        import time
        time.sleep(0.3)

keep = SlowToGo()
"""


def test_interpreter_exits_cleanly_while_daemon_threads_generate():
    for _ in range(3):
        out = subprocess.run([sys.executable, "-c", EXIT_PROBE], capture_output=True, text=True, timeout=60)
        assert (out.returncode, out.stdout.strip()) == (0, "leaving"), out.stderr
