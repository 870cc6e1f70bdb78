import base64
import gc
import io
import json
import logging
import os
import random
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


# -- header sizes as OpenCV reads them -----------------------------------------
#
# The pixel limit is only as good as the size it checks: each header below is
# read by the kit and decoded by OpenCV, and whenever both give a size it must
# be the same one.  "read": OpenCV decodes it and the kit reads its size;
# "refused": OpenCV decodes it but the kit, unsure, refuses it (safe, not
# decoded); "undecodable": OpenCV does not decode it (the kit may read a
# size or not; it is never used).


def opencv_size(data):
    """(width, height) of what cv2.imdecode makes of ``data``, or None."""
    try:
        image = cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_UNCHANGED)
    except cv2.error:
        return None
    return None if image is None else (image.shape[1], image.shape[0])


def read_both(data):
    """The kit's size and OpenCV's size of ``data``, checked to agree where
    both have one."""
    kit, decoded = utils._image_size(data), opencv_size(data)
    if kit is not None and decoded is not None:
        assert kit == decoded, "kit reads %r, OpenCV decodes %r" % (kit, decoded)
    return kit, decoded


# Pixel data for every text header below: 30 x 20, up to 4 samples of 4 bytes.
PIXEL_BYTES = bytes(30 * 20 * 16)
ASCII_PIXELS = b"0 " * (30 * 20 * 3)
PAM_TAIL = b"\nDEPTH 3\nMAXVAL 255\nENDHDR\n"


def pnm(header):
    return header + (ASCII_PIXELS if header[1:2] in b"123" else PIXEL_BYTES)


def pam(fields, magic=b"P7\n"):
    return magic + fields + PAM_TAIL + PIXEL_BYTES


def segment(marker, data):
    return b"\xff" + bytes([marker]) + struct.pack(">H", len(data) + 2) + data


def jpeg(after_soi=b"", progressive=False, width=30, height=20):
    """A JPEG of width x height with ``after_soi`` put right after its SOI."""
    params = [cv2.IMWRITE_JPEG_PROGRESSIVE, 1] if progressive else []
    data = cv2.imencode(".jpg", smooth_image(height, width, 3), params)[1].tobytes()
    return data[:2] + after_soi + data[2:]


def frame_header(width, height):
    return b"\xff\xc0\x00\x11\x08" + struct.pack(">HH", height, width) + b"\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01"


def jpeg_with_far_look_alike(width=30, height=20, fake=(1, 1)):
    """A stuffed FF 00 before the first marker, and 0xFFE0 bytes after it,
    inside an application segment behind the real frame header, a frame
    header declaring ``fake``: where a reader lands that takes FF 00 for a
    marker with a length."""
    real = jpeg(width=width, height=height)
    scan = real.index(b"\xff\xda")
    head = real[:2] + b"\xff\x00" + real[2:scan]
    padding = 4 + 0xFFE0 - (len(head) + 4)
    return head + segment(0xEF, bytes(padding) + frame_header(*fake)) + real[scan:]


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png(width=30, height=20, before_ihdr=b"", after_ihdr=b"", frames=b""):
    rows = zlib.compress(b"".join(b"\x00" + bytes(width) for _ in range(height)))
    ihdr = png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0))
    return (b"\x89PNG\r\n\x1a\n" + before_ihdr + ihdr + after_ihdr + png_chunk(b"IDAT", rows)
            + frames + png_chunk(b"IEND", b""))


def frame_control(sequence, width, height):
    return png_chunk(b"fcTL", struct.pack(">IIIIIHHBB", sequence, width, height, 0, 0, 1, 10, 0, 0))


def frame_data(sequence, width, height):
    rows = zlib.compress(b"".join(b"\x00" + bytes(width) for _ in range(height)))
    return png_chunk(b"fdAT", struct.pack(">I", sequence) + rows)


def animation_control(frames):
    return png_chunk(b"acTL", struct.pack(">II", frames, 0))


def webp_chunk(tag, data):
    return tag + struct.pack("<I", len(data)) + data + (b"\x00" if len(data) % 2 else b"")


def webp(*chunks):
    body = b"WEBP" + b"".join(chunks)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def webp_canvas(width, height, animated=False):
    size = (width - 1).to_bytes(3, "little") + (height - 1).to_bytes(3, "little")
    return webp_chunk(b"VP8X", bytes([0x02 if animated else 0, 0, 0, 0]) + size)


def webp_frame(width, height, bitstream):
    place = bytes(6) + (width - 1).to_bytes(3, "little") + (height - 1).to_bytes(3, "little")
    return webp_chunk(b"ANMF", place + (100).to_bytes(3, "little") + b"\x00" + bitstream)


# A plain image: its first partition fits in the 32 bytes that OpenCV looks
# at to tell a bare VP8 bitstream.
PLAIN = cv2.rectangle(np.zeros((20, 30, 3), np.uint8), (5, 5), (20, 10), (200, 200, 200), -1)
WEBP_LOSSY = cv2.imencode(".webp", PLAIN, [cv2.IMWRITE_WEBP_QUALITY, 80])[1].tobytes()
WEBP_LOSSLESS = cv2.imencode(".webp", PLAIN, [cv2.IMWRITE_WEBP_QUALITY, 101])[1].tobytes()
VP8_CHUNK = WEBP_LOSSY[12:]  # "VP8 ", its length and the bitstream
WEBP_ANIMATION = webp_chunk(b"ANIM", bytes(6))


def bmp(header_size=40, width=30, height=20):
    """An uncompressed 24-bit BMP whose info header has ``header_size``
    bytes (12: the OS/2 core header)."""
    rows = bytes(((abs(width) * 3 + 3) & ~3) * abs(height))
    if header_size == 12:
        info = struct.pack("<IHHHH", 12, width, height, 1, 24)
    else:
        info = struct.pack("<IiiHHIIiiII", header_size, width, height, 1, 24, 0, len(rows), 0, 0, 0, 0)
        info = info[:header_size].ljust(header_size, b"\x00")
    offset = 14 + len(info)
    return b"BM" + struct.pack("<IHHI", offset + len(rows), 0, 0, offset) + info + rows


GIF = cv2.imencode(".gif", smooth_image(20, 30, 3))[1].tobytes()


def gif(screen=None, frame_at=None):
    data = bytearray(GIF)
    descriptor = data.index(b",\x00\x00\x00\x00\x1e\x00\x14\x00")  # the frame: at 0,0, 30 x 20
    if screen:
        data[6:10] = struct.pack("<HH", *screen)
    if frame_at:
        data[descriptor + 1:descriptor + 5] = struct.pack("<HH", *frame_at)
    return bytes(data)


TIFF_TYPES = {1: "B", 3: "H", 4: "I", 8: "h", 16: "Q"}


def tiff(order="<", big=False, width=(3, 30), height=(3, 20), count=1, repeat=None, reverse=False):
    """An uncompressed 8-bit grey TIFF of 30 x 20; ``width`` and ``height``
    are (field type, value) of its ImageWidth and ImageLength entries."""
    pixels = bytes(30 * 20)
    entries = [(256,) + width, (257,) + height, (258, 3, 8), (259, 3, 1), (262, 3, 1), (273, 4, 0),
               (277, 3, 1), (278, 3, 20), (279, 4, len(pixels))]
    if repeat:
        entries.insert(2, repeat)
    if reverse:
        entries.reverse()
    head = struct.pack(order + "2sHHHQ", b"II" if order == "<" else b"MM", 43, 8, 0, 16) if big else \
        struct.pack(order + "2sHI", b"II" if order == "<" else b"MM", 42, 8)
    count_format, field = ("Q", 8) if big else ("I", 4)
    directory = struct.pack(order + ("Q" if big else "H"), len(entries))
    data_at = len(head) + len(directory) + len(entries) * (4 + 2 * field) + field
    for tag, kind, value in entries:
        if tag == 273:
            value = data_at
        number = count if tag == 256 else 1
        packed = struct.pack(order + TIFF_TYPES[kind] * number, *[value] * number)
        directory += struct.pack(order + "HH" + count_format, tag, kind, number) + packed.ljust(field, b"\x00")
    return head + directory + bytes(field) + pixels


def sun_raster(width=30, height=20):
    return struct.pack(">8I", 0x59A66A95, width & 0xFFFFFFFF, height, 8, 30 * 20, 1, 0, 0) + bytes(30 * 20)


HEADER_VARIANTS = [
    # PBM/PGM/PPM: blanks of every kind, comments ended by "\r", and numbers
    # ended by any byte (which OpenCV consumes, so "#" there is no comment)
    pytest.param(pnm(b"P5\n30 20\n255\n"), "read", id="pgm"),
    pytest.param(pnm(b"P5\r30\r20\r255\r"), "read", id="pgm-cr"),
    pytest.param(pnm(b"P5\r\n30 20\r\n255\r\n"), "read", id="pgm-crlf"),
    pytest.param(pnm(b"P6\t30\t20\t255\t"), "read", id="ppm-tabs"),
    pytest.param(pnm(b"P6\x0b30\x0c20\x0b255\n"), "read", id="ppm-vt-ff"),
    pytest.param(pnm(b"P5 030 0000000000000020 255\n"), "read", id="pgm-leading-zeros"),
    pytest.param(pnm(b"P5\n# by a camera\n30 20\n255\n"), "read", id="pgm-comment"),
    pytest.param(pnm(b"P5\n#c\r30 20\n255\n"), "read", id="pgm-comment-cr"),
    pytest.param(pnm(b"P5\n#c\r\n30 20\n255\n"), "read", id="pgm-comment-crlf"),
    pytest.param(pnm(b"P5\n#c\r30 20\n#\n1 1\n"), "read", id="pgm-comment-cr-before-numbers"),
    pytest.param(pnm(b"P5\n#c\r1 1\n30 20\n255\n"), "read", id="pgm-comment-cr-shows-numbers"),
    pytest.param(pnm(b"P5 30x20 255\n"), "read", id="pgm-number-ended-by-letter"),
    pytest.param(pnm(b"P5 30#\n20 255\n"), "read", id="pgm-number-ended-by-hash"),
    pytest.param(pnm(b"P5 1# 30 20\n"), "read", id="pgm-hash-after-number-is-no-comment"),
    pytest.param(pnm(b"P5 30\x0020 255\n"), "read", id="pgm-number-ended-by-nul"),
    pytest.param(pnm(b"P5 30 20 65535\n"), "read", id="pgm-16-bit"),
    pytest.param(pnm(b"P1 30 20\n"), "read", id="pbm-ascii"),
    pytest.param(pnm(b"P2\r30\r20\r255\r"), "read", id="pgm-ascii-cr"),
    pytest.param(pnm(b"P3 30 20 255\n"), "read", id="ppm-ascii"),
    pytest.param(pnm(b"P4\n#c\r30 20\n"), "read", id="pbm-comment-cr"),
    pytest.param(pnm(b"P6 30 20 255\n"), "read", id="ppm"),
    pytest.param(pnm(b"P5 +30 20 255\n"), "undecodable", id="pgm-plus-sign"),
    pytest.param(pnm(b"P5 3#c\n0 20 255\n"), "undecodable", id="pgm-comment-inside-number"),
    pytest.param(pnm(b"P5 4294967326 20 255\n"), "undecodable", id="pgm-number-too-large"),
    # PAM: lines ended by "\r" or "\r\n", blanks before and after values
    pytest.param(pam(b"WIDTH 30\nHEIGHT 20"), "read", id="pam"),
    pytest.param(b"P7\rWIDTH 30\rHEIGHT 20\rDEPTH 3\rMAXVAL 255\rENDHDR\r" + PIXEL_BYTES, "read", id="pam-cr"),
    pytest.param(b"P7\r\nWIDTH 30\r\nHEIGHT 20\r\nDEPTH 3\r\nMAXVAL 255\r\nENDHDR\r\n" + PIXEL_BYTES, "read",
                 id="pam-crlf"),
    pytest.param(b"P7\rWIDTH 30\rHEIGHT 20\rDEPTH 3\rMAXVAL 255\rENDHDR\r\nWIDTH 1\nHEIGHT 1\n" + PIXEL_BYTES,
                 "read", id="pam-cr-and-look-alike-lines-in-pixels"),
    pytest.param(pam(b"WIDTH\t30\nHEIGHT\x0b20"), "read", id="pam-tab-vt"),
    pytest.param(pam(b"WIDTH  30 \t\nHEIGHT 20\x00"), "read", id="pam-blanks-and-nul-after-values"),
    pytest.param(pam(b"WIDTH \n\n30\nHEIGHT 20"), "read", id="pam-value-on-a-later-line"),
    pytest.param(pam(b"#x\rWIDTH 30\n  \n\n HEIGHT 20"), "read", id="pam-comment-cr-and-blank-lines"),
    pytest.param(pam(b"WIDTH 000000000000000030\nHEIGHT 020"), "read", id="pam-leading-zeros"),
    pytest.param(pam(b"TUPLTYPE\nWIDTH 30\nTUPLTYPE RGB\nHEIGHT 20"), "read", id="pam-tupltype"),
    pytest.param(pam(b"width 30\nheight 20"), "undecodable", id="pam-lower-case"),
    pytest.param(pam(b"WIDTH 1\nWIDTH 30\nHEIGHT 20"), "undecodable", id="pam-repeated-width"),
    pytest.param(pam(b"# c\rWIDTH 1\nWIDTH 30\nHEIGHT 20"), "undecodable", id="pam-cr-ends-comment"),
    pytest.param(pam(b"SIZE 1\nWIDTH 30\nHEIGHT 20"), "undecodable", id="pam-unknown-field"),
    pytest.param(pam(b"WIDTH 30\nHEIGHT 20", magic=b"P7 \n"), "undecodable", id="pam-blank-after-magic"),
    pytest.param(pam(b"WIDTH\n30\nHEIGHT 20"), "undecodable", id="pam-value-missing"),
    pytest.param(pam(b"WIDTH 30 #c\nHEIGHT 20"), "undecodable", id="pam-comment-after-value"),
    pytest.param(pam(b"WIDTH 0x1e\nHEIGHT 20"), "undecodable", id="pam-hexadecimal"),
    pytest.param(pam(b"WIDTH +30\nHEIGHT 20"), "undecodable", id="pam-plus-sign"),
    # PFM: one line feed after the magic, numbers ended by one blank each and
    # read as C's atoi reads them
    pytest.param(b"PF\n30 20\n-1.0\n" + PIXEL_BYTES, "read", id="pfm"),
    pytest.param(b"Pf\n30\n20\n1.0\n" + PIXEL_BYTES, "read", id="pfm-grey-lines"),
    pytest.param(b"PF\n30\t20\x0b-1\n" + PIXEL_BYTES, "read", id="pfm-tab-vt"),
    pytest.param(b"PF\n0030 +20\n-1.0\n" + PIXEL_BYTES, "read", id="pfm-zeros-and-sign"),
    pytest.param(b"PF\n30x 20.9\n-1.0\n" + PIXEL_BYTES, "read", id="pfm-numbers-with-tails"),
    pytest.param(b"PF\n" + b"0" * 298 + b"30 20\n-1.0\n" + PIXEL_BYTES, "read", id="pfm-300-digit-width"),
    pytest.param(b"PF\n4294967326 20\n-1.0\n" + PIXEL_BYTES, "refused", id="pfm-width-wrapping-around"),
    pytest.param(b"PF\r30 20\r-1.0\r" + PIXEL_BYTES, "undecodable", id="pfm-cr"),
    pytest.param(b"PF\r\n30 20\r\n-1.0\r\n" + PIXEL_BYTES, "undecodable", id="pfm-crlf"),
    pytest.param(b"PF\n30  20\n-1.0\n" + PIXEL_BYTES, "undecodable", id="pfm-two-blanks"),
    pytest.param(b"PF\n#c\n30 20\n-1.0\n" + PIXEL_BYTES, "undecodable", id="pfm-comment"),
    pytest.param(b"PF\n 30 20\n-1.0\n" + PIXEL_BYTES, "undecodable", id="pfm-leading-blank"),
    # JPEG: markers as libjpeg finds them
    pytest.param(jpeg(), "read", id="jpeg"),
    pytest.param(jpeg(progressive=True), "read", id="jpeg-progressive"),
    pytest.param(jpeg(b"\xff\xff\xff"), "read", id="jpeg-fill-bytes"),
    pytest.param(jpeg(b"\xff\x00"), "read", id="jpeg-stuffed-zero"),
    pytest.param(jpeg(b"\xff\x01\xff\xd3"), "read", id="jpeg-tem-rst"),
    pytest.param(jpeg(b"\xff\xe3\x00\x00\xff\xe4\x00\x01"), "read", id="jpeg-lengths-under-2"),
    pytest.param(jpeg(segment(0xFE, b"made by" + frame_header(1, 1))), "read", id="jpeg-frame-header-in-comment"),
    pytest.param(jpeg(segment(0xDC, b"\x00\x14")), "read", id="jpeg-dnl"),
    pytest.param(jpeg_with_far_look_alike(), "read", id="jpeg-stuffed-zero-and-look-alike"),
    pytest.param(jpeg(b"abc"), "undecodable", id="jpeg-bytes-before-marker"),
    pytest.param(jpeg(segment(0x05, b"hi")), "undecodable", id="jpeg-reserved-marker"),
    pytest.param(jpeg(segment(0xF3, b"hi")), "undecodable", id="jpeg-jpgn-marker"),
    pytest.param(jpeg(b"\xff\xd8"), "undecodable", id="jpeg-second-soi"),
    # PNG (and APNG: the canvas is IHDR's)
    pytest.param(png(), "read", id="png"),
    pytest.param(png(after_ihdr=animation_control(1) + frame_control(0, 30, 20)), "read", id="apng"),
    pytest.param(png(after_ihdr=animation_control(1), frames=frame_control(0, 300, 200) + frame_data(1, 300, 200)),
                 "read", id="apng-larger-frame-after-default-image"),
    pytest.param(png(before_ihdr=png_chunk(b"tEXt", b"a\x00b")), "undecodable", id="png-chunk-before-ihdr"),
    pytest.param(png(after_ihdr=animation_control(2) + frame_control(0, 30, 20),
                     frames=frame_control(1, 300, 200) + frame_data(2, 300, 200)),
                 "undecodable", id="apng-frame-larger-than-canvas"),
    # WebP: the canvas of an extended file
    pytest.param(WEBP_LOSSY, "read", id="webp-lossy"),
    pytest.param(WEBP_LOSSLESS, "read", id="webp-lossless"),
    pytest.param(webp(webp_canvas(30, 20), VP8_CHUNK), "read", id="webp-extended"),
    pytest.param(webp(webp_canvas(30, 20, True), WEBP_ANIMATION, webp_frame(30, 20, VP8_CHUNK)), "read",
                 id="webp-animated"),
    pytest.param(webp(webp_canvas(300, 200, True), WEBP_ANIMATION, webp_frame(30, 20, VP8_CHUNK)), "read",
                 id="webp-animated-larger-canvas"),
    pytest.param(WEBP_LOSSY[20:], "refused", id="webp-bare-vp8-bitstream"),
    pytest.param(WEBP_LOSSLESS[20:], "refused", id="webp-bare-vp8l-bitstream"),
    pytest.param(webp(webp_canvas(300, 200), VP8_CHUNK), "undecodable", id="webp-canvas-unlike-image"),
    pytest.param(webp(webp_canvas(10, 10, True), WEBP_ANIMATION, webp_frame(30, 20, VP8_CHUNK)), "undecodable",
                 id="webp-animated-smaller-canvas"),
    # BMP: every info header size OpenCV reads, top-down rows
    pytest.param(bmp(), "read", id="bmp"),
    pytest.param(bmp(height=-20), "read", id="bmp-top-down"),
    pytest.param(bmp(12), "read", id="bmp-os2-core-header"),
    pytest.param(bmp(36), "read", id="bmp-header-36"),
    pytest.param(bmp(108), "read", id="bmp-v4-header"),
    pytest.param(bmp(124), "read", id="bmp-v5-header"),
    pytest.param(bmp(200), "read", id="bmp-header-200"),
    pytest.param(bmp(width=-30), "undecodable", id="bmp-negative-width"),
    pytest.param(bmp(16), "undecodable", id="bmp-header-16"),
    # GIF: the logical screen
    pytest.param(gif(), "read", id="gif"),
    pytest.param(gif(screen=(300, 200)), "read", id="gif-larger-screen"),
    pytest.param(gif(screen=(10, 10)), "undecodable", id="gif-smaller-screen"),
    pytest.param(gif(frame_at=(5, 5)), "undecodable", id="gif-frame-off-screen"),
    # TIFF: the first directory, one unsigned value per size tag
    pytest.param(tiff(), "read", id="tiff"),
    pytest.param(tiff(">"), "read", id="tiff-big-endian"),
    pytest.param(tiff(width=(4, 30), height=(4, 20)), "read", id="tiff-long-sizes"),
    pytest.param(tiff(">", width=(4, 30)), "read", id="tiff-big-endian-long"),
    pytest.param(tiff(reverse=True), "read", id="tiff-unsorted"),
    pytest.param(tiff(big=True), "read", id="bigtiff"),
    pytest.param(tiff(">", big=True, width=(16, 30), height=(16, 20)), "read", id="bigtiff-long8"),
    pytest.param(tiff(width=(1, 30)), "refused", id="tiff-byte-width"),
    pytest.param(tiff(width=(8, 30)), "refused", id="tiff-signed-width"),
    pytest.param(tiff(repeat=(256, 3, 300)), "refused", id="tiff-repeated-width"),
    pytest.param(tiff(repeat=(257, 3, 2)), "refused", id="tiff-repeated-height"),
    pytest.param(tiff(count=2), "undecodable", id="tiff-two-widths"),
    # Sun raster
    pytest.param(sun_raster(), "read", id="sun-raster"),
    pytest.param(sun_raster(width=-30), "undecodable", id="sun-raster-negative-width"),
]


@pytest.mark.parametrize("data, outcome", HEADER_VARIANTS)
def test_header_size_is_read_as_opencv_reads_it(data, outcome):
    kit, decoded = read_both(data)
    if outcome == "read":
        assert decoded is not None and kit == decoded
    elif outcome == "refused":
        assert decoded is not None and kit is None
    else:
        assert decoded is None


def _blanks(rng, comments=True):
    """One to three separators: blanks of every kind, comments ended by
    "\n", "\r" or "\r\n" (with numbers in them, to be read if they are not
    comments after all)."""
    out = b""
    for _ in range(rng.choice([1, 1, 2, 3])):
        if comments and rng.random() < 0.25:
            out += b"#" + rng.choice([b"", b"c", b" 1 1", b"7 2"]) + rng.choice([b"\n", b"\r", b"\r\n"])
        else:
            out += rng.choice([b" ", b"\t", b"\n", b"\r", b"\r\n", b"\x0b", b"\x0c", b"\n\n"])
    return out


def _number(rng, value):
    text = str(value).encode()
    return rng.choice([text, text, text, b"0" + text, b"00000000000000" + text, b"+" + text, b"-" + text])


def _generated_pnm(rng):
    kind = rng.choice(b"123456")
    header = b"P" + bytes([kind]) + rng.choice([b" ", b"\n", b"\r", b"\t", b"#\n"])
    header += _number(rng, rng.choice([1, 7, 20, 30]))
    header += rng.choice([_blanks(rng), _blanks(rng), b"x", b"#", b"\x00"])  # what ends the width
    header += _number(rng, rng.choice([1, 7, 20]))
    if kind not in b"14":
        header += _blanks(rng) + _number(rng, rng.choice([255, 65535, 1, 0]))
    return pnm(header + rng.choice([b"\n", b" ", b"\r", b"\t", b"#x\n"]))


def _generated_pam(rng):
    fields = [(b"WIDTH", rng.choice([1, 7, 30])), (b"HEIGHT", rng.choice([1, 7, 20])),
              (b"DEPTH", 3), (b"MAXVAL", rng.choice([255, 1]))]
    if rng.random() < 0.1:
        fields.append((rng.choice([b"WIDTH", b"HEIGHT"]), 7))
    rng.shuffle(fields)
    header = b"P7" + rng.choice([b"\n", b"\r", b"\r\n", b"\n\n", b" \n"])
    for name, value in fields:
        if rng.random() < 0.2:
            header += rng.choice([b"", b"  ", b"\n"]) + b"#" + rng.choice([b"", b"WIDTH 1"]) \
                + rng.choice([b"\n", b"\r"])
        header += rng.choice([b"", b"", b" ", b"\n"]) + name
        header += rng.choice([b" ", b"\t", b"  ", b" \n", b" \r\n", b"\x0b", b"\n"])
        if name in (b"WIDTH", b"HEIGHT"):
            header += _number(rng, value) + rng.choice([b"", b"", b"", b" ", b"\t", b"\x00", b" x"])
        else:
            header += str(value).encode()
        header += rng.choice([b"\n", b"\r", b"\r\n"])
    return header + rng.choice([b"ENDHDR\n", b"ENDHDR\r", b" ENDHDR \n"]) + PIXEL_BYTES


def _generated_pfm(rng):
    header = b"P" + rng.choice([b"F", b"f"]) + rng.choice([b"\n", b"\n", b"\n", b"\r", b"\r\n", b" "])
    header += rng.choice([b"", b"", b"", b" ", b"#c\n"])
    header += _number(rng, rng.choice([1, 7, 30])) + rng.choice([b"", b"", b"x", b".5"])
    header += rng.choice([b" ", b"\n", b"\t", b"\x0b", b"  ", b"\r\n"])
    header += _number(rng, rng.choice([1, 7, 20])) + rng.choice([b"\n", b" "])
    return header + rng.choice([b"-1.0\n", b"1.0\n", b"-1 "]) + PIXEL_BYTES


def _generated_jpeg(rng):
    """Marker sequences libjpeg reads before the frame header, and segments
    behind it holding frame header look-alikes."""
    before = b""
    for _ in range(rng.randrange(1, 5)):
        before += rng.choice([
            b"\xff\xff", b"\xff\x00", b"\xff\x01", b"\xff\xd5",
            b"\xff\xe1\x00\x00", b"\xff\xe2\x00\x01",
            segment(rng.choice([0xE0, 0xEF, 0xFE, 0xDC]),
                    rng.choice([b"", b"\xff\x00", b"x" * rng.randrange(20), frame_header(1, 1)])),
            rng.choice([b"ab", segment(0x02, b"")]) if rng.random() < 0.1 else b"",
        ])
    data = jpeg(before)
    if rng.random() < 0.5:
        tables = data.index(b"\xff\xc4")  # the first table behind the frame header
        data = data[:tables] + segment(0xFE, b"\xff\x00\xff\xc0" + frame_header(2, 2)) + data[tables:]
    return data


@pytest.mark.parametrize("generate", [_generated_pnm, _generated_pam, _generated_pfm, _generated_jpeg],
                         ids=["pnm", "pam", "pfm", "jpeg"])
def test_generated_headers_are_read_as_opencv_reads_them(generate):
    rng = random.Random(20261217)
    decoded_count = 0
    for _ in range(400):
        data = generate(rng)
        kit, decoded = read_both(data)
        if decoded is not None:
            decoded_count += 1
            assert kit == decoded, data[:80]  # nothing OpenCV decodes is refused either
    assert decoded_count > 20  # the generator makes headers OpenCV decodes


@pytest.mark.parametrize(
    "data",
    [
        b"P7\rWIDTH 300\rHEIGHT 300\rDEPTH 1\rMAXVAL 255\rENDHDR\r\nWIDTH 1\nHEIGHT 1\n" + bytes(300 * 300),
        b"P5\n#c\r300 300\n#\n1 1 " + bytes(300 * 300),
        jpeg_with_far_look_alike(300, 300),
    ],
    ids=["pam-cr-lines", "pgm-comment-ended-by-cr", "jpeg-stuffed-zero"],
)
def test_pixel_limit_holds_where_a_header_hides_a_smaller_size(data, pixel_limit, capture_logger):
    assert opencv_size(data) == (300, 300)
    warnings = capture_logger("FRAME_CODEC")
    pixel_limit(1000)
    assert str_to_img(b85encode(data).decode(), Encoder.JPG) is None
    assert warnings == [
        ("WARNING", "Frame of 300x300 pixels is larger than MAX_FRAME_PIXELS (1000); not decoded")
    ]
