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
import re
import struct

import cv2
import numpy as np
import pybase64

from tarn_sdk.constants import PREFIX
from tarn_sdk._settings import positive_whole_number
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


MAX_FRAME_PIXELS = positive_whole_number("TARN_MAX_FRAME_PIXELS", DEFAULT_MAX_FRAME_PIXELS, logger)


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
# as OpenCV's decoder for that format will read them, or None when it is not
# sure of that.  A size read here is never smaller than the one OpenCV then
# decodes: where OpenCV's reading has quirks (comments ended by "\r", numbers
# ended by any byte, values that wrap around), the reader follows them or
# refuses.  Only formats whose size is read here are handed to OpenCV.

_INT_MAX = 2**31 - 1
# Headers are read this far into the data and no further (a header that is
# longer in fact is refused): a frame of comments or markers costs little.
_HEADER_SEARCH_LIMIT = 1 << 16
_JPEG_MAX_MARKERS = 4096


# The next marker as libjpeg finds it: bytes before an FF are skipped, so
# are FF fill bytes, and FF 00 is stuffed data, not a marker.
_JPEG_MARKER = re.compile(rb"(?<!\xff)\xff+([\x01-\xfe])")


def _jpeg_size(raw):
    # The markers libjpeg reads up to the first frame header (SOFn).  A file
    # has no bytes between its segments; more than a few are refused.
    view = memoryview(raw)
    n = len(raw)
    i = 2
    skipped = 0
    for _ in range(_JPEG_MAX_MARKERS):
        # (the slice: the search looks at nothing before i)
        found = _JPEG_MARKER.search(view[i : i + _HEADER_SEARCH_LIMIT - skipped])
        if found is None:
            return None
        skipped += found.start()
        marker = found.group(1)[0]
        i += found.end()
        if marker == 0x01 or 0xD0 <= marker <= 0xD7:
            continue  # TEM, RSTn: nothing follows
        if 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):
            if i + 7 > n:
                return None
            height, width = struct.unpack_from(">HH", raw, i + 3)
            return width, height
        if marker in (0xC4, 0xCC, 0xDB, 0xDC, 0xDD, 0xFE) or 0xE0 <= marker <= 0xEF:
            if i + 2 > n:
                return None
            length = (raw[i] << 8) | raw[i + 1]
            i += max(length, 2)  # a length under 2 skips only itself
            continue
        # SOI again, EOI or a scan before any frame, or a marker libjpeg
        # does not know: it gives up.
        return None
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
    if chunk == b"VP8X":  # the canvas, which every frame must fit in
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
    # ImageWidth and ImageLength of the first directory, as libtiff reads
    # them: one value each, of an unsigned integer type.  Other types, and
    # repeated tags (libtiff keeps the first), are refused.
    order = "<" if raw[:2] == b"II" else ">"
    if struct.unpack_from(order + "H", raw, 2)[0] == 42:
        offset = struct.unpack_from(order + "I", raw, 4)[0]
        count_format, value_count, entry_size = "H", "I", 12
        types = {3: "H", 4: "I"}
    else:  # BigTIFF
        offset = struct.unpack_from(order + "Q", raw, 8)[0]
        count_format, value_count, entry_size = "Q", "Q", 20
        types = {3: "H", 4: "I", 16: "Q"}
    count = struct.unpack_from(order + count_format, raw, offset)[0]
    first = offset + struct.calcsize(count_format)
    if count == 0 or first + count * entry_size > len(raw):
        return None
    found = {}
    for k in range(count):
        entry = first + k * entry_size
        tag, kind = struct.unpack_from(order + "HH", raw, entry)
        if tag not in (256, 257):  # ImageWidth, ImageLength
            continue
        value_format = types.get(kind)
        if tag in found or value_format is None:
            return None
        if struct.unpack_from(order + value_count, raw, entry + 4)[0] != 1:
            return None
        found[tag] = struct.unpack_from(order + value_format, raw, entry + 4 + struct.calcsize(value_count))[0]
    if len(found) != 2:
        return None
    return found[256], found[257]


# One number of a PBM/PGM/PPM header as OpenCV reads it: blanks and "#"
# comments (ended by "\n" or "\r") before it, decimal digits, and then one
# byte of any kind, which ends the number and is consumed.
_PNM_NUMBER = re.compile(rb"(?:[ \t\n\r\x0b\x0c]|#[^\n\r]*[\n\r])*([0-9]+)[\x00-\xff]")


def _pnm_size(raw):
    # P1-P6: width and height after the two-byte magic.
    numbers = []
    i = 2
    for _ in range(2):
        match = _PNM_NUMBER.match(raw, i, _HEADER_SEARCH_LIMIT)
        if match is None:
            return None
        digits = match.group(1).lstrip(b"0")
        if len(digits) > 10:
            return None
        numbers.append(int(digits or b"0"))
        i = match.end()
    width, height = numbers
    if not (0 < width <= _INT_MAX and 0 < height <= _INT_MAX):
        return None
    return width, height


# A PAM header line as OpenCV reads it: blanks (line ends included) before a
# "#" comment, ended by "\n" or "\r", or before an identifier; the identifier
# ends at a blank; a line end right after it leaves the value empty,
# otherwise blanks (line ends included) are skipped and the value runs to the
# next "\n" or "\r".  Here: the comments, then one field.
_PAM_FIELD = re.compile(
    rb"(?:[ \t\n\r\x0b\x0c]*#[^\n\r]*[\n\r])*"
    rb"[ \t\n\r\x0b\x0c]*([^# \t\n\r\x0b\x0c][^ \t\n\r\x0b\x0c]{0,7})"
    rb"(?:[\n\r]|[ \t\x0b\x0c][ \t\n\r\x0b\x0c]*([^\n\r]{0,255})[\n\r])"
)
_PAM_IDENTIFIERS = (b"WIDTH", b"HEIGHT", b"DEPTH", b"MAXVAL", b"TUPLTYPE")
# A number in a PAM header: decimal digits, maybe blanks after them, up to
# the end of the value or a NUL byte (what OpenCV reads as the end).
_PAM_NUMBER = re.compile(rb"0*([0-9]{1,10})[ \t\x0b\x0c]*(?:\x00[\x00-\xff]*)?")
# More fields than this (a header of nothing but TUPLTYPE lines) are refused.
_PAM_MAX_FIELDS = 64


def _pam_size(raw):
    if raw[2:3] not in (b"\n", b"\r"):
        return None
    found = {}
    i = 3
    for _ in range(_PAM_MAX_FIELDS):
        field = _PAM_FIELD.match(raw, i, _HEADER_SEARCH_LIMIT)
        if field is None:
            return None
        i = field.end()
        name = field.group(1)
        if name == b"ENDHDR":
            if b"WIDTH" not in found or b"HEIGHT" not in found:
                return None
            return found[b"WIDTH"], found[b"HEIGHT"]
        if name not in _PAM_IDENTIFIERS:
            return None
        if name in found and name != b"TUPLTYPE":
            return None  # OpenCV refuses both, or might
        value = field.group(2) or b""
        if name in (b"WIDTH", b"HEIGHT"):
            number = _PAM_NUMBER.fullmatch(value)
            if number is None:
                return None
            value = int(number.group(1))
            if not 0 < value <= _INT_MAX:
                return None
        found[name] = value
    return None


# A number of a PFM header as OpenCV reads it: the bytes up to the next
# blank, which is consumed, taken as C's atoi takes them: a sign, digits,
# and whatever follows ignored.
_BLANK = re.compile(rb"[ \t\n\r\x0b\x0c]")
_ATOI = re.compile(rb"([+-]?)([0-9]*)")


def _pfm_size(raw):
    if raw[2:3] != b"\n":  # the magic, then exactly one line feed
        return None
    numbers = []
    i = 3
    for _ in range(2):
        blank = _BLANK.search(raw, i, _HEADER_SEARCH_LIMIT)
        if blank is None:
            return None
        token, i = raw[i : blank.start()], blank.end()
        sign, digits = _ATOI.match(token.split(b"\x00", 1)[0]).groups()
        digits = digits.lstrip(b"0")
        if sign == b"-" or not digits or len(digits) > 10 or not 0 < int(digits) <= _INT_MAX:
            return None  # atoi gives 0, a negative or a wrapped-around number
        numbers.append(int(digits))
    return tuple(numbers)


def _sun_raster_size(raw):
    return struct.unpack_from(">II", raw, 4)


# Formats OpenCV may decode whose size is not read here (Radiance HDR, JPEG
# 2000 codestream and file; AVIF is told by its "ftyp" box).
_UNCHECKED_SIGNATURES = (b"#?RADIANCE", b"#?RGBE", b"\xff\x4f\xff\x51", b"\x00\x00\x00\x0cjP  ")


def _image_size(raw):
    """(width, height) declared by the header of an encoded image, as OpenCV
    will read it, or None when the format is not one whose size can be read
    here (JPEG, PNG, WebP, BMP, GIF, TIFF, PBM/PGM/PPM, PAM, PFM, Sun
    raster) or the header cannot be read for sure; a format that OpenCV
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
    elif head[:1] == b"P" and head[2:3].isspace() and head[1:2] in b"1234567Ff":
        if raw[3:6] == b"\x9d\x01\x2a":
            return None  # OpenCV's WebP decoder, asked first, takes it for a bare VP8 frame
        if head[1:2] in b"Ff":
            reader = _pfm_size
        elif head[1:2] == b"7":
            reader = _pam_size
        else:
            reader = _pnm_size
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
