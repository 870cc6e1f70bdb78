import json
import os
import subprocess
import sys
import types

import pytest

ENV_NAMES = ["NODE_ID", "NODE_TYPE", "SERVER_HOST", "BASE_MODEL_DIR", "TOKEN_FILE"]
SETTINGS = ["NODE_ID", "NODE_TYPE", "SERVER_HOST", "MODEL_URL", "BASE_MODEL_DIR"]

PROBE = """
import json
import tarn_sdk.constants as c
import tarn_sdk.constants.variables as v
names = {n: getattr(c, n) for n in %r}
names["TOKEN_FILE"] = v.TOKEN_FILE
print(json.dumps({n: [value, type(value).__name__] for n, value in names.items()}))
""" % (SETTINGS,)


@pytest.fixture
def load_constants():
    """``load_constants(**env)`` loads the constants in a fresh interpreter
    under ``env`` (other variables of ENV_NAMES unset) and returns their
    values; the values must be exact str there."""

    def load(**env):
        clean = {k: v for k, v in os.environ.items() if k not in ENV_NAMES}
        clean.update(env)
        out = subprocess.run([sys.executable, "-c", PROBE], env=clean, capture_output=True, text=True, check=True)
        names = json.loads(out.stdout)
        assert all(kind == "str" for _, kind in names.values())
        return types.SimpleNamespace(**{n: value for n, (value, _) in names.items()})

    return load


def class_texts(cls):
    return {k: v for k, v in vars(cls).items() if not k.startswith("_")}


def test_defaults(load_constants):
    c = load_constants()
    values = {
        "NODE_ID": c.NODE_ID,
        "NODE_TYPE": c.NODE_TYPE,
        "SERVER_HOST": c.SERVER_HOST,
        "MODEL_URL": c.MODEL_URL,
        "BASE_MODEL_DIR": c.BASE_MODEL_DIR,
        "TOKEN_FILE": c.TOKEN_FILE,
    }
    assert values == {
        "NODE_ID": "",
        "NODE_TYPE": "",
        "SERVER_HOST": "https://localhost",
        "MODEL_URL": "https://localhost/api/v1/models/<MODEL_KEY>/url",
        "BASE_MODEL_DIR": "/opt/tarn/models",
        "TOKEN_FILE": "/etc/tarn/device_token",
    }


def test_values_are_read_from_the_environment(load_constants):
    c = load_constants(
        NODE_ID="node-7",
        NODE_TYPE="object-detector",
        BASE_MODEL_DIR="/data/models",
        TOKEN_FILE="/run/secrets/token",
    )
    assert (c.NODE_ID, c.NODE_TYPE, c.BASE_MODEL_DIR, c.TOKEN_FILE) == (
        "node-7",
        "object-detector",
        "/data/models",
        "/run/secrets/token",
    )


@pytest.mark.parametrize(
    "server_host, base",
    [
        ("models.example.com", "https://models.example.com"),
        ("models.example.com:8443", "https://models.example.com:8443"),
        ("http://server.local:8080", "http://server.local:8080"),
        ("http://server.local:8080/", "http://server.local:8080"),
        ("https://example.com/tarn/", "https://example.com/tarn"),
    ],
)
def test_model_url_is_built_on_the_server_base_url(load_constants, server_host, base):
    c = load_constants(SERVER_HOST=server_host)
    assert c.SERVER_HOST == base
    assert c.MODEL_URL == base + "/api/v1/models/<MODEL_KEY>/url"
    url = c.MODEL_URL.replace("<MODEL_KEY>", "abc123")
    assert url == base + "/api/v1/models/abc123/url"


def test_name_tables():
    from tarn_sdk.constants import KEY, MODEL_TYPE, PREFIX, Module

    assert class_texts(KEY) == {
        "CLASS_ID": "class_id",
        "LABEL": "label",
        "SCORE": "score",
        "TLWH": "tlwh",
        "ROI_ID": "roi_id",
        "ROI_NAME": "roi_name",
    }
    assert class_texts(MODEL_TYPE) == {
        "INTERNAL": "internal",
        "TF_YOLO": "tf_yolo",
        "OPENVINO": "openvino",
        "TF_LITE": "tf_lite",
        "TensorRT": "tensorrt",
        "TF_V1": "tf_v1",
        "TF_V2": "tf_v2",
        "TORCH": "torch",
    }
    assert [Module.VideoFeed.type, Module.VFVideoFile.type, Module.VFUsbCamera.type,
            Module.VFIpCamera.type] == ["video-feed", "vf-video-file", "vf-usb-camera",
                                        "vf-ip-camera"]
    assert (PREFIX.MQTT.DEBUG, PREFIX.MQTT.CLOUD, PREFIX.REDIS.STATUS) == (
        "debug",
        "cloud",
        "status",
    )
    texts = (
        list(class_texts(KEY).values())
        + list(class_texts(MODEL_TYPE).values())
        + [PREFIX.MQTT.DEBUG, PREFIX.MQTT.CLOUD, PREFIX.REDIS.STATUS]
        + [m.type for m in (Module.VideoFeed, Module.VFVideoFile, Module.VFUsbCamera,
                            Module.VFIpCamera)]
    )
    assert all(type(t) is str for t in texts)
