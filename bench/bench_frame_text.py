"""Size and cost of the frame text that records carry.

Run: python bench/bench_frame_text.py [--quick]

First, side by side for one 1920x1080 JPEG frame: one cv2.imdecode of it, and
text encode + decode of its bytes in both text forms (base64 through
pybase64, the default base85 through tarn_sdk.redis._frametext), as a share
of that imdecode, next to the targets (base64 at most 1 %, base85 at most
5 %) and next to the standard library for scale.

Then, for a synthetic 1280x720 colour frame, per encoder and text form: the
length of the frame text, its size relative to the encoded image, and the
best time of img_to_str and str_to_img.
"""

import base64
import binascii
import sys
import timeit

import cv2
import numpy as np
import pybase64

from tarn_sdk.redis import _frametext
from tarn_sdk.redis.utils import Encoder, img_to_str, str_to_img


def frame(width=1280, height=720):
    rng = np.random.default_rng(7)
    y, x = np.mgrid[0:height, 0:width]
    img = np.stack([(x * 255 // width), (y * 255 // height), ((x + y) % 256)], axis=-1).astype(np.uint8)
    img[100:300, 200:600] = (30, 160, 220)
    img += rng.integers(0, 12, img.shape, dtype=np.uint8)
    return img


def best(fn, number, repeat=7):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def text_cost(number):
    jpeg = cv2.imencode(".jpg", frame(1920, 1080))[1]
    blob = jpeg.tobytes()
    print("1920x1080 JPEG: %d bytes" % len(blob))
    decode_image = best(lambda: cv2.imdecode(jpeg, cv2.IMREAD_UNCHANGED), max(number // 5, 2))
    print("cv2.imdecode: %.3f ms" % (decode_image * 1e3))
    b64 = pybase64.b64encode_as_string(jpeg)
    b85 = _frametext.b85encode_str(jpeg)
    rows = [
        ("base64 (pybase64)", 0.01, len(b64),
         lambda: pybase64.b64encode_as_string(jpeg), lambda: pybase64.b64decode(b64, validate=True)),
        ("base85 (_frametext)", 0.05, len(b85),
         lambda: _frametext.b85encode_str(jpeg), lambda: _frametext.b85decode(b85)),
        ("base64 (binascii), before", None, len(b64),
         lambda: binascii.b2a_base64(jpeg, newline=False).decode("ascii"),
         lambda: binascii.a2b_base64(b64)),
    ]
    print("%-26s %8s %10s %10s %10s %10s %8s" % (
        "text form", "vs raw", "encode", "decode", "both", "of decode", "target"))
    for name, target, length, encode, decode in rows:
        enc = best(encode, number)
        dec = best(decode, number)
        share = (enc + dec) / decode_image
        print("%-26s %8.3f %7.1f us %7.1f us %7.1f us %9.2f %% %8s" % (
            name, length / len(blob), enc * 1e6, dec * 1e6, (enc + dec) * 1e6, share * 100,
            "-" if target is None else "<= %g %%" % (target * 100)))
    small = blob[: 64 * 1024]
    print("stdlib base64.b85encode + b85decode of 64 KB of it (for scale): %.2f ms" % (
        (best(lambda: base64.b85encode(small), 1, 3) + best(lambda: base64.b85decode(b85[:81920]), 1, 3)) * 1e3))


def formats(number):
    img = frame()
    print("%-6s %-7s %12s %8s %12s %12s" % ("format", "text", "length", "vs raw", "encode", "decode"))
    for name, encoder in (("JPG", Encoder.JPG), ("PNG", Encoder.PNG), ("raw", None)):
        raw_len = len(img_to_str(img, encoder=encoder, with_base64=True)) * 3 // 4
        for b64 in (False, True):
            text = img_to_str(image=img, encoder=encoder, with_base64=b64)
            enc = best(lambda: img_to_str(image=img, encoder=encoder, with_base64=b64), number, 5)
            dec = best(lambda: str_to_img(img_as_str=text, encoder=encoder, with_base64=b64), number, 5)
            print("%-6s %-7s %12d %8.3f %9.2f ms %9.2f ms" % (
                name, "base64" if b64 else "base85", len(text), len(text) / raw_len, enc * 1e3, dec * 1e3))


def main():
    quick = "--quick" in sys.argv
    text_cost(10 if quick else 100)
    print()
    formats(3 if quick else 20)


if __name__ == "__main__":
    main()
