"""Frame codecs and key names for the records nodes exchange through Redis.

A frame travels inside a JSON record as text.  The text is plain ASCII with
no character JSON has to escape, so it passes through ``json``/``orjson``
unchanged.  It is either standard base64 or, by default, the more compact
base85 of Python's ``base64.b85encode`` (5 characters per 4 bytes instead of
4 per 3), computed here with numpy because the stdlib version is far too
slow for frames.
"""

import base64
import binascii
import io

import cv2
import numpy as np

from tarn_sdk.constants import PREFIX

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
]


class Encoder:
    """Image formats for frame text; ``None`` means raw pixels (.npy)."""

    JPG = ".jpg"
    PNG = ".png"


# -- base85 ------------------------------------------------------------------

_B85_ALPHABET = (
    b"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    b"abcdefghijklmnopqrstuvwxyz!#$%&()*+-;<=>?@^_`{|}~"
)
# bytes.translate tables: digit value -> character and character -> digit
# value (255 for a character outside the alphabet).
_B85_TO_CHAR = _B85_ALPHABET + bytes(256 - 85)
_B85_TO_VALUE = bytearray(b"\xff" * 256)
for _value, _char in enumerate(_B85_ALPHABET):
    _B85_TO_VALUE[_char] = _value
_B85_TO_VALUE = bytes(_B85_TO_VALUE)
del _value, _char
_B85_LAST_DIGIT_PAD = bytes([84])  # value of "~", the decoder's padding
# Largest value of the first four digits of a group that can still fit in
# 32 bits after the fifth digit is added (0xFFFFFFFF == 50529027 * 85).
_B85_HEAD_LIMIT = 0xFFFFFFFF // 85


def b85encode(data):
    """``base64.b85encode(data)`` (without padding), vectorised."""
    raw = np.frombuffer(data, dtype=np.uint8)
    n = raw.size
    if n == 0:
        return b""
    pad = -n % 4
    if pad:
        padded = np.zeros(n + pad, dtype=np.uint8)
        padded[:n] = raw
        raw = padded
    value = raw.view(">u4").astype(np.uint32)
    digits = np.empty((value.size, 5), dtype=np.uint8)
    quotient = np.empty_like(value)
    for i in range(4, 0, -1):
        np.floor_divide(value, 85, out=quotient)
        value -= quotient * np.uint32(85)
        digits[:, i] = value
        value, quotient = quotient, value
    digits[:, 0] = value  # < 85 since 85**5 > 2**32
    out = digits.tobytes().translate(_B85_TO_CHAR)
    return out[: len(out) - pad] if pad else out


def b85decode(data):
    """``base64.b85decode(data)``, vectorised; ValueError on bad input."""
    if isinstance(data, str):
        try:
            data = data.encode("ascii")
        except UnicodeEncodeError:
            raise ValueError("base85 text must be ASCII") from None
    elif not isinstance(data, bytes):
        data = bytes(memoryview(data))
    n = len(data)
    if n == 0:
        return b""
    pad = -n % 5
    values = data.translate(_B85_TO_VALUE)
    if pad:
        values += _B85_LAST_DIGIT_PAD * pad
    digits = np.frombuffer(values, dtype=np.uint8).reshape(-1, 5)
    if digits.max() == 255:
        raise ValueError("bad base85 character")
    head = digits[:, 0].astype(np.uint32)
    for i in range(1, 4):
        head *= np.uint32(85)
        head += digits[:, i]
    top = head.max()
    if top > _B85_HEAD_LIMIT or (
        top == _B85_HEAD_LIMIT and digits[head == _B85_HEAD_LIMIT, 4].any()
    ):
        raise ValueError("base85 overflow")
    head *= np.uint32(85)
    head += digits[:, 4]
    out = head.astype(">u4").tobytes()
    return out[: len(out) - pad] if pad else out


# -- frames ------------------------------------------------------------------

_NPY_MAGIC = b"\x93NUMPY"


def _as_bytes(text, name):
    if isinstance(text, str):
        try:
            return text.encode("ascii")
        except UnicodeEncodeError:
            return None
    if isinstance(text, (bytes, bytearray, memoryview)):
        return bytes(text)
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
        return out.getvalue()
    try:
        ok, buf = cv2.imencode(encoder, image)
    except cv2.error as exc:
        raise ValueError("OpenCV cannot encode this image as %s: %s" % (encoder, exc)) from None
    if not ok:
        raise ValueError("OpenCV cannot encode this image as %s" % encoder)
    return buf.tobytes()


def _decode_image(raw, encoder):
    if not raw:
        return None
    if encoder is None:
        if not raw.startswith(_NPY_MAGIC):
            return None
        try:
            image = np.load(io.BytesIO(raw), allow_pickle=False)
        except (ValueError, OSError, EOFError):
            return None
        return image if isinstance(image, np.ndarray) else None
    try:
        return cv2.imdecode(np.frombuffer(raw, dtype=np.uint8), cv2.IMREAD_UNCHANGED)
    except cv2.error:
        return None


def img_to_str(image, encoder=Encoder.JPG, with_base64=False):
    """Frame text of ``image``: the image encoded with ``encoder`` (``None``:
    raw .npy), then base85, or standard base64 when ``with_base64``.

    Raises ValueError when the image cannot be encoded.
    """
    raw = _encode_image(image, encoder)
    if with_base64:
        return base64.b64encode(raw).decode("ascii")
    return b85encode(raw).decode("ascii")


def str_to_img(img_as_str, encoder=Encoder.JPG, with_base64=False):
    """Image from frame text made by :func:`img_to_str` with the same
    ``encoder`` and ``with_base64``; None when it cannot be decoded."""
    _check_encoder(encoder)
    data = _as_bytes(img_as_str, "img_as_str")
    if data is None:
        return None
    try:
        if with_base64:
            raw = base64.b64decode(data, validate=True)
        else:
            raw = b85decode(data)
    except (ValueError, binascii.Error):
        return None
    return _decode_image(raw, encoder)


def img_to_base64str(image):
    """Base64 text of the JPEG-encoded ``image`` (the old record format)."""
    return img_to_str(image, Encoder.JPG, with_base64=True)


def base64_to_img(b64_bytes):
    """Image from :func:`img_to_base64str` text (str or bytes); None when it
    cannot be decoded."""
    data = _as_bytes(b64_bytes, "b64_bytes")
    if data is None:
        return None
    try:
        raw = base64.b64decode(data)
    except (ValueError, binascii.Error):
        return None
    return _decode_image(raw, Encoder.JPG)


# -- key names ---------------------------------------------------------------


def gen_redis_key_local(node_id, port):
    """Key of the stream a node writes on output ``port``."""
    return "redis_" + node_id + "_" + str(port)


def gen_redis_key_status(node_id):
    """Key of a node's status record."""
    return PREFIX.REDIS.STATUS + "_" + node_id
