"""Size and cost of the frame text that records carry.

Run: python bench/bench_frame_text.py [--quick]

For a synthetic 1280x720 colour frame, prints per encoder and text form the
length of the frame text, its size relative to the encoded image, and the
best time of img_to_str and str_to_img, next to the stdlib base85 for scale.
"""

import base64
import sys
import timeit

import numpy as np

from tarn_sdk.redis.utils import Encoder, img_to_str, str_to_img


def frame(width=1280, height=720):
    rng = np.random.default_rng(7)
    y, x = np.mgrid[0:height, 0:width]
    img = np.stack([(x * 255 // width), (y * 255 // height), ((x + y) % 256)], axis=-1).astype(np.uint8)
    img[100:300, 200:600] = (30, 160, 220)
    img += rng.integers(0, 12, img.shape, dtype=np.uint8)
    return img


def best(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=5)) / number


def main():
    number = 3 if "--quick" in sys.argv else 20
    img = frame()
    print("%-6s %-7s %12s %8s %12s %12s" % ("format", "text", "length", "vs raw", "encode", "decode"))
    for name, encoder in (("JPG", Encoder.JPG), ("PNG", Encoder.PNG), ("raw", None)):
        raw_len = len(img_to_str(img, encoder=encoder, with_base64=True)) * 3 // 4
        for b64 in (False, True):
            text = img_to_str(image=img, encoder=encoder, with_base64=b64)
            enc = best(lambda: img_to_str(image=img, encoder=encoder, with_base64=b64), number)
            dec = best(lambda: str_to_img(img_as_str=text, encoder=encoder, with_base64=b64), number)
            print("%-6s %-7s %12d %8.3f %9.2f ms %9.2f ms" % (
                name, "base64" if b64 else "base85", len(text), len(text) / raw_len, enc * 1e3, dec * 1e3))
    payload = img_to_str(img, encoder=Encoder.JPG, with_base64=True).encode()
    blob = base64.b64decode(payload)
    print("stdlib base64.b85encode of the JPG bytes: %.2f ms" % (best(lambda: base64.b85encode(blob), 3) * 1e3))


if __name__ == "__main__":
    main()
