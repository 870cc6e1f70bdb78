"""Module globals and module attributes as kit functions read them, against
every way Python code changes a module's dictionary: each read gives what
the dictionary holds at that moment, also when the read happens inside the
change (a finaliser of the replaced value), and a name that is gone fails as
in Python.  Where a plain-Python module can run the same code, the kit's
probe module and that twin give the same results."""

import gc
import importlib.util
import sys
import types
import weakref

import pytest

from tarn_sdk import _testcore as core


def fresh_core(package="names"):
    """A module of its own: the probe module's body run once more."""
    spec = importlib.util.spec_from_file_location(package + "._testcore", core.__file__)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


TWIN = """
target = None


def lookup():
    return target


def attr_of(obj, name):
    return getattr(obj, name)
"""


def twin():
    """The probe module's lookup functions written in Python."""
    module = types.ModuleType("names_twin")
    exec(TWIN, module.__dict__)
    return module


BOTH = pytest.mark.parametrize("make", [fresh_core, twin], ids=["kit", "python"])


class Holder:
    pass


def store_attribute(holder, value):
    # One code location, run many times, so that the interpreter specialises
    # the store.
    holder.target = value


def through_instance(m):
    holder = Holder()
    holder.__dict__ = m.__dict__  # an instance whose attributes are the module's names
    return lambda value: store_attribute(holder, value)


def popped_then_set(m):
    def change(value):
        m.__dict__.pop("target", None)
        m.target = value

    return change


def set_default(m):
    def change(value):
        m.__dict__.pop("target", None)
        m.__dict__.setdefault("target", value)

    return change


CHANGES = {
    "setattr": lambda m: lambda value: setattr(m, "target", value),
    "dict item": lambda m: lambda value: m.__dict__.__setitem__("target", value),
    "update": lambda m: lambda value: m.__dict__.update(target=value),
    "in-place union": lambda m: lambda value: m.__dict__.__ior__({"target": value}),
    "global statement": lambda m: lambda value: exec("global target\ntarget = value", m.__dict__, {"value": value}),
    "instance attribute": through_instance,
    "pop, then set": popped_then_set,
    "setdefault": set_default,
}
if sys.version_info < (3, 9):  # no dict |= there
    del CHANGES["in-place union"]


@pytest.fixture
def m():
    return fresh_core()


@pytest.mark.parametrize("how", CHANGES)
def test_each_read_sees_the_latest_change(m, how):
    change = CHANGES[how](m)
    for i in range(60):
        value = object()
        change(value)
        assert m.lookup() is value
        assert m.lookup_name("target") is value
        assert m.attr_of(m, "target") is value
        assert core.attr_of(m, "target") is value
    del m.target
    with pytest.raises(NameError, match=r"^name 'target' is not defined$"):
        m.lookup()
    with pytest.raises(AttributeError) as kit_error:
        m.attr_of(m, "target")
    with pytest.raises(AttributeError) as own_error:
        getattr(m, "target")
    assert str(kit_error.value) == str(own_error.value)


@pytest.mark.parametrize("how", CHANGES)
def test_finaliser_of_the_replaced_value_reads_the_new_one(m, how):
    """The old value's finaliser runs while it is being replaced; whatever
    it reads is what the module holds then, never the value going away."""
    change = CHANGES[how](m)
    reads = []

    class Old:
        def __del__(self):
            now = m.__dict__.get("target", reads)
            for read, missing in ((m.lookup, NameError), (lambda: m.attr_of(m, "target"), AttributeError)):
                try:
                    got = read()
                except missing:
                    got = reads
                reads.append(got is now)

    for _ in range(60):
        change(Old())
        m.lookup()
        m.attr_of(m, "target")
    change(None)
    m.lookup()
    m.attr_of(m, "target")
    gc.collect()
    assert len(reads) >= 2 * 60 and all(reads)


@pytest.mark.parametrize("in_cycle", [False, True], ids=["freed", "collected"])
def test_module_bodies_run_twice_keep_their_own_names(in_cycle):
    first, second = fresh_core("first"), fresh_core("second")
    for i in range(20):
        first.target, second.target = ("first", i), ("second", i)
        assert (first.lookup(), second.lookup()) == (("first", i), ("second", i))
        assert first.attr_of(second, "target") == ("second", i)
    if in_cycle:
        # The module held itself while it was read: nothing a read kept may
        # keep it alive (a cycle the collector finds, if any).
        first.target = first
        assert first.lookup() is first
        del first.target
    module = weakref.ref(first)
    # The functions outlive their module and go on reading its dictionary.
    lookup, names = first.lookup, first.__dict__
    del first
    gc.collect()
    assert module() is None
    for i in range(20):
        names["target"] = i
        assert lookup() == i
    assert second.lookup() == ("second", 19)


def test_module_freed_while_its_dictionary_is_searched():
    """A key whose comparison drops the last reference to the module, in
    the middle of a lookup of the same name."""
    owner = [fresh_core()]
    names = owner[0].__dict__
    lookup = owner[0].lookup

    class Collider:
        def __hash__(self):
            return hash("target")

        def __eq__(self, other):
            owner.clear()
            gc.collect()
            return False

    names[Collider()] = "collider"
    names["target"] = "found"
    assert lookup() == "found"
    assert owner == []
    names["target"] = "changed"
    assert lookup() == "changed"


class WithProperty(types.ModuleType):
    @property
    def target(self):
        return "property"


def with_getattr(name):
    m = types.ModuleType(name)
    m.__getattr__ = lambda attr: "from __getattr__ " + attr
    return m


@pytest.mark.parametrize(
    "make, name",
    [
        (lambda: types.ModuleType("plain"), "__dict__"),
        (lambda: types.ModuleType("plain"), "__class__"),
        (lambda: types.ModuleType("plain"), "__name__"),
        (lambda: types.ModuleType("plain"), "missing"),
        (lambda: with_getattr("lazy"), "missing"),
        (lambda: WithProperty("sub"), "target"),
        (lambda: types.SimpleNamespace(target=1), "target"),
    ],
    ids=["type data descriptor", "class", "module name", "missing", "module __getattr__", "subclass property",
         "not a module"],
)
def test_module_attribute_is_what_getattr_gives(make, name):
    obj = make()
    try:
        # A dictionary entry of the same name never hides the type's own.
        obj.__dict__[name] = "entry"
    except TypeError:
        pass
    if name == "missing":
        obj.__dict__.pop(name)
    for _ in range(3):
        try:
            expected = getattr(obj, name)
        except AttributeError as e:
            with pytest.raises(AttributeError) as got:
                core.attr_of(obj, name)
            assert str(got.value) == str(e)
        else:
            assert core.attr_of(obj, name) == expected


class Finalised:
    """Notes in `events` when it is finalised."""

    def __init__(self, events):
        self.events = events

    def __del__(self):
        self.events.append("finalised")


@BOTH
@pytest.mark.parametrize("read", ["global", "module attribute"])
def test_a_value_read_and_replaced_is_finalised_at_once(make, read):
    """Nothing that a read kept holds the old value: replacing it releases
    its last reference, and its finaliser runs there and then."""
    m, owner, events = make(), types.ModuleType("owner"), []
    for _ in range(3):
        if read == "global":
            m.target = Finalised(events)
            assert type(m.lookup()) is Finalised
            m.target = None
        else:
            owner.target = Finalised(events)
            assert type(m.attr_of(owner, "target")) is Finalised
            owner.target = None
        assert events == ["finalised"]
        events.clear()


class TurnsEqual:
    """A key of another type with the hash of "target" that is unequal to it
    until `equal` is set."""

    equal = False

    def __hash__(self):
        return hash("target")

    def __eq__(self, other):
        return type(self).equal and other == "target"


@BOTH
def test_a_colliding_key_that_turns_equal_is_found_from_then_on(make):
    """The key stands before "target" in the dictionary's search; once it
    answers equal, each read finds it, as Python's own reads do, although
    the dictionary did not change."""
    m, owner = make(), types.ModuleType("owner")
    key = type("Key", (TurnsEqual,), {})
    for d in (vars(m), vars(owner)):
        d.pop("target", None)
        d[key()] = "the key's value"
        d["target"] = "target's value"
    reads = []
    for equal in (False, True, False):
        key.equal = equal
        reads.append((m.lookup(), m.attr_of(owner, "target")))
    assert reads == [("target's value",) * 2, ("the key's value",) * 2, ("target's value",) * 2]

