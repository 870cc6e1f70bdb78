"""The base85 frame text codec against the standard library's."""

import base64
import os
import struct
import subprocess
import sys
import threading
import tracemalloc

import numpy as np
import pytest

import tarn_sdk
from tarn_sdk.redis._frametext import b85decode, b85encode, b85encode_str

SRC_DIR = os.path.dirname(os.path.dirname(os.path.abspath(tarn_sdk.__file__)))

ALPHABET = set(b"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz!#$%&()*+-;<=>?@^_`{|}~")


def random_bytes(n, seed=0):
    return np.random.default_rng(seed).integers(0, 256, n, dtype=np.uint8).tobytes()


def stdlib_error(text):
    with pytest.raises(ValueError) as info:
        base64.b85decode(text)
    return str(info.value)


# Words on every digit boundary: multiples of 85**k and their neighbours,
# the largest word, and the words the decoder's overflow test turns on.
EDGE_WORDS = sorted(
    {w & 0xFFFFFFFF for k in range(5) for m in (1, 2, 84, 85, 50529027 // 85 ** max(k - 1, 0))
     for w in (m * 85 ** k - 1, m * 85 ** k, m * 85 ** k + 1) if 0 <= w <= 0xFFFFFFFF}
    | {0, 1, 0xFFFFFFFF, 0xFFFFFFFE, 50529027 * 85, 0x80000000, 0x7FFFFFFF}
)


# Every length up to some blocks of 32 groups, so that each way a text ends
# (vector blocks, single groups, a last group of 1 to 3 bytes) is taken.
LENGTHS = list(range(0, 300)) + [4 * 66 + k for k in range(-3, 12)]


@pytest.mark.parametrize(
    "data",
    [random_bytes(n, n) for n in LENGTHS]
    + [random_bytes(200_003, 1), bytes(4096), b"\xff" * 4099, struct.pack(">%dI" % len(EDGE_WORDS), *EDGE_WORDS)],
    ids=["len%d" % n for n in LENGTHS] + ["200k", "zeros", "ones", "edge-words"],
)
def test_same_text_and_bytes_as_the_standard_library(data):
    expected = base64.b85encode(data)
    assert b85encode(data) == expected
    text = b85encode_str(data)
    assert type(text) is str and text == expected.decode("ascii") and text.isascii()
    assert b85decode(text) == data
    assert b85decode(expected) == data


@pytest.mark.parametrize(
    "make", [bytes, bytearray, memoryview, lambda b: np.frombuffer(b, np.uint8)],
    ids=["bytes", "bytearray", "memoryview", "ndarray"],
)
def test_any_bytes_like_input(make):
    data = random_bytes(1001, 3)
    assert b85encode(make(data)) == base64.b85encode(data)
    assert b85decode(make(base64.b85encode(data))) == data


# Positions inside the vectorised blocks, at their edges and in the tail.
POSITIONS = [0, 4, 5, 39, 40, 44, 45, 49, 50, 99, 238, 239]


@pytest.mark.parametrize("position", POSITIONS)
def test_bad_characters_are_reported_like_the_standard_library(position):
    good = bytearray(base64.b85encode(random_bytes(192, position)))  # 240 characters
    for byte in range(256):
        if byte in ALPHABET:
            continue
        text = bytes(good[:position]) + bytes([byte]) + bytes(good[position + 1:])
        with pytest.raises(ValueError) as info:
            b85decode(text)
        assert str(info.value) == stdlib_error(text) == "bad base85 character at position %d" % position


@pytest.mark.parametrize("group", [0, 7, 8, 9, 10, 47])
@pytest.mark.parametrize("hunk", ["|NsC1", "|NsD0", "~~~~~", "}0000"])
def test_overflowing_groups_are_reported_like_the_standard_library(group, hunk):
    digits = bytearray(base64.b85encode(random_bytes(192, group)))
    digits[5 * group:5 * group + 5] = hunk.encode()
    text = bytes(digits)
    with pytest.raises(ValueError) as info:
        b85decode(text)
    assert str(info.value) == stdlib_error(text) == "base85 overflow in hunk starting at byte %d" % (5 * group)
    # the largest word is no overflow
    digits[5 * group:5 * group + 5] = b"|NsC0"
    assert b85decode(bytes(digits)) == base64.b85decode(bytes(digits))


@pytest.mark.parametrize("text", ["}", "00}", "0000}", "abcd~~~"], ids=["1", "3", "5", "7"])
def test_short_last_groups_decode_like_the_standard_library(text):
    try:
        expected = base64.b85decode(text)
    except ValueError as exc:
        with pytest.raises(ValueError, match=str(exc)):
            b85decode(text)
    else:
        assert b85decode(text) == expected


def test_wrong_kinds_of_input():
    for bad in (None, 12, 1.5, ["ab"], {"a": 1}):
        with pytest.raises(TypeError):
            b85encode(bad)
        with pytest.raises(TypeError):
            b85encode_str(bad)
        with pytest.raises(TypeError):
            b85decode(bad)
    with pytest.raises(TypeError):
        b85encode("text is not bytes")
    with pytest.raises(ValueError) as info:
        b85decode("abcd\u00e9")
    assert str(info.value) == stdlib_error("abcd\u00e9")


def test_decoding_takes_no_more_memory_than_its_result():
    text = b85encode_str(random_bytes(5_000_000, 9))
    tracemalloc.start()
    try:
        data = b85decode(text)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert len(data) == 5_000_000
    assert peak < len(data) + 64 * 1024


def test_long_loops_keep_memory_flat():
    data = random_bytes(70_000, 4)
    text = b85encode_str(data)
    bad = text[:-7] + '"' + text[-6:]

    def round():
        b85encode(data)
        b85decode(b85encode_str(data))
        try:
            b85decode(bad)
        except ValueError:
            pass
        try:
            b85decode(None)
        except TypeError:
            pass

    for _ in range(50):
        round()
    tracemalloc.start()
    try:
        before, _ = tracemalloc.get_traced_memory()
        for _ in range(500):
            round()
        after, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert after - before < 16 * 1024


def test_threads_convert_large_frames_side_by_side():
    frames = [random_bytes(300_001 + i, 20 + i) for i in range(6)]
    texts = [base64.b85encode(f).decode() for f in frames]
    errors = []

    def work(i):
        try:
            for _ in range(20):
                assert b85encode_str(frames[i]) == texts[i]
                assert b85decode(texts[i]) == frames[i]
        except Exception as exc:  # reported below
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(frames))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


EXIT_PROBE = """
import os, threading, time
from tarn_sdk.redis._frametext import b85decode, b85encode_str
data = os.urandom(8_000_000)
text = b85encode_str(data)

def work():
    while True:
        b85decode(text)
        b85encode_str(data)

for _ in range(4):
    threading.Thread(target=work, daemon=True).start()
time.sleep(0.2)
"""


def test_daemon_threads_inside_the_codec_at_interpreter_exit():
    for _ in range(5):
        result = subprocess.run(
            [sys.executable, "-c", EXIT_PROBE], env=dict(os.environ, PYTHONPATH=SRC_DIR),
            capture_output=True, text=True, timeout=60,
        )
        assert result.returncode == 0, result.stderr
