import logging
import logging.handlers
import os
import shutil
import stat
import subprocess
import sys

import pytest

import tarn_sdk
from tarn_sdk.logging import exception_traceback, get_logger, set_log_level

SRC_DIR = os.path.dirname(os.path.dirname(os.path.abspath(tarn_sdk.__file__)))


@pytest.fixture
def log_dir(tmp_path, monkeypatch):
    """Send file logs to a fresh directory and put the level back after."""
    path = tmp_path / "logs"
    monkeypatch.setenv("TARN_LOG_DIR", str(path))
    before = logging.getLevelName(get_logger("tarn_sdk").level)
    yield path
    set_log_level(before)


@pytest.fixture
def name(request):
    """A logger name no other test uses."""
    return "test." + request.node.name


def console_handlers(logger):
    return [
        h
        for h in logger.handlers
        if isinstance(h, logging.StreamHandler) and not isinstance(h, logging.FileHandler)
    ]


def file_handlers(logger):
    return [h for h in logger.handlers if isinstance(h, logging.FileHandler)]


def test_get_logger_returns_one_logger_that_prints_each_message_once(name, capsys):
    root_records = []
    root_handler = logging.Handler()
    root_handler.emit = lambda record: root_records.append(record)
    logging.getLogger().addHandler(root_handler)
    try:
        logger = get_logger(name)
        assert logger is logging.getLogger(name)
        assert get_logger(name) is logger
        get_logger(name)
        logger.info("hello from %s", name)
    finally:
        logging.getLogger().removeHandler(root_handler)

    assert capsys.readouterr().err.count("hello from " + name) == 1
    assert root_records == []  # the root logger never sees it
    assert len(logger.handlers) == 1


@pytest.mark.parametrize(
    "level, value, to_file",
    [
        ("debug", logging.DEBUG, False),
        ("Info", logging.INFO, False),
        ("WARNING", logging.WARNING, True),
        ("error", logging.ERROR, True),
        ("Critical", logging.CRITICAL, True),
    ],
)
def test_set_log_level_swaps_console_and_rotating_file(log_dir, name, level, value, to_file):
    logger = get_logger(name)
    # Go through the other destination first so a swap has to happen.
    set_log_level("ERROR" if not to_file else "DEBUG")
    set_log_level(level)
    set_log_level(level)  # setting it again changes nothing

    assert logger.level == value
    if to_file:
        assert console_handlers(logger) == []
        [handler] = logger.handlers
        assert isinstance(handler, logging.handlers.RotatingFileHandler)
        assert handler.maxBytes > 0 and handler.backupCount > 0
        assert os.path.dirname(handler.baseFilename) == str(log_dir)
        logger.critical("to the file")
        handler.flush()
        with open(handler.baseFilename, encoding="utf-8") as f:
            assert f.read().count("to the file") == 1
    else:
        assert len(console_handlers(logger)) == 1
        assert file_handlers(logger) == []


def test_file_mode_keeps_one_file_per_logger(log_dir, name):
    first = get_logger(name + "_a")
    second = get_logger(name + "/a")  # "/" is not kept in file names
    set_log_level("WARNING")
    first.warning("first says")
    second.warning("second says")
    for h in first.handlers + second.handlers:
        h.flush()

    [a], [b] = file_handlers(first), file_handlers(second)
    assert a.baseFilename != b.baseFilename
    with open(a.baseFilename, encoding="utf-8") as f:
        text = f.read()
    assert "first says" in text and "second says" not in text


def test_handlers_added_by_others_survive_level_changes(log_dir, name, capture_logger):
    records = capture_logger(name)
    logger = get_logger(name)
    set_log_level("ERROR")
    set_log_level("INFO")
    logger.info("still seen")
    assert records == [("INFO", "still seen")]


@pytest.mark.parametrize(
    "bad",
    ["verbose", "WARN", "", " ", "INFO ", " info", "debug\n", "\u0131nfo", 20, None, b"INFO"],
)
def test_set_log_level_rejects_unknown_levels(log_dir, name, bad):
    logger = get_logger(name)
    before = logger.level, list(logger.handlers)
    with pytest.raises(ValueError, match="Invalid log level"):
        set_log_level(bad)
    assert (logger.level, logger.handlers) == before


def test_concurrent_use_never_duplicates_handlers(log_dir, name, run_threads):
    names = [name + ".%d" % i for i in range(8)]

    def work(i):
        for j in range(40):
            get_logger(names[(i + j) % len(names)])
            set_log_level(("INFO", "ERROR", "DEBUG", "WARNING")[(i + j) % 4])

    assert run_threads(work) == []
    set_log_level("WARNING")
    for n in names:
        assert len(get_logger(n).handlers) == 1


def run_python(code, prefix=(), **env):
    full_env = dict(os.environ, PYTHONPATH=SRC_DIR)
    for key, value in env.items():
        if value is None:
            full_env.pop(key, None)
        else:
            full_env[key] = value
    result = subprocess.run(
        [*prefix, sys.executable, "-c", code], env=full_env, capture_output=True, text=True,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    return result


LEVEL_PROBE = """
import logging, logging.handlers
from tarn_sdk.logging import get_logger
logger = get_logger("probe")
logger.error("probe message")
print(logging.getLevelName(logger.level), [
    "RotatingFileHandler" if isinstance(h, logging.handlers.RotatingFileHandler) else type(h).__name__
    for h in logger.handlers
])
"""


@pytest.mark.parametrize(
    "env_level, shown",
    [
        (None, "INFO ['StreamHandler']"),
        ("debug", "DEBUG ['StreamHandler']"),
        ("Error", "ERROR ['RotatingFileHandler']"),
        ("nonsense", "INFO ['StreamHandler']"),
    ],
)
def test_start_level_comes_from_environment(tmp_path, env_level, shown):
    log_dir = tmp_path / "not" / "yet" / "made"
    result = run_python(LEVEL_PROBE, TARN_LOG_LEVEL=env_level, TARN_LOG_DIR=str(log_dir))
    assert result.stdout.strip() == shown
    if "File" in shown:
        assert "probe message" in (log_dir / "probe.log").read_text()
        assert "probe message" not in result.stderr
    else:
        assert "probe message" in result.stderr


def raise_and_catch():
    try:
        raise RuntimeError("something went wrong")
    except RuntimeError as exc:
        return exc


def test_exception_traceback_logs_type_message_and_traceback(name, capture_logger):
    records = capture_logger(name)
    exception_traceback(get_logger(name), raise_and_catch())

    [(level, text)] = records
    assert level == "ERROR"
    assert text.startswith("RuntimeError: something went wrong")
    assert "Traceback (most recent call last)" in text
    assert "raise_and_catch" in text


def test_exception_traceback_without_traceback(name, capture_logger):
    records = capture_logger(name)
    exception_traceback(get_logger(name), ValueError("never raised"))
    assert records == [("ERROR", "ValueError: never raised")]


class UnprintableError(Exception):
    def __str__(self):
        raise RuntimeError("no str for you")

    def __repr__(self):
        raise RuntimeError("no repr either")


class BrokenLogger:
    def error(self, *args, **kwargs):
        raise OSError("disk full")


@pytest.mark.parametrize(
    "exc, expected",
    [
        (UnprintableError(), "UnprintableError"),
        ("just text", "str: just text"),
        (None, "NoneType"),
        (42, "int: 42"),
    ],
)
def test_exception_traceback_logs_odd_objects(name, capture_logger, exc, expected):
    records = capture_logger(name)
    exception_traceback(get_logger(name), exc)
    [(level, text)] = records
    assert level == "ERROR" and text.startswith(expected)


@pytest.mark.parametrize("logger", [BrokenLogger(), None, "not a logger"])
def test_exception_traceback_never_raises_on_a_bad_logger(logger, capture_logger):
    fallback = capture_logger("tarn_sdk")
    exception_traceback(logger, raise_and_catch())
    [(level, text)] = fallback
    assert level == "ERROR" and text.startswith("RuntimeError: something went wrong")


ROOT_PROBE = """
import logging
from tarn_sdk.logging import get_logger
loggers = [get_logger(""), get_logger("root"), get_logger(None), get_logger("root")]
root = logging.getLogger()
print(all(logger is root for logger in loggers), len(root.handlers))
root.info("said once")
"""


def test_root_logger_by_any_name_is_one_logger_with_one_handler():
    result = run_python(ROOT_PROBE, TARN_LOG_LEVEL="INFO")
    assert result.stdout.split() == ["True", "1"]
    assert result.stderr.count("said once") == 1


FILE_PROBE = """
import os
import shutil
import stat
from tarn_sdk.logging import get_logger
logger = get_logger("probe")
logger.warning("first record")
logger.warning("second record")
paths = [h.baseFilename for h in logger.handlers if hasattr(h, "baseFilename")]
print(paths[0] if paths else "console")
"""


def plant_nothing(path, tmp_path):
    pass


def plant_open_directory(path, tmp_path):
    path.mkdir()
    path.chmod(0o777)


def plant_link_to_directory(path, tmp_path):
    (tmp_path / "elsewhere").mkdir(mode=0o700)
    path.symlink_to(tmp_path / "elsewhere")


def plant_file(path, tmp_path):
    path.write_text("not a directory")


def plant_foreign_directory(path, tmp_path):
    if os.geteuid() != 0:
        pytest.skip("making a directory of another user needs root")
    path.mkdir(mode=0o700)
    os.chown(path, 12345, 12345)


@pytest.mark.parametrize(
    "plant, refused",
    [
        (plant_nothing, None),
        (plant_open_directory, "its mode is 777"),
        (plant_link_to_directory, "it is not a directory"),
        (plant_file, "it is not a directory"),
        (plant_foreign_directory, "it belongs to user 12345"),
    ],
    ids=["fresh", "open-mode", "symlink", "file", "other-owner"],
)
def test_default_log_directory_is_private_to_this_user(tmp_path, plant, refused):
    default = tmp_path / ("tarn_sdk_logs-%d" % os.getuid())
    plant(default, tmp_path)
    before = sorted(p.name for p in tmp_path.rglob("*"))

    result = run_python(FILE_PROBE, TMPDIR=str(tmp_path), TARN_LOG_LEVEL="WARNING", TARN_LOG_DIR=None)

    log_file = result.stdout.strip()
    directory = os.path.dirname(log_file)
    info = os.lstat(directory)
    assert stat.S_ISDIR(info.st_mode) and info.st_uid == os.getuid()
    assert stat.S_IMODE(info.st_mode) == 0o700
    assert stat.S_IMODE(os.stat(log_file).st_mode) == 0o600
    with open(log_file, encoding="utf-8") as f:
        assert f.read().count("record") == 2
    if refused is None:
        assert directory == str(default) and result.stderr == ""
    else:
        assert directory != str(default) and os.path.dirname(directory) == str(tmp_path)
        [line] = result.stderr.splitlines()
        assert line == "tarn_sdk.logging: not using %s for log files (%s); using %s" % (
            default, refused, directory)
        # nothing was written into or through the planted name
        after = sorted(p.name for p in tmp_path.rglob("*") if not str(p).startswith(directory))
        assert after == before


def drop_root_overrides():
    """Command prefix under which root is held to file permissions too."""
    if os.geteuid() != 0:
        return ()
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        pytest.skip("root ignores directory permissions and setpriv is missing")
    return (setpriv, "--bounding-set=-dac_override,-dac_read_search")


@pytest.mark.parametrize("case", ["unwritable-directory", "name-too-long", "link-in-place"])
def test_unusable_log_file_falls_back_to_the_console_once(tmp_path, case):
    log_dir = tmp_path / "logs"
    log_dir.mkdir()
    code, prefix = FILE_PROBE, ()
    victim = tmp_path / "victim"
    victim.write_text("keep me\n")
    if case == "unwritable-directory":
        log_dir.chmod(0o555)
        prefix = drop_root_overrides()
        reason = "Permission denied"
    elif case == "name-too-long":
        code = code.replace('get_logger("probe")', 'get_logger("p" * 300)')
        reason = "File name too long"
    else:
        (log_dir / "probe.log").symlink_to(victim)
        reason = "Too many levels of symbolic links"

    result = run_python(code, prefix, TARN_LOG_LEVEL="WARNING", TARN_LOG_DIR=str(log_dir))

    assert result.stdout.strip() == "console"
    lines = result.stderr.splitlines()
    [notice] = [line for line in lines if line.startswith("tarn_sdk.logging:")]
    assert notice.endswith("(%s); logging to the console instead" % reason)
    assert sum("first record" in line for line in lines) == 1
    assert sum("second record" in line for line in lines) == 1
    assert "Logging error" not in result.stderr and len(lines) == 3
    assert victim.read_text() == "keep me\n"


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
def test_exception_traceback_lets_interrupts_pass(name, interrupt):
    class Interrupting(Exception):
        def __str__(self):
            raise interrupt()

    with pytest.raises(interrupt):
        exception_traceback(get_logger(name), Interrupting())
