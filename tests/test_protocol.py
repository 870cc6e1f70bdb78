"""Every function and method of every extension module of the package,
against a table of what introspection must show: defaults, keyword-only
defaults, annotation texts, inspect.signature, and how each binds.

A module that is built appears here by itself; its table entry is required.
"""

import importlib
import inspect
import pathlib
import sysconfig

import pytest

import tarn_sdk

M, S, F = "method", "static", "function"

# qualified name -> (binding, __defaults__, __kwdefaults__, __annotations__, str(inspect.signature))
# A class name -> str(inspect.signature(cls)).
TABLES = {
    "tarn_sdk.nodered.flow": {
        "FlowAPIWrapper": "(host: 'str' = '127.0.0.1', port: 'Optional[int]' = 1880, "
                          "node_id: 'Optional[str]' = '', node_type: 'Optional[str]' = '') -> 'None'",
        "FlowAPIWrapper.__init__": (
            M, ("127.0.0.1", 1880, "", ""), None,
            {"host": "str", "port": "Optional[int]", "node_id": "Optional[str]", "node_type": "Optional[str]",
             "return": "None"},
            "(self, host: 'str' = '127.0.0.1', port: 'Optional[int]' = 1880, node_id: 'Optional[str]' = '', "
            "node_type: 'Optional[str]' = '') -> 'None'"),
        "FlowAPIWrapper._load_flow": (
            M, (300,), None, {"timeout": "int", "return": "bool"}, "(self, timeout: 'int' = 300) -> 'bool'"),
        "FlowAPIWrapper.parse_flow": (
            M, None, None, {"return": "Union[dict, None]"}, "(self) -> 'Union[dict, None]'"),
        "FlowAPIWrapper.seek_prev_nodes": (
            M, None, None, {"cur_node": "dict", "return": "list"}, "(self, cur_node: 'dict') -> 'list'"),
        "FlowAPIWrapper.seek_next_nodes": (
            M, None, None, {"cur_node": "dict", "return": "list"}, "(self, cur_node: 'dict') -> 'list'"),
        "FlowAPIWrapper.seek_video_feed": (
            M, None, None, {"cur_node": "dict", "return": "tuple"}, "(self, cur_node: 'dict') -> 'tuple'"),
    },
    "tarn_sdk.redis._frametext": {
    },

    "tarn_sdk.redis.tarn_data": {
    },


    "tarn_sdk.redis.stream_sweep": {
    },


    "tarn_sdk.detection.object": {
    },


    "tarn_sdk.detection.box_cull": {
    },


    "tarn_sdk.detection.arch_sniff": {
    },


    "tarn_sdk.roi.roi_filter": {
    },


    "tarn_sdk.mqtt.mqtt_link": {
        "MqttLink": "(host: 'str' = '127.0.0.1', port: 'Optional[int]' = 1883, "
                    "subscribe_topics: 'Optional[list]' = None, verbose: 'Optional[bool]' = False, "
                    "username=None, password=None) -> 'None'",
        "MqttLink.__init__": (
            M, ("127.0.0.1", 1883, None, False, None, None), None,
            {"host": "str", "port": "Optional[int]", "subscribe_topics": "Optional[list]",
             "verbose": "Optional[bool]", "return": "None"},
            "(self, host: 'str' = '127.0.0.1', port: 'Optional[int]' = 1883, "
            "subscribe_topics: 'Optional[list]' = None, verbose: 'Optional[bool]' = False, "
            "username=None, password=None) -> 'None'"),
        "MqttLink.connect": (M, None, None, {"return": "bool"}, "(self) -> 'bool'"),
        "MqttLink.run": (M, None, None, {"return": "None"}, "(self) -> 'None'"),
        "MqttLink.disconnect": (M, None, None, {"return": "None"}, "(self) -> 'None'"),
        "MqttLink._on_connect": (
            M, None, None, {}, "(self, client, userdata, flags, reason_code, properties)"),
        "MqttLink._on_message": (M, None, None, {}, "(self, client, userdata, msg)"),
        "MqttLink._on_publish": (
            M, (None, None), None, {}, "(self, client, userdata, mid, reason_code=None, properties=None)"),
        "MqttLink.publish": (M, None, None, {"return": "tuple"}, "(self, topic, message) -> 'tuple'"),
        "MqttLink.subscribe": (M, None, None, {"return": "None"}, "(self, topic) -> 'None'"),
        "MqttLink.unsubscribe": (M, None, None, {"return": "None"}, "(self, topic) -> 'None'"),
        "MqttLink.stop": (M, None, None, {"return": "None"}, "(self) -> 'None'"),
        "MqttLink._on_tarn_msg_listen": (M, None, None, {"return": "None"}, "(self, topic, msg) -> 'None'"),
        "MqttLink.get_last_published_msg": (M, None, None, {"return": "dict"}, "(self) -> 'dict'"),
    },


    "tarn_sdk.status.status_cache": {
        "StatusCaching": "(node_id: 'str' = '', node_name: 'str' = '', node_type: 'str' = '', "
                         "log_interval: 'int' = 60, verbose=False) -> 'None'",
        "StatusCaching.__init__": (
            M, ("", "", "", 60, False), None,
            {"node_id": "str", "node_name": "str", "node_type": "str", "log_interval": "int", "return": "None"},
            "(self, node_id: 'str' = '', node_name: 'str' = '', node_type: 'str' = '', "
            "log_interval: 'int' = 60, verbose=False) -> 'None'"),
        "StatusCaching.run": (M, None, None, {"return": "None"}, "(self) -> 'None'"),
        "StatusCaching.update_status_info": (
            M, None, None, {"info": "dict", "source_idx": "int", "return": "None"},
            "(self, info: 'dict', source_idx: 'int') -> 'None'"),
        "StatusCaching.update_error_info": (
            M, None, None, {"msg": "str", "return": "None"}, "(self, msg: 'str') -> 'None'"),
        "StatusCaching.info": (S, None, None, {"msg": "str", "return": "None"}, "(msg: 'str') -> 'None'"),
        "StatusCaching.warning": (S, None, None, {"msg": "str", "return": "None"}, "(msg: 'str') -> 'None'"),
        "StatusCaching.error": (M, None, None, {"msg": "str", "return": "None"}, "(self, msg: 'str') -> 'None'"),
        "StatusCaching.stop": (M, None, None, {"return": "None"}, "(self) -> 'None'"),
        "get_status_cache": (
            F, (None, "", ""), None,
            {"node_id": "Optional[str]", "node_name": "Optional[str]", "node_type": "Optional[str]",
             "return": "StatusCaching"},
            "(node_id: 'Optional[str]' = None, node_name: 'Optional[str]' = '', "
            "node_type: 'Optional[str]' = '') -> 'StatusCaching'"),
    },


    "tarn_sdk.model.fetch": {
    },


    "tarn_sdk.logging.log_tags": {
    },


    "tarn_sdk.structures.dropq": {
    },


    "tarn_sdk.debug.mem_trace": {
    },

    "tarn_sdk._testcore": {
        "four": (F, None, None, {}, "(a, b, c, d)"),
        "kinds": (
            F, (None, None), None,
            {"text": "str", "mapping": "dict", "items": "list", "members": "set", "count": "int",
             "ratio": "float", "flag": "bool", "maybe": "Optional[bool]", "opt_text": "Optional[str]",
             "opt_count": "Optional[int]", "return": "tuple"},
            "(text: 'str', mapping: 'dict', items: 'list', members: 'set', count: 'int', ratio: 'float', "
            "flag: 'bool', maybe: 'Optional[bool]', opt_text: 'Optional[str]' = None, "
            "opt_count: 'Optional[int]' = None) -> 'tuple'"),
        "keywords": (F, (2,), {"d": 4}, {"d": "int"}, "(a, b=2, *, c, d: 'int' = 4, **kwargs)"),
        "text_result": (F, None, None, {"return": "str"}, "(value) -> 'str'"),
        "maybe_text": (F, None, None, {"return": "Optional[str]"}, "(value) -> 'Optional[str]'"),
        "fail": (F, None, None, {}, "(what)"),
        "guarded": (F, None, None, {}, "(fn)"),
        "unpack2": (F, None, None, {}, "(value)"),
        "apply": (F, None, None, {}, "(fn, value)"),
        "lookup": (F, None, None, {}, "()"),
        "describe": (F, None, None, {"return": "str"}, "(a, b) -> 'str'"),
        "Probe": "(value: 'int' = 0) -> 'None'",
        "Probe.__init__": (M, (0,), None, {"value": "int", "return": "None"}, "(self, value: 'int' = 0) -> 'None'"),
        "Probe.get": (M, None, None, {}, "(self)"),
        "Probe.twice": (S, None, None, {}, "(x)"),
        "Worker": "()",
        "Worker.__init__": (M, None, None, {}, "(self)"),
        "Worker.run": (M, None, None, {}, "(self)"),
    },
}


def extension_modules():
    root = pathlib.Path(tarn_sdk.__file__).parent
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    for path in sorted(root.rglob("*" + suffix)):
        rel = path.relative_to(root.parent).as_posix()[: -len(suffix)]
        yield rel.replace("/", ".")


def is_kit_function(obj):
    t = type(obj)
    return t.__module__ == "tarn_sdk" and t.__qualname__ == "function"


def walk(module):
    """(qualified name, object, binding) for every kit function and class the
    module defines."""
    for name, value in vars(module).items():
        if is_kit_function(value) and value.__module__ == module.__name__:
            yield name, value, F
        elif isinstance(value, type) and value.__module__ == module.__name__:
            yield name, value, "class"
            for attr, member in vars(value).items():
                if isinstance(member, staticmethod) and is_kit_function(member.__func__):
                    yield "%s.%s" % (name, attr), member.__func__, S
                elif is_kit_function(member):
                    yield "%s.%s" % (name, attr), member, M


BUILT = list(extension_modules())


def test_every_built_module_has_a_table():
    assert set(BUILT) <= set(TABLES), "add a table for each new extension module"
    assert "tarn_sdk.nodered.flow" in BUILT


@pytest.mark.parametrize("module_name", BUILT)
def test_module_protocol(module_name):
    module = importlib.import_module(module_name)
    table = TABLES[module_name]
    seen = {}
    for qualname, obj, binding in walk(module):
        seen[qualname] = obj
        assert qualname in table, "no table entry for %s.%s" % (module_name, qualname)
        expected = table[qualname]
        if binding == "class":
            assert str(inspect.signature(obj)) == expected, qualname
            continue
        kind, defaults, kwdefaults, annotations, signature = expected
        assert binding == kind, qualname
        assert obj.__qualname__ == qualname and obj.__module__ == module_name
        assert obj.__defaults__ == defaults, qualname
        assert obj.__kwdefaults__ == kwdefaults, qualname
        assert obj.__annotations__ == annotations, qualname
        assert str(inspect.signature(obj)) == signature, qualname
        if kind == M:
            cls = getattr(module, qualname.split(".")[0])
            instance = cls.__new__(cls)
            bound = getattr(instance, obj.__name__)
            assert inspect.ismethod(bound) and bound.__func__ is obj and bound.__self__ is instance
            assert getattr(cls, obj.__name__) is obj
        elif kind == S:
            cls = getattr(module, qualname.split(".")[0])
            assert getattr(cls, obj.__name__) is obj and getattr(cls.__new__(cls), obj.__name__) is obj
    assert set(seen) == set(table), "table entries with nothing behind them"
