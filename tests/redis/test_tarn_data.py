import gc
import inspect
import json
import math
import os
import random
import struct
import subprocess
import sys
import textwrap
import time
import tracemalloc
import types
from fractions import Fraction

import cv2
import numpy as np
import orjson
import pytest

import tarn_sdk
from tarn_sdk.redis import tarn_data, utils
from tarn_sdk.redis.tarn_data import Meta, MetaFrameFormat, MetaModule, MetaSource, TarnData
from tarn_sdk.redis.utils import Encoder

SRC_DIR = os.path.dirname(os.path.dirname(os.path.abspath(tarn_sdk.__file__)))

NODE = {"id": "node-1", "type": "object-detection", "name": "OD Node"}
SOURCE_KEYS = ["id", "type", "name", "source_name", "source_key", "output_port_idx", "frame_id", "ts"]


@pytest.fixture
def td():
    return TarnData(0, NODE, NODE, 0)


def image(height=48, width=64):
    y, x = np.mgrid[0:height, 0:width]
    img = np.dstack([(x * 255) // (width - 1), (y * 255) // (height - 1), ((x + y) * 3) % 256]).astype(np.uint8)
    cv2.rectangle(img, (10, 10), (30, 25), (30, 200, 90), -1)
    return img


class Recorder:
    """Stands in for one codec function of the module: records the keyword
    arguments of each call and returns `value`."""

    def __init__(self, value):
        self.value = value
        self.calls = []

    def __call__(self, **kwargs):
        self.calls.append(kwargs)
        return self.value


@pytest.fixture
def codecs(monkeypatch):
    fakes = {
        "img_to_str": Recorder("TEXT"),
        "str_to_img": Recorder("IMAGE"),
        "img_to_base64str": Recorder("B64"),
        "base64_to_img": Recorder("IMG0"),
    }
    for name, fake in fakes.items():
        monkeypatch.setattr(tarn_data, name, fake)
    return fakes


# --- loading -----------------------------------------------------------------

def test_module_binds_imports_and_defines_classes_in_order():
    assert tarn_data.time is time and tarn_data.json is json
    for name in ("img_to_str", "str_to_img", "Encoder", "base64_to_img", "img_to_base64str"):
        assert getattr(tarn_data, name) is getattr(utils, name)
    classes = [k for k, v in vars(tarn_data).items() if isinstance(v, type) and v.__module__ == tarn_data.__name__]
    assert classes == ["MetaSource", "MetaModule", "MetaFrameFormat", "Meta", "TarnData"]

    def methods(cls):
        return [k for k, v in vars(cls).items() if callable(v)]

    assert methods(MetaSource) == ["__init__", "update", "to_dict"]
    assert methods(MetaModule) == ["__init__", "to_dict", "update"]
    assert methods(MetaFrameFormat) == ["__init__", "to_dict", "update"]
    assert methods(Meta) == ["__init__", "update_source", "update_frame_format", "update_module", "to_dict"]
    assert methods(TarnData) == ["__init__", "parse_tarn_data", "create_tarn_data"]
    for cls in (MetaSource, MetaModule, MetaFrameFormat, Meta, TarnData):
        assert cls.__bases__ == (object,)
    assert {k: getattr(MetaSource, k) for k in SOURCE_KEYS} == dict.fromkeys(SOURCE_KEYS)
    assert (MetaModule.id, MetaModule.type, MetaModule.feed_port_idx) == (None, None, None)
    assert (MetaFrameFormat.encoder, MetaFrameFormat.with_base64) == (None, False)
    assert (TarnData.frame, TarnData.result) == (None, None)


ENCODER_PROBE = r"""
import json
from tarn_sdk.redis import utils
utils.Encoder.JPG = ".png"
from tarn_sdk.redis import tarn_data
utils.Encoder.JPG = ".bmp"
calls = []
tarn_data.img_to_str = lambda **kw: calls.append(kw["encoder"]) or "x"
tarn_data.TarnData(0, None).create_tarn_data(frame=1)
print(json.dumps([tarn_data.TarnData.create_tarn_data.__defaults__[4], calls]))
"""


def test_default_encoder_is_read_once_at_load():
    out = subprocess.run([sys.executable, "-c", ENCODER_PROBE], capture_output=True, text=True, check=True,
                         env=dict(os.environ, PYTHONPATH=SRC_DIR))
    assert json.loads(out.stdout) == [".png", [".png"]]


def test_missing_codec_name_fails_loading():
    probe = ("from tarn_sdk.redis import utils\ndel utils.img_to_base64str\n"
             "try:\n    from tarn_sdk.redis import tarn_data\nexcept ImportError as e:\n    print(e)\n")
    out = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True,
                         env=dict(os.environ, PYTHONPATH=SRC_DIR))
    assert out.stdout.startswith("cannot import name 'img_to_base64str' from 'tarn_sdk.redis.utils'")


# --- MetaSource, MetaModule, MetaFrameFormat ----------------------------------

class GetOnly:
    """A node record that offers nothing but get(key)."""

    def __init__(self, data):
        self.data = data

    def get(self, key):
        return self.data.get(key)


class Shown:
    def __str__(self):
        return "shown"


@pytest.mark.parametrize(
    "node, port, name, expected",
    [
        (NODE, 0, None, ["node-1", "object-detection", "OD Node", "object-detection_0", "node-1_0", 0]),
        (NODE, 1, "", ["node-1", "object-detection", "OD Node", "object-detection_1", "node-1_1", 1]),
        (NODE, None, None, ["node-1", "object-detection", "OD Node", "object-detection_None", "node-1_None", None]),
        ({"type": "t"}, 2, None, [None, "t", None, "t_2", "None_2", 2]),
        ({}, 1.5, None, [None, None, None, "None_1.5", "None_1.5", 1.5]),
        (NODE, 0, "cam-A", ["node-1", "object-detection", "OD Node", "cam-A", "node-1_0", 0]),
        (NODE, 0, 7, ["node-1", "object-detection", "OD Node", 7, "node-1_0", 0]),
        (GetOnly({"id": 5, "type": Shown()}), Shown(), None, [5, "<type>", None, "shown_shown", "5_shown", "<port>"]),
    ],
    ids=["port-0", "port-1-empty-name", "port-None", "no-id", "empty-node", "name", "truthy-non-text-name",
         "get-only-node"],
)
def test_source_from_node(node, port, name, expected):
    before = time.time()
    s = MetaSource(src_node=node, src_output_port=port, src_name=name)
    after = time.time()
    d = s.to_dict()
    assert list(d) == SOURCE_KEYS
    if isinstance(node, GetOnly):
        expected[1], expected[5] = node.data["type"], port
    assert [d[k] for k in SOURCE_KEYS[:6]] == expected
    assert d["frame_id"] is None and s.frame_id is None
    assert before <= s.ts <= after and isinstance(s.ts, float)


def test_parts_without_node_keep_nothing():
    s = MetaSource(None, 3, "name")
    m = MetaModule(feed_port_idx=4)
    f = MetaFrameFormat()
    for part in (s, m, f):
        assert part.to_dict() == {} and vars(part) == {}
    assert [getattr(s, k) for k in SOURCE_KEYS] == [None] * 8
    assert (m.id, m.feed_port_idx, f.encoder, f.with_base64) == (None, None, None, False)


def test_module_from_node():
    m = MetaModule(cur_node=NODE, feed_port_idx=None)
    assert list(m.to_dict().items()) == [("id", "node-1"), ("type", "object-detection"), ("feed_port_idx", None)]
    m = MetaModule(GetOnly({"type": "x"}), 2)
    assert m.to_dict() == {"id": None, "type": "x", "feed_port_idx": 2}


def test_frame_format_takes_keywords_in_call_order():
    f = MetaFrameFormat(with_base64=True, extra=None, encoder=".png")
    assert list(f.to_dict().items()) == [("with_base64", True), ("extra", None), ("encoder", ".png")]
    with pytest.raises(TypeError, match="positional argument"):
        MetaFrameFormat(".jpg")


@pytest.mark.parametrize("cls", [MetaSource, MetaModule])
def test_node_without_get_fails_in_constructor(cls):
    with pytest.raises(AttributeError, match="'list' object has no attribute 'get'"):
        cls(["id"])


# --- the merge rule ------------------------------------------------------------

@pytest.fixture
def source():
    return MetaSource(NODE, 0)


def test_merge_replaces_different_values_and_appends_new_keys(source):
    before = source.to_dict()
    source.update({"frame_id": 42, "id": None, "custom": "x", "type": "object-detection"})
    assert before is source.to_dict()
    assert list(before) == SOURCE_KEYS + ["custom"]
    assert (source.frame_id, source.id, source.custom) == (42, "node-1", "x")
    snapshot = list(before.items())
    source.update({"frame_id": 42, "custom": "x"})
    assert list(before.items()) == snapshot


def test_merge_compares_with_inequality():
    class Loose:
        def __init__(self, value):
            self.value = value

        def __eq__(self, other):
            return True

        def __ne__(self, other):
            return "not empty"  # truthy: taken as "different"

    kept = object()
    f = MetaFrameFormat(a=1, b=1.0, c=kept)
    f.update({"a": 1.0, "b": True, "c": Loose(1), "d": float("nan")})
    assert f.a == 1 and type(f.a) is int  # equal: not written
    assert f.b == 1.0 and type(f.b) is float
    assert isinstance(f.c, Loose)  # "not empty" is true
    assert math.isnan(f.d)
    nan = f.d
    f.update({"d": nan})  # nan != nan: written again, in place
    assert list(f.to_dict()) == ["a", "b", "c", "d"]


def test_merge_skips_values_equal_to_class_defaults():
    meta = Meta(None, 0, None, None, None)
    meta.update_frame_format({"with_base64": False, "encoder": None})
    assert meta.frame_format.to_dict() == {} and meta.frame_format.with_base64 is False
    meta.update_frame_format({"encoder": ".jpg", "with_base64": True})
    assert json.dumps(meta.to_dict()["frame_format"]) == '{"encoder": ".jpg", "with_base64": true}'


def test_merge_takes_any_mapping_with_items(source):
    class Pairs:
        def items(self):
            return iter([("frame_id", 9), ("zone", "b")])

    source.update(Pairs())
    assert (source.frame_id, source.zone) == (9, "b")
    with pytest.raises(ValueError, match="not enough values to unpack"):
        source.update(type("Bad", (), {"items": lambda self: [("only",)]})())


class Pairs(dict):
    """A mapping that is no dict to the merge: its items() is its own."""

    def items(self):
        return iter(list(dict.items(self)))


@pytest.mark.parametrize("mapping", [dict, Pairs], ids=["dict", "items"])
def test_merge_reads_each_field_from_the_dictionary_in_place_then(source, mapping):
    """A comparison made for one field replaces the object's attribute
    dictionary; the next field's current value is read from the new one."""
    replacement = [1]

    class Swapping:
        def __ne__(self, other):
            source.__dict__ = {"zone": replacement}
            return True

    source.level = Swapping()
    received = [1]  # equal to the replacement's value, not the same object
    source.update(mapping({"level": 5, "zone": received}))
    assert source.to_dict() == {"zone": [1], "level": 5}
    assert source.zone is replacement


@pytest.mark.parametrize("part", [MetaSource, MetaModule, MetaFrameFormat])
def test_update_refuses_none_and_non_mappings(part):
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'items'"):
        part().update(None)
    with pytest.raises(AttributeError, match="'list' object has no attribute 'items'"):
        part().update([("a", 1)])


def test_merge_failure_keeps_what_was_set(source):
    class Angry:
        def __ne__(self, other):
            raise ZeroDivisionError("no comparison")

    with pytest.raises(TypeError) as err:
        source.update({"frame_id": 1, 5: "five", "zone": "after"})
    assert str(err.value) == "hasattr(): attribute name must be string"
    assert source.frame_id == 1 and not hasattr(source, "zone")
    source.update({7: None})  # None is skipped before the key is looked at
    source.zone = Angry()
    with pytest.raises(ZeroDivisionError):
        source.update({"frame_id": 2, "zone": 1})
    assert source.frame_id == 2


@pytest.mark.parametrize(
    "key, value",
    [
        ("update", "x"),
        ("to_dict", 1),
        ("__init__", 1),
        ("__dict__", {"id": "evil"}),
        ("__class__", MetaModule),
        ("__weird__", 3),
        ("__", 3),
    ],
)
@pytest.mark.parametrize("part", ["source", "module", "frame_format"])
def test_merge_never_replaces_behaviour(part, key, value):
    meta = Meta(NODE, 0, NODE, 0, None)
    target = getattr(meta, part)
    cls = type(target)
    before = dict(target.to_dict())
    getattr(meta, "update_" + part)({key: value, "kept": "yes"})
    assert type(target) is cls and key not in vars(target)
    assert target.to_dict() == dict(before, kept="yes")
    target.update({"kept": "again"})  # the object still works
    assert target.kept == "again"
    assert json.dumps(meta.to_dict())  # and so does the record


def test_merge_skips_methods_of_subclasses_too():
    class Tracked(MetaSource):
        def describe(self):
            return "tracked"

        @property
        def label(self):
            return "fixed"

    t = Tracked(NODE, 0)
    t.update({"describe": "gone", "label": "changed", "_private": 1, "name_": 2})
    assert t.describe() == "tracked" and t.label == "fixed"
    assert (t._private, t.name_) == (1, 2)


@pytest.mark.parametrize("change, message", [
    ("swap", "dictionary keys changed during iteration"),  # one key deleted, another added
    ("add", "dictionary changed size during iteration"),
])
@pytest.mark.parametrize("where", ["update", "ext_info"])
def test_a_dictionary_changed_while_it_is_merged(source, where, change, message):
    """A value's comparison (update), or a key's (the record's "ts" slot,
    whose hash it shares), changes the dictionary being merged: the merge
    stops where iterating over its items() does."""
    info = {"first": 1}

    def edit():
        if "first" in info:
            if change == "swap":
                del info["first"]
            info["late"] = 3

    class Value:
        def __ne__(self, other):
            edit()
            return True

    class Key:
        def __hash__(self):
            return hash("ts")

        def __eq__(self, other):
            edit()
            return False

    if where == "update":
        source.frame_id = 0
        info["frame_id"] = Value()
        call = lambda: source.update(info)
    else:
        info[Key()] = 2
        call = lambda: TarnData(0, NODE).create_tarn_data(ext_info=info)
    with pytest.raises(RuntimeError) as err:
        call()
    assert str(err.value) == message
    assert "late" not in vars(source)


class Watched(MetaSource):
    """Logs each read of its fields through its own attribute access."""

    def __getattribute__(self, name):
        if not name.startswith("_"):
            object.__getattribute__(self, "_reads").append(name)
        return object.__getattribute__(self, name)


@pytest.mark.parametrize("present, reads", [(True, ["frame_id", "frame_id"]), (False, ["zone"])])
def test_merge_reads_a_field_with_hasattr_then_getattr(present, reads):
    part = Watched()
    part._reads = []
    key = "frame_id" if present else "zone"
    part.update({key: 5})
    assert [r for r in part._reads if r == key] == reads and getattr(part, key) == 5


def test_merge_reads_the_field_again_after_the_first_read_ran_code():
    """The first read removes the field: the second one fails as getattr does."""

    class Fleeting(MetaSource):
        def __getattribute__(self, name):
            value = object.__getattribute__(self, name)
            if name == "zone":
                del self.__dict__["zone"]
            return value

    part = Fleeting()
    part.zone = "north"
    with pytest.raises(AttributeError, match="'Fleeting' object has no attribute 'zone'"):
        part.update({"zone": "south"})


def outcome(call):
    """What a call gives: its value, or its exception's type and text."""
    try:
        return "value", call()
    except Exception as e:  # noqa: BLE001 - compared, never hidden
        return type(e).__name__, str(e)


class Elsewhere:
    pass


@pytest.mark.parametrize("descriptor", [
    type.__dict__["__doc__"],  # a getset descriptor of another kind
    Elsewhere.__dict__["__dict__"],  # the instance dictionary's, of an unrelated class
], ids=["type.__doc__", "other class"])
def test_to_dict_through_a_foreign_dict_descriptor(descriptor):
    """A part whose class takes another descriptor for __dict__ gives what
    reading self.__dict__ gives, and so does the record."""
    part_cls = type("Odd", (MetaSource,), {"__dict__": descriptor})
    meta = Meta(NODE, 0, None, None, None)
    meta.source = part = part_cls()
    expected = outcome(lambda: part.__dict__)
    assert outcome(part.to_dict) == expected
    got = outcome(lambda: meta.to_dict()["source"])
    assert got == expected


TO_DICT_WHILE_THE_DICT_IS_REPLACED = """
    from tarn_sdk.redis.tarn_data import TarnData

    td = TarnData(0, None)
    source = td.meta.source

    class Key:
        def __hash__(self):
            return hash("to_dict")

        def __eq__(self, other):
            source.__dict__ = type("D", (dict,), {})(kept=1)
            return False

    vars(source)[Key()] = 1
    part = td.meta.to_dict()["source"]
    print(type(part).__name__, part is vars(source), dict(part))
"""


def test_to_dict_while_a_key_replaces_the_attribute_dictionary():
    """The search for an instance attribute named to_dict runs a key's
    comparison, which replaces the part's attribute dictionary by one of a
    dict subclass: the record holds that one, as self.__dict__ gives it."""
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(TO_DICT_WHILE_THE_DICT_IS_REPLACED)], capture_output=True,
                         text=True, timeout=60, env=dict(os.environ, PYTHONPATH=SRC_DIR))
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout == "D True {'kept': 1}\n"


def test_to_dict_is_the_live_attribute_dictionary(source):
    d = source.to_dict()
    d["zone"] = "north"
    assert source.zone == "north"
    source.update({"frame_id": 3})
    assert d["frame_id"] == 3


# --- Meta ------------------------------------------------------------------------

def test_meta_construction_and_dictionary():
    before = time.time()
    meta = Meta(NODE, 2, NODE, 1, None)
    after = time.time()
    assert list(vars(meta)) == ["ts", "module", "source", "frame_format"]
    assert before <= meta.ts <= meta.source.ts <= after
    assert meta.module.feed_port_idx == 2 and meta.source.source_key == "node-1_1"
    time.sleep(0.01)
    t0 = time.time()
    first = meta.to_dict()
    t1 = time.time()
    second = meta.to_dict()
    assert list(first) == ["ts", "source", "module", "frame_format"]
    assert t0 <= first["ts"] <= t1 and first["ts"] != meta.ts
    assert first is not second
    assert first["source"] is second["source"] is meta.source.to_dict()
    assert first["module"] is meta.module.to_dict() and first["frame_format"] is meta.frame_format.to_dict()
    first["extra"] = 1
    assert "extra" not in meta.to_dict()


def test_meta_updates_accept_none():
    meta = Meta(NODE, 0, NODE, 0, None)
    snapshot = json.dumps(meta.to_dict()["source"]), dict(meta.module.to_dict())
    assert meta.update_source(None) is None
    assert meta.update_module() is None and meta.update_frame_format() is None
    assert (json.dumps(meta.to_dict()["source"]), meta.module.to_dict()) == snapshot
    meta.update_source(source_info={"frame_id": 100})
    meta.update_module({"custom_field": "v"})
    assert meta.source.frame_id == 100 and list(meta.module.to_dict())[-1] == "custom_field"


def test_meta_arguments_and_part_errors():
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'src_name'"):
        Meta(NODE, 0, NODE, 0)
    with pytest.raises(AttributeError):
        Meta(NODE, 0, 42, 0, None)


def test_meta_finds_its_parts_and_clock_through_the_module(monkeypatch):
    made = []

    class OwnSource(MetaSource):
        def __init__(self, **kwargs):
            made.append(kwargs)
            super().__init__(**kwargs)

    class Clock:
        @staticmethod
        def time():
            return 123.5

    monkeypatch.setattr(tarn_data, "MetaSource", OwnSource)
    monkeypatch.setattr(tarn_data, "time", Clock)
    meta = TarnData(0, NODE, NODE, 3, "cam").meta
    assert type(meta.source) is OwnSource
    assert made == [{"src_node": NODE, "src_output_port": 3, "src_name": "cam"}]
    assert meta.ts == meta.source.ts == meta.to_dict()["ts"] == 123.5


def test_methods_reach_each_other_through_the_instance(td):
    calls = []

    class Source(MetaSource):
        def update(self, source_info):
            calls.append(("source.update", source_info))
            super().update(source_info)

    class Module(MetaModule):
        def to_dict(self):
            return {"replaced": True}

    class OwnMeta(Meta):
        def update_frame_format(self, frame_format_info=None):
            calls.append(("update_frame_format", frame_format_info))

    meta = td.meta
    meta.source = Source(NODE, 0)
    meta.module = Module(NODE, 0)
    meta.frame_format.update = lambda info: calls.append(("frame_format.update", info))
    assert td.create_tarn_data()["meta"]["module"] == {"replaced": True}
    td.parse_tarn_data({"meta": {"source": {"frame_id": 1}, "frame_format": {"encoder": ".png"}}})
    assert calls == [("source.update", {"frame_id": 1}), ("frame_format.update", {"encoder": ".png"})]
    assert meta.source.frame_id == 1 and meta.frame_format.encoder is None

    del calls[:]
    meta.__class__ = OwnMeta
    meta.to_dict = lambda: {"instance": "attribute"}
    assert td.create_tarn_data()["meta"] == {"instance": "attribute"}
    td.parse_tarn_data({"meta": {"frame_format": {"encoder": ".bmp"}}})
    assert calls == [("source.update", {}), ("update_frame_format", {"encoder": ".bmp"})]


class CollidingName(str):
    """A text key that hashes like another name; the first comparison with
    it runs `on_compare`."""

    def __new__(cls, text, like, on_compare):
        key = super().__new__(cls, text)
        key.like, key.on_compare = like, on_compare
        return key

    def __hash__(self):
        return hash(self.like)

    def __eq__(self, other):
        hook, self.on_compare = self.on_compare, None
        if hook:
            hook()
        return str.__eq__(self, other)

    __ne__ = None


@pytest.mark.parametrize("holder", ["part", "meta"])
def test_method_found_on_class_before_instance_is_searched(td, holder):
    # obj.to_dict() as the interpreter calls it: the class's method is found
    # first and is the one called, even when searching the instance's own
    # attributes runs code that replaces it on the class; the next call
    # finds the replacement.
    meta = td.meta
    if holder == "part":
        class Part(MetaModule):
            pass
        obj = meta.module = Part(NODE, 0)
    else:
        class OwnMeta(Meta):
            pass
        meta.__class__ = OwnMeta
        obj = meta
    cls = type(obj)

    def replace():
        cls.to_dict = lambda self: {"replaced": True}

    obj.__dict__[CollidingName("other", "to_dict", replace)] = 1
    first = td.create_tarn_data()["meta"]
    assert "to_dict" in cls.__dict__
    if holder == "part":
        assert first["module"] is obj.__dict__
    else:
        assert list(first) == ["ts", "source", "module", "frame_format"]
    second = td.create_tarn_data()["meta"]
    assert (second["module"] if holder == "part" else second) == {"replaced": True}


def test_changes_after_many_round_trips_take_effect(td, monkeypatch):
    # The same objects used many times first, then changed in place: the
    # clock, a part's and the metadata's methods, a received field.
    for _ in range(50):
        td.parse_tarn_data(td.create_tarn_data(result=[]))
    meta = td.meta
    monkeypatch.setattr(tarn_data.time, "time", lambda: 7.25)
    assert td.create_tarn_data()["meta"]["ts"] == 7.25
    meta.module.to_dict = lambda: {"module": "instance"}
    assert td.create_tarn_data()["meta"]["module"] == {"module": "instance"}
    calls = []
    meta.source.update = lambda info: calls.append(info)
    td.parse_tarn_data({"meta": {"source": {"frame_id": 5}}})
    assert calls == [{"frame_id": 5}] and meta.source.frame_id is None
    del meta.source.update
    td.parse_tarn_data({"meta": {"source": {"frame_id": 6}}})
    assert calls == [{"frame_id": 5}] and meta.source.frame_id == 6
    meta.source = MetaSource(NODE, 9)
    assert td.create_tarn_data()["meta"]["source"]["output_port_idx"] == 9
    td.meta = Meta(NODE, 1, NODE, 4, "other")
    assert td.create_tarn_data()["meta"]["source"]["source_name"] == "other"
    meta.to_dict = lambda: {"meta": "instance"}
    td.meta = meta
    assert td.create_tarn_data()["meta"] == {"meta": "instance"}



class Unequal:
    """A value never equal to itself; counts the comparisons."""

    compared = 0

    def __ne__(self, other):
        Unequal.compared += 1
        return True


def store_extra(obj, value):
    # one code location, run many times, so that the interpreter specialises
    # the store into the attribute dictionary
    obj.extra = value


def popped_then_set(obj, value):
    obj.__dict__.pop("extra", None)
    obj.__dict__.setdefault("extra", value)


PART_CHANGES = {
    "setattr": lambda obj, value: setattr(obj, "extra", value),
    "dict item": lambda obj, value: obj.__dict__.__setitem__("extra", value),
    "dict update": lambda obj, value: obj.__dict__.update(extra=value),
    "specialised store": store_extra,
    "pop, then setdefault": popped_then_set,
}


@pytest.mark.parametrize("how", PART_CHANGES)
def test_a_round_trip_sees_each_change_of_the_parts_since_the_last(td, how):
    """Round trips of the node's own record leave the parts as they are; what
    they found of an attribute dictionary holds only until it changes."""
    change = PART_CHANGES[how]
    meta = td.meta
    for i in range(60):
        for part in (meta.source, meta.frame_format):
            change(part, "text %d" % (i % 3))
            for _ in range(3):
                td.parse_tarn_data(td.create_tarn_data())
            # a value unequal to itself is compared and written again, as a
            # merge written in Python does
            change(part, Unequal())
            compared = Unequal.compared
            td.parse_tarn_data(td.create_tarn_data())
            assert Unequal.compared == compared + 1
            change(part, None)
        # methods shadowed by instance attributes, then no longer
        calls = []
        change(meta.module, 1)
        td.create_tarn_data()
        meta.module.__dict__["to_dict"] = lambda: {"module": i}
        meta.source.__dict__["update"] = calls.append
        assert td.create_tarn_data()["meta"]["module"] == {"module": i}
        td.parse_tarn_data({"meta": {"source": {"frame_id": i}}})
        assert calls == [{"frame_id": i}]
        del meta.module.__dict__["to_dict"], meta.source.__dict__["update"]
        assert td.create_tarn_data()["meta"]["module"]["extra"] == 1
        td.parse_tarn_data({"meta": {"source": {"frame_id": i}}})
        assert meta.source.frame_id == i
        meta.__dict__["update_frame_format"] = calls.append
        td.parse_tarn_data({"meta": {"frame_format": {"encoder": ".png"}}})
        assert calls[-1] == {"encoder": ".png"}
        del meta.__dict__["update_frame_format"]


def clock(seconds):
    module = types.ModuleType("clock")
    module.time = lambda: seconds
    return module


class Rebinding:
    """Rebinds the module's `time` when collected."""

    def __init__(self, seconds):
        self.cycle, self.seconds = self, seconds

    def __del__(self):
        tarn_data.time = clock(self.seconds)


class ClockRebindingNode(dict):
    def get(self, key, default=None):
        tarn_data.time = clock(2.5)
        return super().get(key, default)


def source_rebinds(source_node):
    return Meta(NODE, 0, ClockRebindingNode(source_node), 0, "cam")


def collector_rebinds(source_node):
    Rebinding(2.5)
    threshold = gc.get_threshold()
    gc.set_threshold(1)
    try:
        return Meta(NODE, 0, source_node, 0, "cam")
    finally:
        gc.set_threshold(*threshold)


@pytest.mark.parametrize("rebind", [source_rebinds, collector_rebinds], ids=["node get", "collector"])
def test_the_clock_rebound_during_a_construction_is_read_from_then_on(monkeypatch, rebind):
    monkeypatch.setattr(tarn_data, "time", tarn_data.time)
    for _ in range(50):
        Meta(NODE, 0, NODE, 0, "cam")
    meta = rebind(NODE)
    assert meta.source.ts == 2.5
    assert Meta(NODE, 0, NODE, 0, "cam").ts == 2.5
    tarn_data.time.time = lambda: 3.5
    assert TarnData(0, NODE, NODE, 0).create_tarn_data()["meta"]["ts"] == 3.5
    del tarn_data.time.time
    with pytest.raises(AttributeError, match=r"^module 'clock' has no attribute 'time'$"):
        Meta(NODE, 0, NODE, 0, "cam")
    del tarn_data.time
    with pytest.raises(NameError, match=r"^name 'time' is not defined$"):
        Meta(NODE, 0, NODE, 0, "cam")


class SubSource(MetaSource):
    pass


class SubModule(MetaModule):
    pass


class DictProperty(MetaSource):
    __dict__ = property(lambda self: {"from": "property"})


def replace_on_class(cls, name):
    """Replaces cls.<name> by a function that records its calls."""
    calls = []

    def replaced(self, *args, **kwargs):
        calls.append((type(self).__name__, args, kwargs))
        return {"replaced": name}

    return replaced, calls


@pytest.mark.parametrize(
    "cls, name, use, expected",
    [
        (MetaSource, "to_dict", "create", (("meta", "source"), {"replaced": "to_dict"})),
        (MetaModule, "to_dict", "create", (("meta", "module"), {"replaced": "to_dict"})),
        (MetaFrameFormat, "to_dict", "create", (("meta", "frame_format"), {"replaced": "to_dict"})),
        (Meta, "to_dict", "create", (("meta",), {"replaced": "to_dict"})),
        (MetaSource, "update", "parse", [("SubSource", ({"frame_id": 3},), {})]),
        (MetaFrameFormat, "update", "parse", [("MetaFrameFormat", ({"encoder": ".png"},), {})]),
        (Meta, "update_source", "parse", [("Meta", (), {"source_info": {"frame_id": 3}})]),
        (Meta, "update_frame_format", "parse", [("Meta", ({"encoder": ".png"},), {})]),
    ],
    ids=lambda v: v.__name__ if isinstance(v, type) else None,
)
def test_class_changes_after_many_round_trips_take_effect(monkeypatch, cls, name, use, expected):
    """The module's own methods are recognised through their classes; a
    method replaced on a class after the objects were used many times is
    called from then on, also where the part in use is of a subclass."""
    td = TarnData(0, NODE, NODE, 0)
    td.meta.source = SubSource(NODE, 0)
    td.meta.module = SubModule(NODE, 0)
    received = {"meta": {"source": {"frame_id": 3}, "frame_format": {"encoder": ".png"}}}
    for _ in range(50):
        td.parse_tarn_data(td.create_tarn_data(result=[]))
        td.parse_tarn_data(json.loads(json.dumps(received)))
    replaced, calls = replace_on_class(cls, name)
    monkeypatch.setattr(cls, name, replaced)
    for in_use in (SubSource, SubModule, MetaFrameFormat, Meta):
        getattr(in_use, name, None)  # looked up anew, each class in use has a valid tag again
    if use == "create":
        path, value = expected
        record = td.create_tarn_data()
        for key in path[:-1]:
            record = record[key]
        assert record[path[-1]] == value
    else:
        td.parse_tarn_data(json.loads(json.dumps(received)))
        assert calls == expected
    monkeypatch.undo()
    assert td.create_tarn_data()["meta"]["source"]["frame_id"] == 3


def test_a_class_given_a_dict_property_after_many_round_trips():
    """to_dict gives self.__dict__: once the class in use gets a __dict__ of
    its own (through a new base), that is what a record carries."""
    td = TarnData(0, NODE, NODE, 0)
    td.meta.source = SubSource(NODE, 0)
    for _ in range(50):
        assert td.create_tarn_data()["meta"]["source"]["id"] == "node-1"
    SubSource.__bases__ = (DictProperty,)
    try:
        assert td.create_tarn_data()["meta"]["source"] == {"from": "property"}
    finally:
        SubSource.__bases__ = (MetaSource,)
    assert td.create_tarn_data()["meta"]["source"]["id"] == "node-1"


CONSTRUCTED = [
    (MetaSource, (NODE, 0)),
    (MetaModule, (NODE, 0)),
    (MetaFrameFormat, ()),
    (Meta, (NODE, 0, NODE, 0, None)),
    (TarnData, (0, NODE, NODE, 0)),
]


@pytest.mark.parametrize("cls, args", CONSTRUCTED, ids=lambda v: v.__name__ if isinstance(v, type) else "")
def test_calling_a_class_follows_its_current_new_and_init(monkeypatch, cls, args):
    """A call of a class is type.__call__'s: its errors, a subclass's own
    __init__ and __new__, and an __init__ replaced on the class."""
    too_many = args + (None,) * 8

    def message(call):
        with pytest.raises(TypeError) as err:
            call()
        return str(err.value)

    assert message(lambda: cls(*too_many)) == message(lambda: type.__call__(cls, *too_many))

    class Tracked(cls):
        def __init__(self, *a, **kw):
            self.seen = a
            super().__init__(*a, **kw)

    class Made(cls):
        def __new__(kind, *a, **kw):
            obj = super().__new__(kind)
            obj.made = True
            return obj

    assert type(Tracked(*args)) is Tracked and Tracked(*args).seen == args
    made = Made(*args)
    assert type(made) is Made and made.made and vars(made).keys() == vars(cls(*args)).keys() | {"made"}

    def replaced(self, *a, **kw):
        self.replaced = a

    monkeypatch.setattr(cls, "__init__", replaced)
    assert vars(cls(*args)) == {"replaced": args}
    monkeypatch.setattr(cls, "__init__", lambda self, *a: 5)
    with pytest.raises(TypeError, match="should return None, not 'int'"):
        cls(*args)


def test_meta_builds_its_parts_through_their_current_init(monkeypatch):
    monkeypatch.setattr(MetaSource, "__init__", lambda self, **kw: setattr(self, "kw", sorted(kw)))
    assert Meta(NODE, 0, NODE, 0, None).source.kw == ["src_name", "src_node", "src_output_port"]


class Finalised:
    """A field value whose release runs code: it replaces meta.frame_format."""

    def __init__(self, meta, replacement):
        self.meta, self.replacement = meta, replacement

    def __del__(self):
        self.meta.frame_format = self.replacement


def other_meta():
    return Meta(NODE, 1, {"id": "elsewhere", "type": "t"}, 5, "other")


def meta_property(td):
    kind = type("PropertyData", (TarnData,), {"meta": property(lambda self: self.kept)})
    td.__class__ = kind
    td.kept = other_meta()
    return td.kept


def meta_slot(td):
    kind = type("SlotMeta", (Meta,), {"__slots__": ("source",)})
    meta = kind(NODE, 1, {"id": "elsewhere", "type": "t"}, 5, "other")
    assert "source" not in vars(meta)
    td.meta = meta
    return meta


def meta_setattr(td):
    replacement = other_meta()

    class Redirected(TarnData):
        def __setattr__(self, name, value):
            super().__setattr__(name, replacement if name == "meta" else value)

    td.__class__ = Redirected
    td.meta = Meta(NODE, 0, NODE, 0, None)
    return replacement


def meta_getattribute(td):
    replacement = other_meta()

    class Redirected(TarnData):
        def __getattribute__(self, name):
            return replacement if name == "meta" else super().__getattribute__(name)

    td.__class__ = Redirected
    return replacement


def dict_replaced(td):
    replacement = other_meta()
    td.__dict__ = {"meta": replacement}
    return replacement


def dict_subclass(td):
    replacement = other_meta()

    class Attrs(dict):
        def __getitem__(self, key):
            raise AssertionError("an attribute read goes to the dict itself")

    td.__dict__ = Attrs(meta=replacement)
    return replacement


@pytest.mark.parametrize("setup", [meta_property, meta_slot, meta_setattr, meta_getattribute, dict_replaced,
                                   dict_subclass])
def test_fields_are_read_as_python_reads_them(setup):
    """td.meta and meta.source as plain Python finds them: a data descriptor
    of a subclass first, then the instance dictionary (whatever it has been
    replaced by), with a subclass's own attribute access."""
    td = TarnData(0, NODE, NODE, 0)
    for _ in range(20):  # the kit has seen the plain class many times
        td.parse_tarn_data(td.create_tarn_data())
    meta = setup(td)
    record = td.create_tarn_data()
    assert record["meta"]["source"] is meta.source.to_dict()
    assert record["meta"]["source"]["source_name"] == "other"
    td.parse_tarn_data({"meta": {"source": {"frame_id": 7}, "frame_format": {"encoder": ".png"}}})
    assert (meta.source.frame_id, meta.frame_format.encoder) == (7, ".png")


def test_a_finaliser_run_by_a_merge_rebinds_the_next_part():
    """parse reads self.meta and its frame_format again after merging the
    source: a field's old value released by that merge may have replaced
    them, and the replacement takes the received frame format."""
    td = TarnData(0, NODE, NODE, 0)
    first, second = td.meta.frame_format, MetaFrameFormat()
    td.meta.source.frame_id = Finalised(td.meta, second)
    td.parse_tarn_data({"meta": {"source": {"frame_id": 7}, "frame_format": {"encoder": ".png"}}})
    assert td.meta.frame_format is second and second.encoder == ".png" and vars(first) == {}
    assert td.create_tarn_data()["meta"]["frame_format"] == {"encoder": ".png"}


# --- TarnData.create_tarn_data ------------------------------------------------------

def test_create_default_record(td):
    a = td.create_tarn_data()
    b = td.create_tarn_data()
    assert list(a) == ["meta", "result", "frame"]
    assert a["result"] == [] and a["result"] is not b["result"] and a["frame"] is None
    assert list(a["meta"]) == ["ts", "source", "module", "frame_format"]
    assert a["meta"]["source"]["source_key"] == "node-1_0" and a["meta"]["frame_format"] == {}
    assert a["meta"]["source"] is td.meta.source.to_dict()


@pytest.mark.parametrize("result", [[{"label": "car"}], [], 0, "", {"k": 1}])
def test_create_keeps_the_callers_result(td, result):
    assert td.create_tarn_data(result=result)["result"] is result


@pytest.mark.parametrize(
    "ext_info, keys, check",
    [
        ({"custom_field": "test"}, ["ts", "source", "module", "frame_format", "custom_field"],
         lambda m: m["custom_field"] == "test"),
        ({"ts": 5}, ["ts", "source", "module", "frame_format"], lambda m: m["ts"] == 5),
        ({"frame_format": "mine"}, ["ts", "source", "module", "frame_format"], lambda m: m["frame_format"] == "mine"),
        (type("Sub", (dict,), {})(z=1), ["ts", "source", "module", "frame_format", "z"], lambda m: m["z"] == 1),
        (["custom_field"], ["ts", "source", "module", "frame_format"], lambda m: True),
        ({}, ["ts", "source", "module", "frame_format"], lambda m: True),
        ("text", ["ts", "source", "module", "frame_format"], lambda m: True),
    ],
    ids=["new-key", "ts", "frame-format", "dict-subclass", "list", "empty", "text"],
)
def test_create_ext_info(td, ext_info, keys, check):
    meta = td.create_tarn_data(ext_info=ext_info)["meta"]
    assert list(meta) == keys and check(meta)
    assert list(td.meta.to_dict()) == ["ts", "source", "module", "frame_format"]


def test_create_with_frame_defaults(td, codecs):
    record = td.create_tarn_data(frame="F", ext_info={"frame_format": "mine"})
    assert codecs["img_to_str"].calls == [{"image": "F", "encoder": Encoder.JPG, "with_base64": False}]
    assert list(codecs["img_to_str"].calls[0]) == ["image", "encoder", "with_base64"]
    assert record["frame"] == "TEXT"
    assert record["meta"]["frame_format"] == {"encoder": Encoder.JPG, "with_base64": False}
    assert td.meta.frame_format.to_dict() == {}


def test_create_falls_back_to_the_merged_frame_format(td, codecs):
    td.create_tarn_data(frame="F", encoder=None, with_base64=None)
    td.parse_tarn_data({"meta": {"frame_format": {"encoder": ".jpg", "with_base64": True}}})
    td.create_tarn_data(frame="F", encoder=None, with_base64=None)
    td.create_tarn_data(frame="F", encoder=".png", with_base64=None)
    assert [(c["encoder"], c["with_base64"]) for c in codecs["img_to_str"].calls] == [
        (None, False), (".jpg", True), (".png", True)]


def test_create_when_the_encoder_returns_none(td, codecs):
    codecs["img_to_str"].value = None
    record = td.create_tarn_data(frame="F", encoder=".png", with_base64=True)
    assert record["frame"] is None and record["meta"]["frame_format"] == {"encoder": ".png", "with_base64": True}


@pytest.mark.parametrize("version, frame, expected", [
    (0, None, None), (0, "F", "B64"), (-1, "F", "B64"), (-0.5, None, None), (False, "F", "B64")])
def test_create_version_0(td, codecs, version, frame, expected):
    assert td.create_tarn_data(version=version, frame=frame, ext_info=1, result=2, encoder=3) == expected
    assert codecs["img_to_base64str"].calls == ([{"image": "F"}] if frame else [])
    assert codecs["img_to_str"].calls == []


@pytest.mark.parametrize("version", [0.5, 2, True])
def test_create_positive_versions_build_the_record(td, version):
    assert list(td.create_tarn_data(version=version)) == ["meta", "result", "frame"]


@pytest.mark.parametrize("version", [None, "1", [1]])
def test_create_refuses_incomparable_versions(td, version):
    with pytest.raises(TypeError, match="not supported between instances"):
        td.create_tarn_data(version=version)


def test_create_codec_error_propagates(td):
    with pytest.raises(ValueError, match="Not an image"):
        td.create_tarn_data(frame="not an image")
    assert td.meta.frame_format.to_dict() == {}


# --- TarnData.parse_tarn_data ---------------------------------------------------------

def test_parse_bytes(td):
    raw = json.dumps({"meta": {"source": {"id": "node-1"}, "frame_format": {"encoder": None, "with_base64": False}},
                      "frame": None, "result": [1, 2, 3]}).encode()
    record = td.parse_tarn_data(raw, version=1)
    assert record["result"] == [1, 2, 3] and record["frame"] is None
    assert td.meta.source.id == "node-1" and td.meta.frame_format.to_dict() == {}


def test_parse_dictionary_in_place(td, codecs):
    data = {"result": 1}
    assert td.parse_tarn_data(data) is data and list(data) == ["result", "frame"] and data["frame"] is None
    data = {"frame": "", "meta": {}}
    td.parse_tarn_data(data)
    assert data["frame"] is None and codecs["str_to_img"].calls == []
    data = {"frame": "T", "x": 1}
    td.parse_tarn_data(data)
    assert data == {"frame": "IMAGE", "x": 1}
    assert codecs["str_to_img"].calls == [{"img_as_str": "T", "encoder": None, "with_base64": False}]


def test_parse_merges_source_and_frame_format_only(td, codecs):
    module_before = dict(td.meta.module.to_dict())
    td.parse_tarn_data({"meta": {"source": {"id": "up", "frame_id": 7, "ts": 1.0, "zone": "z"},
                                 "module": {"id": "other", "x": 1}, "extra": 1,
                                 "frame_format": {"encoder": ".png", "with_base64": True}}, "frame": "T"})
    assert td.meta.module.to_dict() == module_before
    assert (td.meta.source.id, td.meta.source.frame_id, td.meta.source.ts, td.meta.source.zone) == ("up", 7, 1.0, "z")
    nxt = td.create_tarn_data()
    assert nxt["meta"]["source"]["id"] == "up" and nxt["meta"]["frame_format"] == {"encoder": ".png",
                                                                                  "with_base64": True}
    # a later record's null encoder is its own, and the merged one stays
    td.parse_tarn_data({"meta": {"frame_format": {"encoder": None}}, "frame": "U"})
    td.parse_tarn_data({"meta": {"frame_format": {"encoder": None}}, "frame": "V"}, encoder=".jpg", with_base64=False)
    assert [(c["encoder"], c["with_base64"]) for c in codecs["str_to_img"].calls] == [
        (".png", True), (None, True), (".jpg", False)]
    assert td.meta.frame_format.to_dict() == {"encoder": ".png", "with_base64": True}


class FormatDict(dict):
    pass


@pytest.mark.parametrize(
    "meta, arguments, used",
    [
        ({"frame_format": {"encoder": None, "with_base64": False}}, {}, (None, False)),
        ({"frame_format": {"encoder": None}}, {}, (None, True)),
        ({"frame_format": {"with_base64": None}}, {}, (".png", None)),
        ({"frame_format": {}}, {}, (".png", True)),
        ({"frame_format": None}, {}, (".png", True)),
        ({}, {}, (".png", True)),
        ({"frame_format": FormatDict(encoder=None)}, {}, (None, True)),
        ({"frame_format": {"encoder": None, "with_base64": False}}, {"encoder": ".jpg"}, (".jpg", False)),
        ({"frame_format": {"encoder": None, "with_base64": False}}, {"with_base64": True}, (None, True)),
    ],
    ids=["both-null-and-false", "null-encoder", "null-flag", "empty", "null-format", "no-format", "dict-subclass",
         "encoder-argument", "flag-argument"],
)
def test_parse_decodes_with_the_records_own_frame_format(td, codecs, meta, arguments, used):
    td.parse_tarn_data({"meta": {"frame_format": {"encoder": ".png", "with_base64": True}}, "frame": "T"})
    td.parse_tarn_data({"meta": meta, "frame": "U"}, **arguments)
    call = codecs["str_to_img"].calls[-1]
    assert (call["img_as_str"], call["encoder"], call["with_base64"]) == ("U",) + used
    # the merge itself never takes a null
    assert td.meta.frame_format.encoder == ".png"


@pytest.mark.parametrize("version, selected", [(0, True), (0.0, True), (False, True), (-1, False), ("0", False),
                                               (None, False)])
def test_parse_version_selection(td, codecs, version, selected):
    data = {"frame": ""} if not selected else b"abc"
    result = td.parse_tarn_data(data, version=version)
    if selected:
        assert result == "IMG0" and codecs["base64_to_img"].calls == [{"b64_bytes": b"abc"}]
    else:
        assert result is data and codecs["base64_to_img"].calls == []


def test_parse_text_record_is_refused_but_version_0_takes_it(td, codecs):
    before = json.dumps(td.meta.to_dict()["source"])
    with pytest.raises(AttributeError, match="'str' object has no attribute 'get'"):
        td.parse_tarn_data('{"meta": {}}')
    assert json.dumps(td.meta.to_dict()["source"]) == before
    assert td.parse_tarn_data("b64text", version=0) == "IMG0"
    assert codecs["base64_to_img"].calls == [{"b64_bytes": "b64text"}]


@pytest.mark.parametrize(
    "data, error, message",
    [
        (b"\xff\xfe{}", UnicodeDecodeError, "can't decode byte 0xff"),
        (b"{not json", json.JSONDecodeError, "Expecting property name"),
        (b"", json.JSONDecodeError, "Expecting value"),
        (b"[1, 2]", AttributeError, "'list' object has no attribute 'get'"),
        (b"null", AttributeError, "'NoneType' object has no attribute 'get'"),
        (b"3.5", AttributeError, "'float' object has no attribute 'get'"),
        (b'{"meta": null}', AttributeError, "'NoneType' object has no attribute 'get'"),
        (b'{"meta": [1]}', AttributeError, "'list' object has no attribute 'get'"),
        (b'{"meta": {"source": ["id"]}}', AttributeError, "'list' object has no attribute 'items'"),
        (b'{"meta": {"source": "id"}}', AttributeError, "'str' object has no attribute 'items'"),
        (b"[" * 100000 + b"]" * 100000, RecursionError, "recursion"),
        ({"meta": {"source": {1: "x"}}}, TypeError, "hasattr\\(\\): attribute name must be string"),
        (12, AttributeError, "'int' object has no attribute 'get'"),
        (bytearray(b"{}"), AttributeError, "'bytearray' object has no attribute 'get'"),
    ],
    ids=["bad-utf8", "not-json", "empty", "array", "null", "number", "meta-null", "meta-list", "source-list",
         "source-text", "deep", "int-key", "int", "bytearray"],
)
def test_parse_malformed_input(td, data, error, message):
    before = json.dumps(td.meta.to_dict()["source"])
    with pytest.raises(error, match=message):
        td.parse_tarn_data(data)
    assert json.dumps(td.meta.to_dict()["source"]) == before


def test_parse_finds_each_method_before_reading_its_argument():
    """self.meta.update_source(source_info=meta.get("source")): the method is
    looked up before get() runs, so a method that get() installs on the
    instance is not the one called; and self.meta is read again for the
    frame format, after the source merge rebound it."""
    td = TarnData(0, NODE)
    calls = []

    class Meta_(dict):
        def get(self, key, default=None):
            if key == "source":
                td.meta.update_source = lambda source_info=None: calls.append("installed")
            return dict.get(self, key, default)

    td.parse_tarn_data({"meta": Meta_(source={"frame_id": 4}), "result": 1})
    assert calls == [] and td.meta.source.frame_id == 4

    td = TarnData(0, NODE)
    old = td.meta
    new = Meta(NODE, 0, None, None, None)

    class Rebinding:
        def __ne__(self, other):
            td.meta = new
            return True

    td.parse_tarn_data({"meta": {"source": {"frame_id": Rebinding()}, "frame_format": {"encoder": ".png"}}})
    assert (old.frame_format.encoder, new.frame_format.encoder) == (None, ".png")


@pytest.mark.parametrize("decoded, expected", [('{"result": 2}', 2), (b'{"result": 3}', 3)])
def test_parse_bytes_of_a_subclass_with_its_own_decode(td, decoded, expected):
    """json.loads(data.decode("utf-8")), with the subclass's decode."""
    seen = []

    class Recoded(bytes):
        def decode(self, *args, **kwargs):
            seen.append((args, kwargs))
            return decoded

    assert td.parse_tarn_data(Recoded(b'{"result": 1}'))["result"] == expected
    assert seen == [(("utf-8",), {})]
    assert td.parse_tarn_data(type("Plain", (bytes,), {})(b'{"result": 1}'))["result"] == 1


def test_parse_failing_frame_format_merge_keeps_the_source_merge(td):
    with pytest.raises(AttributeError):
        td.parse_tarn_data({"meta": {"source": {"frame_id": 5}, "frame_format": [1]}, "frame": "x"})
    assert td.meta.source.frame_id == 5


def test_parse_decoder_error_keeps_frame_and_merges(td, monkeypatch):
    def broken(**kwargs):
        raise OSError("decoder down")

    monkeypatch.setattr(tarn_data, "str_to_img", broken)
    data = {"meta": {"source": {"frame_id": 8}, "frame_format": {"encoder": ".png"}}, "frame": "T"}
    with pytest.raises(OSError):
        td.parse_tarn_data(data)
    assert data["frame"] == "T" and td.meta.source.frame_id == 8 and td.meta.frame_format.encoder == ".png"


def test_parse_uses_the_module_json(td, monkeypatch):
    seen = []

    class Json:
        @staticmethod
        def loads(text):
            seen.append(text)
            return {"result": "fake"}

    monkeypatch.setattr(tarn_data, "json", Json)
    assert td.parse_tarn_data("{}".encode()) == {"result": "fake", "frame": None}
    assert seen == ["{}"] and type(seen[0]) is str


# --- real frames ---------------------------------------------------------------------------------

@pytest.mark.parametrize("encoder, with_base64", [(Encoder.PNG, False), (Encoder.PNG, True), (None, False),
                                                  (Encoder.JPG, False), (Encoder.JPG, True)])
def test_frame_round_trip_through_json(encoder, with_base64):
    img = image()
    sender = TarnData(0, {"id": "up", "type": "video-feed"})
    receiver = TarnData(0, NODE, {"id": "up", "type": "video-feed"}, 0)
    record = sender.create_tarn_data(frame=img, encoder=encoder, with_base64=with_base64, result=[{"a": 1}])
    parsed = receiver.parse_tarn_data(json.dumps(record).encode())
    got = parsed["frame"]
    assert got.shape == img.shape and got.dtype == np.uint8
    if encoder == Encoder.JPG:
        assert np.abs(got.astype(int) - img).mean() < 8
    else:
        assert np.array_equal(got, img)
    assert receiver.meta.frame_format.to_dict() == (
        {"encoder": encoder, "with_base64": True} if with_base64 else ({"encoder": encoder} if encoder else {}))


def test_version_0_round_trip():
    img = image()
    td = TarnData(0, None)
    text = td.create_tarn_data(version=0, frame=img)
    assert isinstance(text, str)
    got = td.parse_tarn_data(text.encode(), version=0)
    assert got.shape == img.shape and np.abs(got.astype(int) - img).mean() < 8
    assert td.meta.to_dict()["source"] == {}


# --- memory ----------------------------------------------------------------------------------------

def test_round_trips_keep_memory_flat(td):
    result = [{"label": "car"}]

    long_record = ('{"meta": {"source": {"frame_id": 2}}, "frame": "%s"}' % ("x" * 5000)).encode()
    long_broken = ('{"meta": {"source": {"frame_id": 2}}, "frame": "%s", }' % ("x" * 5000)).encode()

    def work(n):
        for i in range(n):
            record = td.create_tarn_data(result=result, ext_info={"n": 1})
            td.parse_tarn_data(record)
            if i % 10 == 0:
                td.parse_tarn_data(b'{"meta": {"source": {"frame_id": 1}}, "frame": ""}')
                try:
                    td.parse_tarn_data(b'{"meta": null}')
                except AttributeError:
                    pass
                td.parse_tarn_data(long_record, encoder=Encoder.PNG)
                try:
                    td.parse_tarn_data(long_broken)
                except ValueError:
                    pass

    work(2000)
    tracemalloc.start()
    try:
        first = tracemalloc.get_traced_memory()[0]
        work(100_000)
        grown = tracemalloc.get_traced_memory()[0] - first
    finally:
        tracemalloc.stop()
    assert grown < 64 * 1024


# --- threads --------------------------------------------------------------------------------------

DAEMON_PROBE = r"""
import threading
from tarn_sdk.redis.tarn_data import TarnData
td = TarnData(0, {"id": "a"}, {"id": "b"}, 0)
started = threading.Event()
def loop():
    started.set()
    while True:
        td.parse_tarn_data(td.create_tarn_data(result=[1]))
        td.parse_tarn_data(b'{"meta": {"source": {"frame_id": 2}}}')
threading.Thread(target=loop, daemon=True).start()
started.wait()
print("exit")
"""


def test_daemon_thread_inside_the_module_at_exit():
    out = subprocess.run([sys.executable, "-c", DAEMON_PROBE], capture_output=True, text=True, timeout=60,
                         env=dict(os.environ, PYTHONPATH=SRC_DIR))
    assert out.returncode == 0, out.stderr
    assert out.stdout == "exit\n"


# --- long frame texts in raw bytes ----------------------------------------------------------------

LONG = "A0~" * 3000  # frame-like text, longer than the smallest record worth a special road
META = '"meta": {"source": {"id": "up", "frame": "nested"}, "frame_format": {"encoder": ".jpg"}}'


def ordinary_road(payload, monkeypatch):
    """What parsing `payload` gives when the module's decoder is not the
    standard one (so every byte goes through it): (record or exception,
    str_to_img calls)."""
    seen = Recorder("IMAGE")
    with monkeypatch.context() as patch:
        patch.setattr(tarn_data, "json", type("J", (), {"loads": staticmethod(lambda text: json.loads(text))}))
        patch.setattr(tarn_data, "str_to_img", seen)
        try:
            outcome = TarnData(0, NODE, NODE, 0).parse_tarn_data(payload)
        except Exception as exc:
            outcome = exc
    return outcome, seen.calls


def same(a, b):
    """Equal, NaN included, with the same key order."""
    return json.dumps(a) == json.dumps(b)




@pytest.mark.parametrize(
    "payload",
    [
        '{%s, "result": [{"label": "car", "score": 0.5}], "frame": "%s"}' % (META, LONG),
        '  {"frame": "%s", %s, "result": []}\n' % (LONG, META),
        '{"frame": "%s", "frame": "%s"}' % (LONG, LONG[:-3] + "BBB"),
        '{"frame": "%s", "fr\\u0061me": "%s"}' % (LONG, LONG[:-3] + "CCC"),
        '{"frame": "%s\\/%s"}' % (LONG, LONG),
        '{"frame": "%s\u00e9%s", "result": "\u00fc"}' % (LONG, LONG),
        '{"result": "%s", "frame": "short"}' % LONG,
        '{"frame": 5, "result": "%s"}' % LONG,
        '{"frame": "%s", "result": [NaN, Infinity, -1e999, {"a": [[], {}]}], "x": "\\"}]"}' % LONG,
        '{"frame": "%s", "meta": {"source": null}}' % (LONG + "\x7f"),
    ],
    ids=["usual", "frame-first", "duplicate", "escaped-duplicate", "escape-in-frame", "non-ascii", "short-frame",
         "number-frame", "odd-values", "del-char"],
)
def test_long_records_parse_as_json_reads_them(codecs, monkeypatch, payload):
    expected, calls = ordinary_road(payload.encode(), monkeypatch)
    record = TarnData(0, NODE, NODE, 0).parse_tarn_data(payload.encode())
    assert same(record, expected) and list(record) == list(expected)
    assert codecs["str_to_img"].calls == calls
    for call in calls:
        assert type(call["img_as_str"]) is type(json.loads(payload)["frame"])


@pytest.mark.parametrize(
    "payload",
    [
        ('{"frame": "%s", "result": [1, 2,]}' % LONG).encode(),
        ('{"frame": "%s", "result": 1} trailing' % LONG).encode(),
        ('{"frame": "%s", "result": "\xff"}' % LONG).encode("latin-1"),
        ('{"frame": "%s\x01"}' % LONG).encode(),
        ('{"frame": "%s", "result": "\x02"}' % LONG).encode(),
        ('{"frame": "%s"' % LONG).encode(),
        ('{"frame": "%s", "meta": null}' % LONG).encode(),
        ('["frame", "%s"]' % LONG).encode(),
    ],
    ids=["bad-array", "trailing", "bad-utf8", "control-in-frame", "control-elsewhere", "unclosed", "meta-null",
         "array"],
)
def test_long_records_fail_as_json_fails(monkeypatch, payload):
    expected, _ = ordinary_road(payload, monkeypatch)
    assert isinstance(expected, Exception)
    with pytest.raises(type(expected)) as err:
        TarnData(0, NODE, NODE, 0).parse_tarn_data(payload)
    assert str(err.value) == str(expected)


@pytest.mark.parametrize("where", ["module", "json"])
def test_a_replaced_decoder_sees_the_whole_text(td, monkeypatch, where):
    seen = []
    real = json.loads

    def loads(text):
        seen.append(text)
        return real(text)

    if where == "module":
        monkeypatch.setattr(tarn_data, "json", type("J", (), {"loads": staticmethod(loads)}))
    else:
        monkeypatch.setattr(json, "loads", loads)
    payload = '{"frame": "%s", "result": 1}' % LONG
    td.parse_tarn_data(payload.encode(), encoder=Encoder.PNG)
    assert seen == [payload]


REIMPORT_PROBE = r"""
import importlib, json, sys
from tarn_sdk.redis import tarn_data as first
payload = ('{"result": [1], "frame": "%s"}' % ("A0~" * 3000)).encode()
expected = json.loads(payload)
seen = []
del sys.modules["json"]
import json as second_json
real = second_json.loads
second_json.loads = lambda text: seen.append(len(text)) or real(text)
del sys.modules["tarn_sdk.redis.tarn_data"]
second = importlib.import_module("tarn_sdk.redis.tarn_data")
assert second is not first and first.json is json and second.json is second_json
same = []
for module in (first, second):
    module.str_to_img = lambda img_as_str, encoder, with_base64: img_as_str
    same.append(module.TarnData(0, None).parse_tarn_data(payload) == expected)
print(json.dumps([same, seen, len(payload)]))
"""


def test_decoder_replaced_before_a_second_load_sees_the_whole_text():
    """json imported anew and its loads replaced, then the module loaded
    again: the new module's records go through the replaced loads whole, the
    first module's still parse as the json they were loaded with reads them."""
    out = subprocess.run([sys.executable, "-c", REIMPORT_PROBE], capture_output=True, text=True, check=True,
                         env=dict(os.environ, PYTHONPATH=SRC_DIR))
    same, seen, size = json.loads(out.stdout)
    assert same == [True, True] and seen == [size]


@pytest.mark.parametrize("rest, through_json", [
    ('"result": [1.5, "car"]', False),
    # an integer that orjson would give as a float: the standard decoder reads the rest
    ('"result": [1234567890123456789012]', True),
    # digit runs of up to 18, however many
    ('"result": [%s]' % ", ".join(["123456789012345678", "12345678901234567.8"] * 40), False),
])
def test_long_frame_text_skips_the_decoder(td, codecs, rest, through_json):
    """The equality tests above cover the special roads only if they are taken."""
    given = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_code is json.loads.__code__:
            given.append(len(frame.f_locals["s"]))

    payload = '{%s, %s, "frame": "%s"}' % (META, rest, LONG)
    sys.setprofile(profile)
    try:
        td.parse_tarn_data(payload.encode())
    finally:
        sys.setprofile(None)
    assert given == ([len(payload) - len(LONG)] if through_json else [])
    assert codecs["str_to_img"].calls[0]["img_as_str"] == LONG


# Texts where a faster decoder and the standard one could part ways; each
# parses (or fails) as json.loads reads it.
ODD_TEXTS = [
    '{"result": [12345678901234567890123, -9223372036854775809, 18446744073709551616, -0, -0.0]}',
    '{"result": [1e400, -1e400, 1e-400]}',
    '{"result": [NaN, Infinity, -Infinity]}',
    '{"result": ["\\ud800", "\\udc00x", "\\ud83d\\ude00"]}',
    '{"result": 1, "result": 2, "meta": {"source": {"a": 1, "a": null}}}',
    '{"result": %s1%s}' % ("[" * 1100, "]" * 1100),
    '{"result": [0.1, 2.2250738585072011e-308, 4.9e-324, 1.7976931348623157e308, 5e-325, 0.30000000000000004]}',
    '{"result": "\\u0000\u2028\u00e9\\/"} ',
    '\ufeff{"result": 1}',
    '{"result": "\x01"}',
    '{"result": [1,]}',
    '{"result": 01}',
    '{"result": 1} {"result": 2}',
    ' \t\n\r{"result": [true, false, null]}\r\n',
]


@pytest.mark.parametrize("text", ODD_TEXTS)
def test_short_records_parse_or_fail_as_json_reads_them(codecs, monkeypatch, text):
    payload = text.encode("utf-8", "surrogatepass")
    expected, calls = ordinary_road(payload, monkeypatch)
    if isinstance(expected, BaseException):
        with pytest.raises(type(expected)) as err:
            TarnData(0, NODE, NODE, 0).parse_tarn_data(payload)
        assert str(err.value) == str(expected)
        return
    record = TarnData(0, NODE, NODE, 0).parse_tarn_data(payload)
    assert repr(record) == repr(expected) and [type(v) for v in record] == [type(v) for v in expected]


def json_twin(payload):
    """parse_tarn_data's decoding in Python: one frame, as the kit call counts as one."""
    return json.loads(payload.decode("utf-8"))


def nesting_outcome(parse, depth):
    """Whether `parse` reads a record whose result is nested `depth` deep."""
    payload = ('{"meta": {}, "result": %s1%s}' % ("[" * depth, "]" * depth)).encode()
    try:
        parse(payload)
        return "read"
    except RecursionError:
        return "RecursionError"


def test_nesting_near_the_recursion_limit_fails_where_json_fails(codecs):
    """The standard decoder counts each level of nesting against the
    recursion limit; a faster decoder that does not must not read texts that
    json.loads refuses with RecursionError."""

    td = TarnData(0, NODE, NODE, 0)
    frame = sys._getframe()
    here = 0
    while frame:
        here, frame = here + 1, frame.f_back
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(here + 200)
    try:
        outcomes = [
            (depth, nesting_outcome(json_twin, depth), nesting_outcome(td.parse_tarn_data, depth),
             nesting_outcome(json_twin, depth))
            for depth in range(120, 230)
        ]
    finally:
        sys.setrecursionlimit(limit)
    assert outcomes[0][1] == "read"
    if sys.version_info < (3, 12):  # later, the decoder's nesting counts against a C limit of its own
        assert outcomes[-1][1] == "RecursionError"
    # (On 3.8 the same call at the boundary depth can read once and refuse
    # the next time: the kit is compared with the twin asked right after it.)
    assert [(d, kit, after) for d, _, kit, after in outcomes if kit != after] == []


@pytest.mark.parametrize("calls", [0, 150, 300, 400])
def test_deep_records_parsed_deep_in_c_calls_fail_where_json_fails(codecs, calls):
    """A record nested 1000 deep, parsed at the bottom of a chain of calls
    made from C: the kit call leaves the interpreter's count of C levels as
    its callers left it (3.12 gives them all 1500), so it reads what
    json.loads reads there and refuses what it refuses."""

    def at_depth(n, fn):
        return fn() if n == 0 else next(map(lambda _: at_depth(n - 1, fn), [0]))

    td = TarnData(0, NODE, NODE, 0)
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(20000)
    try:
        kit = at_depth(calls, lambda: nesting_outcome(td.parse_tarn_data, 1000))
        python = at_depth(calls, lambda: nesting_outcome(json_twin, 1000))
    finally:
        sys.setrecursionlimit(limit)
    assert kit == python
    if sys.version_info[:2] == (3, 12):
        assert python == ("read" if calls <= 150 else "RecursionError")


def test_a_shallow_record_with_many_brackets_keeps_the_fast_road(codecs):
    """More brackets than the recursion room, few of them nested (and some
    inside texts, escaped quotes among them): the record is still read
    without the standard decoder, as it reads it."""
    given = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_code is json.loads.__code__:
            given.append(frame)

    texts = ['"%s"' % ("[" * 300), '"\\\\"', '"\\"%s"' % ("{" * 300), '"]]"']  # deep only if misread
    payload = ('{"meta": {}, "result": [%s]}' % ", ".join(["[]", "{}", "[[1]]"] * 200 + texts)).encode()
    expected = json.loads(payload)
    td = TarnData(0, NODE, NODE, 0)
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(len(inspect.stack()) + 200)
    sys.setprofile(profile)
    try:
        record = td.parse_tarn_data(payload)
    finally:
        sys.setprofile(None)
        sys.setrecursionlimit(limit)
    assert given == [] and record["result"] == expected["result"]


@pytest.mark.parametrize("shift", range(40))
def test_a_long_integer_anywhere_in_a_record_keeps_its_value(codecs, shift):
    """An integer beyond 64 bits wherever it stands, among numbers whose
    digit runs come close to its length."""
    pad = "1" * (shift % 19)
    numbers = ["123456789012345678", pad or "0", "18446744073709551617", "98765432109876543.21", "-18446744073709551616"]
    text = '{"result": [%s], "meta": %s}' % (", ".join(numbers[shift % 3:] + numbers[:shift % 3]), " " * shift + "{}")
    record = TarnData(0, NODE, NODE, 0).parse_tarn_data(text.encode())
    expected = json.loads(text)
    assert record["result"] == expected["result"]
    assert [type(v) for v in record["result"]] == [type(v) for v in expected["result"]]


def parse_watching_the_decoder(td, payload):
    """(record, whether json.loads ran) for parse_tarn_data(payload)."""
    calls = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_code is json.loads.__code__:
            calls.append(frame)

    sys.setprofile(profile)
    try:
        record = td.parse_tarn_data(payload)
    finally:
        sys.setprofile(None)
    return record, bool(calls)


def same_numbers(got, expected):
    """Same types and values, floats to the bit (signed zeros included)."""
    return [type(v) for v in got] == [type(v) for v in expected] and [
        v.hex() if isinstance(v, float) else v for v in got] == [
        v.hex() if isinstance(v, float) else v for v in expected]


@pytest.mark.parametrize("frame", ["", LONG], ids=["record", "with-frame"])
@pytest.mark.parametrize("numbers, through_json", [
    # the widest integers both read alike, and the first ones orjson gives as floats
    ("18446744073709551615, -9223372036854775808, 9999999999999999999, 10000000000000000000", False),
    ("18446744073709551616", True),
    ("18446744073709551620", True),
    ("-9223372036854775809", True),
    ("-10000000000000000000", True),
    ("123456789012345678901234567890", True),
    # long digit runs inside reals: fraction, integer part, exponent
    ("0.0012345678901234567, -0.00012345678901234567890123456789, 0.5", False),
    ("123456789012345678901234567890.5, -18446744073709551616.0, 18446744073709551616e0", False),
    ("1e-0000000000000000000001, 1.5E+00000000000000000000000002, -2e-0000000000000000000000000000003", False),
    ("0.1234567890123456789e-00000000000000000000001, 0.0012345678901234567, 18446744073709551616", True),
    # digits in texts
    ('"0.0012345678901234567", "id 0.12345678901234567890123"', False),
    ('"18446744073709551616", "-9223372036854775809"', None),
])
def test_numbers_take_the_fast_road_unless_its_decoder_reads_them_otherwise(td, codecs, frame, numbers,
                                                                           through_json):
    payload = '{%s, "result": [%s], "frame": "%s"}' % (META, numbers, frame)
    expected = json.loads(payload)
    record, used_json = parse_watching_the_decoder(td, payload.encode())
    assert same_numbers(record["result"], expected["result"])
    if through_json is not None:
        assert used_json == through_json


def exact_decimal(fraction):
    """The exact decimal text of a fraction whose denominator is a power of
    two: digits, point, digits."""
    whole, rest = divmod(fraction.numerator, fraction.denominator)
    places = fraction.denominator.bit_length() - 1
    digits = str(rest * 5 ** places).rjust(places, "0").rstrip("0")
    return "%d.%s" % (whole, digits or "0")


def halfway(x):
    """The exact decimal text halfway between the finite double x >= 0 and
    the next one up."""
    up = struct.unpack("<d", struct.pack("<Q", struct.unpack("<Q", struct.pack("<d", x))[0] + 1))[0]
    return exact_decimal((Fraction(x) + Fraction(up)) / 2)


def just_below(text, nines):
    """A text of the form halfway() gives, made smaller by a unit of its last
    digit and followed by nines: below it by less than any unit shown."""
    whole, digits = text.split(".")
    if digits == "0":
        return "%d.%s" % (int(whole) - 1, "9" * nines)
    return text[:-1] + str(int(text[-1]) - 1) + "9" * nines


def with_point_moved(text, places):
    """The same value written with its point `places` to the left, and an
    exponent making up for it."""
    whole, digits = text.split(".")
    return "0.%s%se%d" % ("0" * (places - len(whole)), whole + digits, places) if places >= len(whole) else None


HARD_REALS = [
    # halfway between 1 and the next double (ties to even), just below and just above
    "1.00000000000000011102230246251565404236316680908203125",
    "1.00000000000000011102230246251565404236316680908203124",
    "1.00000000000000011102230246251565404236316680908203126",
    "9007199254740993.0", "9007199254740993.0000000000000000000000001", "9007199254740992.9999999999999999999999999",
    # around the smallest normal, the largest double and the smallest subnormal
    "2.2250738585072011e-308", "2.2250738585072012e-308", "2.2250738585072014e-308", "2.225073858507201136e-308",
    "1.7976931348623157e308", "1.7976931348623158e308", "1.7976931348623159e308", "1" + "0" * 308 + ".0",
    "1" + "0" * 309 + ".0", "4.9406564584124654e-324", "2.4703282292062328e-324", "2.4703282292062327e-324",
    "5e-325", "1e-400", "1e400", "1e-99999999999999999999", "1e99999999999999999999",
    # zeros, exponent forms, digits that cancel
    "0.0", "0e0", "0e400", "0.0e-400", "0e99999999999999999999", "1E5", "1e+5", "1E-005", "1.5e0000000000000000001",
    "0." + "0" * 330 + "1e330", "1" + "0" * 330 + "e-330", "1" + "0" * 400 + ".0e-400",
    "7.038531e-26", "1e23", "8.98846567431158e307", "0.1", "0.30000000000000004",
    "0.0012345678901234567", "123456789012345678901234567890.5",
]
# exactly halfway from the largest double to 2^1024 (ties to even: infinite) and from 0 to the
# smallest subnormal (ties to even: 0), each just above and just below
for _half in (exact_decimal(Fraction(sys.float_info.max) + 2 ** 970), halfway(0.0)):
    HARD_REALS += [_half, _half + "0" * 400 + "1", just_below(_half, 400)]


def generated_reals(rng, count):
    """Long mantissas and halfway cases: for random doubles of every
    exponent, their exact value and other long renderings, the exact point
    halfway to the next double, that point with a digit far out added or
    taken (just above and below it) and written with its point moved; and
    random digit strings with random exponents."""
    out = []
    while len(out) < count:
        x = abs(struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0])
        if not math.isfinite(x) or x == sys.float_info.max:
            continue
        half = halfway(x)
        out += [repr(x), "%.*e" % (rng.randint(16, 30), x), exact_decimal(Fraction(x)), half,
                half + "0" * rng.randint(0, 800) + "1",
                just_below(half, rng.randint(1, 800))]
        moved = with_point_moved(half, rng.randint(0, 400))
        if moved:
            out.append(moved)
        digits = "".join(rng.choice("0123456789") for _ in range(rng.choice([17, 19, 20, 25, 40, 100, 400, 800])))
        out.append("%s.%se%d" % (digits[0], digits[1:], rng.randint(-400, 330)))
    return out


def test_reals_read_as_the_standard_decoder_reads_them_to_the_bit(codecs):
    """Every real goes the fast road unless orjson refuses it, and comes out
    as json.loads reads it, to the bit: hand-picked hard cases, then seeded
    long mantissas and halfway cases, each also negated."""
    texts = HARD_REALS + generated_reals(random.Random(7), 1200)
    texts += ["-" + text for text in texts]
    refused = []
    for text in texts:
        try:
            orjson.loads(text)
        except orjson.JSONDecodeError:
            refused.append(text)
    accepted = [text for text in texts if text not in set(refused)]
    # (orjson refuses the reals beyond the largest double, which the standard decoder makes infinite)
    assert refused and all(math.isinf(json.loads(text)) for text in refused)
    td = TarnData(0, NODE, NODE, 0)
    for at in range(0, len(accepted), 100):
        payload = '{"result": [%s]}' % ", ".join(accepted[at:at + 100])
        record, used_json = parse_watching_the_decoder(td, payload.encode())
        assert not used_json
        assert same_numbers(record["result"], json.loads(payload)["result"])
    for text in refused:
        payload = '{"result": [%s]}' % text
        assert same_numbers(td.parse_tarn_data(payload.encode())["result"], json.loads(payload)["result"])


@pytest.mark.parametrize("shift", range(40))
def test_a_wide_integer_after_long_reals_is_found_at_any_offset(codecs, shift):
    """The scan steps over runs of digits; an integer beyond 64 bits just
    after reals with long runs is found wherever it stands."""
    reals = ["0.%s" % ("7" * (19 + shift % 7)), "1%s.5" % ("2" * (18 + shift % 5)), "3e-%s1" % ("0" * 18)]
    tail = ["18446744073709551616", "-9223372036854775809"][shift % 2]
    numbers = ",%s" % (" " * (shift // 2))
    td = TarnData(0, NODE, NODE, 0)
    for with_tail in (False, True):
        text = '{"result": [%s]}' % numbers.join(reals + [tail] * with_tail)
        record, used_json = parse_watching_the_decoder(td, text.encode())
        assert used_json == with_tail
        assert same_numbers(record["result"], json.loads(text)["result"])


def _replace_decoder_part(monkeypatch, how):
    """Changes one part of the standard decoder so that floats come back as
    text; returns nothing (the change is undone by monkeypatch)."""
    import json.decoder as decoder

    as_text = decoder.JSONDecoder(parse_float=str)
    if how == "default decoder":
        monkeypatch.setattr(json, "_default_decoder", as_text)
    elif how == "scanner":
        monkeypatch.setitem(vars(json._default_decoder), "scan_once", as_text.scan_once)
    elif how == "decode":
        real = decoder.JSONDecoder.decode
        monkeypatch.setattr(decoder.JSONDecoder, "decode", lambda self, s, *a: real(as_text, s))
    elif how == "raw_decode":
        real = decoder.JSONDecoder.raw_decode
        monkeypatch.setattr(decoder.JSONDecoder, "raw_decode", lambda self, s, idx=0: real(as_text, s, idx))
    elif how == "instance decode":
        monkeypatch.setitem(vars(json._default_decoder), "decode", as_text.decode)
    elif how == "loads keyword default":
        monkeypatch.setitem(json.loads.__kwdefaults__, "parse_float", str)
    elif how == "loads code":
        # (the new code runs with json's own globals)
        scratch = {}
        exec("def loads(s, *, cls=None, object_hook=None, parse_float=None, parse_int=None,\n"
             "          parse_constant=None, object_pairs_hook=None, **kw):\n"
             "    return JSONDecoder(parse_float=str).decode(s)\n", scratch)
        monkeypatch.setattr(json.loads, "__code__", scratch["loads"].__code__)
    elif how == "decode defaults":
        import re
        monkeypatch.setattr(decoder.JSONDecoder.decode, "__defaults__", (re.compile(r"[ \t\n\r]*").match,))
        monkeypatch.setattr(json, "_default_decoder", as_text)


@pytest.mark.parametrize("how", ["default decoder", "scanner", "decode", "raw_decode", "instance decode",
                                 "loads keyword default", "loads code", "decode defaults"])
@pytest.mark.parametrize("frame", ["", LONG])
def test_a_changed_part_of_the_standard_decoder_takes_effect(td, codecs, monkeypatch, how, frame):
    payload = ('{"result": [0.5], "frame": "%s"}' % frame).encode()
    for _ in range(3):
        assert td.parse_tarn_data(payload)["result"] == [0.5]
    _replace_decoder_part(monkeypatch, how)
    assert td.parse_tarn_data(payload)["result"] == json.loads(payload.decode())["result"] == ["0.5"]


def test_one_object_shared_by_threads(td, run_threads):
    raw = [json.dumps({"meta": {"source": {"frame_id": i, "zone": "z%d" % i}}, "frame": None}).encode()
           for i in range(8)]

    def work(i):
        for _ in range(2000):
            record = td.create_tarn_data(result=[i])
            assert record["result"] == [i]
            td.parse_tarn_data(raw[i])

    assert run_threads(work) == []
    assert td.meta.source.frame_id in range(8) and list(td.meta.source.to_dict())[:8] == SOURCE_KEYS


# --- side by side with a plain-Python twin ----------------------------------------------------------
#
# The same code run on the kit's module and on the module written in plain
# Python (TWIN, the rules the kit documents, the guard against names of
# behaviour included) gives the same results.

TWIN = '''
import json
import time

from tarn_sdk.redis.utils import Encoder, base64_to_img, img_to_base64str, img_to_str, str_to_img


def _names_behaviour(obj, key):
    if key.startswith("__") and key.endswith("__"):
        return True
    for klass in type(obj).__mro__:
        if key in vars(klass):
            found = vars(klass)[key]
            return hasattr(type(found), "__get__") or callable(found)
    return False


def _merge(obj, info):
    for key, value in info.items():
        if value is None:
            continue
        if not isinstance(key, str):
            raise TypeError("hasattr(): attribute name must be string")
        if _names_behaviour(obj, key):
            continue
        if not hasattr(obj, key) or getattr(obj, key) != value:
            setattr(obj, key, value)


class MetaSource:
    id = type = name = source_name = source_key = output_port_idx = frame_id = ts = None

    def __init__(self, src_node=None, src_output_port=None, src_name=None):
        if src_node is None:
            return
        self.id = src_node.get("id")
        self.type = src_node.get("type")
        self.name = src_node.get("name")
        self.source_name = src_name if src_name else f"{src_node.get('type')}_{src_output_port}"
        self.source_key = f"{src_node.get('id')}_{src_output_port}"
        self.output_port_idx = src_output_port
        self.frame_id = None
        self.ts = time.time()

    def update(self, source_info):
        _merge(self, source_info)

    def to_dict(self):
        return self.__dict__


class MetaModule:
    id = type = feed_port_idx = None

    def __init__(self, cur_node=None, feed_port_idx=None):
        if cur_node is None:
            return
        self.id = cur_node.get("id")
        self.type = cur_node.get("type")
        self.feed_port_idx = feed_port_idx

    def to_dict(self):
        return self.__dict__

    def update(self, module_info):
        _merge(self, module_info)


class MetaFrameFormat:
    encoder = None
    with_base64 = False

    def __init__(self, **kwargs):
        for key, value in kwargs.items():
            setattr(self, key, value)

    def to_dict(self):
        return self.__dict__

    def update(self, frame_format_info):
        _merge(self, frame_format_info)


class Meta:
    def __init__(self, cur_node, feed_idx, src_node, src_port, src_name):
        self.ts = time.time()
        self.module = MetaModule(cur_node=cur_node, feed_port_idx=feed_idx)
        self.source = MetaSource(src_node=src_node, src_output_port=src_port, src_name=src_name)
        self.frame_format = MetaFrameFormat()

    def update_source(self, source_info=None):
        self.source.update(source_info if source_info is not None else {})

    def update_frame_format(self, frame_format_info=None):
        self.frame_format.update(frame_format_info if frame_format_info is not None else {})

    def update_module(self, module_info=None):
        self.module.update(module_info if module_info is not None else {})

    def to_dict(self):
        return {"ts": time.time(), "source": self.source.to_dict(), "module": self.module.to_dict(),
                "frame_format": self.frame_format.to_dict()}


class TarnData:
    frame = None
    result = None

    def __init__(self, feed_idx, cur_node, src_node=None, src_port=None, src_name=None):
        self.meta = Meta(cur_node=cur_node, feed_idx=feed_idx, src_node=src_node, src_port=src_port,
                         src_name=src_name)

    def parse_tarn_data(self, data, version=1, encoder=None, with_base64=None):
        if version == 0:
            return base64_to_img(b64_bytes=data)
        if isinstance(data, bytes):
            data = json.loads(data.decode("utf-8"))
        meta = data.get("meta", {})
        self.meta.update_source(source_info=meta.get("source"))
        frame_format = meta.get("frame_format")
        self.meta.update_frame_format(frame_format)
        frame = data.get("frame")
        if frame:
            own = frame_format if isinstance(frame_format, dict) else {}
            if encoder is None:
                encoder = own["encoder"] if "encoder" in own else self.meta.frame_format.encoder
            if with_base64 is None:
                with_base64 = own["with_base64"] if "with_base64" in own else self.meta.frame_format.with_base64
            data["frame"] = str_to_img(img_as_str=frame, encoder=encoder, with_base64=with_base64)
        else:
            data["frame"] = None
        return data

    def create_tarn_data(self, version=1, ext_info=None, result=None, frame=None, encoder=Encoder.JPG,
                         with_base64=False):
        if not version > 0:
            return None if frame is None else img_to_base64str(image=frame)
        meta = self.meta.to_dict()
        if ext_info and isinstance(ext_info, dict):
            for key, value in ext_info.items():
                meta[key] = value
        frame_text = None
        if frame is not None:
            if encoder is None:
                encoder = self.meta.frame_format.encoder
            if with_base64 is None:
                with_base64 = self.meta.frame_format.with_base64
            frame_text = img_to_str(image=frame, encoder=encoder, with_base64=with_base64)
            meta["frame_format"] = {"encoder": encoder, "with_base64": with_base64}
        return {"meta": meta, "result": [] if result is None else result, "frame": frame_text}
'''


def plain_twin():
    module = types.ModuleType("tarn_data_twin")
    exec(TWIN, module.__dict__)
    return module


@pytest.fixture(params=["kit", "python"])
def impl(request, monkeypatch):
    """The kit's module (its names restored after the test) or a fresh twin."""
    if request.param == "python":
        return plain_twin()
    for name in ("time", "MetaSource", "MetaModule", "MetaFrameFormat", "Meta", "TarnData"):
        monkeypatch.setattr(tarn_data, name, getattr(tarn_data, name))
    return tarn_data


class Clock:
    """A clock (a stand-in for the time module, or for time.time itself)
    that notes in `events` when it is finalised."""

    def __init__(self, events):
        self.events = events

    def time(self):
        return 1.0

    def __call__(self):
        return 1.0

    def __del__(self):
        self.events.append("finalised")


@pytest.mark.parametrize("replaced", ["the module's time", "time.time"])
def test_a_clock_replaced_and_restored_is_finalised_at_once(impl, monkeypatch, replaced):
    td = impl.TarnData(0, NODE, NODE, 0)
    for _ in range(3):
        events = []
        owner, name = (impl, "time") if replaced == "the module's time" else (time, "time")
        real = getattr(owner, name)
        monkeypatch.setattr(owner, name, Clock(events))
        assert td.create_tarn_data()["meta"]["ts"] == 1.0
        setattr(owner, name, real)
        assert events == ["finalised"]


def test_a_colliding_module_name_that_turns_equal_is_found(impl, monkeypatch):
    """A key of another type with the hash of "time" stands before "time" in
    the module's dictionary; once it answers equal, the module's code finds
    it, although the dictionary did not change."""

    class Key:
        equal = False

        def __hash__(self):
            return hash("time")

        def __eq__(self, other):
            return Key.equal and other == "time"

    names = vars(impl)
    real = names.pop("time")
    key = Key()
    names[key] = clock(42.0)
    names["time"] = real
    try:
        td = impl.TarnData(0, NODE, NODE, 0)
        stamps = []
        for equal in (False, True, False):
            Key.equal = equal
            stamps.append(td.meta.to_dict()["ts"] == 42.0)
    finally:
        Key.equal = False
        del names[key]
    assert stamps == [False, True, False]


def collides_with(name, value):
    """A key with the hash of `name` that answers equal to it once `equal`
    is set, and a value for it."""

    class Key:
        equal = False

        def __hash__(self):
            return hash(name)

        def __eq__(self, other):
            return Key.equal and other == name

    return Key, value


@pytest.mark.parametrize("where, name, run", [
    ("source", "to_dict", lambda td: td.meta.to_dict()["source"]),
    ("meta", "to_dict", lambda td: td.create_tarn_data()["meta"]),
    ("source", "update", lambda td: td.parse_tarn_data({"meta": {"source": {"frame_id": 1}}})["meta"]),
    ("meta", "update_source", lambda td: td.parse_tarn_data({"meta": {"source": {"frame_id": 1}}})["meta"]),
    ("meta", "update_frame_format", lambda td: td.parse_tarn_data({"meta": {"frame_format": {"x": 1}}})["meta"]),
])
def test_a_colliding_key_in_an_attribute_dictionary_that_turns_equal(impl, where, name, run):
    """A key with the hash of a method name in an object's attribute
    dictionary: once it answers equal, the object's own entry is what the
    methods find under that name (and call)."""
    td = impl.TarnData(0, NODE, NODE, 0)
    target = td.meta if where == "meta" else td.meta.source
    calls = []
    key, _ = collides_with(name, None)
    vars(target)[key()] = lambda *args, **kwargs: calls.append(args) or "the entry's own result"
    seen = []
    for equal in (False, True, False):
        key.equal = equal
        got = run(td)
        seen.append(got if isinstance(got, str) else "the entry's own result" if calls else "the method's result")
        calls.clear()
    assert seen == ["the method's result", "the entry's own result", "the method's result"]


def built_while_a_finaliser_replaces_init(kind, args, kwargs):
    """kind(*args, **kwargs) while the collector runs a finaliser that
    replaces kind.__init__ (where the interpreter collects during an
    allocation): which __init__ ran, and the instance's attributes."""
    calls = []

    def replacement(self, *a, **kw):
        calls.append((a, kw))

    class Trigger:
        def __init__(self):
            self.cycle = self

        def __del__(self):
            kind.__init__ = replacement

    for _ in range(3):
        kind(*args, **kwargs)
    Trigger()
    threshold = gc.get_threshold()
    gc.set_threshold(1)
    try:
        made = kind(*args, **kwargs)
    finally:
        gc.set_threshold(*threshold)
        gc.collect()
    assert kind.__init__ is replacement
    return calls, sorted(vars(made))


@pytest.mark.parametrize("cls, args, kwargs", [
    ("MetaSource", (NODE, 0), {}),
    ("MetaModule", (NODE, 0), {}),
    ("MetaFrameFormat", (), {"encoder": ".png"}),
    ("Meta", (NODE, 0, NODE, 0, None), {}),
    ("TarnData", (0, NODE, NODE, 0), {}),
])
def test_the_init_that_a_finaliser_run_by_the_allocation_puts_in_place_runs(monkeypatch, cls, args, kwargs):
    """A call of a class runs the __init__ the class has once the instance
    exists, as type.__call__ does: the one a finaliser run by the
    allocation put in place."""
    kind = getattr(tarn_data, cls)
    monkeypatch.setattr(kind, "__init__", kind.__init__)
    kit = built_while_a_finaliser_replaces_init(kind, args, kwargs)
    assert kit == built_while_a_finaliser_replaces_init(getattr(plain_twin(), cls), args, kwargs)


FIRST_CALLS = """
import sys, types
sys.path.insert(0, %r)
node = {"id": "n", "type": "t"}
%s
before = set(map(id, object.__subclasses__()))
td = impl.TarnData(0, node, node, 0)
td.parse_tarn_data(td.create_tarn_data(result=[]))
td.meta.to_dict()
td.meta.source.to_dict()
print([(c.__name__, c.__module__) for c in object.__subclasses__() if id(c) not in before])
"""


@pytest.mark.parametrize("which", ["kit", "python"])
def test_first_calls_leave_no_class_behind(which):
    """The first record calls of a process make no class that object's
    subclasses would show."""
    setup = ("from tarn_sdk.redis import tarn_data as impl" if which == "kit" else
             "impl = types.ModuleType('twin')\nexec(%r, impl.__dict__)" % TWIN)
    out = subprocess.run([sys.executable, "-c", FIRST_CALLS % (SRC_DIR, setup)], capture_output=True, text=True,
                         timeout=60, env=dict(os.environ, PYTHONPATH=SRC_DIR))
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout == "[]\n"


class NoisyName(str):
    """A field name whose startswith and endswith note their calls."""

    calls = []

    def startswith(self, *args):
        NoisyName.calls.append(("startswith",) + args)
        return str.startswith(self, *args)

    def endswith(self, *args):
        NoisyName.calls.append(("endswith",) + args)
        return str.endswith(self, *args)


class SealedName(str):
    """A field name whose startswith is a read-only property that fails."""

    @property
    def startswith(self):
        raise AttributeError("startswith is sealed")


@pytest.mark.parametrize("name", [NoisyName("zone"), NoisyName("__zone__"), SealedName("zone")],
                         ids=["methods", "dunder", "read-only property"])
def test_a_part_merged_with_its_own_dictionary_reads_each_field(impl, name):
    """Merging a part's own attribute dictionary into it goes through the
    merge rule for every field: a text key of a str subclass is asked with
    its own methods whether it names behaviour."""
    part = impl.MetaSource(NODE, 0)
    vars(part)[name] = "north"
    NoisyName.calls = []
    assert outcome(lambda: part.update(part.to_dict())) == (
        ("AttributeError", "startswith is sealed") if isinstance(name, SealedName) else ("value", None))
    expected = [("startswith", "__")] + ([("endswith", "__")] if str(name).startswith("__") else [])
    assert NoisyName.calls == ([] if isinstance(name, SealedName) else expected)
