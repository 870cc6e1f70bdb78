"""Cost of building and parsing inter-node records.

Run: python bench/bench_tarn_data.py [--quick]

1. A record without a frame: create_tarn_data(result=...) followed by
   parse_tarn_data(record), for the kit's TarnData and for the same classes
   written in plain Python (below), with their ratio (kit / Python).
2. The per-frame road for a 1920x1080 JPEG frame and 100 detection
   dictionaries: build the record, serialise it as the Redis wrapper does,
   parse the bytes.  Printed next to the codec calls alone and one
   cv2.imdecode of the same frame; the kit's own share is the whole road
   minus the codec calls and the serialisation, as a fraction of one decode.
"""

import json
import sys
import time
import timeit

import cv2
import numpy as np
import orjson

from tarn_sdk.redis import redis_wrapper, utils
from tarn_sdk.redis.tarn_data import TarnData
from tarn_sdk.redis.utils import Encoder, base64_to_img, img_to_base64str, img_to_str, str_to_img


# --- the plain-Python twin --------------------------------------------------


def _merge(obj, info):
    for key, value in info.items():
        if value is None:
            continue
        if not hasattr(obj, key):
            setattr(obj, key, value)
        elif getattr(obj, key) != value:
            setattr(obj, key, value)


class PyMetaSource:
    id = None
    type = None
    name = None
    source_name = None
    source_key = None
    output_port_idx = None
    frame_id = None
    ts = None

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


class PyMetaModule:
    id = None
    type = None
    feed_port_idx = None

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


class PyMetaFrameFormat:
    encoder = None
    with_base64 = False

    def __init__(self, **kwargs):
        for key, value in kwargs.items():
            setattr(self, key, value)

    def to_dict(self):
        return self.__dict__

    def update(self, frame_format_info):
        _merge(self, frame_format_info)


class PyMeta:
    def __init__(self, cur_node, feed_idx, src_node, src_port, src_name):
        self.ts = time.time()
        self.module = PyMetaModule(cur_node=cur_node, feed_port_idx=feed_idx)
        self.source = PyMetaSource(src_node=src_node, src_output_port=src_port, src_name=src_name)
        self.frame_format = PyMetaFrameFormat()

    def update_source(self, source_info=None):
        self.source.update(source_info if source_info is not None else {})

    def update_frame_format(self, frame_format_info=None):
        self.frame_format.update(frame_format_info if frame_format_info is not None else {})

    def update_module(self, module_info=None):
        self.module.update(module_info if module_info is not None else {})

    def to_dict(self):
        return {
            "ts": time.time(),
            "source": self.source.to_dict(),
            "module": self.module.to_dict(),
            "frame_format": self.frame_format.to_dict(),
        }


class PyTarnData:
    frame = None
    result = None

    def __init__(self, feed_idx, cur_node, src_node=None, src_port=None, src_name=None):
        self.meta = PyMeta(cur_node=cur_node, feed_idx=feed_idx, src_node=src_node, src_port=src_port,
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
            # the record's own frame format first, null included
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
        if result is None:
            result = []
        frame_text = None
        if frame is not None:
            if encoder is None:
                encoder = self.meta.frame_format.encoder
            if with_base64 is None:
                with_base64 = self.meta.frame_format.with_base64
            frame_text = img_to_str(image=frame, encoder=encoder, with_base64=with_base64)
            meta["frame_format"] = {"encoder": encoder, "with_base64": with_base64}
        return {"meta": meta, "result": result, "frame": frame_text}


# --- measurements -----------------------------------------------------------

NODE_A = {"id": "1a2b3c4d.5e6f7", "type": "video-feed", "name": "Camera", "wires": [["node-b"]]}
NODE_B = {"id": "node-b", "type": "object-detection", "name": "Detector", "wires": [[]]}


def best(fn, number, repeat=7):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def detections(n=100):
    rng = np.random.default_rng(3)
    return [
        {"class_id": int(i % 7), "label": "car", "score": float(rng.random()),
         "tlwh": [float(v) for v in rng.random(4)], "roi_id": [1], "roi_name": ["gate"]}
        for i in range(n)
    ]


def frame_1080p():
    y, x = np.mgrid[0:1080, 0:1920]
    img = np.dstack([(x * 255) // 1919, (y * 255) // 1079, ((x + y) // 4) % 256]).astype(np.uint8)
    cv2.rectangle(img, (400, 300), (900, 700), (30, 160, 220), -1)
    img += np.random.default_rng(5).integers(0, 8, img.shape, dtype=np.uint8)
    return img


def serialise(record):
    # what RedisWrapper.write_tarn_data stores
    return redis_wrapper._encode(record)


def round_trip_case(quick):
    number = 20_000 if quick else 200_000
    result = [{"label": "car", "score": 0.9}]
    print("record without a frame: create_tarn_data(result=...) + parse_tarn_data(record)")
    figures = {}
    for title, cls in (("kit", TarnData), ("python", PyTarnData)):
        td = cls(0, NODE_B, NODE_A, 0)

        def round_trip():
            td.parse_tarn_data(td.create_tarn_data(result=result))

        figures[title] = best(round_trip, number)
    print("  %-10s %9.0f ns" % ("kit", figures["kit"] * 1e9))
    print("  %-10s %9.0f ns" % ("python", figures["python"] * 1e9))
    print("  ratio kit/python %.2f (target at most 0.33)" % (figures["kit"] / figures["python"]))


def frame_case(quick):
    """The codec calls are replaced, on the module that makes them, by
    functions that hand back precomputed results, so what remains of the
    road is the record work itself plus the wrapper's serialisation, which
    is timed alone and taken off."""
    from tarn_sdk.redis import tarn_data

    number = 5 if quick else 30
    img = frame_1080p()
    dets = detections()
    jpg = cv2.imencode(".jpg", img)[1]
    text = img_to_str(image=img, encoder=Encoder.JPG, with_base64=False)
    imdecode = best(lambda: cv2.imdecode(jpg, cv2.IMREAD_UNCHANGED), number)
    encode = best(lambda: img_to_str(image=img, encoder=Encoder.JPG, with_base64=False), number)
    decode = best(lambda: str_to_img(img_as_str=text, encoder=Encoder.JPG, with_base64=False), number)
    print("per-frame road: 1920x1080 JPEG frame (%d characters of frame text), 100 detections" % len(text))
    print("  one cv2.imdecode %.2f ms; img_to_str %.2f ms; str_to_img %.2f ms" % (
        imdecode * 1e3, encode * 1e3, decode * 1e3))

    def stub_encode(image, encoder, with_base64):
        return text

    def stub_decode(img_as_str, encoder, with_base64):
        return img

    for title, cls, namespace in (("kit", TarnData, vars(tarn_data)), ("python", PyTarnData, globals())):
        sender = cls(0, NODE_A, None, None)
        receiver = cls(0, NODE_B, NODE_A, 0)

        def road():
            receiver.parse_tarn_data(serialise(sender.create_tarn_data(result=dets, frame=img)))

        whole = best(road, number)
        saved = namespace["img_to_str"], namespace["str_to_img"]
        namespace["img_to_str"], namespace["str_to_img"] = stub_encode, stub_decode
        try:
            without_codec = best(road, number * 10)
            record = sender.create_tarn_data(result=dets, frame=img)
        finally:
            namespace["img_to_str"], namespace["str_to_img"] = saved
        dump = best(lambda: serialise(record), number * 10)
        own = without_codec - dump
        print("  %-7s whole road %7.2f ms; without the codec calls %.3f ms, of which serialising %.3f ms"
              % (title, whole * 1e3, without_codec * 1e3, dump * 1e3))
        print("  %-7s own share %.3f ms = %.2f %% of one cv2.imdecode (target at most 5 %%)"
              % (title, own * 1e3, own / imdecode * 100))


def main():
    quick = "--quick" in sys.argv
    round_trip_case(quick)
    frame_case(quick)


if __name__ == "__main__":
    main()
