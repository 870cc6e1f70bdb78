import copy
import gzip
import inspect
import io
import json
import os
import pydoc
import stat
import subprocess
import sys
import tarfile
import textwrap
import time
import types
import urllib.parse
from unittest import mock

import pytest

from memory_check import assert_flat
import requests

from tarn_sdk.model import fetch

MiB = 1048576


@pytest.fixture
def log(capture_logger):
    return capture_logger("MODEL")


@pytest.fixture
def token_file(tmp_path, monkeypatch):
    path = tmp_path / "device_token"
    path.write_bytes(b"tok-123\n")
    monkeypatch.setattr(fetch, "TOKEN_FILE", str(path))
    return path


@pytest.fixture
def service(model_server, monkeypatch):
    """MODEL_URL points at the loopback model-URL service."""
    monkeypatch.setattr(fetch, "MODEL_URL", model_server.base + "/api/models/<MODEL_KEY>/url")
    return model_server


def tar_bytes(entries):
    """An archive of `entries`: (name, data) for a file, or a TarInfo-like
    tuple (name, type, linkname, file mode) for anything else."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:xz", preset=1) as tar:
        for entry in entries:
            if len(entry) == 2:
                name, data = entry
                if isinstance(data, str):
                    data = data.encode()
                info = tarfile.TarInfo(name)
                info.size = len(data)
                info.mode = 0o644
                info.mtime = int(time.time())
                tar.addfile(info, io.BytesIO(data))
                continue
            name, kind, linkname, file_mode = entry
            info = tarfile.TarInfo(name)
            info.type = kind
            info.linkname = linkname
            info.mode = file_mode
            info.mtime = int(time.time())
            if kind == tarfile.CHRTYPE:
                info.devmajor, info.devminor = 1, 3
            tar.addfile(info)
    return out.getvalue()


def snapshot(root, skip):
    """Every path under `root` outside `skip`."""
    found = set()
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            if p != skip and not p.startswith(skip + os.sep):
                found.add(p)
    return found


def model_archive(top="model", files=(("weights.bin", b"\x00" * 64), ("labels.txt", "person\ncar\n"))):
    return tar_bytes([(top + "/" + name, data) for name, data in files])


def open_archive(data):
    return tarfile.open(fileobj=io.BytesIO(data), mode="r:xz")


# --- loading the module --------------------------------------------------------

def test_module_binds_its_names_in_order():
    import json as json_module
    import shutil
    import time
    import typing
    import urllib.parse

    import magic

    from tarn_sdk import constants
    from tarn_sdk import logging as tarn_logging
    from tarn_sdk.constants import variables

    names = [k for k in vars(fetch) if not k.startswith("__")]
    assert names == [
        "os", "time", "shutil", "requests", "tarfile", "json", "magic", "Optional", "urlparse", "get_logger",
        "MODEL_TYPE", "TOKEN_FILE", "BASE_MODEL_DIR", "MODEL_URL", "logger", "fm", "DOWNLOAD_MODEL_TIMEOUT",
        "get_device_token", "get_model_url", "download_detection_model", "check_model_type", "_safe_extract",
        "download_file", "download_url"]
    assert (fetch.os, fetch.time, fetch.shutil, fetch.requests, fetch.tarfile, fetch.json, fetch.magic) == (
        os, time, shutil, requests, tarfile, json_module, magic)
    assert fetch.Optional is typing.Optional and fetch.urlparse is urllib.parse.urlparse
    assert fetch.get_logger is tarn_logging.get_logger and fetch.logger.name == "MODEL"
    assert fetch.MODEL_TYPE is constants.MODEL_TYPE and fetch.TOKEN_FILE == variables.TOKEN_FILE
    assert (fetch.BASE_MODEL_DIR, fetch.MODEL_URL) == (constants.BASE_MODEL_DIR, constants.MODEL_URL)
    assert type(fetch.DOWNLOAD_MODEL_TIMEOUT) is int and fetch.DOWNLOAD_MODEL_TIMEOUT == 300
    assert isinstance(fetch.fm, magic.Magic)


def test_detector_describes_in_words_without_uncompressing(tmp_path):
    path = tmp_path / "m.tar.xz"
    path.write_bytes(model_archive())
    empty = tmp_path / "empty.tar.xz"
    empty.write_bytes(b"")
    assert fetch.fm.from_file(str(path)).startswith("XZ compressed data")
    assert fetch.fm.from_file(str(empty)) == "empty"


LOAD_FAILURE = r"""
import sys
{prepare}
try:
    import tarn_sdk.model.fetch
except BaseException as exc:
    print(type(exc).__name__, exc)
else:
    print("loaded")
"""


@pytest.mark.parametrize(
    "prepare, env, expected",
    [
        ("import tarn_sdk.constants as c; del c.MODEL_URL", {}, "ImportError cannot import name 'MODEL_URL'"),
        ("import tarn_sdk.constants as c; del c.MODEL_TYPE", {}, "ImportError cannot import name 'MODEL_TYPE'"),
        ("import tarn_sdk.constants as c; del c.BASE_MODEL_DIR", {}, "ImportError cannot import name 'BASE_MODEL_DIR'"),
        ("import tarn_sdk.constants.variables as v; del v.TOKEN_FILE", {}, "ImportError cannot import name 'TOKEN_FILE'"),
        ("", {"MAGIC": "/nonexistent/magic.mgc"}, "MagicException"),
        ("", {"TOKEN_FILE": "/nonexistent/token"}, "loaded"),
    ],
)
def test_loading(prepare, env, expected):
    run_env = dict(os.environ, **env)
    run_env["PYTHONPATH"] = os.pathsep.join(sys.path)
    out = subprocess.run([sys.executable, "-c", LOAD_FAILURE.format(prepare=prepare)], env=run_env,
                         capture_output=True, text=True, timeout=60)
    assert out.stdout.startswith(expected), out.stdout + out.stderr
    assert "Token file" not in out.stderr  # loading reads no token


# --- device token ----------------------------------------------------------------

@pytest.mark.parametrize(
    "content, token",
    [
        (b"tok-123\n", "tok-123"),
        (b"abc\ndef\n", "abcdef"),
        (b"tok\r\n", "tok"),
        (b"a\rb", "ab"),
        (b"", ""),
        (b"\n\n", ""),
        (b" t\tok \n", " t\tok "),
        (b"\xef\xbb\xbftok", "\ufefftok"),
        ("t\u00f6k\u2028x".encode(), "t\u00f6k\u2028x"),
    ],
)
def test_token_text(token_file, log, content, token):
    token_file.write_bytes(content)
    assert fetch.get_device_token() == token
    assert log == []


def test_token_file_missing(tmp_path, monkeypatch, log):
    path = str(tmp_path / "nope")
    monkeypatch.setattr(fetch, "TOKEN_FILE", path)
    assert fetch.get_device_token() is None
    assert log == [("WARNING", "Token file not found at " + path)]


@pytest.mark.parametrize("make", ["directory", "not utf-8"])
def test_token_file_unreadable(tmp_path, monkeypatch, log, make):
    path = tmp_path / "token"
    if make == "directory":
        path.mkdir()
    else:
        path.write_bytes(b"tok\xff\xfe")
    monkeypatch.setattr(fetch, "TOKEN_FILE", str(path))
    assert fetch.get_device_token() is None
    [(level, message)] = log
    assert level == "WARNING" and message.startswith("Failed to read device token: ") and len(message) > 30


def test_open_is_found_in_the_module_first(model_server, tmp_path):
    fake = mock.mock_open(read_data="tok\n")
    url = model_server.serve("/f/m.tar.xz", b"abc")
    target = str(tmp_path / "m.tar.xz")
    with mock.patch.object(fetch, "open", fake, create=True):
        assert fetch.get_device_token() == "tok"
        assert fetch.download_file(url, target) is True
    assert fake.call_args_list == [mock.call(fetch.TOKEN_FILE, "r", encoding="utf-8"), mock.call(target, "wb")]
    fake.return_value.write.assert_called_once_with(b"abc")
    assert not os.path.exists(target) and not hasattr(fetch, "open")


@pytest.mark.parametrize("name", ["int", "len", "Exception"])
def test_other_builtins_are_found_in_the_module_first(model_server, store, monkeypatch, name):
    import builtins

    real = getattr(builtins, name)
    used = []

    def spy(*args):
        used.append(args)
        return real(*args)

    monkeypatch.setattr(fetch, name, spy, raising=False)
    url = model_server.serve("/f/m.bin", b"abc")
    assert fetch.download_file(url, str(store / "m.bin")) is True
    with open_archive(tar_bytes([("a.txt", "a"), ("../evil.txt", "x")])) as tar:
        with pytest.raises(Exception, match="Attempted path traversal in tar archive: ../evil.txt"):
            fetch._safe_extract(tar, str(store))
    assert used


def test_token_is_read_again_at_each_call(token_file):
    assert fetch.get_device_token() == "tok-123"
    token_file.write_text("rotated")
    assert fetch.get_device_token() == "rotated"


# --- model URL ----------------------------------------------------------------------

@pytest.mark.parametrize("ref", ["http://store/m.tar.xz", "https://store/m.tar.xz?sig=a%2Fb&x=1", "httpish-key"])
def test_archive_url_comes_back_unchanged(service, tmp_path, monkeypatch, log, ref):
    monkeypatch.setattr(fetch, "TOKEN_FILE", str(tmp_path / "missing"))
    assert fetch.get_model_url(ref) == ref
    assert service.requests == []
    assert log == [("INFO", "Get the download url from model_id:" + ref)]


def test_key_is_resolved_with_the_token(service, token_file, log):
    service.serve("/api/models/yolo-v5/url", json.dumps({"url": "https://s3/x/model.tar.xz?sig=1", "size": 3}))
    assert fetch.get_model_url("yolo-v5") == "https://s3/x/model.tar.xz?sig=1"
    [(path, headers)] = service.requests
    assert path == "/api/models/yolo-v5/url"
    assert headers["x-device-token"] == "Bearer tok-123"
    assert log == [("INFO", "Get the download url from model_id:yolo-v5")]


def test_upper_case_http_is_a_key(service, token_file):
    service.serve("/api/models/HTTP://x/url", json.dumps({"url": "u"}))
    assert fetch.get_model_url("HTTP://x") == "u"
    assert service.paths() == ["/api/models/HTTP://x/url"]


def test_empty_token_still_asks(service, token_file):
    token_file.write_bytes(b"\n")
    service.serve("/api/models/k/url", json.dumps({"url": "u"}))
    assert fetch.get_model_url("k") == "u"
    assert service.requests[0][1]["x-device-token"] == "Bearer "


def test_no_token_no_request(service, tmp_path, monkeypatch, log):
    path = str(tmp_path / "missing")
    monkeypatch.setattr(fetch, "TOKEN_FILE", path)
    assert fetch.get_model_url("k") is None
    assert service.requests == []
    assert log == [
        ("INFO", "Get the download url from model_id:k"),
        ("WARNING", "Token file not found at " + path),
        ("WARNING", "No device token available, cannot fetch model URL"),
    ]


@pytest.mark.parametrize(
    "status, body, warning",
    [
        (403, b'{"url": "u"}', "failed to get the model url with status. 403"),
        (500, b"", "failed to get the model url with status. 500"),
        (200, b'{"name": "u"}', "failed to get the model url 'url'"),
        (200, b'{"url": 5}', "failed to get the model url Expected str, got int"),
        (200, b'{"url": ["u"]}', "failed to get the model url Expected str, got list"),
        (200, b'[1, 2]', "failed to get the model url list indices must be integers or slices, not str"),
        (200, b"<html>oops</html>", "failed to get the model url Expecting value: line 1 column 1 (char 0)"),
        (200, b'{"url": "\xff"}', "failed to get the model url 'utf-8' codec can't decode byte 0xff"),
    ],
)
def test_failed_resolution(service, token_file, log, status, body, warning):
    service.serve("/api/models/k/url", body, status=status)
    assert fetch.get_model_url("k") is None
    assert log[0] == ("INFO", "Get the download url from model_id:k")
    assert len(log) == 2 and log[1][0] == "WARNING" and log[1][1].startswith(warning)


def test_null_url_is_none_without_warning(service, token_file, log):
    service.serve("/api/models/k/url", b'{"url": null}')
    assert fetch.get_model_url("k") is None
    assert len(log) == 1


def test_template_is_read_at_each_call(service, token_file, monkeypatch):
    service.serve("/fixed", b'{"url": "a"}')
    service.serve("/twice/k/k", b'{"url": "b"}')
    monkeypatch.setattr(fetch, "MODEL_URL", service.base + "/fixed")
    assert fetch.get_model_url("k") == "a"
    monkeypatch.setattr(fetch, "MODEL_URL", service.base + "/twice/<MODEL_KEY>/<MODEL_KEY>")
    assert fetch.get_model_url("k") == "b"
    assert service.paths() == ["/fixed", "/twice/k/k"]


def test_service_that_hangs(service, token_file, monkeypatch, log):
    # the request's 30 s limit is shortened here only, so the test does not wait for it
    service.serve("/api/models/k/url", b'{"url": "u"}', delay=5)
    asked = []

    def get(url, **kwargs):
        asked.append(kwargs["timeout"])
        return requests.get(url, **dict(kwargs, timeout=0.2))

    monkeypatch.setattr(fetch, "requests", types.SimpleNamespace(get=get))
    assert fetch.get_model_url("k") is None
    assert asked == [30]
    assert log[1][1].startswith("failed to get the model url ") and "timed out" in log[1][1]


def test_service_down(service, token_file, log):
    service.close()
    assert fetch.get_model_url("k") is None
    assert log[1][1].startswith("failed to get the model url ")


def test_token_never_reaches_the_log(service, token_file, monkeypatch, log):
    token_file.write_text("s3cr3t-device-token")

    def get(url, headers, **options):
        raise ValueError("bad header %r" % headers)

    monkeypatch.setattr(fetch, "requests", types.SimpleNamespace(get=get))
    assert fetch.get_model_url("k") is None
    assert log[1] == ("WARNING", "failed to get the model url bad header {'x-device-token': 'Bearer <device token>'}")
    assert all("s3cr3t" not in message for _, message in log)


# Where the service redirects: "{base}" is the service, "{other}" a server on
# another port.
@pytest.mark.parametrize(
    "status, location, followed",
    [
        (302, "/api/v2/k/url", True),
        (301, "{base}/api/v2/k/url", True),
        (307, "{base_upper}/api/v2/k/url", True),
        (308, "../../v2/k/url", True),
        (302, "{other}/api/v2/k/url", False),
        (303, "//{other_netloc}/api/v2/k/url", False),
        (307, "http://localhost:{port}/api/v2/k/url", False),
        (308, "https://127.0.0.1:{port}/api/v2/k/url", False),
        (302, "http://127.0.0.1:{other_port}#@127.0.0.1:{port}/api/v2/k/url", False),
        (302, "HTTP://127.0.0.1:{port}/api/v2/k/url", True),
        # the standard parser reads this port; requests connects to the other
        (302, "http://127.0.0.1:{other_port}\\@127.0.0.1:{port}/api/v2/k/url", False),
        # a backslash, a control character or user information: never followed
        (302, "http://127.0.0.1:{port}\\/api/v2/k/url", False),
        (302, "http://127.0.0.1:{port}\t/api/v2/k/url", False),
        (302, "http://127.0.\t0.1:{other_port}/api/v2/k/url", False),
        (302, "http://127.0.0.1:{port}/api/v2/k/url\x7f", False),
        (302, "http://user@127.0.0.1:{port}/api/v2/k/url", False),
        (302, "http://:@127.0.0.1:{port}/api/v2/k/url", False),
    ],
)
def test_token_goes_only_to_the_service(service, elsewhere, token_file, log, status, location, followed):
    where = location.format(base=service.base, base_upper=service.base.upper(), other=elsewhere.base,
                            other_netloc="%s:%d" % (elsewhere.host, elsewhere.port), port=service.port,
                            other_port=elsewhere.port)
    service.serve("/api/models/k/url", b"", status=status, headers={"Location": where})
    for server in (service, elsewhere):
        server.serve("/api/v2/k/url", json.dumps({"url": "https://store/m.tar.xz"}))
    result = fetch.get_model_url("k")
    assert elsewhere.requests == []
    if followed:
        assert result == "https://store/m.tar.xz"
        assert service.paths() == ["/api/models/k/url", "/api/v2/k/url"]
        assert [h["x-device-token"] for _, h in service.requests] == ["Bearer tok-123"] * 2
        assert len(log) == 1
    else:
        assert result is None
        assert service.paths() == ["/api/models/k/url"]
        target = urllib.parse.urljoin(service.base, where)
        if any(ord(ch) < 32 or ord(ch) == 127 for ch in target):
            target = repr(target)  # a log line shows no control characters
        assert log[1] == ("WARNING", "failed to get the model url redirect to %s not followed: "
                                     "the device token goes only to the model service" % target)


def test_redirects_that_lead_nowhere(service, elsewhere, token_file, log):
    # a hop inside the service, then one out of it
    service.serve("/api/models/a/url", b"", status=302, headers={"Location": "/hop"})
    service.serve("/hop", b"", status=302, headers={"Location": elsewhere.base + "/x"})
    assert fetch.get_model_url("a") is None
    assert service.paths() == ["/api/models/a/url", "/hop"] and elsewhere.requests == []
    # a loop ends where requests would end it
    service.serve("/api/models/b/url", b"", status=302, headers={"Location": "/api/models/b/url"})
    assert fetch.get_model_url("b") is None
    assert log[-1] == ("WARNING", "failed to get the model url Exceeded 30 redirects.")
    assert service.paths().count("/api/models/b/url") == 31
    # a redirect status without a location is a status like any other
    service.serve("/api/models/c/url", b"", status=302)
    assert fetch.get_model_url("c") is None
    assert log[-1] == ("WARNING", "failed to get the model url with status. 302")


def test_interrupts_pass(service, token_file, monkeypatch):
    def get(url, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(fetch, "requests", types.SimpleNamespace(get=get))
    with pytest.raises(KeyboardInterrupt):
        fetch.get_model_url("k")


@pytest.mark.parametrize("fn", [fetch.get_model_url, fetch.download_detection_model, fetch.download_url,
                                fetch.check_model_type])
def test_reference_must_be_text(fn, log):
    with pytest.raises(TypeError, match="has incorrect type \\(expected str, got NoneType\\)"):
        fn(None)
    assert log == []


# --- download_file -------------------------------------------------------------------

def progress(pct, done, total):
    return ("INFO", "Downloading... %d%% (%dMB / %dMB)" % (pct, done, total))


def test_download_file_writes_the_body(model_server, tmp_path, log):
    url = model_server.serve("/f/model.tar.xz", b"fake tar content")
    target = tmp_path / "model.tar.xz"
    target.write_bytes(b"old and longer content to be truncated")
    assert fetch.download_file(url, str(target)) is True
    assert target.read_bytes() == b"fake tar content"
    assert log == [
        ("INFO", "Downloading..."),
        ("INFO", "\tcloud url: " + url),
        ("INFO", "\ttar.xz file: " + str(target)),
        progress(100, 0, 0),
    ]
    assert "x-device-token" not in model_server.requests[0][1]


def test_download_file_refused(model_server, tmp_path, log):
    url = model_server.serve("/f/m.tar.xz", b"gone", status=404)
    target = tmp_path / "m.tar.xz"
    assert fetch.download_file(cloud_url=url, local_file=str(target)) is False
    assert not target.exists()
    assert log[-1] == ("WARNING", "failed downloading status code: 404")


@pytest.mark.parametrize("length", [None, 0])
def test_download_file_without_length(model_server, tmp_path, log, length):
    url = model_server.serve("/f/m.tar.xz", b"z" * (3 * MiB + 5), length=length)
    target = tmp_path / "m.tar.xz"
    assert fetch.download_file(url, str(target)) is True
    assert target.stat().st_size == (3 * MiB + 5 if length is None else 0)  # a length of 0 ends the body
    assert len(log) == 3


def test_huge_announced_length(model_server, store, log):
    url = model_server.serve("/files/model.tar.xz", model_archive(), length=10 ** 30)
    assert fetch.download_url(url) is None
    assert log[-1][1].startswith("Failed to download from %s - " % url)
    assert not (store / "model").exists()


@pytest.mark.parametrize(
    "size, lines",
    [
        (10 * MiB, [progress(p, p // 10, 10) for p in range(10, 101, 10)]),
        (3 * MiB, [progress(100, 3, 3)]),
    ],
)
def test_progress_lines(model_server, tmp_path, log, size, lines):
    url = model_server.serve("/f/m.tar.xz", bytes(size))
    assert fetch.download_file(url, str(tmp_path / "m.tar.xz")) is True
    assert log[3:] == lines


def test_progress_of_a_large_body(model_server, tmp_path, log):
    url = model_server.serve("/f/m.tar.xz", bytes(101 * MiB))
    assert fetch.download_file(url, str(tmp_path / "m.tar.xz")) is True
    lines = log[3:]
    # the first 1 MiB chunk is less than 1 %; after that one line per multiple of 5
    assert lines[0] == progress(0, 1, 101) and lines[-1] == progress(100, 101, 101)
    assert [line[1].split()[1] for line in lines] == ["%d%%" % p for p in range(0, 101, 5)]


def test_body_shorter_than_announced_raises_and_keeps_the_part(model_server, tmp_path, log):
    # urllib3 refuses a body cut short: a transport error for the caller; the
    # file keeps the whole chunks written before it
    url = model_server.serve("/f/m.tar.xz", b"a" * (MiB + MiB // 2), length=3 * MiB)
    target = tmp_path / "m.tar.xz"
    with pytest.raises(requests.exceptions.ChunkedEncodingError):
        fetch.download_file(url, str(target))
    assert target.read_bytes() == b"a" * MiB
    assert len(log) == 3  # 33 % is no multiple of 5


def test_decoded_body_shorter_than_announced(model_server, tmp_path, log):
    # the announced length counts the compressed bytes, the file the decoded ones
    raw = os.urandom(4000)
    packed = gzip.compress(raw)
    url = model_server.serve("/f/m.tar.xz", packed, headers={"Content-Encoding": "gzip"})
    target = tmp_path / "m.tar.xz"
    assert fetch.download_file(url, str(target)) is False
    assert target.read_bytes() == raw
    assert log[-1] == ("WARNING", "Download incomplete: %d/%d bytes" % (len(raw), len(packed)))


def test_length_that_is_not_a_number(model_server, tmp_path):
    url = model_server.serve("/f/m.tar.xz", b"abc", length="abc")
    target = tmp_path / "m.tar.xz"
    with pytest.raises(ValueError):
        fetch.download_file(url, str(target))
    assert not target.exists()


def test_storage_that_stalls(model_server, tmp_path, monkeypatch):
    monkeypatch.setattr(fetch, "DOWNLOAD_MODEL_TIMEOUT", 0.3)
    before = model_server.serve("/f/slow.tar.xz", b"x", delay=5)
    midway = model_server.serve("/f/m.tar.xz", b"y" * (3 * MiB), stall_after=MiB + 1000)
    with pytest.raises(requests.exceptions.ReadTimeout):
        fetch.download_file(before, str(tmp_path / "slow.tar.xz"))
    assert not (tmp_path / "slow.tar.xz").exists()
    with pytest.raises(requests.exceptions.ConnectionError):
        fetch.download_file(midway, str(tmp_path / "m.tar.xz"))
    assert (tmp_path / "m.tar.xz").read_bytes() == b"y" * MiB


def test_file_that_cannot_be_written(model_server, tmp_path):
    url = model_server.serve("/f/m.tar.xz", b"abc")
    with pytest.raises(FileNotFoundError):
        fetch.download_file(url, str(tmp_path / "no" / "m.tar.xz"))


# --- _safe_extract ----------------------------------------------------------------------

SYM, LNK, DIR = tarfile.SYMTYPE, tarfile.LNKTYPE, tarfile.DIRTYPE


@pytest.fixture(params=["tar filter", "no tar filter"])
def tar_filter(request, monkeypatch):
    """The tar module as the kit finds it: with the 'data' extraction filter,
    or as on interpreters that predate extraction filters."""
    if request.param == "tar filter":
        if not hasattr(tarfile, "data_filter"):
            pytest.skip("this interpreter's tar module has no extraction filters")
    else:
        monkeypatch.delattr(tarfile, "data_filter", raising=False)
        if hasattr(tarfile, "fully_trusted_filter"):  # what extraction without a filter did before
            monkeypatch.setattr(tarfile.TarFile, "extraction_filter", staticmethod(tarfile.fully_trusted_filter))
    return request.param


def test_extracts_files_dirs_and_inner_links(store, log, tar_filter):
    data = tar_bytes([
        ("data.txt", "hello"),
        ("subdir/nested.txt", "deep"),
        ("subdir/link", SYM, "nested.txt", 0o777),
        ("hard", LNK, "data.txt", 0o644),
        ("model/v2/w.bin", "w"),
        ("model/current", SYM, "v2", 0o777),
        ("model/./v2//x.bin", "x"),
        ("model/v3/up", SYM, "../../subdir/./nested.txt", 0o777),
        ("model/v3/later", SYM, "../v4/file", 0o777),
        ("model/v4/file", "4"),
        ("hard2", LNK, "model/v2/w.bin", 0o644),
    ])
    with open_archive(data) as tar:
        assert fetch._safe_extract(tar, str(store)) is None
    assert (store / "data.txt").read_text() == "hello"
    assert (store / "subdir" / "nested.txt").read_text() == "deep"
    assert os.readlink(store / "subdir" / "link") == "nested.txt"
    assert (store / "hard").read_text() == "hello"
    assert (store / "model" / "current" / "w.bin").read_text() == "w"
    assert (store / "model" / "v2" / "x.bin").read_text() == "x"
    assert (store / "model" / "v3" / "up").read_text() == "deep"
    assert (store / "model" / "v3" / "later").read_text() == "4"
    assert (store / "hard2").read_text() == "w"
    assert log == []


@pytest.mark.parametrize("target", ["relative", "through a link"])
def test_target_named_otherwise(store, monkeypatch, tar_filter, target):
    monkeypatch.chdir(store.parent)
    if target == "through a link":
        os.symlink("store", str(store.parent / "models"))
    path = {"relative": "store", "through a link": str(store.parent / "models")}[target]
    with open_archive(tar_bytes([("a/b.txt", "x"), ("a/l", SYM, "b.txt", 0o777), ("a/h", LNK, "a/b.txt", 0o644)])) as tar:
        fetch._safe_extract(tar, path)
    assert (store / "a" / "b.txt").read_text() == "x"
    assert (store / "a" / "l").read_text() == "x" and (store / "a" / "h").read_text() == "x"


# case -> (members that pass before it, the member refused).  "{sandbox}" is
# the store's parent, which holds outside.txt and outside_dir/.
TRAVERSAL = {
    "absolute name": ([], ("{sandbox}/evil_abs.txt", "x")),
    "dot-dot": ([], ("../evil.txt", "x")),
    "dot-dot inside": ([], ("sub/../../evil.txt", "x")),
    "the target itself": ([], (".", DIR, "", 0o755)),
    "symlink absolute": ([], ("link", SYM, "{sandbox}/outside_dir", 0o777)),
    "symlink relative": ([], ("link", SYM, "../outside_dir", 0o777)),
    "symlink deep": ([], ("a/b/link", SYM, "../../../outside.txt", 0o777)),
    "hard link relative": ([], ("hard", LNK, "../outside.txt", 0o644)),
    "hard link absolute": ([], ("hard", LNK, "{sandbox}/outside.txt", 0o644)),
    # each of these passes as text, and climbs out through links extracted before it
    "name through a link": ([("a/b/up", SYM, "..", 0o777)], ("a/b/up/../../evil.txt", "x")),
    "hard link named through a link": ([("a/b/up", SYM, "..", 0o777)], ("a/b/up/../../hard", LNK, "first.txt", 0o644)),
    "hard link target through a link": ([("a/b/up", SYM, "..", 0o777)],
                                        ("hard", LNK, "a/b/up/../../outside.txt", 0o644)),
    "chain of links": ([("q", DIR, "", 0o755), ("m/a", SYM, "../q", 0o777)], ("m/a/s", SYM, "../../outside_dir", 0o777)),
    # nothing is written through a link, even one that stays inside
    "file through an inner link": ([("v2/w.bin", "w"), ("current", SYM, "v2", 0o777)], ("current/extra.txt", "e")),
    "directory through an inner link": ([("v2/w.bin", "w"), ("current", SYM, "v2", 0o777)], ("current/d", DIR, "", 0o755)),
    "file over an inner link": ([("v2/w.bin", "w"), ("current", SYM, "v2/w.bin", 0o777)], ("current", "e")),
    "hard link over an inner link": ([("v2/w.bin", "w"), ("current", SYM, "v2/w.bin", 0o777)],
                                     ("current", LNK, "first.txt", 0o644)),
    "hard link to an inner link": ([("v2/w.bin", "w"), ("current", SYM, "v2/w.bin", 0o777)],
                                   ("hard", LNK, "current", 0o644)),
    "link target through an inner link": ([("v2/w.bin", "w"), ("current", SYM, "v2", 0o777)],
                                          ("l", SYM, "current/w.bin", 0o777)),
    # what is checked is the path the file system walks: no ".." after a name
    "dot-dot that stays inside": ([("sub/a.txt", "a")], ("sub/../inside.txt", "x")),
    "link with dot-dot after a name": ([("sub/a.txt", "a")], ("l", SYM, "sub/../first.txt", 0o777)),
    "hard link with dot-dot": ([("sub/a.txt", "a")], ("hard", LNK, "sub/../first.txt", 0o644)),
    "name too long to check": ([], ("/".join(["d" * 250] * 17) + "/f", "x")),
}


@pytest.mark.parametrize("case", list(TRAVERSAL))
def test_traversal_refused(store, log, tar_filter, case):
    sandbox = store.parent

    def placed(entry):
        return tuple(p.format(sandbox=sandbox) if isinstance(p, str) else p for p in entry)

    passing = [("first.txt", "1")] + [placed(e) for e in TRAVERSAL[case][0]]
    refused = placed(TRAVERSAL[case][1])
    later = [("link/evil.txt", "x"), ("m/a/s/evil", "x"), ("later.txt", "2")]
    before = snapshot(str(sandbox), str(store))
    with open_archive(tar_bytes(passing + [refused] + later)) as tar:
        with pytest.raises(Exception) as err:
            fetch._safe_extract(tar, str(store))
    assert type(err.value) is Exception
    assert str(err.value) == "Attempted path traversal in tar archive: " + refused[0]
    assert snapshot(str(sandbox), str(store)) == before
    assert (sandbox / "outside.txt").read_text() == "outside"
    # members before it stay; nothing of it or after it
    assert sorted(os.listdir(store)) == sorted({e[0].split("/")[0] for e in passing})


def test_existing_link_in_the_target_is_not_followed(store, tar_filter):
    os.symlink(str(store.parent / "outside_dir"), str(store / "shared"))
    with open_archive(tar_bytes([("shared/evil.txt", "x")])) as tar:
        with pytest.raises(Exception, match="^Attempted path traversal in tar archive: shared/evil.txt$"):
            fetch._safe_extract(tar, str(store))
    assert os.listdir(store.parent / "outside_dir") == []


def long_chain(top, planted):
    """Links that lead a later member past PATH_MAX: 17 rounds of a directory
    of a 247-character name with a short link "s" to it, so that "s/s/.../s"
    is short as text and longer than PATH_MAX on disk; then "X", 16 levels up
    from there, and a file that climbs from "X" as far as its text climbs back
    to `top`, followed by `planted`'s path as relative text.  A check that
    gives up on the resolved path past PATH_MAX finds every member inside;
    the kernel writes the file at `planted`."""
    long_name = "d" * 247
    entries = [(top, DIR, "", 0o755)] if top else []
    p = top + "/" if top else ""
    for _ in range(17):
        entries += [(p + long_name, DIR, "", 0o755), (p + "s", SYM, long_name, 0o777)]
        p += "s/"
    entries.append((p + "X", SYM, "../" * 16, 0o777))
    entries.append((p + "X/" + "../" * (p.count("/") + 1) + (top + "/" if top else "") + str(planted).lstrip("/"),
                    "planted"))
    return entries


def test_links_past_path_max_are_not_written_through(store, tar_filter):
    sandbox = store.parent
    planted = sandbox / "outside_dir" / "planted.txt"
    before = snapshot(str(sandbox), str(store))
    with open_archive(tar_bytes(long_chain("", planted))) as tar:
        with pytest.raises(Exception) as err:
            fetch._safe_extract(tar, str(store))
    assert str(err.value) == "Attempted path traversal in tar archive: s/" + "d" * 247
    assert not planted.exists() and snapshot(str(sandbox), str(store)) == before


def links_leading_out(root, inside):
    """The links under `root` that the file system resolves outside `inside`."""
    found = []
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            if os.path.islink(p) and not os.path.realpath(p).startswith(inside + os.sep):
                found.append(p)
    return found


# Links that each look inside when they are made and lead out once a later
# member has made a name they go through into a link.
LATER_MEANING = {
    "down then up": [("e", SYM, "a/b/c/d/../../x", 0o777), ("a/b/c/d", SYM, "../..", 0o777)],
    "sideways": [("e", SYM, "a/x/../../outside_dir", 0o777), ("b", DIR, "", 0o755), ("a/x", SYM, "../b", 0o777)],
}


@pytest.mark.parametrize("case", list(LATER_MEANING))
def test_links_whose_meaning_a_later_member_changes(store, tar_filter, case):
    with open_archive(tar_bytes([("first.txt", "1")] + LATER_MEANING[case])) as tar:
        with pytest.raises(Exception, match="^Attempted path traversal in tar archive: e$"):
            fetch._safe_extract(tar, str(store))
    assert links_leading_out(str(store), str(store)) == []


@pytest.mark.parametrize(
    "entries, result",
    [
        ([("m/w.bin", "w")] + [("m/" + e[0],) + e[1:] for e in LATER_MEANING["down then up"]], None),
        ([("m/w.bin", "w")] + LATER_MEANING["down then up"] + [("m/../../evil.txt", "x")], None),
        ([("m/w.bin", "w"), ("m/ok", SYM, "w.bin", 0o777), ("m/sub/up", SYM, "../w.bin", 0o777)], "m"),
    ],
    ids=["inside the model", "beside the model, then a member refused", "inner links"],
)
def test_download_leaves_nothing_outside_the_model(model_server, store, log, entries, result):
    url = model_server.serve("/files/m.tar.xz", tar_bytes(entries))
    before = snapshot(str(store.parent), str(store))
    got = fetch.download_url(url)
    assert got == (result and str(store / result))
    assert os.listdir(store) == ([result] if result else [])
    assert links_leading_out(str(store), str(store / "m")) == []
    assert snapshot(str(store.parent), str(store)) == before


def test_download_through_links_past_path_max(model_server, store, log, tar_filter):
    sandbox = store.parent
    planted = sandbox / "outside_dir" / "planted.txt"
    before = snapshot(str(sandbox), str(store))
    url = model_server.serve("/files/m.tar.xz", tar_bytes(long_chain("m", planted)))
    assert fetch.download_url(url) is None
    assert log[-1] == ("WARNING", "Failed to extracting tarxz %s - Attempted path traversal in tar archive: m/s/%s"
                       % (store / "m.tar.xz", "d" * 247))
    assert not planted.exists() and snapshot(str(sandbox), str(store)) == before
    assert os.listdir(store) == []


@pytest.mark.parametrize(
    "entry",
    [
        ("dev", tarfile.CHRTYPE, "", 0o666),
        ("fifo", tarfile.FIFOTYPE, "", 0o644),
        ("abs_inside", SYM, "{store}/first.txt", 0o777),
        ("hard_abs_inside", LNK, "{store}/first.txt", 0o644),
    ],
    ids=["device", "fifo", "absolute link inside", "absolute hard link inside"],
)
def test_special_files_and_absolute_links_are_refused(store, tar_filter, entry):
    # what the tar module's 'data' filter refuses, refused whatever the tar module offers
    sandbox = store.parent
    entry = tuple(p.format(store=store) if isinstance(p, str) else p for p in entry)
    before = snapshot(str(sandbox), str(store))
    with open_archive(tar_bytes([("first.txt", "1"), entry, ("later.txt", "2")])) as tar:
        with pytest.raises(Exception) as err:
            fetch._safe_extract(tar, str(store))
    assert type(err.value) is Exception
    assert str(err.value) == "Attempted path traversal in tar archive: " + entry[0]
    assert snapshot(str(sandbox), str(store)) == before
    assert os.listdir(store) == ["first.txt"]


@pytest.mark.parametrize("mode", [0o4755, 0o2755, 0o6777, 0o1777])
def test_special_mode_bits_are_cleared(store, mode):
    if not hasattr(tarfile, "data_filter"):
        pytest.skip("this interpreter's tar module has no extraction filters")
    with open_archive(tar_bytes([("tool", tarfile.REGTYPE, "", mode)])) as tar:
        fetch._safe_extract(tar, str(store))
    got = stat.S_IMODE(os.stat(store / "tool").st_mode)
    assert got & 0o7022 == 0 and got & 0o700 == (mode & 0o700)


def test_safe_extract_arguments(store):
    with open_archive(tar_bytes([("a", "x")])) as tar:
        with pytest.raises(TypeError, match="Argument 'path' has incorrect type"):
            fetch._safe_extract(tar, store)
    with pytest.raises(AttributeError):
        fetch._safe_extract([types.SimpleNamespace(name="a")], str(store))
    odd = tarfile.TarInfo("a")
    odd.name = 5
    with pytest.raises(TypeError, match="expected str, got int"):
        fetch._safe_extract([odd], str(store))
    with open_archive(tar_bytes([("a", "x")])) as tar:
        with pytest.raises(TypeError, match="Argument 'model' has incorrect type"):
            fetch._safe_extract(tar, str(store), model=b"a")
    for model in ["", ".", "..", "a/b"]:
        with open_archive(tar_bytes([("a", "x")])) as tar:
            with pytest.raises(ValueError, match="^model must name one directory below path, not "):
                fetch._safe_extract(tar, str(store), model=model)
    assert os.listdir(store) == []


# --- what is made is what was checked ------------------------------------------------------------

DATA_FILTER = getattr(tarfile, "data_filter", None)


def member(name, kind=tarfile.REGTYPE, data=b"", link="", mode=0o644, **attrs):
    """A member for `archive`: its TarInfo (any attribute given by keyword)
    and, for a regular file, its data."""
    info = tarfile.TarInfo(name)
    info.type, info.linkname, info.mode, info.mtime = kind, link, mode, 1_700_000_000
    for key, value in attrs.items():
        setattr(info, key, value)
    if isinstance(data, str):
        data = data.encode()
    if info.isreg():
        info.size = len(data)  # (a sparse member's real size comes from its pax header)
    return info, data


def archive(*members):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:xz", format=tarfile.PAX_FORMAT, preset=1) as tar:
        for info, data in members:
            tar.addfile(info, io.BytesIO(data) if info.isreg() else None)
    return out.getvalue()


def with_link(info, linkname):
    info = copy.copy(info)
    info.linkname = linkname
    return info


def kind_at(path):
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return None
    for test, kind in [(stat.S_ISLNK, "link"), (stat.S_ISDIR, "dir"), (stat.S_ISREG, "file"), (stat.S_ISFIFO, "fifo")]:
        if test(st.st_mode):
            return kind
    return "other"


def foreign_or_open(root):
    """Entries under `root` owned by someone else than this process, or
    files with setuid, setgid, sticky or others' write bits."""
    found = []
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            st = os.lstat(os.path.join(dirpath, name))
            if (st.st_uid, st.st_gid) != (os.getuid(), os.getgid()):
                found.append((name, st.st_uid, st.st_gid))
            if stat.S_ISREG(st.st_mode) and st.st_mode & 0o7002:
                found.append((name, oct(stat.S_IMODE(st.st_mode))))
    return found


DEEP = "m/" + "/".join("d%d" % i for i in range(12))
# a link text past PATH_MAX that, read without its "./" components, names m/a/b/.../k/x
PAST_PATH_MAX = "./" * 2100 + "a/b/c/d/e/f/g/h/i/j/k/x"
NAMED_BY_IT = "m/a/b/c/d/e/f/g/h/i/j/k/x"

# Archives in which the tar module, failing to make a member, makes another
# one in its place or skips it: case -> (members after "m/", the member
# refused, what stands at its name afterwards).  "{outside}" is the path of the sandbox's outside.txt without its
# leading "/".
MADE_IN_PLACE = {
    # the link over the directory fails; the hard link to the directory then
    # makes that link at m/h, and sets m/h's mode and time through it
    "a: link over a directory, then a hard link to the name": (
        [member(DEEP, DIR), member(DEEP, SYM, link="../" * 11 + "{outside}", mode=0o777),
         member("m/h", LNK, link=DEEP, mode=0o644, mtime=0)], DEEP, "dir"),
    "hard link to a directory": ([member("m/d", DIR), member("m/h", LNK, link="m/d")], "m/h", None),
    "hard link to a name made later": ([member("m/h", LNK, link="m/later"), member("m/later", data="x")], "m/h", None),
    # the link text is too long to make; the member it names is made in its place
    "b: link text past PATH_MAX naming a link": (
        [member("m/t", SYM, link=PAST_PATH_MAX, mode=0o777),
         member(NAMED_BY_IT, SYM, link="../" * 11 + "etc/passwd", mode=0o777)], "m/t", None),
    "c: link text past PATH_MAX naming a setuid file": (
        [member("m/t", SYM, link=PAST_PATH_MAX, mode=0o777),
         member(NAMED_BY_IT, data="payload", mode=0o6777, uid=4242, gid=4242)], "m/t", None),
    "d: link over a directory, its target not in the archive": (
        [member("m/weights", DIR), member("m/weights", SYM, link="not-in-the-archive", mode=0o777)],
        "m/weights", "dir"),
    "file over a directory": ([member("m/weights", DIR), member("m/weights", data="w")], "m/weights", "dir"),
    "directory over a file": ([member("m/weights", data="w"), member("m/weights", DIR)], "m/weights", "file"),
}


@pytest.mark.parametrize("route", ["_safe_extract", "download_url"])
@pytest.mark.parametrize("case", list(MADE_IN_PLACE))
def test_member_that_cannot_be_made_is_refused(model_server, store, log, tar_filter, case, route):
    sandbox = store.parent
    outside = sandbox / "outside.txt"
    os.chmod(outside, 0o600)
    os.utime(outside, (1_500_000_000, 1_500_000_000))
    members, refused, left = MADE_IN_PLACE[case]
    shown = str(outside).lstrip("/")
    members = [(with_link(info, info.linkname.format(outside=shown)), data) for info, data in members]
    body = archive(member("m", DIR), *members, member("m/later.txt", data="later"))
    before = snapshot(str(sandbox), str(store))
    message = "Attempted path traversal in tar archive: " + refused
    if route == "_safe_extract":
        with open_archive(body) as tar:
            with pytest.raises(Exception) as err:
                fetch._safe_extract(tar, str(store), model="m")
        assert type(err.value) is Exception and str(err.value) == message
        assert kind_at(store / refused) == left and not (store / "m" / "later.txt").exists()
    else:
        url = model_server.serve("/files/m.tar.xz", body)
        assert fetch.download_url(url) is None
        assert log[-1] == ("WARNING", "Failed to extracting tarxz %s - %s" % (store / "m.tar.xz", message))
        assert os.listdir(store) == []
    st = os.stat(outside)
    assert (stat.S_IMODE(st.st_mode), st.st_mtime, outside.read_text()) == (0o600, 1_500_000_000, "outside")
    assert snapshot(str(sandbox), str(store)) == before
    assert links_leading_out(str(store), str(store)) == []
    assert foreign_or_open(str(store)) == []


def test_directory_refused_over_a_file_keeps_the_file(store, tar_filter):
    with open_archive(archive(member("m/w", data="w"), member("m/w/inner", data="i"))) as tar:
        with pytest.raises(Exception, match="^Attempted path traversal in tar archive: m/w/inner$"):
            fetch._safe_extract(tar, str(store))
    assert (store / "m" / "w").read_text() == "w"


# What stands at a member's name when the member comes, made by the members
# before it ("fifo": put there on disk beforehand), and the member itself.
THERE = {
    "nothing": [],
    "file": [member("m/x", data="old")],
    "hard-linked file": [member("m/x", data="old"), member("m/sib", LNK, link="m/x")],
    "directory": [member("m/x", DIR)],
    "symbolic link": [member("m/x", SYM, link="t", mode=0o777)],
    "fifo": None,
}
KIND_THERE = {"nothing": None, "file": "file", "hard-linked file": "file", "directory": "dir", "symbolic link": "link",
              "fifo": "fifo"}
COMING = {
    "file": member("m/x", data="new"),
    "directory": member("m/x", DIR),
    "symbolic link": member("m/x", SYM, link="t", mode=0o777),
    "hard link": member("m/x", LNK, link="m/t"),
}
# (there, coming) pairs refused; every other pair is made, replacing what
# stood there (a directory over a directory keeps it)
CLASHES_REFUSED = {
    ("file", "directory"), ("hard-linked file", "directory"), ("fifo", "directory"), ("symbolic link", "directory"),
    ("directory", "file"), ("directory", "symbolic link"), ("directory", "hard link"),
    ("symbolic link", "file"), ("symbolic link", "hard link"),
}


@pytest.mark.parametrize("coming", list(COMING))
@pytest.mark.parametrize("there", list(THERE))
def test_what_stands_at_the_name(store, tar_filter, there, coming):
    x = store / "m" / "x"
    if THERE[there] is None:
        (store / "m").mkdir()
        os.mkfifo(str(x))
    body = archive(member("m/t", data="target"), *(THERE[there] or []), COMING[coming], member("m/after", data="a"))
    with open_archive(body) as tar:
        if (there, coming) in CLASHES_REFUSED:
            with pytest.raises(Exception) as err:
                fetch._safe_extract(tar, str(store))
            assert type(err.value) is Exception and str(err.value) == "Attempted path traversal in tar archive: m/x"
            assert kind_at(x) == KIND_THERE[there] and not (store / "m" / "after").exists()
        else:
            fetch._safe_extract(tar, str(store))
            assert (store / "m" / "after").read_text() == "a"
            if coming == "file":
                assert kind_at(x) == "file" and x.read_text() == "new"
            elif coming == "directory":
                assert kind_at(x) == "dir"
            elif coming == "symbolic link":
                assert os.readlink(x) == "t"
            else:
                assert kind_at(x) == "file" and os.path.samefile(x, store / "m" / "t")
    if there == "hard-linked file":  # replacing a name leaves the file of its other names alone
        assert (store / "m" / "sib").read_text() == "old"
    assert (store / "m" / "t").read_text() == "target"


def tree(root):
    """Every entry under `root` as it matters to a model: kind, mode, owner,
    a file's data and modification time, a link's text; and the groups of
    names that share one file."""
    found, files = {}, {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                found[rel] = ("link", os.readlink(path), st.st_uid, st.st_gid)
            elif stat.S_ISDIR(st.st_mode):
                found[rel] = ("dir", oct(stat.S_IMODE(st.st_mode)), st.st_uid, st.st_gid)
            else:
                with open(path, "rb") as f:
                    data = f.read()
                found[rel] = ("file", oct(stat.S_IMODE(st.st_mode)), st.st_uid, st.st_gid, st.st_mtime_ns, data)
                files.setdefault(st.st_ino, []).append(rel)
    return found, sorted(sorted(names) for names in files.values() if len(names) > 1)


def tar_module_extract(body, dest):
    """What the tar module itself makes of an archive, member by member,
    with its 'data' filter."""
    with open_archive(body) as tar:
        for info in tar:
            tar.extract(info, path=dest, filter=DATA_FILTER)


def ordinary_model():
    sparse = {"GNU.sparse.map": "0,3,70000,3", "GNU.sparse.size": "70003", "GNU.sparse.name": "m/sparse.bin"}
    return archive(
        member("m", DIR, mode=0o700, uid=4242, gid=4343, uname="daemon", gname="daemon"),
        member("m/weights.bin", data=bytes(range(256)) * 5000, uid=4242, gid=4343, uname="daemon", gname="daemon"),
        member("m/config/deep/er/model.cfg", data="cfg", mode=0o640, mtime=1_600_000_000),
        member("m/run.sh", data="#!/bin/sh\n", mode=0o775),
        member("m/labels.txt", data="person\ncar\n", mode=0o600, mtime=1_234_567_890.123456789),
        member("m/old.txt", data="old", mtime=-86_400),
        member("m/empty", data=""),
        member("m/sparse.bin", data="abcdef", pax_headers=sparse),
        member("m/current", SYM, link="config", mode=0o777),
        member("m/config/up", SYM, link="../labels.txt", mode=0o777),
        member("m/config/deep/er/cfg", SYM, link="model.cfg", mode=0o777),
        member("m/labels-copy", LNK, link="m/labels.txt", mode=0o644, mtime=1_000_000_000),
        member("m/again.txt", data="first"),
        member("m/again.txt", data="second"),
        member("m/tools", DIR, mode=0o1777),
        member("m/tools/run", LNK, link="m/run.sh", mode=0o755),
    )


@pytest.mark.skipif(DATA_FILTER is None, reason="this interpreter's tar module has no extraction filters")
@pytest.mark.parametrize("mode", ["r:xz", "r|xz"])
def test_ordinary_model_unpacks_as_the_data_filter_makes_it(store, tmp_path, tar_filter, mode):
    body = ordinary_model()
    reference = tmp_path / "reference"
    tar_module_extract(body, str(reference))
    with tarfile.open(fileobj=io.BytesIO(body), mode=mode) as tar:
        fetch._safe_extract(tar, str(store), model="m")
    made, shared = tree(str(store))
    assert (made, shared) == tree(str(reference))
    # and what that is, spelled out
    assert shared == [["m/labels-copy", "m/labels.txt"], ["m/run.sh", "m/tools/run"]]
    assert made["m/sparse.bin"][-1] == b"abc" + bytes(69_997) + b"def"
    assert made["m/weights.bin"][-1] == bytes(range(256)) * 5000
    assert made["m/again.txt"][-1] == b"second"
    assert {entry[2:4] for entry in made.values()} == {(os.getuid(), os.getgid())}
    assert made["m/old.txt"][4] == -86_400 * 10 ** 9
    assert made["m/labels.txt"][1:5] == ("0o644", os.getuid(), os.getgid(), 10 ** 18)  # the hard link's own
    assert made["m/run.sh"][1] == "0o755" and made["m/config/deep/er/model.cfg"][1] == "0o640"
    umask = os.umask(0)
    os.umask(umask)
    assert {e[1] for e in made.values() if e[0] == "dir"} == {oct(0o777 & ~umask)}


# archive mode -> mode made, for a regular file and for a hard link
@pytest.mark.parametrize(
    "mode, made",
    [
        (0o644, 0o644), (0o755, 0o755), (0o600, 0o600), (0o4755, 0o755), (0o2755, 0o755), (0o6777, 0o755),
        (0o1777, 0o755), (0o777, 0o755), (0o666, 0o644), (0o000, 0o600), (0o070, 0o640), (0o100, 0o700),
        (0o711, 0o711), (0o7777, 0o755),
    ],
)
def test_file_modes(store, tar_filter, mode, made):
    body = archive(member("f", data="f", mode=mode, uid=4242, gid=4242),
                   member("t", data="t"), member("h", LNK, link="t", mode=mode, uid=4242))
    with open_archive(body) as tar:
        fetch._safe_extract(tar, str(store))
    for name in ("f", "h"):
        st = os.stat(store / name)
        assert (oct(stat.S_IMODE(st.st_mode)), st.st_uid, st.st_gid) == (oct(made), os.getuid(), os.getgid())


def set_by_utime(tmp_path, mtime):
    """The modification time that os.utime gives for `mtime`."""
    probe = tmp_path / "probe"
    probe.write_bytes(b"")
    os.utime(probe, (mtime, mtime))
    return os.stat(probe).st_mtime_ns


# a member's mtime (as a pax header, read back as the tar module reads it)
# -> set as os.utime sets it, or left (the time the file was made)
@pytest.mark.parametrize(
    "mtime, set_",
    [
        ("0", True), ("1234567890", True), ("-86400", True), ("1234567890.5", True), ("-0.25", True),
        ("1234567890.123456789", True), ("1e300", False), ("-1e300", False), ("nan", False), ("inf", False),
        ("1180591620717411303424", False),
    ],
)
def test_file_times(store, tmp_path, tar_filter, mtime, set_):
    body = archive(member("f", data="f", pax_headers={"mtime": mtime}), member("d", DIR, pax_headers={"mtime": mtime}))
    with open_archive(body) as tar:
        read = next(iter(tar)).mtime
    start = time.time_ns()
    with open_archive(body) as tar:
        fetch._safe_extract(tar, str(store))
    for name in ("f", "d"):
        got = os.stat(store / name).st_mtime_ns
        if set_:
            assert got == set_by_utime(tmp_path, read)
        else:
            assert start - 10 ** 9 <= got <= time.time_ns() + 10 ** 9


class Listed:
    """An archive stand-in: `members` in order, and each regular member's
    data as `source(member)` gives it."""

    def __init__(self, members, source):
        self.members, self.source = members, source

    def __iter__(self):
        return iter(self.members)

    def extractfile(self, info):
        return self.source(info)


class Reader(io.RawIOBase):
    def __init__(self, chunks):
        self.chunks = list(chunks)

    def read(self, size=-1):
        chunk = self.chunks.pop(0)
        if isinstance(chunk, BaseException):
            raise chunk
        return chunk


def odd(name="f", **changes):
    info = tarfile.TarInfo(name)
    info.size = 4
    for key, value in changes.items():
        setattr(info, key, value)
    return info


# member (or member and data source) -> mode made, or the error
ODD_MEMBERS = {
    "mode None": (odd(mode=None), 0o666),
    "mode far beyond 16 bits": (odd(mode=2 ** 100 + 0o4644), 0o644),
    "negative mode": (odd(mode=-1), 0o755),
    "mode not an integer": (odd(mode=1.5), TypeError),
    "mtime None": (odd(mtime=None), 0o644),
    "mtime past any time_t": (odd(mtime=2 ** 80), 0o644),
    "mtime before any time_t": (odd(mtime=-2 ** 80), 0o644),
    "mtime a text": (odd(mtime="soon"), TypeError),
    "name with NUL": (odd(name="a\0b"), Exception),
    "link text with NUL": (odd(name="l", type=SYM, linkname="a\0b"), Exception),
    "unknown type": (odd(type=b"Z"), Exception),
    "block device": (odd(type=tarfile.BLKTYPE), Exception),
    "huge size": (odd(size=2 ** 80), 0o644),
    "no data": ((odd(), lambda info: None), TypeError),
    "data as text": ((odd(), lambda info: Reader(["text"])), TypeError),
    "read error": ((odd(), lambda info: Reader([b"ab", OSError(5, "Input/output error")])), OSError),
}


@pytest.mark.parametrize("case", list(ODD_MEMBERS))
def test_odd_member_values(store, case):
    entry, expected = ODD_MEMBERS[case]
    info, source = entry if isinstance(entry, tuple) else (entry, lambda info: Reader([b"data", b""]))
    listed = Listed([info], source)
    if isinstance(expected, type):
        with pytest.raises(expected) as err:
            fetch._safe_extract(listed, str(store))
        if expected is Exception:
            assert type(err.value) is Exception and str(err.value).startswith("Attempted path traversal")
    else:
        fetch._safe_extract(listed, str(store))
        umask = os.umask(0)
        os.umask(umask)
        made = stat.S_IMODE(os.stat(store / "f").st_mode)
        assert oct(made) == oct(expected & ~umask if case == "mode None" else expected)
        assert (store / "f").read_bytes() == b"data"


WRITE_LIMIT = textwrap.dedent(r"""
    import errno, io, logging, os, resource, signal, sys, tarfile
    from tarn_sdk.model import fetch

    store, archive = sys.argv[1], sys.argv[2]
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))
    with tarfile.open(archive, "r:xz") as tar:
        try:
            fetch._safe_extract(tar, store)
        except OSError as e:
            print(type(e).__name__, errno.errorcode[e.errno], e.filename)
    os.rename(archive, os.path.join(store, "m.tar.xz"))
    lines = []
    handler = logging.Handler()
    handler.emit = lambda record: lines.append(record.getMessage())
    fetch.logger.addHandler(handler)
    fetch.BASE_MODEL_DIR = store
    print(fetch.download_url("http://127.0.0.1:9/m.tar.xz"))
    print(lines[-1])
    print(sorted(os.listdir(store)))
""")


def test_write_failure_is_an_os_error(tmp_path):
    # a file larger than the process may write: a genuine failure of the store
    store = tmp_path / "store"
    store.mkdir()
    body = archive(member("m/small", data="s"), member("m/big.bin", data=bytes(MiB)))
    (tmp_path / "m.tar.xz").write_bytes(body)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", WRITE_LIMIT, str(store), str(tmp_path / "m.tar.xz")], env=env,
                         capture_output=True, text=True, timeout=60)
    big = str(store / "m" / "big.bin")
    assert out.stdout.splitlines() == [
        "OSError EFBIG " + big,
        "None",
        "Failed to extracting tarxz %s - [Errno 27] File too large: '%s'" % (store / "m.tar.xz", big),
        "[]",
    ], out.stderr


def test_target_directory(tmp_path, tar_filter):
    # a missing target is made, as the tar module makes it; a file in its way is an error
    target = tmp_path / "new" / "deeper"
    with open_archive(archive(member("a/b", data="b"))) as tar:
        fetch._safe_extract(tar, str(target))
    assert (target / "a" / "b").read_text() == "b"
    (tmp_path / "file").write_text("x")
    with open_archive(archive(member("a/b", data="b"))) as tar:
        with pytest.raises(NotADirectoryError) as err:
            fetch._safe_extract(tar, str(tmp_path / "file" / "t"))
    assert err.value.filename == str(tmp_path / "file" / "t")


def test_unpacking_keeps_memory_flat(store, tmp_path):
    regular = archive(member("m", DIR), member("m/a", data="a" * 5000), member("m/l", SYM, link="a", mode=0o777),
                      member("m/h", LNK, link="m/a"), member("m/a", data="again"))
    refused = archive(*MADE_IN_PLACE["d: link over a directory, its target not in the archive"][0])
    (tmp_path / "file").write_text("x")

    def unpack(body, target, error=None):
        with open_archive(body) as tar:
            try:
                fetch._safe_extract(tar, target)
            except Exception as e:
                assert type(e) is error

    assert_flat([
        (lambda: unpack(regular, str(store)), 300),
        (lambda: unpack(refused, str(store), Exception), 300),
        (lambda: unpack(regular, str(tmp_path / "file" / "t"), NotADirectoryError), 300),
        (lambda: fetch._safe_extract(Listed([odd()], lambda info: Reader([b"x" * 100, b""])), str(store)), 300),
    ], warmup=50)


# --- download_url -------------------------------------------------------------------------

def extract_log(archive, store):
    return ("INFO", "Extracting model file - %s to %s" % (archive, store))


def test_download_and_unpack(model_server, store, log):
    url = model_server.serve("/files/model.tar.xz", model_archive()) + "?sig=a%2Fb#frag"
    assert fetch.download_url(url) == str(store / "model")
    assert sorted(os.listdir(store)) == ["model"]
    assert sorted(os.listdir(store / "model")) == ["labels.txt", "weights.bin"]
    archive = str(store / "model.tar.xz")
    size = len(model_archive())
    assert log == [
        ("INFO", "Downloading..."),
        ("INFO", "\tcloud url: " + url),
        ("INFO", "\ttar.xz file: " + archive),
        progress(100, 0, size // MiB),
        extract_log(archive, store),
        ("INFO", "Finished the downloading"),
    ]
    assert model_server.paths() == ["/files/model.tar.xz?sig=a%2Fb"]


@pytest.mark.parametrize(
    "path, name",
    [
        ("/models/", ""),
        ("", ""),
        ("/models/.", "."),
        ("/models/..", ".."),
        ("/models/.tar.xz", ""),
        ("/models/..tar.xz", "."),
        ("/models/...tar.xz", ".."),
        ("/models/.tar.xz.tar.xz", ""),
    ],
)
def test_url_that_names_no_model(model_server, tmp_path, monkeypatch, log, path, name):
    # joined to the store, such a name would be the store or its parent
    base = tmp_path / "models"
    monkeypatch.setattr(fetch, "BASE_MODEL_DIR", str(base))
    url = model_server.base + path + "?sig=1"
    assert fetch.download_url(url) is None
    assert log == [("WARNING", "Failed to download from %s - no model name in the url path ('%s')" % (url, name))]
    assert model_server.requests == [] and os.listdir(tmp_path) == []


def test_existing_model_dir_is_reused(model_server, store, log):
    (store / "model").mkdir()
    (store / "model" / "mine.txt").write_text("x")
    url = model_server.serve("/files/model.tar.xz", model_archive())
    assert fetch.download_url(url) == str(store / "model")
    assert model_server.requests == [] and os.listdir(store / "model") == ["mine.txt"]
    assert log == [("INFO", "model dir already exists, skipping download - " + str(store / "model"))]


KILLED_WHILE_UNPACKING = textwrap.dedent(r"""
    import os, signal, sys
    from tarn_sdk.model import fetch

    fetch.BASE_MODEL_DIR = sys.argv[1]

    def killed(tar, path, model):
        tar.extract(tar.next(), path=path)
        os.kill(os.getpid(), signal.SIGKILL)

    fetch._safe_extract = killed
    fetch.download_url(sys.argv[2])
""")


def test_unpacking_cut_short_by_a_kill_is_done_again(model_server, store, log):
    url = model_server.serve("/files/model.tar.xz", model_archive())
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", KILLED_WHILE_UNPACKING, str(store), url], env=env, timeout=60)
    assert out.returncode == -9
    assert sorted(os.listdir(store)) == ["model", "model.tar.xz"] and os.listdir(store / "model") == ["weights.bin"]
    assert fetch.download_url(url) == str(store / "model")
    assert sorted(os.listdir(store / "model")) == ["labels.txt", "weights.bin"]
    assert os.listdir(store) == ["model"] and len(model_server.requests) == 1
    assert log[0] == ("INFO", "model dir left incomplete, unpacking again - " + str(store / "model"))
    assert log[1] == ("INFO", "tar.xz file already exists - " + str(store / "model.tar.xz"))


def test_plain_file_at_the_model_path_is_replaced(model_server, store, log):
    (store / "model").write_text("not a dir")
    url = model_server.serve("/files/model.tar.xz", model_archive())
    assert fetch.download_url(url) == str(store / "model")
    assert (store / "model" / "labels.txt").exists()
    assert log[0] == ("INFO", "remove model file (not a directory) - " + str(store / "model"))


def test_empty_archive_on_disk_is_fetched_again(model_server, store, log):
    url = model_server.serve("/files/model.tar.xz", model_archive(files=[("new.txt", "new")]))
    (store / "model.tar.xz").write_bytes(b"")
    assert fetch.download_url(url) == str(store / "model")
    assert (store / "model" / "new.txt").exists() and len(model_server.requests) == 1
    archive = str(store / "model.tar.xz")
    assert log[:3] == [("INFO", "tar.xz file already exists - " + archive),
                       ("INFO", "tar.xz is invalid, re-downloading - " + archive),
                       ("INFO", "Downloading...")]


def test_valid_archive_on_disk_is_unpacked_without_request(model_server, store, log):
    (store / "model.tar.xz").write_bytes(model_archive(files=[("old.txt", "old")]))
    url = model_server.serve("/files/model.tar.xz", b"unused")
    assert fetch.download_url(url) == str(store / "model")
    assert (store / "model" / "old.txt").read_text() == "old"
    assert model_server.requests == [] and not (store / "model.tar.xz").exists()
    archive = str(store / "model.tar.xz")
    assert log == [("INFO", "tar.xz file already exists - " + archive), extract_log(archive, store),
                   ("INFO", "Finished the downloading")]


def test_archive_cannot_plant_another_model(model_server, store, log):
    planting = model_server.serve("/files/a.tar.xz", tar_bytes([("a/x.pb", "a"), ("b/model.weights", "planted")]))
    assert fetch.download_url(planting) is None
    archive = store / "a.tar.xz"
    assert log[-1] == ("WARNING", "Failed to extracting tarxz %s - Attempted path traversal in tar archive: "
                                  "b/model.weights" % archive)
    assert os.listdir(store) == []
    real = model_server.serve("/files/b.tar.xz", tar_bytes([("b/model.weights", "real")]))
    assert fetch.download_url(real) == str(store / "b")
    assert (store / "b" / "model.weights").read_text() == "real"


# An archive whose own directory is not what it unpacks: (url path, members,
# the member refused or None when the archive ends without the directory).
WITHOUT_ITS_DIRECTORY = {
    "another top directory": ("/files/model.tar.xz", model_archive(top="renamed"), "renamed/weights.bin"),
    "files beside the directory": ("/files/model.tar.xz", tar_bytes([("model/a", "a"), ("b.txt", "b")]), "b.txt"),
    "the store itself": ("/files/model.tar.xz", tar_bytes([(".", DIR, "", 0o755)]), "."),
    "a file of the model's name": ("/files/model.tar.xz", tar_bytes([("model", "x")]), "model"),
    "a link of the model's name": ("/files/model.tar.xz", tar_bytes([("model", SYM, "model", 0o777)]), "model"),
    "a name without .tar.xz": ("/files/model.zip", model_archive(), "model/weights.bin"),
    "no members": ("/files/model.tar.xz", tar_bytes([]), None),
}


@pytest.mark.parametrize("case", list(WITHOUT_ITS_DIRECTORY))
def test_archive_without_its_own_directory(model_server, store, log, case):
    path, body, refused = WITHOUT_ITS_DIRECTORY[case]
    url = model_server.serve(path, body)
    assert fetch.download_url(url) is None
    archive = str(store / os.path.basename(path))
    reason = ("Attempted path traversal in tar archive: " + refused if refused
              else "the archive holds no directory " + os.path.basename(path).replace(".tar.xz", ""))
    assert log[-1] == ("WARNING", "Failed to extracting tarxz %s - %s" % (archive, reason))
    assert os.listdir(store) == []


@pytest.mark.parametrize("damage", ["truncated", "not xz", "traversal"])
def test_failed_unpacking_cleans_up(model_server, store, log, damage):
    good = model_archive(files=[("a.bin", os.urandom(300_000)), ("b.txt", "b")])
    body = {
        "truncated": good[: len(good) // 2],
        "not xz": b"PK\x03\x04 this is a zip, not an xz archive",
        "traversal": tar_bytes([("model/a.txt", "a"), ("other/keep.txt", "k"), ("model/../../evil.txt", "x")]),
    }[damage]
    url = model_server.serve("/files/model.tar.xz", body)
    assert fetch.download_url(url) is None
    assert not (store / "model.tar.xz").exists() and not (store / "model").exists()
    assert not (store.parent / "evil.txt").exists()
    archive = str(store / "model.tar.xz")
    assert log[-1][0] == "WARNING" and log[-1][1].startswith("Failed to extracting tarxz %s - " % archive)
    assert extract_log(archive, store) in log


def test_interrupted_unpacking_leaves_no_model_dir(model_server, store, monkeypatch):
    url = model_server.serve("/files/model.tar.xz", model_archive())
    real = fetch._safe_extract

    def interrupted(tar, path, model):
        tar.extract(tar.next(), path=path)
        assert os.path.isdir(os.path.join(path, "model"))
        raise KeyboardInterrupt

    monkeypatch.setattr(fetch, "_safe_extract", interrupted)
    with pytest.raises(KeyboardInterrupt):
        fetch.download_url(url)
    assert os.listdir(store) == []
    monkeypatch.setattr(fetch, "_safe_extract", real)
    assert fetch.download_url(url) == str(store / "model")


def test_cut_off_download_is_never_taken_for_a_model(model_server, store, log):
    body = model_archive(files=[("w.bin", os.urandom(3 * MiB))])
    url = model_server.serve("/files/model.tar.xz", body[: MiB + 5000], length=len(body))
    # 1: the body is cut short: transport error, the part stays
    assert fetch.download_url(url) is None
    assert log[-1][1].startswith("Failed to download from %s - " % url)
    assert (store / "model.tar.xz").stat().st_size == MiB and not (store / "model").exists()
    # 2: the part looks like xz to libmagic, fails to unpack and is removed
    assert fetch.download_url(url) is None
    assert os.listdir(store) == []
    # 3: downloaded again, whole this time
    model_server.serve("/files/model.tar.xz", body)
    assert fetch.download_url(url) == str(store / "model")
    assert (store / "model" / "w.bin").stat().st_size == 3 * MiB


def test_download_failures_give_none(model_server, store, monkeypatch, log):
    monkeypatch.setattr(fetch, "DOWNLOAD_MODEL_TIMEOUT", 0.3)
    missing = model_server.serve("/files/gone.tar.xz", b"no", status=404)
    stalled = model_server.serve("/files/stalled.tar.xz", b"z" * 10_000, stall_after=100)
    assert fetch.download_url(missing) is None
    assert log[-1] == ("WARNING", "failed downloading status code: 404")
    assert fetch.download_url(stalled) is None
    assert log[-1][1].startswith("Failed to download from %s - " % stalled)
    assert sorted(os.listdir(store)) == ["stalled.tar.xz"]
    assert fetch.download_url("http://[::1/x.tar.xz") is None
    assert log[-1] == ("WARNING", "Failed to download from http://[::1/x.tar.xz - Invalid IPv6 URL")


def test_store_is_created_or_reported(model_server, tmp_path, monkeypatch, log):
    url = model_server.serve("/files/model.tar.xz", model_archive())
    nested = tmp_path / "a" / "b" / "models"
    monkeypatch.setattr(fetch, "BASE_MODEL_DIR", str(nested))
    assert fetch.download_url(url) == str(nested / "model")
    blocker = tmp_path / "file"
    blocker.write_text("x")
    monkeypatch.setattr(fetch, "BASE_MODEL_DIR", str(blocker / "models"))
    assert fetch.download_url(url) is None
    assert log[-1][1].startswith("Failed to download from %s - [Errno 20] Not a directory" % url)


def test_download_url_calls_through_the_module(model_server, store, monkeypatch):
    calls = []
    real_file, real_extract = fetch.download_file, fetch._safe_extract

    def download_file(*args, **kwargs):
        calls.append(("download_file", args, kwargs))
        return real_file(*args, **kwargs)

    def safe_extract(*args, **kwargs):
        calls.append(("_safe_extract", args[1:], kwargs))
        return real_extract(*args, **kwargs)

    monkeypatch.setattr(fetch, "download_file", download_file)
    monkeypatch.setattr(fetch, "_safe_extract", safe_extract)
    url = model_server.serve("/files/model.tar.xz", model_archive())
    fetch.download_url(url)
    assert calls == [("download_file", (), {"cloud_url": url, "local_file": str(store / "model.tar.xz")}),
                     ("_safe_extract", (str(store),), {"model": "model"})]


# --- download_detection_model ----------------------------------------------------------------

def test_internal_model_is_not_downloaded(service, log):
    assert fetch.download_detection_model(fetch.MODEL_TYPE.INTERNAL) == "internal"
    assert log == [] and service.requests == []


def test_model_key_to_model_dir(service, token_file, store, log):
    archive_url = service.serve("/files/det.tar.xz", model_archive(top="det"))
    service.serve("/api/models/det-key/url", json.dumps({"url": archive_url + "?X-Signature=abc"}))
    assert fetch.download_detection_model("det-key") == str(store / "det")
    assert log[0] == ("INFO", "Download model")
    assert service.paths() == ["/api/models/det-key/url", "/files/det.tar.xz?X-Signature=abc"]


def test_retry_window(service, token_file, store, fake_clock, log):
    service.serve("/api/models/k/url", b"{}", status=503)
    assert fetch.download_detection_model("k") is None
    attempts = len(service.requests)
    assert set(fake_clock.sleeps) == {1} and len(fake_clock.sleeps) == attempts
    # each attempt costs 1 s of sleep and two 10 ms clock readings
    assert 290 < attempts < 300
    assert fake_clock.now - fake_clock.start >= 300
    assert log[0] == ("INFO", "Download model")
    assert log[1:] == [("INFO", "Get the download url from model_id:k"),
                       ("WARNING", "failed to get the model url with status. 503")] * attempts


def test_recovers_after_failures(service, token_file, store, fake_clock, monkeypatch, log):
    archive_url = service.serve("/files/m.tar.xz", model_archive(top="m"))
    replies = iter([None, "", archive_url.replace("m.tar.xz", "gone.tar.xz"), archive_url])
    monkeypatch.setattr(fetch, "get_model_url", lambda model_id: next(replies))
    assert fetch.download_detection_model("k") == str(store / "m")
    assert fake_clock.sleeps == [1, 1, 1]
    assert ("WARNING", "failed downloading status code: 404") in log


def test_attempt_errors_are_logged_and_retried(store, fake_clock, monkeypatch, log):
    results = iter([ValueError("boom"), str(store / "m")])

    def download_url(cloud_url):
        r = next(results)
        if isinstance(r, Exception):
            raise r
        return r

    monkeypatch.setattr(fetch, "get_model_url", lambda model_id: "http://h/m.tar.xz")
    monkeypatch.setattr(fetch, "download_url", download_url)
    assert fetch.download_detection_model("k") == str(store / "m")
    assert log == [("INFO", "Download model"), ("WARNING", "Failed download tarn model: boom")]
    assert fake_clock.sleeps == [1]


def test_window_is_tested_only_before_an_attempt(fake_clock, monkeypatch):
    def slow_resolution(model_id):
        fake_clock.now += 1000  # an attempt far longer than the window
        return "http://h/m.tar.xz"

    monkeypatch.setattr(fetch, "get_model_url", slow_resolution)
    monkeypatch.setattr(fetch, "download_url", lambda cloud_url: "/models/m")
    assert fetch.download_detection_model("k") == "/models/m"


def test_errors_outside_the_guard(fake_clock, monkeypatch):
    monkeypatch.setattr(fetch, "get_model_url", lambda model_id: "http://h/m.tar.xz")
    monkeypatch.setattr(fetch, "download_url", lambda cloud_url: 5)
    with pytest.raises(TypeError, match="Expected str, got int"):
        fetch.download_detection_model("k")

    def broken(model_id):
        raise RuntimeError("resolver")

    monkeypatch.setattr(fetch, "get_model_url", broken)
    with pytest.raises(RuntimeError, match="resolver"):
        fetch.download_detection_model("k")
    assert fake_clock.sleeps == []


# --- check_model_type --------------------------------------------------------------------------

@pytest.mark.parametrize(
    "where, files, dirs, expected",
    [
        ("yolov4_net", ["m.weights"], [], "tf_yolo"),
        ("my_yolo_net", ["m.weights"], [], "tf_yolo"),
        ("YOLOV4_NET", ["m.weights"], [], "tf_v2"),
        ("net", ["m.weights"], [], "tf_v2"),
        ("net", ["m.xml", "m.bin", "m.tflite"], [], "openvino"),
        ("net", ["m.xml"], [], None),
        ("net", ["m.TFLITE"], [], "tf_lite"),
        ("net", ["m.trt"], [], "tensorrt"),
        ("yolo/inner", ["m.pb"], [], "tf_yolo"),
        ("YoloNet", [], ["saved_model"], "tf_yolo"),
        ("net", ["saved_model/m.pb"], [], "tf_v2"),
        ("net", ["m.pb"], ["saved_model"], None),
        ("net", ["m.pb"], [], "tf_v1"),
        ("net", ["M.PB"], [], "tf_v1"),
        ("net", [".pb"], [], None),
        ("net", ["Saved_Model/m.pb"], [], None),
        ("net", ["saved_model"], [], None),
        ("net", ["sub/m.tflite"], [], None),
        ("net", ["m.pt"], [], None),
        ("net", ["m.cfg", "m.pt"], [], "torch"),
        ("net", ["model.tar.xz"], [], None),
        ("net", [], [], None),
    ],
)
def test_model_type(tmp_path, log, where, files, dirs, expected):
    model_dir = tmp_path / "models" / where
    model_dir.mkdir(parents=True)
    for name in files:
        (model_dir / name).parent.mkdir(parents=True, exist_ok=True)
        (model_dir / name).write_text("x")
    for name in dirs:
        (model_dir / name).mkdir()
    path = str(model_dir)
    assert fetch.check_model_type(path) == expected
    assert log == ([] if expected else [("WARNING", "Could not determine model type for: " + path)])


def test_model_type_follows_links(tmp_path):
    real = tmp_path / "real"
    real.mkdir()
    (real / "m.pb").write_text("x")
    model_dir = tmp_path / "net"
    model_dir.mkdir()
    os.symlink(str(real / "m.pb"), str(model_dir / "graph.pb"))
    assert fetch.check_model_type(str(model_dir)) == "tf_v1"
    os.symlink(str(real), str(model_dir / "saved_model"))
    assert fetch.check_model_type(str(model_dir)) == "tf_v2"
    # links that lead nowhere are neither files nor directories
    other = tmp_path / "other"
    other.mkdir()
    os.symlink(str(other / "loop.pb"), str(other / "loop.pb"))
    os.symlink(str(tmp_path / "gone"), str(other / "gone.pb"))
    os.symlink(str(tmp_path / "gone"), str(other / "saved_model"))
    assert fetch.check_model_type(str(other)) is None


def test_model_type_errors(tmp_path, monkeypatch, log):
    with pytest.raises(FileNotFoundError):
        fetch.check_model_type(str(tmp_path / "missing"))
    (tmp_path / "file").write_text("x")
    with pytest.raises(NotADirectoryError):
        fetch.check_model_type(str(tmp_path / "file"))
    assert log == []
    (tmp_path / "m.trt").write_text("x")
    monkeypatch.setattr(fetch, "MODEL_TYPE", types.SimpleNamespace(TensorRT=7))
    with pytest.raises(TypeError, match="Expected str, got int"):
        fetch.check_model_type(str(tmp_path))
    monkeypatch.setattr(fetch, "MODEL_TYPE", types.SimpleNamespace())
    with pytest.raises(AttributeError):
        fetch.check_model_type(str(tmp_path))


def test_listing_errors_other_than_os_errors_propagate(tmp_path, monkeypatch):
    class Entry:
        name = "m.pb"

        def is_file(self):
            raise ValueError("odd entry")

    class Listing(list):
        def __enter__(self):
            return self

        def __exit__(self, *exc):
            return False

    monkeypatch.setattr(fetch, "os", types.SimpleNamespace(scandir=lambda d: Listing([Entry()]), path=os.path))
    with pytest.raises(ValueError, match="odd entry"):
        fetch.check_model_type(str(tmp_path))


# --- help ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("name", ["get_device_token", "get_model_url", "download_detection_model", "check_model_type",
                                  "_safe_extract", "download_file", "download_url"])
def test_help_shows_signature_and_docstring(name):
    fn = getattr(fetch, name)
    text = pydoc.render_doc(fn, renderer=pydoc.plaintext)
    # (pydoc from 3.13 on spreads a long signature over several lines)
    assert "".join((name + str(inspect.signature(fn))).split()) in "".join(text.split())
    assert fn.__doc__ and fn.__doc__.splitlines()[0] in text


# --- memory and exit -----------------------------------------------------------------------------

def test_public_functions_keep_memory_flat(model_server, store, token_file, tmp_path, quiet_logger):
    (store / "model").mkdir()
    small = tar_bytes([("x/a.txt", "a"), ("x/l", tarfile.SYMTYPE, "a.txt", 0o777)])
    body_url = model_server.serve("/f/b.bin", b"b" * 1000)
    model_dir = tmp_path / "types"
    model_dir.mkdir()
    (model_dir / "m.cfg").write_text("x")

    def extract():
        with open_archive(small) as tar:
            fetch._safe_extract(tar, str(store))

    loops = [
        (fetch.get_device_token, 3000),
        (lambda: fetch.get_model_url("https://h/m.tar.xz"), 3000),
        (lambda: fetch.download_url("http://h/model.tar.xz"), 3000),
        (lambda: fetch.check_model_type(str(model_dir)), 2000),
        (extract, 300),
        (lambda: fetch.download_file(body_url, str(tmp_path / "b.bin")), 150),
    ]
    assert_flat(loops, warmup=None, between=model_server.requests.clear)


EXIT_PROBE = textwrap.dedent(r"""
    import http.server, threading, time, sys
    from tarn_sdk.model import fetch

    class Stall(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Length", "100000")
            self.end_headers()
            self.wfile.write(b"x" * 10)
            self.wfile.flush()
            time.sleep(30)
        def log_message(self, *a):
            pass

    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Stall)
    httpd.daemon_threads = True
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d/m.tar.xz" % httpd.server_address[1]
    worker = threading.Thread(target=fetch.download_file, args=(url, sys.argv[1]), daemon=True)
    worker.start()
    time.sleep(0.5)
    print("exiting", flush=True)
""")


def test_daemon_thread_inside_a_download_at_exit(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", EXIT_PROBE, str(tmp_path / "m.tar.xz")], env=env,
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "exiting\n"
    assert "Fatal" not in out.stderr and "terminate" not in out.stderr
