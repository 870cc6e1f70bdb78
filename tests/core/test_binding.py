"""The binding layer, through the probe module tarn_sdk._testcore: argument
binding against the interpreter's own behaviour, the declared-type rules with
hostile values, results, errors, classes and module namespaces."""

import copy
import decimal
import fractions
import gc
import inspect
import math
import pickle
import threading
import tracemalloc
import weakref

import numpy as np
import pytest

from tarn_sdk import _testcore as core


# Python twins of the probe functions: what the interpreter does with the same
# parameter lists.  Names and qualified names match, so messages must match.
def four(a, b, c, d):
    return None


def defaulted(a, b=2, c=3, d=4):
    return (a, b, c, d)


def keywords(a, b=2, *, c, d=4, **kwargs):
    return (a, b, c, d, kwargs)


class Probe:
    def __init__(self, value=0):
        self.value = value


CALLS = [
    ((), {}),
    ((1,), {}),
    ((1, 2, 3), {}),
    ((1, 2, 3, 4), {}),
    ((1, 2, 3, 4, 5), {}),
    ((1, 2, 3, 4, 5, 6), {"x": 1}),
    ((1,), {"b": 2, "c": 3, "d": 4}),
    ((), {"d": 4, "c": 3, "b": 2, "a": 1}),
    ((1, 2, 3, 4), {"a": 1}),
    ((1, 2, 3), {"d": 4, "e": 5}),
    ((1,), {"c": 3}),
    ((1, 2), {"c": 3, "d": 5, "z": 9, "y": 8}),
    ((1, 2, 3), {"c": 3}),
    ((1, 2, 3, 4), {"c": 3, "d": 4}),
    ((1, 2, 3), {}),
    ((), {"c": 3}),
    ((1, 2), {"b": 2}),
    ((1,), {type("Key", (str,), {})("c"): 3}),
    ((1,), {"d": 5}),
    ((), {"c": 6, "a": 1}),
    ((1, 2), {"d": 5, "c": 6}),
    ((1,), {"a": 1, "d": 5}),
    ((), {"b": 2, "d": 4}),
]


def outcome(fn, args, kwargs):
    try:
        return ("ok", fn(*args, **kwargs))
    except Exception as e:  # noqa: BLE001 - the outcome is what we compare
        return (type(e), str(e))


@pytest.mark.parametrize("args, kwargs", CALLS)
@pytest.mark.parametrize(
    "kit, twin",
    [(core.four, four), (core.defaulted, defaulted), (core.keywords, keywords)],
    ids=["four", "defaulted", "keywords"],
)
def test_binding_matches_the_interpreter(kit, twin, args, kwargs):
    assert outcome(kit, args, kwargs) == outcome(twin, args, kwargs)


@pytest.mark.parametrize(
    "args, kwargs",
    [((), {}), ((1,), {}), ((1, 2), {}), ((), {"value": 3}), ((), {"valu": 3}), ((1,), {"value": 3})],
)
def test_method_binding_matches_the_interpreter(args, kwargs):
    got = outcome(lambda *a, **k: vars(core.Probe(*a, **k)), args, kwargs)
    want = outcome(lambda *a, **k: vars(Probe(*a, **k)), args, kwargs)
    assert got == want
    assert outcome(core.Probe.__init__, args, kwargs)[1] == outcome(Probe.__init__, args, kwargs)[1]


def test_keyword_whose_comparison_raises():
    class Evil(str):
        def __eq__(self, other):
            raise RuntimeError("eq")

        __hash__ = str.__hash__

    with pytest.raises(RuntimeError, match="eq"):
        core.four(1, 2, 3, **{Evil("zz"): 4})


# --- declared types ------------------------------------------------------------

class Raises:
    """Every conversion hook raises."""

    def _boom(self, *args):
        raise RuntimeError("hook")

    __index__ = __float__ = __int__ = __bool__ = __str__ = __repr__ = __eq__ = __hash__ = _boom


class S(str):
    pass


class D(dict):
    pass


class L(list):
    pass


class St(set):
    pass


class Half:
    def __float__(self):
        return 2.5


BASE = dict(text="t", mapping={}, items=[], members=set(), count=1, ratio=1.0, flag=1, maybe=True)
FIELDS = list(BASE) + ["opt_text", "opt_count"]

ACCEPT = [
    ("text", "", ""),
    ("mapping", {"a": 1}, {"a": 1}),
    ("items", [1], [1]),
    ("members", {1}, {1}),
    ("count", 7, 7),
    ("count", 7.9, 7),
    ("count", -7.9, -7),
    ("count", True, 1),
    ("count", 10 ** 100, 10 ** 100),
    ("count", np.int64(5), 5),
    ("count", np.float32(2.5), 2),
    ("count", decimal.Decimal("2.7"), 2),
    ("count", fractions.Fraction(7, 2), 3),
    ("count", Half(), 2),
    ("ratio", 3, 3.0),
    ("ratio", float("inf"), float("inf")),
    ("ratio", np.float32(0.5), 0.5),
    ("ratio", Half(), 2.5),
    ("flag", 0, False),
    ("flag", "x", True),
    ("flag", None, False),
    ("flag", [], False),
    ("maybe", False, False),
    ("maybe", None, None),
    ("opt_text", None, None),
    ("opt_text", "x", "x"),
    ("opt_count", None, None),
    ("opt_count", 2.2, 2),
]


@pytest.mark.parametrize("name, value, expected", ACCEPT)
def test_declared_types_accept_and_convert(name, value, expected):
    got = dict(zip(FIELDS, core.kinds(**dict(BASE, **{name: value}))))[name]
    assert got == expected and type(got) is type(expected)
    if name in ("text", "mapping", "items", "members") or expected is None:
        assert got is value


REFUSE = [
    ("text", None, "str", "NoneType"),
    ("text", S("x"), "str", "S"),
    ("text", b"x", "str", "bytes"),
    ("text", Raises(), "str", "Raises"),
    ("mapping", D(), "dict", "D"),
    ("mapping", None, "dict", "NoneType"),
    ("mapping", [], "dict", "list"),
    ("items", L(), "list", "L"),
    ("items", (), "list", "tuple"),
    ("members", St(), "set", "St"),
    ("members", frozenset(), "set", "frozenset"),
    ("count", None, "int", "NoneType"),
    ("count", "5", "int", "str"),
    ("count", 1j, "int", "complex"),
    ("count", [], "int", "list"),
    ("ratio", "0.5", "float", "str"),
    ("ratio", None, "float", "NoneType"),
    ("maybe", 1, "bool", "int"),
    ("maybe", "True", "bool", "str"),
    ("opt_text", 0, "str", "int"),
    ("opt_count", "1", "int", "str"),
]


@pytest.mark.parametrize("name, value, expected, got", REFUSE)
def test_declared_types_refuse(name, value, expected, got):
    with pytest.raises(TypeError) as err:
        core.kinds(**dict(BASE, **{name: value}))
    assert str(err.value) == "Argument '%s' has incorrect type (expected %s, got %s)" % (name, expected, got)


@pytest.mark.parametrize(
    "name, value, error",
    [
        ("count", float("nan"), ValueError),
        ("count", float("inf"), OverflowError),
        ("count", decimal.Decimal("NaN"), ValueError),
        ("count", Raises(), RuntimeError),
        ("ratio", 10 ** 400, OverflowError),
        ("ratio", Raises(), RuntimeError),
        ("flag", Raises(), RuntimeError),
        ("opt_count", Raises(), RuntimeError),
    ],
)
def test_conversion_errors_propagate(name, value, error):
    with pytest.raises(error):
        core.kinds(**dict(BASE, **{name: value}))


def test_conversions_run_before_checks():
    # ratio is converted before text is checked, whatever their order
    with pytest.raises(TypeError, match="'ratio'"):
        core.kinds(**dict(BASE, text=None, ratio="x"))
    with pytest.raises(TypeError, match="'text'"):
        core.kinds(**dict(BASE, text=None, mapping=None))


# --- results, errors, guards ---------------------------------------------------

@pytest.mark.parametrize(
    "fn, value, message",
    [
        (core.text_result, 5, "Expected str, got int"),
        (core.text_result, None, "Expected str, got NoneType"),
        (core.text_result, S("x"), "Expected str, got S"),
        (core.maybe_text, b"x", "Expected str, got bytes"),
    ],
)
def test_result_check(fn, value, message):
    with pytest.raises(TypeError) as err:
        fn(value)
    assert str(err.value) == message


def test_result_check_passes_text():
    assert core.text_result("x") == "x"
    assert core.maybe_text(None) is None


@pytest.mark.parametrize(
    "what, error, message",
    [
        ("runtime", SystemError, "boom"),
        ("memory", MemoryError, ""),
        ("null", SystemError, "returned NULL without setting an e"),  # "exception" from 3.9, "error" before
        ("value", ValueError, "bad value 7"),
        ("other", SystemError, "unknown C++ exception"),
    ],
)
def test_cpp_failures_become_python_exceptions(what, error, message):
    with pytest.raises(error) as err:
        core.fail(what)
    assert message in str(err.value)


def test_guard_catches_only_the_ordinary_family():
    assert core.guarded(lambda: 1 / 0) == "caught ZeroDivisionError('division by zero')"
    for exc in (KeyboardInterrupt, SystemExit, GeneratorExit):
        def raiser(exc=exc):
            raise exc()

        with pytest.raises(exc):
            core.guarded(raiser)


def py_unpack2(value):
    a, b = value
    return (a, b)


def broken_iter():
    yield 1
    raise RuntimeError("mid-iteration")


@pytest.mark.parametrize("value", [(1, 2), [1, 2], "ab", iter([1, 2]), [1], [1, 2, 3], 5, None, {1: 2, 3: 4}])
def test_unpack_matches_the_interpreter(value):
    assert outcome(core.unpack2, (copy.copy(value),), {}) == outcome(py_unpack2, (copy.copy(value),), {})


def test_unpack_error_from_the_iterator():
    with pytest.raises(RuntimeError, match="mid-iteration"):
        core.unpack2(broken_iter())


def test_recursion_through_kit_functions_is_bounded():
    def again(x):
        return core.apply(again, x)

    with pytest.raises(RecursionError):
        again(1)


def test_module_attributes_are_looked_up_at_call_time(monkeypatch):
    monkeypatch.setattr(core, "target", 5)
    assert core.lookup() == 5
    monkeypatch.delattr(core, "target")
    with pytest.raises(NameError, match="name 'target' is not defined"):
        core.lookup()


@pytest.mark.parametrize(
    "a, b, expected",
    [
        (1, "x", "a=1, b='x', none=None"),
        ("é", "漢", "a=é, b='漢', none=None"),
        ("\U0001F600", [1, None], "a=\U0001F600, b=[1, None], none=None"),
        (S("sub"), S("sub"), "a=sub, b='sub', none=None"),
    ],
)
def test_text_building(a, b, expected):
    assert core.describe(a, b) == expected


def test_text_building_propagates_str_and_repr_errors():
    with pytest.raises(RuntimeError, match="hook"):
        core.describe(Raises(), 1)
    with pytest.raises(RuntimeError, match="hook"):
        core.describe(1, Raises())


# --- functions as objects ------------------------------------------------------

@pytest.mark.parametrize(
    "defaults, args, kwargs",
    [
        ((8, 9), (1, 2), {"d": 5}),
        ((8, 9), (1,), {"c": 5}),
        ((8, 9), (1,), {"b": 5}),
        (None, (1, 2, 3), {"d": 4}),
        (None, (1, 2), {"d": 4}),
        ((5, 6, 7, 8), (), {"d": 1}),
        ((0, 5, 6, 7, 8), (), {"b": 1}),
    ],
)
def test_positional_defaults_are_read_at_call_time(defaults, args, kwargs):
    saved = core.defaulted.__defaults__, defaulted.__defaults__
    try:
        core.defaulted.__defaults__ = defaulted.__defaults__ = defaults
        assert outcome(core.defaulted, args, kwargs) == outcome(defaulted, args, kwargs)
    finally:
        core.defaulted.__defaults__, defaulted.__defaults__ = saved


def test_defaults_are_read_at_call_time():
    f = core.keywords
    saved = f.__defaults__, f.__kwdefaults__
    try:
        f.__defaults__ = (7,)
        f.__kwdefaults__ = {"c": 5, "d": 6}
        assert f(1) == (1, 7, 5, 6, {})
        f.__defaults__ = None
        with pytest.raises(TypeError, match="missing 1 required positional argument: 'b'"):
            f(1)
        assert str(inspect.signature(f)) == "(a, b, *, c=5, d: 'int' = 6, **kwargs)"
    finally:
        f.__defaults__, f.__kwdefaults__ = saved
    assert f(1, c=3) == (1, 2, 3, 4, {})


@pytest.mark.parametrize("use", ["call", "signature"])
def test_keyword_defaults_replaced_while_they_are_searched(use):
    """A key of __kwdefaults__ whose comparison replaces __kwdefaults__ (the
    only reference to the dictionary being searched)."""
    f = core.keywords
    saved = f.__kwdefaults__

    class Replacing:
        def __hash__(self):
            return hash("c")

        def __eq__(self, other):
            f.__kwdefaults__ = None
            return False

    try:
        f.__kwdefaults__ = {Replacing(): 0, "c": 5, "d": 6}
        if use == "call":
            with pytest.raises(TypeError, match="keyword-only argument: 'd'"):
                f(1)
        else:
            assert str(inspect.signature(f)) == "(a, b=2, *, c=5, d: 'int', **kwargs)"
    finally:
        f.__kwdefaults__ = saved


@pytest.mark.parametrize(
    "attr, value",
    [("__defaults__", [1]), ("__kwdefaults__", [1]), ("__annotations__", 1), ("__name__", 1), ("__qualname__", None)],
)
def test_function_attribute_setters_check_types(attr, value):
    with pytest.raises(TypeError):
        setattr(core.four, attr, value)


def test_function_attributes():
    f = core.describe
    assert (f.__name__, f.__qualname__, f.__module__) == ("describe", "describe", "tarn_sdk._testcore")
    assert f.__doc__ == "Formats two values." and core.four.__doc__ is None
    assert f.__globals__ is vars(core)
    assert f.__text_signature__ == "(a, b)"
    assert core.Probe.__init__.__text_signature__ == "($self, value=0)"
    assert core.keywords.__text_signature__ == "(a, b=2, *, c, d=4, **kwargs)"
    assert repr(core.four).startswith("<function four at 0x")
    f.custom = 1
    assert f.__dict__ == {"custom": 1}
    del f.custom
    assert weakref.ref(f)() is f
    assert pickle.loads(pickle.dumps(core.Probe.get)) is core.Probe.get
    assert copy.deepcopy(f) is f and copy.copy(f) is f
    sig = inspect.Signature([inspect.Parameter("x", inspect.Parameter.POSITIONAL_OR_KEYWORD)])
    f.__signature__ = sig
    assert inspect.signature(f) is sig
    f.__signature__ = None
    assert str(inspect.signature(f)) == "(a, b) -> 'str'"


def test_classes_are_ordinary():
    p = core.Probe(3)
    assert type(core.Probe) is type and core.Probe.__bases__ == (object,)
    assert core.Probe.__doc__ == "A plain class." and core.Probe.label is None
    assert list(vars(core.Probe))[:6] == ["__module__", "__doc__", "label", "__init__", "get", "twice"]
    assert inspect.ismethod(p.get) and p.get.__func__ is core.Probe.get and p.get.__self__ is p
    assert core.Probe.get.__get__(None, core.Probe) is core.Probe.get
    assert isinstance(vars(core.Probe)["twice"], staticmethod)
    assert core.Probe.twice(3) == p.twice(3) == 6
    p.value = 9
    assert p.get() == 9 and vars(p) == {"value": 9}

    class Sub(core.Probe):
        def get(self):
            return "sub"

    assert Sub().get() == "sub"


def test_class_with_a_python_base():
    w = core.Worker()
    assert isinstance(w, threading.Thread) and w.ran is False
    w.start()
    w.join(5)
    assert w.ran is True and not w.is_alive()


def test_cycles_through_functions_are_collected():
    f = core.four
    f.ref = f  # function -> its dict -> function
    del f.ref
    gc.collect()


def test_calls_keep_memory_flat():
    def work():
        core.four(1, 2, 3, 4)
        core.keywords(1, c=2, z=3)
        core.kinds(**BASE)
        core.describe("é", [1])
        for bad in ({"text": None}, {"count": "x"}, {"flag": Raises()}):
            try:
                core.kinds(**dict(BASE, **bad))
            except (TypeError, RuntimeError):
                pass
        for call in (lambda: core.four(1), lambda: core.unpack2(5), lambda: core.fail("runtime"),
                     lambda: core.text_result(1), lambda: core.guarded(lambda: 1 / 0)):
            try:
                call()
            except Exception:
                pass
        core.Probe(2).get()

    for _ in range(500):
        work()
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(20_000):
            work()
        gc.collect()
        assert tracemalloc.get_traced_memory()[0] - before < 64 * 1024
    finally:
        tracemalloc.stop()


def test_annotation_texts_resolve_in_the_module_namespace():
    import typing

    assert typing.get_type_hints(core.kinds)["maybe"] == typing.Optional[bool]
    assert math.isclose(core.kinds(**dict(BASE, ratio=0.25))[5], 0.25)
