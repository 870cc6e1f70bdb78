"""Frame codecs and key names for the records nodes exchange through Redis.

A frame travels inside a JSON record as text.  The text is plain ASCII with
no character JSON has to escape, so it passes through ``json``/``orjson``
unchanged.  It is either standard base64 (through ``pybase64``) or, by
default, the more compact base85 of Python's ``base64.b85encode`` (5
characters per 4 bytes instead of 4 per 3), converted in one pass by the
extension module ``tarn_sdk.redis._frametext``.

Frame text comes from other nodes, so decoding is bounded: an image is
decoded only when its header declares at most ``MAX_FRAME_PIXELS`` pixels,
and a raw frame only when its header accounts for exactly its data.
"""

import io
import os
import struct

import cv2
import numpy as np
import pybase64

from tarn_sdk.constants import PREFIX
from tarn_sdk.logging import get_logger
from tarn_sdk.redis._frametext import b85decode, b85encode, b85encode_str, library_call

__all__ = [
    "Encoder",
    "img_to_str",
    "str_to_img",
    "img_to_base64str",
    "base64_to_img",
    "b85encode",
    "b85decode",
    "gen_redis_key_local",
    "gen_redis_key_status",
    "MAX_FRAME_PIXELS",
]

logger = get_logger("FRAME_CODEC")

# Frames are decoded only up to this many pixels (height x width), checked
# from the image header before any pixel memory is taken: frame text comes
# from other nodes, and a few megabytes of PNG can declare gigabytes of
# pixels.  Set from $TARN_MAX_FRAME_PIXELS when this module is loaded; assign
# the module attribute to change it later.
DEFAULT_MAX_FRAME_PIXELS = 100_000_000


def _max_frame_pixels_from_environment():
    text = os.environ.get("TARN_MAX_FRAME_PIXELS", "")
    if not text.strip():
        return DEFAULT_MAX_FRAME_PIXELS
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value <= 0:
        logger.warning(
            "TARN_MAX_FRAME_PIXELS=%r is not a positive whole number; using %d"
            % (text, DEFAULT_MAX_FRAME_PIXELS)
        )
        return DEFAULT_MAX_FRAME_PIXELS
    return value


MAX_FRAME_PIXELS = _max_frame_pixels_from_environment()


class Encoder:
    """Image formats for frame text; ``None`` means raw pixels (.npy)."""

    JPG = ".jpg"
    PNG = ".png"


# -- frames ------------------------------------------------------------------

_NPY_MAGIC = b"\x93NUMPY"


def _check_text(text, name):
    if not isinstance(text, (str, bytes, bytearray, memoryview)):
        raise TypeError("%s must be str or bytes, not %s" % (name, type(text).__name__))


def _check_encoder(encoder):
    if encoder is not None and not (
        isinstance(encoder, str) and encoder.startswith(".")
    ):
        raise ValueError("Invalid encoder %r: use Encoder.JPG, Encoder.PNG or None" % (encoder,))


def _encode_image(image, encoder):
    _check_encoder(encoder)
    if not isinstance(image, np.ndarray) or image.size == 0:
        raise ValueError("Not an image: %r" % (type(image).__name__,))
    if encoder is None:
        out = io.BytesIO()
        np.save(out, image, allow_pickle=False)
        return out.getbuffer()
    try:
        # (OpenCV's calls go through library_call: a daemon thread must not
        # be inside one while the interpreter shuts down.)
        ok, buf = library_call(cv2.imencode, (encoder, image))
    except cv2.error as exc:
        raise ValueError("OpenCV cannot encode this image as %s: %s" % (encoder, exc)) from None
    if not ok:
        raise ValueError("OpenCV cannot encode this image as %s" % encoder)
    return buf  # its bytes, without a copy


# -- image sizes from headers --------------------------------------------------
#
# Each reader takes the encoded bytes of one format and gives (width, height)
# as the header declares it, or None when the header cannot be read.  Only
# formats whose size is read here are handed to OpenCV.


def _jpeg_size(raw):
    # Walk the marker segments up to the first frame header (SOFn), skipping
    # stray bytes before a marker as libjpeg does.
    n = len(raw)
    i = 2
    while i + 4 <= n:
        if raw[i] != 0xFF:
            i = raw.find(b"\xff", i)
            if i < 0:
                return None
            continue
        marker = raw[i + 1]
        if marker == 0xFF:  # fill byte
            i += 1
        elif marker == 0x01 or 0xD0 <= marker <= 0xD8:  # no length field
            i += 2
        elif 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):
            if i + 9 > n:
                return None
            height, width = struct.unpack_from(">HH", raw, i + 5)
            return width, height
        elif marker in (0xD9, 0xDA):  # image end or scan before any frame
            return None
        else:
            i += 2 + ((raw[i + 2] << 8) | raw[i + 3])
    return None


def _png_size(raw):
    if raw[12:16] != b"IHDR":
        return None
    return struct.unpack_from(">II", raw, 16)


def _webp_size(raw):
    chunk = raw[12:16]
    if chunk == b"VP8 " and raw[23:26] == b"\x9d\x01\x2a":
        width, height = struct.unpack_from("<HH", raw, 26)
        return width & 0x3FFF, height & 0x3FFF
    if chunk == b"VP8L" and raw[20:21] == b"\x2f":
        bits = struct.unpack_from("<I", raw, 21)[0]
        return (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1
    if chunk == b"VP8X":
        width = int.from_bytes(raw[24:27], "little") + 1
        height = int.from_bytes(raw[27:30], "little") + 1
        return width, height
    return None


def _bmp_size(raw):
    if struct.unpack_from("<I", raw, 14)[0] == 12:  # OS/2 core header
        return struct.unpack_from("<HH", raw, 18)
    width, height = struct.unpack_from("<ii", raw, 18)
    return abs(width), abs(height)


def _gif_size(raw):
    # The logical screen; OpenCV refuses frames that do not fit in it.
    return struct.unpack_from("<HH", raw, 6)


def _tiff_size(raw):
    order = "<" if raw[:2] == b"II" else ">"
    if struct.unpack_from(order + "H", raw, 2)[0] == 42:
        offset = struct.unpack_from(order + "I", raw, 4)[0]
        count_format, entry_size, value_at = "H", 12, 8
    else:  # BigTIFF
        offset = struct.unpack_from(order + "Q", raw, 8)[0]
        count_format, entry_size, value_at = "Q", 20, 12
    count = struct.unpack_from(order + count_format, raw, offset)[0]
    first = offset + struct.calcsize(count_format)
    found = {}
    for k in range(min(count, (len(raw) - first) // entry_size)):
        entry = first + k * entry_size
        tag, kind = struct.unpack_from(order + "HH", raw, entry)
        if tag in (256, 257):  # ImageWidth, ImageLength
            value_format = {3: "H", 4: "I", 16: "Q"}.get(kind)
            if value_format is None:
                return None
            found[tag] = struct.unpack_from(order + value_format, raw, entry + value_at)[0]
    if len(found) != 2:
        return None
    return found[256], found[257]


def _pnm_size(raw):
    # P1-P6 and PF/Pf: blank-separated numbers after the magic, "#" comments.
    words = []
    i, n = 2, min(len(raw), 4096)
    while len(words) < 2 and i < n:
        c = raw[i]
        if c == 0x23:  # "#": to the end of the line
            i = raw.find(b"\n", i)
            if i < 0:
                return None
        elif c in b" \t\n\r\v\f":
            i += 1
        else:
            j = i
            while j < n and 0x30 <= raw[j] <= 0x39:
                j += 1
            if j == i:
                return None
            words.append(int(raw[i:j]))
            i = j
    return tuple(words) if len(words) == 2 else None


def _pam_size(raw):
    found = {}
    for line in raw[:4096].split(b"\n")[1:]:
        parts = line.split()
        if parts[:1] == [b"ENDHDR"]:
            break
        if len(parts) == 2 and parts[0] in (b"WIDTH", b"HEIGHT") and parts[1].isdigit():
            found[parts[0]] = int(parts[1])
    if len(found) != 2:
        return None
    return found[b"WIDTH"], found[b"HEIGHT"]


def _sun_raster_size(raw):
    return struct.unpack_from(">II", raw, 4)


# Formats OpenCV may decode whose size is not read here (Radiance HDR, JPEG
# 2000 codestream and file; AVIF is told by its "ftyp" box).
_UNCHECKED_SIGNATURES = (b"#?RADIANCE", b"#?RGBE", b"\xff\x4f\xff\x51", b"\x00\x00\x00\x0cjP  ")


def _image_size(raw):
    """(width, height) declared by the header of an encoded image, or None
    when the format is not one whose size can be read here (JPEG, PNG, WebP,
    BMP, GIF, TIFF, PBM/PGM/PPM, PAM, PFM, Sun raster); a format that OpenCV
    could decode but whose size is not read is refused with a warning."""
    head = raw[:8]
    if head[:3] == b"\xff\xd8\xff":
        reader = _jpeg_size
    elif head == b"\x89PNG\r\n\x1a\n":
        reader = _png_size
    elif head[:4] == b"RIFF" and raw[8:12] == b"WEBP":
        reader = _webp_size
    elif head[:2] == b"BM":
        reader = _bmp_size
    elif head[:6] in (b"GIF87a", b"GIF89a"):
        reader = _gif_size
    elif head[:4] in (b"II*\x00", b"MM\x00*", b"II+\x00", b"MM\x00+"):
        reader = _tiff_size
    elif len(head) > 2 and head[2:3].isspace() and head[:2] in (
        b"P1", b"P2", b"P3", b"P4", b"P5", b"P6", b"PF", b"Pf"
    ):
        reader = _pnm_size
    elif head[:2] == b"P7" and head[2:3].isspace():
        reader = _pam_size
    elif head[:4] == b"\x59\xa6\x6a\x95":
        reader = _sun_raster_size
    else:
        if raw.startswith(_UNCHECKED_SIGNATURES) or raw[4:12] in (b"ftypavif", b"ftypavis"):
            logger.warning("Frame in a format whose size is not checked before decoding; not decoded")
        return None
    try:
        return reader(raw)
    except (struct.error, IndexError, ValueError):
        return None


def _within_pixel_limit(width, height):
    limit = MAX_FRAME_PIXELS
    if width * height <= limit:
        return True
    logger.warning(
        "Frame of %dx%d pixels is larger than MAX_FRAME_PIXELS (%s); not decoded"
        % (width, height, limit)
    )
    return False


def _decode_raw(raw):
    """An array saved by numpy.save, only when its header's shape and dtype
    account for exactly the data that follows."""
    if not raw.startswith(_NPY_MAGIC):
        return None
    stream = io.BytesIO(raw)
    try:
        version = np.lib.format.read_magic(stream)
        if version == (1, 0):
            shape, fortran_order, dtype = np.lib.format.read_array_header_1_0(stream)
        elif version == (2, 0):
            shape, fortran_order, dtype = np.lib.format.read_array_header_2_0(stream)
        else:
            return None
    except (ValueError, TypeError, OverflowError, SyntaxError, OSError, EOFError):
        return None
    if dtype.hasobject or dtype.itemsize == 0 or dtype.subdtype is not None:
        return None
    count = 1
    for length in shape:
        if length < 0:
            return None
        count *= length
    offset = stream.tell()
    if count * dtype.itemsize != len(raw) - offset:
        return None
    if len(shape) >= 2:
        width, height = shape[1], shape[0]
    else:
        width, height = count, 1
    if not _within_pixel_limit(width, height):
        return None
    flat = np.frombuffer(raw, dtype=dtype, count=count, offset=offset)
    if fortran_order:
        image = flat.reshape(shape[::-1]).transpose()
    else:
        image = flat.reshape(shape)
    return image.copy(order="K")  # writable, like numpy.load's


def _decode_image(raw, encoder):
    if not raw:
        return None
    if encoder is None:
        return _decode_raw(raw)
    size = _image_size(raw)
    if size is None or not _within_pixel_limit(*size):
        return None
    try:
        return library_call(cv2.imdecode, (np.frombuffer(raw, dtype=np.uint8), cv2.IMREAD_UNCHANGED))
    except cv2.error:
        return None


def img_to_str(image, encoder=Encoder.JPG, with_base64=False):
    """Frame text of ``image``: the image encoded with ``encoder`` (``None``:
    raw .npy), then base85, or standard base64 when ``with_base64``.

    Raises ValueError when the image cannot be encoded.
    """
    raw = _encode_image(image, encoder)
    if with_base64:
        return pybase64.b64encode_as_string(raw)
    return b85encode_str(raw)


def str_to_img(img_as_str, encoder=Encoder.JPG, with_base64=False):
    """Image from frame text made by :func:`img_to_str` with the same
    ``encoder`` and ``with_base64``; None when it cannot be decoded, when its
    header declares more than ``MAX_FRAME_PIXELS`` pixels (with a warning),
    or when a raw frame's header does not account for exactly its data."""
    _check_encoder(encoder)
    _check_text(img_as_str, "img_as_str")
    try:
        if with_base64:
            raw = pybase64.b64decode(img_as_str, validate=True)
        else:
            raw = b85decode(img_as_str)
    except ValueError:  # binascii.Error included; also a str that is not ASCII
        return None
    return _decode_image(raw, encoder)


def img_to_base64str(image):
    """Base64 text of the JPEG-encoded ``image`` (the old record format)."""
    return img_to_str(image, Encoder.JPG, with_base64=True)


def base64_to_img(b64_bytes):
    """Image from :func:`img_to_base64str` text (str or bytes); None when it
    cannot be decoded."""
    _check_text(b64_bytes, "b64_bytes")
    try:
        # Strict decoding is several times faster; only text with characters
        # outside the alphabet (which are skipped) needs the lenient one.
        raw = pybase64.b64decode(b64_bytes, validate=True)
    except ValueError:
        try:
            raw = pybase64.b64decode(b64_bytes)
        except ValueError:
            return None
    return _decode_image(raw, Encoder.JPG)


# -- key names ---------------------------------------------------------------


def gen_redis_key_local(node_id, port):
    """Key of the stream a node writes on output ``port``."""
    return "redis_" + node_id + "_" + str(port)


def gen_redis_key_status(node_id):
    """Key of a node's status record."""
    return PREFIX.REDIS.STATUS + "_" + node_id
