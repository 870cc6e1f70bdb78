"""The road of one frame through the kit, against the real Redis server:
an upstream node writes a record with a frame, the downstream node is
notified, reads and parses it, writes its own record, and a sweep from the
upstream node clears the stream's keys."""

import cv2
import numpy as np
import pytest

from tarn_sdk.nodered import FlowAPIWrapper
from tarn_sdk.redis import TarnRedis, clear_stream_redis_keys
from tarn_sdk.redis.tarn_data import TarnData
from tarn_sdk.redis.utils import Encoder, gen_redis_key_local, gen_redis_key_status

CAM = {"id": "c4m.01", "type": "video-feed", "name": "Gate camera", "wires": [["d3t.02"]]}
DET = {"id": "d3t.02", "type": "object-detection", "name": "Detector", "wires": [["s1nk.03"], []]}
SINK = {"id": "s1nk.03", "type": "mqtt-out", "name": "Sink", "wires": []}
OTHER = {"id": "c4m.0", "type": "video-feed", "name": "Another camera", "wires": []}


def frame(height=120, width=160):
    y, x = np.mgrid[0:height, 0:width]
    img = np.dstack([(x * 255) // (width - 1), (y * 255) // (height - 1), ((x + y) * 2) % 256]).astype(np.uint8)
    cv2.circle(img, (80, 60), 30, (20, 220, 40), -1)
    return img


@pytest.fixture
def wrapper(redis_server, redis_client):
    w = TarnRedis(host=redis_server.host, port=redis_server.port)
    yield w
    w.close()


@pytest.fixture
def flow():
    f = FlowAPIWrapper(node_id=CAM["id"], node_type=CAM["type"])
    f._nodes = {n["id"]: n for n in (CAM, DET, SINK, OTHER)}
    return f


@pytest.mark.parametrize("encoder, with_base64", [(Encoder.PNG, False), (Encoder.JPG, False), (Encoder.JPG, True)])
def test_road_of_one_frame(wrapper, redis_client, flow, encoder, with_base64):
    img = frame()
    cam_key = gen_redis_key_local(CAM["id"], 0)
    det_key = gen_redis_key_local(DET["id"], 0)
    listener = redis_client.pubsub()
    listener.subscribe(cam_key + "_notify")
    assert listener.get_message(timeout=5)["type"] == "subscribe"

    # upstream: the camera node numbers its frames and writes a record
    upstream = TarnData(0, CAM)
    upstream.meta.update_source({"frame_id": 17, "source_name": "gate", "source_key": CAM["id"] + "_0"})
    detections = [{"label": "car", "score": 0.9, "tlwh": [0.1, 0.2, 0.3, 0.4]}]
    record = upstream.create_tarn_data(result=detections, frame=img, encoder=encoder, with_base64=with_base64,
                                       ext_info={"fps": 25})
    assert wrapper.write_tarn_data(record, cam_key) is True
    note = listener.get_message(timeout=5)
    assert (note["channel"], note["data"]) == ((cam_key + "_notify").encode(), b"1")
    listener.close()

    # downstream: read the decoded record and the raw bytes, parse both
    downstream = TarnData(0, DET, CAM, 0)
    raw = wrapper.read_data(cam_key)
    assert isinstance(raw, bytes)
    for received in (wrapper.read_tarn_data(cam_key), raw):
        parsed = downstream.parse_tarn_data(received)
        got = parsed["frame"]
        assert got.shape == img.shape and got.dtype == img.dtype
        if encoder == Encoder.PNG:
            assert np.array_equal(got, img)
        else:
            assert np.abs(got.astype(int) - img).mean() < 4
        assert parsed["result"] == detections and parsed["meta"]["fps"] == 25
        assert parsed["meta"]["module"] == {"id": CAM["id"], "type": CAM["type"], "feed_port_idx": 0}

    source = downstream.meta.source
    assert (source.id, source.frame_id, source.source_name, source.source_key) == (
        "c4m.01", 17, "gate", "c4m.01_0")
    assert source.type == "video-feed" and source.name == "Gate camera"
    assert downstream.meta.frame_format.encoder == encoder
    assert downstream.meta.frame_format.with_base64 is with_base64
    assert downstream.meta.module.to_dict() == {"id": DET["id"], "type": DET["type"], "feed_port_idx": 0}

    # the downstream node's own record carries the merged source
    nxt = downstream.create_tarn_data(result=[{"count": 1}], frame=got, encoder=None, with_base64=None)
    assert wrapper.write_tarn_data(nxt, det_key) is True
    sink = TarnData(0, SINK, DET, 0)
    final = sink.parse_tarn_data(wrapper.read_data(det_key))
    assert final["meta"]["source"]["frame_id"] == 17 and final["meta"]["source"]["id"] == "c4m.01"
    assert final["meta"]["module"]["id"] == DET["id"]
    assert final["meta"]["frame_format"] == {"encoder": encoder, "with_base64": with_base64}
    if encoder == Encoder.PNG:
        assert np.array_equal(final["frame"], got)
    else:  # encoded once more with JPEG on the way
        assert np.abs(final["frame"].astype(int) - got).mean() < 4

    # a sweep from the camera deletes its own and its downstream stream keys, nothing else
    keep = [gen_redis_key_status(CAM["id"]), gen_redis_key_local(OTHER["id"], 0), "redis_c4m.011_0", "frames"]
    for key in keep + [gen_redis_key_local(CAM["id"], 1), gen_redis_key_local(SINK["id"], 0)]:
        assert wrapper.write_data(key, "x") is True
    assert clear_stream_redis_keys(wrapper, flow, flow._nodes[CAM["id"]], cam_key) is True
    assert sorted(k.decode() for k in redis_client.keys("*")) == sorted(keep)


def test_frames_of_mixed_formats_through_one_reader(wrapper, redis_client):
    """Each record's frame is decoded with the format that record names,
    whatever the records before it used: a raw frame after a JPEG one
    included."""
    img = frame()
    key = gen_redis_key_local(CAM["id"], 0)
    upstream = TarnData(0, CAM)
    downstream = TarnData(0, DET, CAM, 0)
    for encoder, with_base64 in [(Encoder.JPG, False), (None, False), (Encoder.PNG, True), (None, True),
                                 (Encoder.JPG, True), (Encoder.PNG, False)]:
        record = upstream.create_tarn_data(frame=img, encoder=encoder, with_base64=with_base64)
        assert wrapper.write_tarn_data(record, key) is True
        for received in (wrapper.read_data(key), wrapper.read_tarn_data(key)):
            got = downstream.parse_tarn_data(received)["frame"]
            assert got is not None, (encoder, with_base64)
            assert got.shape == img.shape and got.dtype == img.dtype
            if encoder == Encoder.JPG:
                assert np.abs(got.astype(int) - img).mean() < 4
            else:
                assert np.array_equal(got, img)
    # the merged format took no null: encoding with it uses the last named encoder
    assert downstream.meta.frame_format.to_dict() == {"encoder": Encoder.PNG, "with_base64": False}
