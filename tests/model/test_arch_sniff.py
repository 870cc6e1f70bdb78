import gc
import inspect
import logging
import pydoc
import tracemalloc

import pytest

from tarn_sdk.detection import arch_sniff
from tarn_sdk.detection.arch_sniff import (
    AVAILABLE_YOLOX_ARCHITECTURES,
    FasterRcnnBackbone,
    ModelArchitecture,
    YoloModelFilesInfo,
    check_model_architecture,
    detect_model_architecture,
)


@pytest.fixture
def log(capture_logger):
    return capture_logger("ARCH_SNIFF")


def no_match(name):
    return ("INFO", "Could not detect architecture from model name '%s', defaulting to 'other'" % name)


def mismatch(arch, name):
    return ("WARNING", "Architecture '%s' not matched to model name '%s'" % (arch, name))


def not_defined(arch, name):
    return ("INFO", "Model architecture (%s) was not defined, will try to detect from model name (%s)" % (arch, name))


def undefined(arch, name):
    return ("INFO", "Undefined model architecture '%s', will try to detect from model name (%s)" % (arch, name))


# --- the tables ----------------------------------------------------------------

def test_tables_as_loaded():
    import typing

    from tarn_sdk import logging as tarn_logging

    public = [(k, v) for k, v in vars(ModelArchitecture).items() if not k.startswith("_")]
    assert public == [
        ("YOLOv3", "yolov3"), ("YOLOv3_TINY", "yolov3_tiny"), ("YOLOv4", "yolov4"), ("YOLOv4_TINY", "yolov4_tiny"),
        ("YOLOv5", "yolov5"), ("YOLOv6", "yolov6"), ("YOLOv7", "yolov7"), ("YOLOv8", "yolov8"),
        ("YOLOv9", "yolo_v9"), ("YOLOR", "yolor"), ("YOLOX", "yolox"), ("YOLOX_NANO", "yolox_nano"),
        ("YOLOX_TINY", "yolox_tiny"), ("YOLOX_S", "yolox_s"), ("YOLOX_M", "yolox_m"), ("YOLOX_L", "yolox_l"),
        ("YOLOX_X", "yolox_x"), ("TARN_PERSON_DETECTION", "tarn_person_detection"),
        ("YOLOX_MIX", "person_detection"), ("FasterRCNN", "faster_rcnn"), ("RT_DETR", "rtdetr"),
        ("RF_DETR", "rfdetr"), ("SSD", "ssd"), ("OTHER", "other")]
    assert all(type(v) is str for _, v in public)
    assert AVAILABLE_YOLOX_ARCHITECTURES == ["yolox_nano", "yolox_tiny", "yolox_l", "yolox_m", "yolox_x", "yolox_s"]
    assert [(k, v) for k, v in vars(YoloModelFilesInfo).items() if not k.startswith("_")] == [
        ("MODEL_FILE_EXTS", [".pth", ".pt", ".weights", ".tar", ".onnx"]),
        ("LABEL_FILE_EXTS", [".txt", ".names"]),
        ("EXTRA_INFO_FILE_EXTS", [".json"])]
    assert (FasterRcnnBackbone.RESNET50_FPN, FasterRcnnBackbone.RESNET101_FPN) == (
        "faster_rcnn_resnet50", "faster_rcnn_resnet101")
    for cls in (ModelArchitecture, YoloModelFilesInfo, FasterRcnnBackbone):
        assert cls.__bases__ == (object,) and cls.__module__ == "tarn_sdk.detection.arch_sniff"
        assert [k for k, v in vars(cls).items() if callable(v)] == []
    names = [k for k in vars(arch_sniff) if not k.startswith("__")]
    assert names.index("logger") < names.index("ModelArchitecture") < names.index("AVAILABLE_YOLOX_ARCHITECTURES") \
        < names.index("YoloModelFilesInfo") < names.index("FasterRcnnBackbone") \
        < names.index("detect_model_architecture") < names.index("check_model_architecture")
    assert isinstance(arch_sniff.logger, logging.Logger) and arch_sniff.logger.name == "ARCH_SNIFF"
    assert arch_sniff.get_logger is tarn_logging.get_logger and arch_sniff.Optional is typing.Optional


# --- detection from the model name ---------------------------------------------

@pytest.mark.parametrize(
    "name, expected",
    [
        ("yolov5m.onnx", "yolov5"),
        ("rtdetr_l.pt", "rtdetr"),
        ("RF-DETR_rfdetr_base.pth", "rfdetr"),
        ("YOLOv3-Tiny.weights", "yolov3_tiny"),
        ("yolov3.weights", "yolov3"),
        ("tiny-yolov4.cfg", "yolov4_tiny"),
        ("yolov4.cfg", "yolov4"),
        ("yolov5_tiny.pt", "yolov5"),
        ("yolov6n.onnx", "yolov6"),
        ("YOLOV7-W6.pt", "yolov7"),
        ("yolov9-c.pt", "yolo_v9"),
        ("yolox_s.pth", "yolox"),
        ("yolor_p6.pt", "yolor"),
        ("yolox_yolor_yolov7.pt", "yolor"),
        ("yolov7_yolox.pt", "yolox"),
        ("yolov10n.pt", "other"),
        ("yolo11n.pt", "other"),
        ("yolo_rtdetr.pt", "other"),
        ("yolov8_dev3.pt", "yolov3"),   # "v3" of dev3 is tested before "v8"
        ("classdetector.pt", "ssd"),
        ("yolov5_ssd.pt", "yolov5"),
        ("SSD_MobileNet", "ssd"),
        ("rcnn_faster.pt", "faster_rcnn"),
        ("Faster_RCNN_resnet50", "faster_rcnn"),
    ],
)
def test_name_cascade_silent(log, name, expected):
    assert detect_model_architecture(name) == expected
    assert log == []


@pytest.mark.parametrize("name", ["rt-detr-l.pt", "mask_rcnn.pt", "", "best.pt", "My_Model.PT", "fasterxnet"])
def test_no_match_logs_the_name_unchanged(log, name):
    assert detect_model_architecture(name) == "other"
    assert log == [no_match(name)]


def test_full_unicode_lowering():
    # "İ" lowers to "i" plus a combining dot, so the name no longer holds "yolo"
    assert detect_model_architecture("YOLOV5") == "yolov5"
    assert detect_model_architecture("\u0130YOLOV5") == "yolov5"
    assert detect_model_architecture("Y\u0130OLO") == "other"


@pytest.mark.parametrize(
    "name, hint, expected, warned",
    [
        ("yolox_s.pth", "yolox_s", "yolox_s", False),
        ("best.pt", "yolov8", "yolov8", True),
        ("YOLOv8n.pt", "yolov8", "yolov8", False),
        ("model.onnx", "person_detection", "person_detection", True),
        ("yolov5s.pt", "tarn_person_detection", "tarn_person_detection", True),
        # ignored hints: the cascade decides, without a hint warning
        ("yolov5s.pt", "other", "yolov5", False),
        ("yolov5s.pt", "", "yolov5", False),
        ("yolov5s.pt", "YOLOv5", "yolov5", False),
        ("yolov5s.pt", "yolov9", "yolov5", False),
        ("yolov5s.pt", None, "yolov5", False),
    ],
)
def test_hint(log, name, hint, expected, warned):
    assert detect_model_architecture(name, hint) == expected
    assert detect_model_architecture(model_name=name, base_model=hint) == expected
    warning = ("WARNING", "Base model '%s' not found in model name '%s'" % (hint, name))
    assert log == ([warning] * 2 if warned else [])


def test_table_is_read_at_each_call(monkeypatch, log):
    monkeypatch.setattr(ModelArchitecture, "YOLOv5", "yolo5_custom")
    monkeypatch.setattr(ModelArchitecture, "CUSTOM", "mynet", raising=False)
    assert detect_model_architecture("yolov5s.pt") == "yolo5_custom"
    assert detect_model_architecture("a.pt", "mynet") == "mynet"
    assert detect_model_architecture("a.pt", "yolov5") == "other"  # no longer a value of the table
    assert check_model_architecture({"base_model": "mynet"}, "mynet.pt") == "mynet"
    monkeypatch.setattr(ModelArchitecture, "OTHER", "unknown")
    assert detect_model_architecture("zzz") == "unknown"
    assert log[-1] == ("INFO", "Could not detect architecture from model name 'zzz', defaulting to 'unknown'")


def test_inherited_names_count_and_private_ones_do_not(monkeypatch):
    class Base:
        EXTRA = "basenet"

    class Table(Base, ModelArchitecture):
        _HIDDEN = "hiddennet"

    monkeypatch.setattr(arch_sniff, "ModelArchitecture", Table)
    assert detect_model_architecture("x.pt", "basenet") == "basenet"
    assert detect_model_architecture("x.pt", "hiddennet") == "other"


def test_valid_set_is_built_as_a_python_body_builds_it(monkeypatch):
    # dir and getattr are found in the module first, and each name answers
    # startswith itself
    class Name(str):
        def startswith(self, prefix, *args):
            return False

    read = []

    def spy(cls, name):
        read.append(name)
        return getattr(cls, name, "ownnet")

    monkeypatch.setattr(arch_sniff, "dir", lambda cls: ["YOLOv5", Name("_OWN"), "_HIDDEN"], raising=False)
    monkeypatch.setattr(arch_sniff, "getattr", spy, raising=False)
    assert detect_model_architecture("x.pt", "ownnet") == "ownnet"
    assert read == ["YOLOv5", "_OWN"]
    assert detect_model_architecture("x.pt", "yolov8") == "other"  # not among what dir listed
    assert check_model_architecture({"base_model": "yolov5"}, "yolov5s.pt") == "yolov5"


def test_replaced_values_meet_the_result_test(monkeypatch):
    monkeypatch.setattr(ModelArchitecture, "YOLOv8", 8)
    with pytest.raises(TypeError) as err:
        detect_model_architecture("yolov8n.pt")
    assert str(err.value) == "Expected str, got int"
    monkeypatch.setattr(ModelArchitecture, "YOLOv8", None)
    assert detect_model_architecture("yolov8n.pt") is None
    monkeypatch.setattr(ModelArchitecture, "RT_DETR", 5)
    with pytest.raises(TypeError, match="requires string as left operand"):
        detect_model_architecture("nothing.pt")


@pytest.mark.parametrize(
    "args, message",
    [
        ((None,), "Argument 'model_name' has incorrect type (expected str, got NoneType)"),
        ((b"yolov5",), "Argument 'model_name' has incorrect type (expected str, got bytes)"),
        (("a", 5), "Argument 'base_model' has incorrect type (expected str, got int)"),
        ((type("S", (str,), {})("yolov5"),), "Argument 'model_name' has incorrect type (expected str, got S)"),
    ],
)
def test_detect_argument_checks(log, args, message):
    with pytest.raises(TypeError) as err:
        detect_model_architecture(*args)
    assert str(err.value) == message
    assert log == []


def test_detect_arity():
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'model_name'"):
        detect_model_architecture()
    with pytest.raises(TypeError, match="takes from 1 to 2 positional arguments but 3 were given"):
        detect_model_architecture("a", None, None)


# --- checking a configuration ----------------------------------------------------

@pytest.mark.parametrize(
    "config, name, expected, lines",
    [
        ({"base_model": "yolov5"}, "yolov5s.pt", "yolov5", []),
        ({"base_model": "yolov5"}, "yolov8n.pt", "yolov5", [mismatch("yolov5", "yolov8n.pt")]),
        ({}, "yolov5s.pt", "yolov5", [mismatch("other", "yolov5s.pt"), not_defined("other", "yolov5s.pt")]),
        ({"base_model": None}, "yolov5s.pt", "yolov5",
         [mismatch("other", "yolov5s.pt"), not_defined("other", "yolov5s.pt")]),
        ({"base_model": ""}, "yolov5s.pt", "yolov5",
         [mismatch("other", "yolov5s.pt"), not_defined("other", "yolov5s.pt")]),
        ({"base_model": 0}, "yolov5s.pt", "yolov5",
         [mismatch("other", "yolov5s.pt"), not_defined("other", "yolov5s.pt")]),
        ({"base_model": []}, "ssd.pt", "ssd", [mismatch("other", "ssd.pt"), not_defined("other", "ssd.pt")]),
        ({"base_model": "yolov9"}, "yolov9-c.pt", "yolo_v9", [undefined("yolov9", "yolov9-c.pt")]),
        ({"base_model": "YOLOv8"}, "YOLOv8n.pt", "yolov8",
         [mismatch("YOLOv8", "YOLOv8n.pt"), undefined("YOLOv8", "YOLOv8n.pt")]),
        ({"base_model": "resnet"}, "My_Model.PT", "other",
         [mismatch("resnet", "My_Model.PT"), undefined("resnet", "My_Model.PT"), no_match("My_Model.PT")]),
        ({"base_model": "other"}, "other_net.pt", "other",
         [not_defined("other", "other_net.pt"), no_match("other_net.pt")]),
        ({"base_model": "yolo_v9", "other": 1}, "x.pt", "yolo_v9", [mismatch("yolo_v9", "x.pt")]),
    ],
)
def test_check_model_architecture(log, config, name, expected, lines):
    before = dict(config)
    assert check_model_architecture(config, name) == expected
    assert log == lines
    assert config == before


@pytest.mark.parametrize("value", [5, True, ["yolov5"], 1.5])
def test_configured_value_of_another_kind(log, value):
    with pytest.raises(TypeError):
        check_model_architecture({"base_model": value}, "yolov5s.pt")
    assert log == []


def test_check_calls_detection_through_the_module(monkeypatch):
    calls = []

    def detect(*args, **kwargs):
        calls.append((args, kwargs))
        return "stub"

    monkeypatch.setattr(arch_sniff, "detect_model_architecture", detect)
    assert check_model_architecture({"base_model": "nope"}, "yolov5.pt") == "stub"
    assert calls == [(("yolov5.pt", "nope"), {})]


def test_configured_text_subclass_meets_the_result_test():
    S = type("S", (str,), {})
    with pytest.raises(TypeError) as err:
        check_model_architecture({"base_model": S("yolov5")}, "yolov5.pt")
    assert str(err.value) == "Expected str, got S"


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        (([], "a"), {}, "Argument 'config' has incorrect type (expected dict, got list)"),
        ((None, "a"), {}, "Argument 'config' has incorrect type (expected dict, got NoneType)"),
        (({}, None), {}, "Argument 'model_name' has incorrect type (expected str, got NoneType)"),
        (({},), {}, "missing 1 required positional argument: 'model_name'"),
    ],
)
def test_check_argument_checks(log, args, kwargs, message):
    with pytest.raises(TypeError) as err:
        check_model_architecture(*args, **kwargs)
    assert message in str(err.value)
    assert log == []


@pytest.mark.parametrize("fn", [detect_model_architecture, check_model_architecture])
def test_help_shows_signature_and_docstring(fn):
    text = pydoc.render_doc(fn, renderer=pydoc.plaintext)
    assert fn.__name__ + str(inspect.signature(fn)) in text
    assert fn.__doc__ and fn.__doc__.splitlines()[0] in text


def test_logger_errors_propagate(monkeypatch):
    class Broken:
        def warning(self, msg):
            raise RuntimeError("log down")

        info = warning

    monkeypatch.setattr(arch_sniff, "logger", Broken())
    with pytest.raises(RuntimeError, match="log down"):
        detect_model_architecture("best.pt", "yolov8")
    assert detect_model_architecture("yolov5.pt") == "yolov5"


def test_calls_keep_memory_flat(monkeypatch):
    quiet = logging.getLogger("arch-sniff-test-quiet")
    quiet.disabled = True
    monkeypatch.setattr(arch_sniff, "logger", quiet)
    calls = [
        lambda: detect_model_architecture("yolov5s.pt"),
        lambda: detect_model_architecture("best.pt", "yolov8"),
        lambda: detect_model_architecture("unknown.bin"),
        lambda: check_model_architecture({"base_model": "resnet"}, "My_Model.PT"),
        lambda: check_model_architecture({}, "yolov3-tiny.weights"),
    ]
    tracemalloc.start()
    try:
        for call in calls:
            for _ in range(200):
                call()
            gc.collect()
            before = tracemalloc.get_traced_memory()[0]
            for _ in range(20_000):
                call()
            gc.collect()
            assert tracemalloc.get_traced_memory()[0] - before < 32 * 1024
    finally:
        tracemalloc.stop()
