import base64
import io
import json

import cv2
import numpy as np
import orjson
import pytest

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
