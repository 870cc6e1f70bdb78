"""The node's Redis client."""

import atexit
import collections
import inspect
import os
import threading
import time

import numpy as np
import orjson
import redis

from tarn_sdk._settings import positive_whole_number
from tarn_sdk.logging import get_logger

__all__ = ["RedisWrapper"]

_log = get_logger("REDIS")

_JSON_OPTIONS = orjson.OPT_SERIALIZE_NUMPY | orjson.OPT_NON_STR_KEYS

# Retry pauses of the background writer: start short, double, cap.
_RETRY_FIRST_PAUSE = 0.05
_RETRY_MAX_PAUSE = 1.0
# Doubling stops after this many steps (the cap is reached long before).
_RETRY_MAX_DOUBLINGS = 16
# Only these failures are worth retrying: the server may come back.
_RETRYABLE = (redis.ConnectionError, redis.TimeoutError)
# A record whose command breaks the connection this many times in a row while
# the server itself keeps answering is one the server refuses (for instance
# larger than its proto-max-bulk-len: it hangs up while the record is sent).
_REFUSED_AFTER_HANGUPS = 3
# Backlog sizes at which the background writer warns (then doubles).
_BACKLOG_WARN_FIRST = 1000
# Bytes the background writer may hold in records not yet written, unless the
# constructor or $TARN_REDIS_MAX_QUEUED_BYTES says otherwise.
DEFAULT_MAX_QUEUED_BYTES = 256 << 20
# What a queued record holds besides its payload and key (its queue entry,
# tuple and object headers), counted against that bound.
_RECORD_OVERHEAD = 160
# Total time given to pending records at interpreter exit.
_EXIT_FLUSH_TIMEOUT = 5.0
# DEL is sent in chunks so a huge key list does not make one huge command.
_DELETE_CHUNK = 1000
# How long a delete waits for the records the background writer holds.
_DELETE_WAIT = 30.0


def _get_connection_args():
    # redis-py before 5.3 wants a command name when a connection is taken.
    parameters = inspect.signature(redis.BlockingConnectionPool.get_connection).parameters
    name = parameters.get("command_name")
    if name is not None and name.default is inspect.Parameter.empty:
        return ("SET",)
    return ()


_GET_CONNECTION_ARGS = _get_connection_args()


def _json_default(obj):
    # orjson handles C-contiguous numpy arrays and the usual numpy scalars
    # itself; this catches the rest (views, slices, odd scalar types).
    if isinstance(obj, np.ndarray):
        return obj.tolist()
    if isinstance(obj, np.generic):
        return obj.item()
    raise TypeError("Type is not JSON serializable: %s" % type(obj).__name__)


def _encode(data):
    """Return what is stored in Redis for ``data``: text and bytes as they
    are, anything else as compact JSON (key order kept)."""
    if isinstance(data, (str, bytes)):
        return data
    if isinstance(data, (bytearray, memoryview)):
        return bytes(data)
    try:
        # Keys that are not str need orjson's slower mode; records rarely
        # have them, and for str keys both give the same bytes.
        return orjson.dumps(data, default=_json_default, option=orjson.OPT_SERIALIZE_NUMPY)
    except TypeError:
        return orjson.dumps(data, default=_json_default, option=_JSON_OPTIONS)


def _is_empty(data):
    if data is None:
        return True
    try:
        return len(data) == 0
    except TypeError:
        return False


def _expiry(ttl):
    """SET's expiry arguments for ``ttl`` seconds (None: no expiry)."""
    if ttl is None:
        return ()
    if isinstance(ttl, float) and not ttl.is_integer():
        return ("PX", int(round(ttl * 1000)))
    return ("EX", int(ttl))


def _retry_pause(failures):
    """Pause after ``failures`` failed tries in a row: doubling, capped."""
    doublings = min(failures - 1, _RETRY_MAX_DOUBLINGS)
    return min(_RETRY_FIRST_PAUSE * (1 << doublings), _RETRY_MAX_PAUSE)


def _check_record_key(key):
    if not isinstance(key, (str, bytes)):
        raise TypeError(
            "Redis record key must be str or bytes, not %s" % type(key).__name__
        )


class RedisWrapper:
    """Redis client of a node, holding exactly one connection.

    ``host``, ``port`` and ``db`` left as None are read from ``REDIS_HOST``,
    ``REDIS_PORT`` and ``REDIS_DB`` when the wrapper is made (defaults
    127.0.0.1, 6379, 0).  Nothing is sent to the server before the first
    command.  One instance can be shared by several threads: they take turns
    on its single connection.

    Every SET that succeeds (:meth:`write_data`, :meth:`write_tarn_data`) is
    followed by a ``"1"`` published on the key followed by ``_notify``, so
    readers can wait for it; a failing publish is ignored.  The PUBLISH is
    sent only once the server has answered the SET with success, so a SET
    it refuses (no permission, out of memory, a read-only replica, an
    expiry out of range, ...) is announced to nobody; that costs a second
    round trip per record.  Both are plain commands: an error reply leaves
    the connection ready for the next command, and a connection broken or
    interrupted mid-command is dropped and made again by the next one.
    Record keys are str or bytes.

    With ``thread=True`` records go through a background writer: one worker
    thread per wrapper takes them from a FIFO queue in the order they were
    accepted and finishes each before looking at the next.  The record is
    serialised by the caller, so later changes to the caller's dict do not
    leak into it, and :meth:`write_tarn_data` returns True at once.

    A write that fails because the server cannot be reached (connection
    error, time-out) is retried after pauses growing from 50 ms to 1 s, until
    it succeeds or the wrapper is closed; records accepted meanwhile wait
    behind it and do not cut the pause short.  A record the server refuses
    (an error reply, or a record that keeps breaking the connection while the
    server answers otherwise) is dropped with an error log line, and the
    records behind it go on.  :meth:`flush` waits until everything accepted
    so far is done, :meth:`close` flushes (bounded), stops the worker and
    closes the connection, and records still pending at interpreter exit get
    up to five seconds in total.  Records given up when close() or exit
    stops waiting are dropped with a warning that counts them.

    The records waiting to be written may hold at most ``max_queued_bytes``
    (keyword; default from ``TARN_REDIS_MAX_QUEUED_BYTES``, else 256 MiB): a
    record counts its serialised size, its key and 160 bytes of
    bookkeeping.  Past that bound the oldest waiting records are dropped, so
    that a long outage costs the oldest records instead of all memory; a
    record larger than the bound by itself is dropped when it is accepted.
    One warning tells when dropping begins and one how many were dropped
    when the backlog has been written.  Deletions are never dropped, and
    stay behind the records accepted before them.

    :attr:`dropped` counts every accepted record that was not stored, for
    whatever reason; stored plus dropped is what was accepted once
    :meth:`flush` returned True or the wrapper is closed.  A record that was
    on its way to a hung server when the wrapper gave up is counted as
    dropped, although such a server may still execute it if it ever wakes.

    :meth:`delete_data` and :meth:`delete_many` first wait (up to 30 s, then
    ``redis.TimeoutError``) until the records accepted before them are done,
    so a delete is never overtaken by an older record for the same key.
    """

    def __init__(self, host=None, port=None, db=None, thread=False, *, max_queued_bytes=None):
        if host is None:
            host = os.environ.get("REDIS_HOST") or "127.0.0.1"
        if port is None:
            port = os.environ.get("REDIS_PORT") or 6379
        if db is None:
            db = os.environ.get("REDIS_DB") or 0
        if max_queued_bytes is None:
            max_queued_bytes = positive_whole_number("TARN_REDIS_MAX_QUEUED_BYTES", DEFAULT_MAX_QUEUED_BYTES, _log)
        elif isinstance(max_queued_bytes, bool) or not isinstance(max_queued_bytes, int):
            raise TypeError(
                "max_queued_bytes must be an int, not %s" % type(max_queued_bytes).__name__
            )
        elif max_queued_bytes <= 0:
            raise ValueError("max_queued_bytes must be positive, not %d" % max_queued_bytes)
        self.host = str(host)
        self.port = int(port)
        self.db = int(db)
        self.thread = thread
        self.max_queued_bytes = max_queued_bytes
        self._pool = redis.BlockingConnectionPool(
            host=self.host,
            port=self.port,
            db=self.db,
            max_connections=1,
            socket_connect_timeout=5.0,
            socket_timeout=30.0,
        )
        self.client = redis.Redis(connection_pool=self._pool)
        self._encoder = self._pool.get_encoder()
        self._closed = False

        self._cond = threading.Condition()
        # Entries: (kind, key, payload, size), kind "set" or "del".
        self._queue = collections.deque()
        self._queued_bytes = 0  # sizes of the entries in the queue
        self._writing = None  # the entry the worker is executing now
        self._accepted = 0  # records accepted so far
        self._done = 0  # records stored or dropped so far
        self._dropped = 0  # records dropped so far
        self._shed = 0  # records dropped over the bound since the last catch-up
        self._stopping = False  # no more tries: the worker ends
        self._backlog_warn = _BACKLOG_WARN_FIRST
        self._worker = None
        if thread:
            self._worker = threading.Thread(
                target=self._run, name="tarn-redis-writer", daemon=True
            )
            self._worker.start()
            _live_writers.add(self)

    def __repr__(self):
        return "RedisWrapper(host=%r, port=%r, db=%r, thread=%r)" % (
            self.host,
            self.port,
            self.db,
            self.thread,
        )

    @property
    def dropped(self):
        """How many accepted records were not stored (refused by the
        server, over the backlog bound, or given up by close() or at exit)."""
        with self._cond:
            return self._dropped

    # -- plain keys ---------------------------------------------------------

    def write_data(self, redis_key, data, ttl=None):
        """Store ``data`` under ``redis_key`` (see :func:`_encode`), expiring
        after ``ttl`` seconds when given, and notify ``<redis_key>_notify``.
        True once stored."""
        return bool(self._set_and_notify(redis_key, _encode(data), _expiry(ttl)))

    def read_data(self, redis_key):
        """The stored bytes, or None when the key does not exist."""
        return self.client.get(redis_key)

    def delete_data(self, key):
        """Delete ``key``; True when a key was deleted."""
        self._wait_for_writer()
        return self.client.delete(key) > 0

    def scan_keys(self, pattern):
        """Existing keys matching the glob ``pattern``, as str."""
        seen = set()
        keys = []
        for raw in self.client.scan_iter(match=pattern, count=1000):
            key = raw.decode("utf-8", "surrogateescape")
            if key not in seen:  # SCAN may return a key twice
                seen.add(key)
                keys.append(key)
        return keys

    def delete_many(self, keys):
        """Delete ``keys``; returns how many existed."""
        keys = [
            k.encode("utf-8", "surrogateescape") if isinstance(k, str) else k
            for k in keys
        ]
        self._wait_for_writer()
        deleted = 0
        for start in range(0, len(keys), _DELETE_CHUNK):
            deleted += self.client.delete(*keys[start : start + _DELETE_CHUNK])
        return deleted

    # -- SET with its notification -------------------------------------------

    def _notify_channel(self, key):
        if isinstance(key, str):
            return key + "_notify"
        if isinstance(key, bytes):
            return key + b"_notify"
        # write_data takes whatever the client takes as a key
        return bytes(self._encoder.encode(key)) + b"_notify"

    def _set_and_notify(self, key, payload, expiry):
        """SET ``key`` (with the ``expiry`` arguments); once the server has
        answered that it stored the value, publish "1" on the key's channel.
        True once stored; a refused SET raises the server's error and
        publishes nothing.  A failing publish is only logged.

        Both commands go on one connection taken from the pool once: taking
        and giving back a connection costs redis-py about as much as a round
        trip on loopback.  A command cut short, by any exception, drops the
        connection, so that no reply is left unread for the next command."""
        channel = self._notify_channel(key)
        pool = self._pool
        conn = pool.get_connection(*_GET_CONNECTION_ARGS)
        try:
            # Packed first: a value the client cannot encode sends nothing.
            store = conn.pack_command("SET", key, payload, *expiry)
            try:
                conn.send_packed_command(store)
                # packed while the server takes the value in
                notify = conn.pack_command("PUBLISH", channel, "1")
                conn.read_response()
            except redis.ResponseError as exc:
                if str(exc).startswith("Protocol error"):
                    conn.disconnect()  # the server hangs up after saying so
                raise
            except BaseException:
                conn.disconnect()
                raise
            try:
                conn.send_packed_command(notify)
                conn.read_response()
            except redis.RedisError as exc:
                if not isinstance(exc, redis.ResponseError) or str(exc).startswith("Protocol error"):
                    conn.disconnect()  # its reply may still be on the way
                _log.debug("Notify for %r failed: %s", key, exc)
            except BaseException:
                conn.disconnect()
                raise
        finally:
            pool.release(conn)
        return True

    # -- records ------------------------------------------------------------

    def write_tarn_data(self, data, key):
        """Store the record ``data`` under ``key`` and notify ``key_notify``.

        A dict is stored as JSON, a str (base64 record of the old format) as
        it is; None or an empty value deletes the key instead.  ``key`` is
        str or bytes (else TypeError).  Without the background writer,
        returns whether the SET (or DEL) succeeded; with it, returns True once
        the record is accepted (False after close()).
        """
        _check_record_key(key)
        if _is_empty(data):
            op = ("del", key, None, len(key) + _RECORD_OVERHEAD)
        else:
            payload = _encode(data)
            if self.thread and not isinstance(data, (str, bytes, bytearray, memoryview)):
                # orjson's result keeps about ten times its length allocated;
                # a queued record holds an exact copy instead.
                payload = memoryview(payload).tobytes()
            op = ("set", key, payload, len(payload) + len(key) + _RECORD_OVERHEAD)
        if not self.thread:
            try:
                self._execute(op)
            except redis.RedisError as exc:
                _log.warning(
                    "Redis %s of %r failed: %s: %s",
                    op[0].upper(),
                    key,
                    type(exc).__name__,
                    exc,
                )
                return False
            return True
        with self._cond:
            if self._closed:
                _log.warning("Record for %r refused: the Redis wrapper is closed", key)
                return False
            self._accepted += 1
            shed_before = self._shed
            bound = self.max_queued_bytes
            if op[0] == "set" and op[3] > bound:
                self._done += 1
                self._dropped += 1
                self._shed += 1
            else:
                self._queue.append(op)
                self._queued_bytes += op[3]
                if self._queued_bytes > bound:
                    self._shed_oldest(bound)
                if len(self._queue) == 1:
                    self._cond.notify_all()
            backlog = len(self._queue)
            shed_now = self._shed - shed_before
        if shed_now and not shed_before:
            if op[0] == "set" and op[3] > bound:
                _log.warning(
                    "Redis record for %r needs %d bytes, more than the backlog bound "
                    "(%d bytes) itself; dropped" % (key, op[3], bound)
                )
            else:
                _log.warning(
                    "Redis records waiting to be written exceed %d bytes; dropping the "
                    "oldest (%d so far) until the backlog is written" % (bound, shed_now)
                )
        if backlog >= self._backlog_warn:
            self._backlog_warn *= 2
            _log.warning("%d Redis records waiting to be written", backlog)
        return True

    def read_tarn_data(self, key):
        """The JSON-decoded record under ``key``, or None on any error."""
        try:
            raw = self.client.get(key)
            if raw is None:
                return None
            return orjson.loads(raw)
        except Exception as exc:
            _log.debug("Cannot read record %r: %s: %s", key, type(exc).__name__, exc)
            return None

    def _execute(self, op):
        kind, key, payload, _ = op
        if kind == "del":
            self.client.delete(key)
        else:
            self._set_and_notify(key, payload, ())

    # -- background writer --------------------------------------------------

    def _shed_oldest(self, bound):
        """Drop the oldest waiting records until the queue holds at most
        ``bound`` bytes; the one being written and deletions stay.  Caller
        holds self._cond."""
        queue = self._queue
        i = 0
        dropped = 0
        while self._queued_bytes > bound and i < len(queue):
            op = queue[i]
            if op[0] == "del" or op is self._writing:
                i += 1
                continue
            del queue[i]
            self._queued_bytes -= op[3]
            dropped += 1
        self._done += dropped
        self._dropped += dropped
        self._shed += dropped

    def _run(self):
        failures = 0  # failed tries in a row (the server cannot be reached)
        hangups = 0  # tries of the head record that broke a live connection
        hangup_op = None  # ... and which record that is
        resume_at = 0.0
        while True:
            op = None
            try:
                with self._cond:
                    while not self._stopping:
                        if not self._queue:
                            self._cond.wait()
                            continue
                        left = resume_at - time.monotonic()
                        if left <= 0:
                            break
                        self._cond.wait(left)
                    if self._stopping:
                        return
                    op = self._writing = self._queue[0]
                try:
                    self._execute(op)
                except _RETRYABLE as exc:
                    with self._cond:
                        self._writing = None
                    if self._stopping:  # close() cut the command short
                        return
                    if op is not hangup_op:
                        hangup_op, hangups = op, 0
                    if self._server_answers():
                        hangups += 1
                    if hangups >= _REFUSED_AFTER_HANGUPS:
                        self._finish(op, refused=exc)
                        failures = hangups = 0
                        continue
                    failures += 1
                    if failures == 1:
                        _log.warning(
                            "Redis %s of %r failed (%s: %s); retrying",
                            op[0].upper(),
                            op[1],
                            type(exc).__name__,
                            exc,
                        )
                    resume_at = time.monotonic() + _retry_pause(failures)
                    continue
                except Exception as exc:  # refused: the records behind it go on
                    refused = exc
                else:
                    refused = None
                if failures:
                    _log.info("Redis writes resumed after %d failed tries", failures)
                # Last: once the record counts as done, flush() may return.
                self._finish(op, refused=refused)
                failures = hangups = 0
                hangup_op = None
            except Exception as exc:  # the writer must outlive any surprise
                try:
                    with self._cond:
                        self._writing = None
                    _log.error(
                        "Redis writer error (%s: %s); going on",
                        type(exc).__name__,
                        exc,
                    )
                except Exception:
                    pass
                failures += 1
                resume_at = time.monotonic() + _retry_pause(failures)

    def _server_answers(self):
        try:
            return bool(self.client.ping())
        except redis.RedisError:
            return False

    def _finish(self, op, refused=None):
        """Take ``op`` off the queue, stored or (``refused``) dropped."""
        if refused is not None:
            _log.error(
                "Redis %s of %r refused (%s: %s); record dropped",
                op[0].upper(),
                op[1],
                type(refused).__name__,
                refused,
            )
        caught_up = 0
        with self._cond:
            self._writing = None
            # close() may have given up on it meanwhile (and counted it)
            taken = bool(self._queue) and self._queue[0] is op
            if taken:
                self._queue.popleft()
                self._queued_bytes -= op[3]
            if self._shed and not self._queue:
                caught_up, self._shed = self._shed, 0
            if taken and not caught_up:
                self._count_done(refused)
        if caught_up:
            # Logged before the record counts as done, so that a flush()
            # which returns has seen the line; not under the lock, which a
            # handler writing to Redis would need.
            _log.warning(
                "Redis backlog written; %d records were dropped over the bound of %d bytes"
                % (caught_up, self.max_queued_bytes)
            )
            if taken:
                with self._cond:
                    self._count_done(refused)

    def _count_done(self, refused):
        # Caller holds self._cond.
        self._done += 1
        if refused is not None:
            self._dropped += 1
        self._cond.notify_all()

    def _drop_pending(self):
        # Caller holds self._cond.
        if self._queue:
            count = len(self._queue)
            self._done += count
            self._dropped += count
            self._queue.clear()
            self._queued_bytes = 0
            _log.warning(
                "Dropping %d Redis records that could not be written (%d dropped in all)",
                count,
                self._dropped,
            )
        self._cond.notify_all()

    def _wait_for_writer(self):
        if self._worker is not None and not self.flush(_DELETE_WAIT):
            raise redis.TimeoutError(
                "Redis records accepted before the delete are still not written"
            )

    def flush(self, timeout=None):
        """Wait until every record accepted so far is stored or dropped.

        Returns False when ``timeout`` seconds pass first.  Without the
        background writer there is nothing to wait for.
        """
        if self._worker is None:
            return True
        with self._cond:
            target = self._accepted
            return self._cond.wait_for(lambda: self._done >= target, timeout)

    def close(self, timeout=10.0):
        """Flush (waiting at most ``timeout`` seconds, None for no limit),
        stop the background writer and close the connection.

        Records still unwritten after the wait are dropped with a warning
        and counted in :attr:`dropped`.  Safe to call more than once.
        """
        with self._cond:
            already = self._closed
            self._closed = True
        if self._worker is not None and not already:
            flushed = self.flush(timeout)
            with self._cond:
                self._stopping = True
                self._cond.notify_all()
            # After a full flush the worker stops at once; otherwise it may
            # be inside a command to an unresponsive server, which
            # disconnecting the pool below cuts short.
            self._worker.join(None if flushed else 1.0)
            with self._cond:
                self._drop_pending()
            _live_writers.discard(self)
        self._pool.disconnect()

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()


_live_writers = set()


def _flush_at_exit():
    deadline = time.monotonic() + _EXIT_FLUSH_TIMEOUT
    for wrapper in list(_live_writers):
        try:
            wrapper.close(timeout=max(0.0, deadline - time.monotonic()))
        except Exception as exc:
            _log.warning("Closing %r at exit failed: %s: %s", wrapper, type(exc).__name__, exc)


atexit.register(_flush_at_exit)
