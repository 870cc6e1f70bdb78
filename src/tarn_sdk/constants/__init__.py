"""Constants shared by tarn_sdk nodes.

Values that come from the environment are read once, at import.
"""

import os

NODE_ID = os.environ.get("NODE_ID", "")
NODE_TYPE = os.environ.get("NODE_TYPE", "")


class KEY:
    """Field names of a detection inside a record."""

    CLASS_ID = "class_id"
    LABEL = "label"
    SCORE = "score"
    TLWH = "tlwh"
    ROI_ID = "roi_id"
    ROI_NAME = "roi_name"


class Module:
    """Node types of the video sources."""

    class VideoFeed:
        type = "video-feed"

    class VFVideoFile:
        type = "vf-video-file"

    class VFUsbCamera:
        type = "vf-usb-camera"

    class VFIpCamera:
        type = "vf-ip-camera"


class PREFIX:
    """Prefixes joined to a node id with "_" to name channels and keys."""

    class MQTT:
        DEBUG = "debug"
        CLOUD = "cloud"

    class REDIS:
        STATUS = "status"


class MODEL_TYPE:
    """Kinds of inference model a node can load."""

    INTERNAL = "internal"
    TF_YOLO = "tf_yolo"
    OPENVINO = "openvino"
    TF_LITE = "tf_lite"
    TensorRT = "tensorrt"
    TF_V1 = "tf_v1"
    TF_V2 = "tf_v2"
    TORCH = "torch"


def _server_base_url(value):
    value = (value or "").strip() or "localhost"
    if "://" not in value:
        value = "https://" + value
    return value.rstrip("/")


# Base URL of the management server (a bare host name means https).
SERVER_HOST = _server_base_url(os.environ.get("SERVER_HOST"))
# Where to ask for a model's download URL; callers replace <MODEL_KEY>.
MODEL_URL = SERVER_HOST + "/api/v1/models/<MODEL_KEY>/url"

BASE_MODEL_DIR = os.environ.get("BASE_MODEL_DIR") or "/opt/tarn/models"
