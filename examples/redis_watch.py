"""How long has this node's Redis not answered?

A node program cannot do its work without Redis, but Redis may be away for
a while: restarted, killed, the network down, or frozen (a stopped process,
a host that hangs) so that connections are accepted and nothing answers.
The program tells its `RedisWatch` what each of its Redis calls saw:
`answered()` after a reply, `failed(why)` after none.  The watch logs the
beginning and the end of an outage, one line each, and once Redis has not
answered for `limit` seconds, `failed` raises `RedisLost`: the program then
gives up, with one line that says so, instead of waiting for ever.

`call` runs one call of the kit (a record read or written through the
node's TarnRedis) and waits for it only as long as Redis may be away: the
kit's own time-out for a frozen server (30 s) may be longer than the wait
the program allows, so the call runs on a helper thread (a daemon thread),
and a call still without a reply when the wait runs out is left behind: the
program ends then.  `ping` asks Redis itself, on a connection of its own
with short time-outs.
"""

import queue
import threading
import time

import redis

from node_exit import REDIS_LOST

# A reply that takes this long is not coming: an outage has begun.
PATIENCE = 2.0
# Between two attempts while Redis is away.
RETRY_PAUSE = 1.0
# What may fail because Redis is away; anything else is not an outage.
UNREACHABLE = (redis.ConnectionError, redis.TimeoutError)


class RedisLost(Exception):
    """Redis has not answered for longer than the node waits for it."""

    status = REDIS_LOST  # the program's exit status then


class RedisWatch:
    """The Redis at ``host``:``port`` (database ``db``), waited for at most
    ``limit`` seconds at a time; outages are logged on ``logger``."""

    def __init__(self, host, port, db, limit, logger):
        self.where = "%s:%s" % (host, port)
        self.limit = limit
        self.logger = logger
        self.probe = redis.Redis(host=host, port=port, db=db, socket_timeout=PATIENCE,
                                 socket_connect_timeout=PATIENCE, retry=None)
        self.last_answer = time.monotonic()  # Redis's last sign of life
        self.back_at = self.last_answer  # since when it has answered without a break
        self.away = False
        self._calls = None  # the helper thread's queue, once it runs

    def answered(self):
        now = time.monotonic()
        if self.away:
            self.logger.warning("Redis at %s answers again after %.1f s" % (self.where, now - self.last_answer))
            self.away = False
            self.back_at = now
        self.last_answer = now

    def failed(self, why):
        """Note that Redis did not answer (``why``: the error or what was
        missed).  Raises RedisLost once it has not answered for longer than
        the limit."""
        silent = time.monotonic() - self.last_answer
        if not self.away:
            self.away = True
            self.logger.warning("Redis at %s is not answering (%s); waiting up to %g s for it"
                                % (self.where, why, self.limit))
        if silent > self.limit:
            raise RedisLost("Redis at %s has not answered for %.0f s (%s)" % (self.where, silent, why))

    def silent_for(self):
        """Seconds since Redis last answered while it is away, else 0."""
        return time.monotonic() - self.last_answer if self.away else 0.0

    def ping(self):
        """Ask Redis whether it is there: True when it answered."""
        try:
            self.probe.ping()
        except UNREACHABLE as exc:
            self.failed("%s: %s" % (type(exc).__name__, exc))
            return False
        self.answered()
        return True

    def wait_until_up(self):
        """Return once Redis answers; RedisLost when it does not in time."""
        while not self.ping():
            time.sleep(RETRY_PAUSE)

    def call(self, function, *args):
        """``function(*args)``, a call that goes to Redis, waited for while
        Redis may be away: its result, or its exception (a connection
        failure is noted first).  RedisLost when no reply came in time."""
        if self._calls is None:
            # One helper thread for all calls: starting a thread for each
            # would cost more than a record's round trip.
            self._calls = queue.SimpleQueue()
            threading.Thread(target=self._run_calls, name="redis-calls", daemon=True).start()
        outcome = {}
        done = threading.Event()
        self._calls.put((function, args, outcome, done))
        started = time.monotonic()
        while not done.wait(PATIENCE):
            self.failed("no reply for %.0f s" % (time.monotonic() - started))
        error = outcome.get("error")
        if error is not None:
            if isinstance(error, UNREACHABLE):
                self.failed("%s: %s" % (type(error).__name__, error))
            raise error
        return outcome["result"]

    def _run_calls(self):
        while True:
            function, args, outcome, done = self._calls.get()
            try:
                outcome["result"] = function(*args)
            except BaseException as exc:  # handed to the waiting thread
                outcome["error"] = exc
            finally:
                del function, args  # nothing of a call outlives it here
                done.set()

    def retry(self, function, *args):
        """``call`` until Redis answers it: tried again every second while
        Redis is away (RedisLost when it stays away)."""
        while True:
            try:
                result = self.call(function, *args)
            except UNREACHABLE:
                time.sleep(RETRY_PAUSE)
                continue
            self.answered()
            return result

    def write(self, store, record, key):
        """``store.write_tarn_data(record, key)``, waited for as ``call``
        does; True when the record was stored.  The kit logs why one was
        not; whether Redis is away then is asked with a PING."""
        if self.call(store.write_tarn_data, record, key):
            self.answered()
            return True
        self.ping()
        return False

    def close(self):
        self.probe.close()
