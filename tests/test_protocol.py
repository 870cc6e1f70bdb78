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
        "b85encode": (F, None, None, {}, "(data)"),
        "b85encode_str": (F, None, None, {}, "(data)"),
        "b85decode": (F, None, None, {}, "(text)"),
        "library_call": (F, None, None, {}, "(function, args)"),
    },

    "tarn_sdk.redis.tarn_data": {
        "MetaSource": "(src_node=None, src_output_port=None, src_name=None)",
        "MetaSource.__init__": (
            M, (None, None, None), None, {}, "(self, src_node=None, src_output_port=None, src_name=None)"),
        "MetaSource.update": (M, None, None, {}, "(self, source_info)"),
        "MetaSource.to_dict": (M, None, None, {}, "(self)"),
        "MetaModule": "(cur_node=None, feed_port_idx=None)",
        "MetaModule.__init__": (M, (None, None), None, {}, "(self, cur_node=None, feed_port_idx=None)"),
        "MetaModule.to_dict": (M, None, None, {}, "(self)"),
        "MetaModule.update": (M, None, None, {}, "(self, module_info)"),
        "MetaFrameFormat": "(**kwargs)",
        "MetaFrameFormat.__init__": (M, None, None, {}, "(self, **kwargs)"),
        "MetaFrameFormat.to_dict": (M, None, None, {}, "(self)"),
        "MetaFrameFormat.update": (M, None, None, {}, "(self, frame_format_info)"),
        "Meta": "(cur_node, feed_idx, src_node, src_port, src_name)",
        "Meta.__init__": (M, None, None, {}, "(self, cur_node, feed_idx, src_node, src_port, src_name)"),
        "Meta.update_source": (M, (None,), None, {}, "(self, source_info=None)"),
        "Meta.update_frame_format": (M, (None,), None, {}, "(self, frame_format_info=None)"),
        "Meta.update_module": (M, (None,), None, {}, "(self, module_info=None)"),
        "Meta.to_dict": (M, None, None, {}, "(self)"),
        "TarnData": "(feed_idx, cur_node, src_node=None, src_port=None, src_name=None)",
        "TarnData.__init__": (
            M, (None, None, None), None, {}, "(self, feed_idx, cur_node, src_node=None, src_port=None, src_name=None)"),
        "TarnData.parse_tarn_data": (
            M, (1, None, None), None, {}, "(self, data, version=1, encoder=None, with_base64=None)"),
        "TarnData.create_tarn_data": (
            M, (1, None, None, None, ".jpg", False), None, {},
            "(self, version=1, ext_info=None, result=None, frame=None, encoder='.jpg', with_base64=False)"),
    },


    "tarn_sdk.redis.stream_sweep": {
        "StreamSweepManager": "(redis_wrapper: 'Any', nodered_flow: 'Any', node_config: 'Dict[str, Any]', "
                              "redis_out_key: 'str')",
        "StreamSweepManager.__init__": (
            M, None, None,
            {"redis_wrapper": "Any", "nodered_flow": "Any", "node_config": "Dict[str, Any]", "redis_out_key": "str"},
            "(self, redis_wrapper: 'Any', nodered_flow: 'Any', node_config: 'Dict[str, Any]', redis_out_key: 'str')"),
        "StreamSweepManager._discover_downstream_nodes": (
            M, None, None, {"node": "Dict[str, Any]", "visited": "Set[str]", "return": "List[Dict[str, Any]]"},
            "(self, node: 'Dict[str, Any]', visited: 'Set[str]') -> 'List[Dict[str, Any]]'"),
        "StreamSweepManager._collect_stream_redis_keys": (
            M, None, None, {"return": "List[str]"}, "(self) -> 'List[str]'"),
        "StreamSweepManager.clear_stream_keys": (
            M, (10,), None, {"max_ports": "int", "return": "bool"}, "(self, max_ports: 'int' = 10) -> 'bool'"),
        "StreamSweepManager.reset_cleanup_flag": (M, None, None, {"return": "None"}, "(self) -> 'None'"),
        "clear_stream_redis_keys": (
            F, (10,), None,
            {"redis_wrapper": "Any", "nodered_flow": "Any", "node_config": "Dict[str, Any]", "redis_out_key": "str",
             "max_ports": "int", "return": "bool"},
            "(redis_wrapper: 'Any', nodered_flow: 'Any', node_config: 'Dict[str, Any]', redis_out_key: 'str', "
            "max_ports: 'int' = 10) -> 'bool'"),
    },


    "tarn_sdk.detection.object": {
        "Detection": "(class_id=-1, label='', score=0.0, tlwh=None, roi_id=None, roi_name=None, det=None, "
                     "frame_sz=None)",
        "Detection.__init__": (
            M, (-1, "", 0.0, None, None, None, None, None), None, {},
            "(self, class_id=-1, label='', score=0.0, tlwh=None, roi_id=None, roi_name=None, det=None, "
            "frame_sz=None)"),
        "Detection._get_tlwh": (S, None, None, {}, "(tlwh, frame_sz)"),
        "Detection.to_tlbr": (M, None, None, {}, "(self)"),
        "Detection.to_xyah": (M, None, None, {}, "(self)"),
        "Detection.to_dict": (M, None, None, {}, "(self)"),
        "filter_iou_threshold": (F, None, None, {}, "(detections, score_threshold, iou_threshold, img_sz)"),
        "filter_labels": (F, None, None, {}, "(detections, labels_to_detect)"),
    },


    "tarn_sdk.detection.box_cull": {
        "non_max_suppression_cv": (
            F, (0.5, 0.5), None,
            {"boxes": "List[List[float]]", "scores": "List[float]", "score_threshold": "float",
             "iou_threshold": "float", "return": "List[int]"},
            "(boxes: 'List[List[float]]', scores: 'List[float]', score_threshold: 'float' = 0.5, "
            "iou_threshold: 'float' = 0.5) -> 'List[int]'"),
        "non_max_suppression_cv_per_class": (
            F, (0.5, 0.5), None,
            {"boxes": "List[List[float]]", "scores": "List[float]", "class_ids": "List[Union[int, str]]",
             "score_threshold": "float", "iou_threshold": "float", "return": "List[int]"},
            "(boxes: 'List[List[float]]', scores: 'List[float]', class_ids: 'List[Union[int, str]]', "
            "score_threshold: 'float' = 0.5, iou_threshold: 'float' = 0.5) -> 'List[int]'"),
    },


    "tarn_sdk.detection.arch_sniff": {
        "ModelArchitecture": "()",
        "YoloModelFilesInfo": "()",
        "FasterRcnnBackbone": "()",
        "detect_model_architecture": (
            F, (None,), None, {"model_name": "str", "base_model": "Optional[str]", "return": "str"},
            "(model_name: 'str', base_model: 'Optional[str]' = None) -> 'str'"),
        "check_model_architecture": (
            F, None, None, {"config": "dict", "model_name": "str", "return": "str"},
            "(config: 'dict', model_name: 'str') -> 'str'"),
    },


    "tarn_sdk.roi.roi_filter": {
        "RoiData": "()",
        "RoiFilter": "(polygons=None, frame_sz=None)",
        "RoiFilter.__init__": (M, (None, None), None, {}, "(self, polygons=None, frame_sz=None)"),
        "RoiFilter.filter_in_roi": (
            M, (None, (0.5, 0.5)), None, {}, "(self, det_or_trk, frame_sz=None, anchor_pt=(0.5, 0.5))"),
        "RoiFilter._is_point_excluded_for_polygon": (M, None, None, {}, "(self, point_shapely, polygon)"),
        "RoiFilter._is_point_in_polygon": (S, None, None, {}, "(point_shapely, polygon)"),
        "RoiFilter._assign_roi_info": (S, None, None, {}, "(item_copy, matched_polygons, has_info_attr)"),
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
        "get_device_token": (F, None, None, {"return": "Optional[str]"}, "() -> 'Optional[str]'"),
        "get_model_url": (
            F, None, None, {"model_id": "str", "return": "Optional[str]"},
            "(model_id: 'str') -> 'Optional[str]'"),
        "download_detection_model": (
            F, None, None, {"model_id": "str", "return": "Optional[str]"},
            "(model_id: 'str') -> 'Optional[str]'"),
        "check_model_type": (
            F, None, None, {"model_dir": "str", "return": "Optional[str]"},
            "(model_dir: 'str') -> 'Optional[str]'"),
        "_safe_extract": (
            F, None, {"model": None}, {"tar": "tarfile.TarFile", "path": "str", "model": "Optional[str]", "return": "None"},
            "(tar: 'tarfile.TarFile', path: 'str', *, model: 'Optional[str]' = None) -> 'None'"),
        "download_file": (
            F, None, None, {"cloud_url": "str", "local_file": "str", "return": "bool"},
            "(cloud_url: 'str', local_file: 'str') -> 'bool'"),
        "download_url": (
            F, None, None, {"cloud_url": "str", "return": "Optional[str]"},
            "(cloud_url: 'str') -> 'Optional[str]'"),
    },


    "tarn_sdk.logging.log_tags": {
        "ErrorType": "()",
        "EventType": "()",
        "LogTagsGenerator": "(node_id: 'str', source_idx: 'int') -> 'None'",
        "LogTagsGenerator.__init__": (
            M, None, None, {"node_id": "str", "source_idx": "int", "return": "None"},
            "(self, node_id: 'str', source_idx: 'int') -> 'None'"),
        "LogTagsGenerator.generate_session_id": (
            M, (False,), None, {"force": "bool", "return": "str"}, "(self, force: 'bool' = False) -> 'str'"),
        "LogTagsGenerator.generate_error_id": (
            M, ("GEN",), None, {"error_type": "str", "return": "str"},
            "(self, error_type: 'str' = 'GEN') -> 'str'"),
        "LogTagsGenerator.generate_event_id": (
            M, ("EVT",), None, {"event_type": "str", "return": "str"},
            "(self, event_type: 'str' = 'EVT') -> 'str'"),
        "LogTagsGenerator.get_session_id": (
            M, None, None, {"return": "Optional[str]"}, "(self) -> 'Optional[str]'"),
        "LogTagsGenerator.format_log_with_id": (
            S, None, None, {"message": "str", "log_tags": "str", "return": "str"},
            "(message: 'str', log_tags: 'str') -> 'str'"),
        "LogTagsGenerator.format_log_with_session": (
            M, None, None, {"message": "str", "return": "str"}, "(self, message: 'str') -> 'str'"),
    },


    "tarn_sdk.structures.dropq": {
        "DropQueue": "(batch_size: 'int', debug=False) -> 'None'",
        "DropQueue.__init__": (
            M, (False,), None, {"batch_size": "int", "return": "None"},
            "(self, batch_size: 'int', debug=False) -> 'None'"),
        "DropQueue.put": (
            M, (True, None), None, {"item": "Any", "block": "bool", "timeout": "float | None", "return": "None"},
            "(self, item: 'Any', block: 'bool' = True, timeout: 'float | None' = None) -> 'None'"),
        "DropQueue.drain_fast": (
            M, None, {"dest_factory": list, "adjust_unfinished": True}, {"max_items": "int"},
            "(self, max_items: 'int', *, dest_factory=<class 'list'>, adjust_unfinished=True)"),
    },


    "tarn_sdk.debug.mem_trace": {
        "MemTraceManager": "(limit: 'int' = 10, logger: 'Optional[logging.Logger]' = None, debug: 'bool' = False) "
                           "-> 'None'",
        "MemTraceManager.__init__": (
            M, (10, None, False), None,
            {"limit": "int", "logger": "Optional[logging.Logger]", "debug": "bool", "return": "None"},
            "(self, limit: 'int' = 10, logger: 'Optional[logging.Logger]' = None, debug: 'bool' = False) -> 'None'"),
        "MemTraceManager.display_top_trace_scripts": (
            M, ("lineno",), None, {"snapshot": "tracemalloc.Snapshot", "key_type": "str", "return": "None"},
            "(self, snapshot: 'tracemalloc.Snapshot', key_type: 'str' = 'lineno') -> 'None'"),
        "MemTraceManager.compare_snapshots": (
            M, None, None, {"cur_tm_snapshot": "tracemalloc.Snapshot", "return": "None"},
            "(self, cur_tm_snapshot: 'tracemalloc.Snapshot') -> 'None'"),
        "MemTraceManager.tracemalloc_check": (M, None, None, {"return": "bool"}, "(self) -> 'bool'"),
        "MemTraceManager.stop": (M, None, None, {"return": "None"}, "(self) -> 'None'"),
    },

    "tarn_sdk._testcore": {
        "four": (F, None, None, {}, "(a, b, c, d)"),
        "defaulted": (F, (2, 3, 4), None, {}, "(a, b=2, c=3, d=4)"),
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
        "lookup_name": (F, None, None, {}, "(name)"),
        "attr_of": (F, None, None, {}, "(obj, name)"),
        "idle": (F, None, None, {"seconds": "float", "times": "int"}, "(seconds: 'float', times: 'int')"),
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
