"""Logging for tarn_sdk nodes.

Every logger handed out by :func:`get_logger` is a plain ``logging.Logger``
whose handlers this module manages:

* at DEBUG and INFO it writes to the console (stderr);
* at WARNING, ERROR and CRITICAL it writes only to a size-rotated file, one
  file per logger name, in ``$TARN_LOG_DIR`` or by default in a directory of
  the running user's own, ``<tempdir>/tarn_sdk_logs-<uid>`` (mode 0700; when
  that name is taken by anything else, a fresh private directory is made
  instead).  Log files are never opened through a symbolic link.  When a log
  file cannot be opened, the logger writes to the console instead, and one
  line on stderr says why.

The starting level comes from ``$TARN_LOG_LEVEL`` (default ``INFO``) and can be
changed for all managed loggers at once with :func:`set_log_level`.  Managed
loggers do not propagate, so a node program that configures the root logger
does not print each line twice.  Handlers added by others to these loggers are
left alone.
"""

import hashlib
import logging
import logging.handlers
import os
import re
import stat
import sys
import tempfile
import threading
import traceback

__all__ = ["get_logger", "set_log_level", "exception_traceback"]

_LEVELS = {
    "DEBUG": logging.DEBUG,
    "INFO": logging.INFO,
    "WARNING": logging.WARNING,
    "ERROR": logging.ERROR,
    "CRITICAL": logging.CRITICAL,
}
_CONSOLE_LEVELS = frozenset({logging.DEBUG, logging.INFO})

_FORMAT = "%(asctime)s %(levelname)s [%(name)s] %(message)s"
_MAX_BYTES = 10 * 1024 * 1024
_BACKUP_COUNT = 5

_lock = threading.RLock()
# name -> (logger, the handlers this module installed on it)
_managed = {}


def _parse_level(level):
    # Exactly the five names, in any ASCII letter case: no blanks around, and
    # no letters that only upper-case into them ("ınfo").
    if isinstance(level, str) and level.isascii():
        value = _LEVELS.get(level.upper())
        if value is not None:
            return value
    raise ValueError(
        "Invalid log level: %r (expected one of %s)" % (level, ", ".join(_LEVELS))
    )


def _initial_level():
    try:
        return _parse_level(os.environ.get("TARN_LOG_LEVEL", "INFO"))
    except ValueError:
        return logging.INFO


_level = _initial_level()


# The default directory once it has been checked (or made) in this process.
_default_dir = None


def _private_default_dir():
    """``<tempdir>/tarn_sdk_logs-<uid>``, a directory that belongs to this user
    alone.  The temporary directory is shared: when the name is already taken
    by something else (another owner, wider rights, not a directory, a
    symbolic link), a fresh private directory is made instead."""
    global _default_dir
    if _default_dir is not None:
        return _default_dir
    uid = os.getuid()
    path = os.path.join(tempfile.gettempdir(), "tarn_sdk_logs-%d" % uid)
    try:
        os.mkdir(path, 0o700)
    except FileExistsError:
        pass
    info = os.lstat(path)
    if not stat.S_ISDIR(info.st_mode):
        problem = "it is not a directory"
    elif info.st_uid != uid:
        problem = "it belongs to user %d" % info.st_uid
    elif info.st_mode & 0o077:
        problem = "its mode is %03o" % stat.S_IMODE(info.st_mode)
    else:
        problem = None
    if problem is not None:
        fresh = tempfile.mkdtemp(prefix="tarn_sdk_logs-%d-" % uid)
        print(
            "tarn_sdk.logging: not using %s for log files (%s); using %s"
            % (path, problem, fresh),
            file=sys.stderr,
        )
        path = fresh
    _default_dir = path
    return path


def _log_dir():
    path = os.environ.get("TARN_LOG_DIR")
    if not path:
        return _private_default_dir()
    os.makedirs(path, mode=0o700, exist_ok=True)
    return path


class _NoFollowFileHandler(logging.handlers.RotatingFileHandler):
    """Size-rotated log file that is never opened through a symbolic link and
    is created readable by its owner only."""

    def _open(self):
        fd = os.open(
            self.baseFilename,
            os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC,
            0o600,
        )
        try:
            return open(
                fd, self.mode, encoding=self.encoding, errors=getattr(self, "errors", None)
            )
        except BaseException:
            os.close(fd)
            raise


# Reasons (directory, error number) already reported on stderr.
_reported = set()


def _report_console_fallback(name, path, exc):
    key = (os.path.dirname(str(path)), exc.errno)
    if key in _reported:
        return
    _reported.add(key)
    reason = exc.strerror or str(exc)
    print(
        "tarn_sdk.logging: cannot open log file %s for logger %r (%s); "
        "logging to the console instead" % (path, name, reason),
        file=sys.stderr,
    )


def _file_name(name):
    # One file per logger name; names that need cleaning get a short hash so
    # that e.g. "a/b" and "a_b" never share (and rotate) the same file.
    name = name or "root"
    safe = re.sub(r"[^A-Za-z0-9._-]", "_", name)
    if safe != name or safe.startswith("."):
        digest = hashlib.sha1(name.encode("utf-8", "surrogatepass")).hexdigest()[:8]
        safe = "%s-%s" % (safe.lstrip("."), digest)
    return safe + ".log"


def _make_handlers(name, level):
    handler = None
    if level not in _CONSOLE_LEVELS:
        path = None
        try:
            path = os.path.join(_log_dir(), _file_name(name))
            # Opened now rather than at the first record, so that a file that
            # cannot be opened sends the logger to the console once instead of
            # failing on every record.
            handler = _NoFollowFileHandler(
                path,
                maxBytes=_MAX_BYTES,
                backupCount=_BACKUP_COUNT,
                encoding="utf-8",
            )
        except OSError as exc:
            # An unusable log directory must not take the node down.
            _report_console_fallback(name, path or exc.filename or "<log directory>", exc)
    if handler is None:
        handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(logging.Formatter(_FORMAT))
    return [handler]


def _is_console(handlers):
    return bool(handlers) and not isinstance(handlers[0], logging.FileHandler)


def _apply(name, logger, old_handlers, level):
    """Set ``level`` on ``logger`` and swap its managed handlers when the
    destination (console or file) changes.  Caller holds ``_lock``."""
    logger.setLevel(level)
    if old_handlers and _is_console(old_handlers) == (level in _CONSOLE_LEVELS):
        return old_handlers
    new_handlers = _make_handlers(name, level)
    for handler in new_handlers:
        logger.addHandler(handler)
    for handler in old_handlers:
        logger.removeHandler(handler)
        handler.close()
    return new_handlers


def get_logger(name):
    """Return the logger called ``name`` with this module's handler setup.

    Repeated calls return the same object and never add handlers again.
    ``""``, ``"root"`` and ``None`` all give the root logger.
    """
    if name is None or name == "" or name == "root":
        name = "root"  # one root logger, whichever way it is asked for
        make = logging.getLogger
    else:
        make = lambda: logging.getLogger(name)  # noqa: E731
    with _lock:
        entry = _managed.get(name)
        if entry is not None:
            return entry[0]
        logger = make()
        logger.propagate = False
        handlers = _apply(name, logger, [], _level)
        _managed[name] = (logger, handlers)
        return logger


def set_log_level(level):
    """Set the level of every logger made by :func:`get_logger`.

    ``level`` is one of DEBUG, INFO, WARNING, ERROR, CRITICAL in any letter
    case, without blanks around it; anything else raises ``ValueError``
    ("Invalid log level ...").
    """
    value = _parse_level(level)
    global _level
    with _lock:
        _level = value
        for name, (logger, handlers) in list(_managed.items()):
            _managed[name] = (logger, _apply(name, logger, handlers, value))


def _safe_text(obj):
    try:
        return str(obj)
    except Exception:
        pass
    try:
        return repr(obj)
    except Exception:
        return "<unprintable %s object>" % _type_name(obj)


def _type_name(obj):
    try:
        return str(type(obj).__name__)
    except Exception:
        return "<unknown type>"


def _describe(exc):
    name = _type_name(exc)
    message = _safe_text(exc)
    text = "%s: %s" % (name, message) if message else name
    tb = getattr(exc, "__traceback__", None) if isinstance(exc, BaseException) else None
    if tb is not None:
        try:
            details = "".join(traceback.format_exception(type(exc), exc, tb))
        except Exception:
            try:
                details = "Traceback (most recent call last):\n" + "".join(
                    traceback.format_tb(tb)
                )
            except Exception:
                details = ""
        if details:
            text = text + "\n" + details.rstrip("\n")
    return text


def exception_traceback(logger, exc):
    """Log ``exc`` on ``logger`` as one ERROR record: ``"Type: message"``
    followed by the traceback when there is one.

    Never raises an error of the ordinary ``Exception`` family, whatever
    ``exc`` and ``logger`` are.  An interrupt (``KeyboardInterrupt``,
    ``SystemExit``) raised while the exception is described or logged, for
    instance by its ``__str__``, passes through as it should.
    """
    try:
        text = _describe(exc)
    except Exception:
        text = "<exception that could not be described>"
    try:
        logger.error("%s", text)
        return
    except Exception:
        pass
    try:
        get_logger("tarn_sdk").error("%s", text)
    except Exception:
        pass
