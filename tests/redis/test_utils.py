import base64
import gc
import io
import json
import logging
import os
import struct
import subprocess
import sys
import time
import tracemalloc
import zlib

import cv2
import numpy as np
import orjson
import pytest

import tarn_sdk
from tarn_sdk.redis import utils
from tarn_sdk.redis.utils import (
    Encoder,
    b85decode,
    b85encode,
    base64_to_img,
    gen_redis_key_local,
    gen_redis_key_status,
    img_to_base64str,
    img_to_str,
    str_to_img,
)

SRC_DIR = os.path.dirname(os.path.dirname(os.path.abspath(tarn_sdk.__file__)))
ENCODERS = [Encoder.JPG, Encoder.PNG, None]
JSON_ESCAPED = set('"\\') | {chr(c) for c in range(32)} | {chr(127)}


def smooth_image(height, width, channels):
    """A frame JPEG can keep close to the original: gradients and blocks."""
    y, x = np.mgrid[0:height, 0:width]
    planes = [(x * 255) // max(width - 1, 1), (y * 255) // max(height - 1, 1), ((x + y) * 2) % 256]
    image = np.dstack(planes[:channels]).astype(np.uint8)
    cv2.rectangle(image, (width // 4, height // 4), (width // 2, height // 2), (30, 200, 90), -1)
    return image[:, :, 0] if channels == 1 else image


IMAGES = {
    "gray": smooth_image(37, 53, 1),
    "colour": smooth_image(48, 61, 3),
}


@pytest.mark.parametrize("encoder", ENCODERS, ids=["jpg", "png", "raw"])
@pytest.mark.parametrize("with_base64", [False, True], ids=["b85", "b64"])
@pytest.mark.parametrize("image_name", sorted(IMAGES))
def test_frame_text_round_trip_through_json(encoder, with_base64, image_name):
    image = IMAGES[image_name]
    text = img_to_str(image=image, encoder=encoder, with_base64=with_base64)

    assert type(text) is str and text.isascii()
    assert not JSON_ESCAPED & set(text)
    record = {"frame": text}
    assert json.loads(json.dumps(record))["frame"] == text
    assert orjson.loads(orjson.dumps(record))["frame"] == text
    assert orjson.dumps(text) == b'"' + text.encode() + b'"'  # stored as it is

    for received in (text, text.encode("ascii")):
        back = str_to_img(img_as_str=received, encoder=encoder, with_base64=with_base64)
        assert back.shape == image.shape and back.dtype == image.dtype
        if encoder == Encoder.JPG:
            assert np.abs(back.astype(int) - image).mean() < 4
        else:
            assert np.array_equal(back, image)


def test_text_is_base85_or_base64_of_the_encoded_image():
    image = IMAGES["colour"]
    png = cv2.imencode(".png", image)[1].tobytes()
    assert img_to_str(image, Encoder.PNG) == base64.b85encode(png).decode()
    assert img_to_str(image, Encoder.PNG, with_base64=True) == base64.b64encode(png).decode()
    assert len(img_to_str(image, Encoder.PNG)) < len(img_to_str(image, Encoder.PNG, True))


@pytest.mark.parametrize(
    "image",
    [
        np.arange(2 * 3 * 4, dtype=np.float32).reshape(2, 3, 4),
        np.array([[0, 65535], [4096, 1]], dtype=np.uint16),
        np.zeros((5, 7, 1), dtype=np.uint8),
        np.arange(10, dtype=np.int64),
    ],
    ids=["float32-4ch", "uint16", "single-channel-axis", "1d"],
)
def test_raw_frames_keep_shape_and_dtype(image):
    for with_base64 in (False, True):
        text = img_to_str(image, encoder=None, with_base64=with_base64)
        back = str_to_img(text, encoder=None, with_base64=with_base64)
        assert back.dtype == image.dtype and np.array_equal(back, image)


@pytest.mark.parametrize(
    "image",
    [
        np.array([[0, 65535], [4096, 1]], dtype=np.uint16),
        np.dstack([smooth_image(9, 11, 3), np.full((9, 11), 128, np.uint8)]),
    ],
    ids=["uint16", "bgra"],
)
def test_png_keeps_depth_and_alpha(image):
    back = str_to_img(img_to_str(image, Encoder.PNG), Encoder.PNG)
    assert back.dtype == image.dtype and np.array_equal(back, image)


@pytest.mark.parametrize(
    "length", list(range(0, 13)) + [1001, 65538], ids=lambda n: "len%d" % n
)
def test_b85_matches_the_standard_library(length):
    data = np.random.default_rng(length).integers(0, 256, length, dtype=np.uint8).tobytes()
    expected = base64.b85encode(data)
    assert b85encode(data) == expected
    assert b85decode(expected) == data
    assert b85decode(expected.decode()) == data
    # edge words: all zero and all ones
    for fill in (b"\x00", b"\xff"):
        assert b85encode(fill * length) == base64.b85encode(fill * length)
        assert b85decode(base64.b85encode(fill * length)) == fill * length


@pytest.mark.parametrize(
    "text",
    ["~~~~~", "|NsC1", "00000|NsC1", 'abc"d', "abc d", "abc\\d", "abcdé"],
    ids=["overflow", "just-over-max", "overflow-later", "quote", "space", "backslash",
         "non-ascii"],
)
def test_b85_rejects_what_the_standard_library_rejects(text):
    with pytest.raises(ValueError):
        base64.b85decode(text)
    with pytest.raises(ValueError):
        b85decode(text)


UNDECODABLE = [
    "",
    "not an image at all",
    b85encode(b"plain bytes, not an image").decode(),
    base64.b64encode(b"plain bytes, not an image").decode(),
    b85encode(cv2.imencode(".jpg", IMAGES["gray"])[1].tobytes()[:40]).decode(),  # cut short
    "Ünïcode",
    b"\xff\xfe\x00",
]


@pytest.mark.parametrize("encoder", ENCODERS, ids=["jpg", "png", "raw"])
@pytest.mark.parametrize("with_base64", [False, True], ids=["b85", "b64"])
@pytest.mark.parametrize("text", UNDECODABLE)
def test_undecodable_text_gives_none(encoder, with_base64, text):
    assert str_to_img(text, encoder=encoder, with_base64=with_base64) is None


def test_raw_decoder_refuses_pickles_and_archives(tmp_path):
    objects = np.array([{"a": 1}], dtype=object)
    with pytest.raises(ValueError):
        img_to_str(objects, encoder=None)
    pickled = io.BytesIO()
    np.save(pickled, objects, allow_pickle=True)
    assert str_to_img(b85encode(pickled.getvalue()).decode(), encoder=None) is None
    archive = tmp_path / "frames.npz"
    np.savez(archive, frame=IMAGES["gray"])
    assert str_to_img(b85encode(archive.read_bytes()).decode(), encoder=None) is None


@pytest.mark.parametrize("bad", [123, None, 4.5, ["abc"]])
def test_non_text_input_is_a_type_error(bad):
    with pytest.raises(TypeError):
        str_to_img(bad)
    with pytest.raises(TypeError):
        base64_to_img(bad)


@pytest.mark.parametrize(
    "image, encoder",
    [
        (np.zeros((0, 0, 3), np.uint8), Encoder.JPG),
        (np.zeros((0, 5), np.uint8), None),
        (None, Encoder.PNG),
        ("not an array", Encoder.JPG),
        (np.zeros((4, 4, 3), np.uint8), ".nosuchformat"),
        (np.zeros((4, 4, 3), np.uint8), "jpg"),
        (np.zeros((2, 2, 2, 2, 2), np.uint8), Encoder.JPG),
    ],
    ids=["empty", "empty-raw", "none", "text", "unknown-format", "no-dot", "5d"],
)
def test_unencodable_images_raise_value_error(image, encoder):
    with pytest.raises(ValueError):
        img_to_str(image, encoder=encoder)


@pytest.mark.parametrize("as_bytes", [False, True])
def test_old_base64_record_format(as_bytes):
    image = IMAGES["colour"]
    text = img_to_base64str(image)
    assert type(text) is str
    assert base64.b64decode(text)[:2] == b"\xff\xd8"  # a JPEG
    back = base64_to_img(b64_bytes=text.encode() if as_bytes else text)
    assert back.shape == image.shape
    assert np.abs(back.astype(int) - image).mean() < 4
    assert base64_to_img(b"bm90IGFuIGltYWdl") is None
    assert base64_to_img("%%%") is None
    # old writers broke lines; characters outside the alphabet are skipped
    wrapped = base64.encodebytes(base64.b64decode(text))
    assert b"\n" in wrapped and np.array_equal(base64_to_img(wrapped), back)


@pytest.mark.parametrize(
    "made, expected",
    [
        (gen_redis_key_local("node-1", 0), "redis_node-1_0"),
        (gen_redis_key_local("ab12", "3"), "redis_ab12_3"),
        (gen_redis_key_status(node_id="node-1"), "status_node-1"),
    ],
)
def test_key_names(made, expected):
    assert made == expected and type(made) is str


# -- bounded decoding ----------------------------------------------------------


def png_of_zeros(width, height):
    """A valid grey PNG of the given size, compressed row by row so that even
    a huge one costs little memory to make."""

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    packer = zlib.compressobj(9)
    row = bytes(width + 1)  # filter byte + pixels
    idat = b"".join(packer.compress(row) for _ in range(height)) + packer.flush()
    header = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", idat) + chunk(b"IEND", b"")


def jpeg_declaring(width, height):
    """A real JPEG whose frame header is rewritten to declare another size."""
    data = bytearray(cv2.imencode(".jpg", IMAGES["colour"])[1].tobytes())
    sof = data.index(b"\xff\xc0")
    data[sof + 5:sof + 9] = struct.pack(">HH", height, width)
    return bytes(data)


def npy(header, data=b""):
    out = io.BytesIO()
    np.lib.format.write_array_header_1_0(out, header)
    return out.getvalue() + data


@pytest.fixture
def pixel_limit(monkeypatch):
    def set_limit(value):
        monkeypatch.setattr(utils, "MAX_FRAME_PIXELS", value)

    return set_limit


FORMATS = [".jpg", ".png", ".webp", ".bmp", ".gif", ".tiff", ".ppm", ".pgm", ".pam", ".pfm", ".ras"]


@pytest.mark.parametrize("ext", FORMATS, ids=lambda e: e[1:])
def test_pixel_limit_is_read_from_each_format_header(ext, pixel_limit, capture_logger):
    image = smooth_image(20, 30, 1 if ext == ".pgm" else 3)
    if ext == ".pfm":
        image = image.astype(np.float32)
    text = img_to_str(image, encoder=ext)
    warnings = capture_logger("FRAME_CODEC")

    pixel_limit(600)
    assert str_to_img(text, encoder=ext).shape[:2] == (20, 30)
    assert warnings == []

    pixel_limit(599)
    assert str_to_img(text, encoder=ext) is None
    assert warnings == [
        ("WARNING", "Frame of 30x20 pixels is larger than MAX_FRAME_PIXELS (599); not decoded")
    ]


def test_decompression_bomb_is_refused_from_its_header(capture_logger):
    warnings = capture_logger("FRAME_CODEC")
    small = png_of_zeros(40, 30)
    assert np.array_equal(str_to_img(b85encode(small).decode(), Encoder.PNG), np.zeros((30, 40), np.uint8))

    bomb = b85encode(png_of_zeros(12000, 12000)).decode()  # 144 megapixels in ~200 kB
    started = time.monotonic()
    assert str_to_img(bomb, Encoder.PNG) is None
    assert time.monotonic() - started < 0.5  # nothing was inflated
    assert warnings == [
        ("WARNING", "Frame of 12000x12000 pixels is larger than MAX_FRAME_PIXELS (100000000); "
                    "not decoded")
    ]


@pytest.mark.parametrize("with_base64", [False, True], ids=["b85", "b64"])
def test_declared_size_over_the_limit_is_refused_before_decoding(with_base64, capture_logger):
    warnings = capture_logger("FRAME_CODEC")
    data = jpeg_declaring(20000, 20000)
    text = (base64.b64encode(data) if with_base64 else b85encode(data)).decode()
    assert str_to_img(text, Encoder.JPG, with_base64=with_base64) is None
    assert base64_to_img(base64.b64encode(data)) is None
    assert [level for level, _ in warnings] == ["WARNING", "WARNING"]


@pytest.mark.parametrize(
    "data",
    [
        b"\xff\xd8\xff",  # JPEG cut inside its first marker
        bytes(cv2.imencode(".jpg", IMAGES["gray"])[1][:20]),  # JPEG cut before its frame header
        b"\x89PNG\r\n\x1a\n\x00\x00",  # PNG without IHDR
        b"RIFF\x00\x00\x00\x00WEBPVP8 ",  # WebP without its frame
        b"II*\x00\xff\xff\xff\x7f",  # TIFF whose directory lies past the end
        b"P6 12",  # PPM with one number
    ],
    ids=["jpeg-cut", "jpeg-no-frame", "png-no-ihdr", "webp-no-frame", "tiff-far-ifd", "ppm-cut"],
)
def test_headers_that_cannot_be_read_give_none(data):
    assert str_to_img(b85encode(data).decode(), Encoder.JPG) is None


@pytest.mark.parametrize("ext", [".hdr", ".avif", ".jp2"])
def test_formats_whose_size_is_not_read_are_refused(ext, capture_logger):
    image = smooth_image(20, 30, 3)
    if ext == ".jp2":  # the start of a JPEG 2000 file
        data = b"\x00\x00\x00\x0cjP  \r\n\x87\n" + bytes(64)
    else:
        ok, buf = cv2.imencode(ext, image.astype(np.float32) if ext == ".hdr" else image)
        assert ok and cv2.imdecode(buf, cv2.IMREAD_UNCHANGED).shape[:2] == (20, 30)
        data = buf.tobytes()
    warnings = capture_logger("FRAME_CODEC")
    assert str_to_img(b85encode(data).decode(), ext) is None
    assert warnings == [
        ("WARNING", "Frame in a format whose size is not checked before decoding; not decoded")
    ]


@pytest.mark.parametrize(
    "data",
    [
        npy({"descr": "|u1", "fortran_order": False, "shape": (2 ** 40,)}),
        npy({"descr": "|V0", "fortran_order": False, "shape": (10 ** 6, 10 ** 6)}),
        npy({"descr": [], "fortran_order": False, "shape": (10 ** 12,)}),
        npy({"descr": "<u2", "fortran_order": False, "shape": (2, 3)}, bytes(11)),
        npy({"descr": "<u2", "fortran_order": False, "shape": (2, 3)}, bytes(13)),
        npy({"descr": "|u1", "fortran_order": False, "shape": (-4, -1)}, bytes(4)),
        npy({"descr": "|O", "fortran_order": False, "shape": (1,)}, bytes(8)),
    ],
    ids=["huge-count", "zero-width", "empty-record", "short", "long", "negative", "object"],
)
@pytest.mark.parametrize("with_base64", [False, True], ids=["b85", "b64"])
def test_raw_frame_header_must_match_its_data_exactly(data, with_base64):
    text = (base64.b64encode(data) if with_base64 else b85encode(data)).decode()
    assert str_to_img(text, encoder=None, with_base64=with_base64) is None


def test_raw_frames_are_writable_and_keep_their_memory_order(pixel_limit, capture_logger):
    image = np.asfortranarray(np.arange(4 * 6 * 3, dtype=">i4").reshape(4, 6, 3))
    back = str_to_img(img_to_str(image, encoder=None), encoder=None)
    assert np.array_equal(back, image) and back.dtype == image.dtype
    assert back.flags.f_contiguous and back.flags.writeable
    back[0, 0, 0] = 99  # a node draws on the frame it received

    warnings = capture_logger("FRAME_CODEC")
    pixel_limit(23)
    assert str_to_img(img_to_str(image, encoder=None), encoder=None) is None
    assert warnings == [
        ("WARNING", "Frame of 6x4 pixels is larger than MAX_FRAME_PIXELS (23); not decoded")
    ]


LIMIT_PROBE = """
from tarn_sdk.redis import utils
print(utils.MAX_FRAME_PIXELS)
"""


@pytest.mark.parametrize(
    "value, shown, warned",
    [
        (None, "100000000", False),
        ("2500000", "2500000", False),
        ("0", "100000000", True),
        ("many", "100000000", True),
    ],
)
def test_pixel_limit_comes_from_environment(value, shown, warned):
    env = dict(os.environ, PYTHONPATH=SRC_DIR, TARN_LOG_LEVEL="INFO")
    env.pop("TARN_MAX_FRAME_PIXELS", None)
    if value is not None:
        env["TARN_MAX_FRAME_PIXELS"] = value
    result = subprocess.run(
        [sys.executable, "-c", LIMIT_PROBE], env=env, capture_output=True, text=True, timeout=60
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == shown
    assert ("TARN_MAX_FRAME_PIXELS=%r is not a positive whole number" % value in result.stderr) == warned


def test_codec_loops_keep_memory_flat(monkeypatch):

    quiet = logging.getLogger("test.frame_codec.quiet")
    quiet.propagate = False
    quiet.addHandler(logging.NullHandler())
    monkeypatch.setattr(utils, "logger", quiet)  # the refusals below warn
    image = IMAGES["colour"]
    texts = [(img_to_str(image, enc, b64), enc, b64) for enc in ENCODERS for b64 in (False, True)]
    hostile_raw = b85encode(npy({"descr": "|u1", "fortran_order": False, "shape": (2 ** 40,)})).decode()
    too_large = b85encode(jpeg_declaring(20000, 20000)).decode()

    def round():
        for text, enc, b64 in texts:
            img_to_str(image, enc, b64)
            str_to_img(text, enc, b64)
        base64_to_img(img_to_base64str(image))
        assert str_to_img(hostile_raw, None) is None
        assert str_to_img("not base85 ~~~~~", Encoder.PNG) is None
        assert str_to_img(too_large, Encoder.JPG) is None

    for _ in range(20):
        round()
    gc.collect()
    tracemalloc.start()
    try:
        before, _ = tracemalloc.get_traced_memory()
        for _ in range(300):
            round()
        gc.collect()  # numpy's header parsing leaves cycles behind
        after, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert after - before < 32 * 1024
