"""Waiting for the records of another node, through a Redis outage.

The kit publishes "1" on a record key's "_notify" channel after every record
it stores under the key; subscribing to that channel is the node program's
own business, done here with redis-py.

When Redis goes away (restarted, killed, the network down) the subscription
breaks: `Notifications.wait` tries again every second, and once Redis
answers, redis-py connects and subscribes again by itself.  A Redis that is
frozen breaks nothing and sends nothing: after a second without a word from
it, `wait` sends a PING on the subscription, and a reply still missing
two seconds after it was asked for (to a PING, or the confirmation of a
subscription made again) counts as an outage as well, not as a quiet
channel.  Each outage goes to the node's `RedisWatch`, which ends the wait
with RedisLost once Redis has been away for longer than the node allows.
Notifications published while no subscription stood are lost.
"""

import time

import redis

from tarn_sdk.logging import get_logger

from redis_watch import PATIENCE, RETRY_PAUSE, UNREACHABLE

logger = get_logger("EXAMPLE_NOTIFY")

# A subscription silent for this long is asked whether Redis is still there.
PING_AFTER = 1.0


class Notifications:
    """The "_notify" channel of ``key`` on the server of ``store`` (a
    TarnRedis), whose outages ``watch`` (a RedisWatch) keeps count of."""

    def __init__(self, store, key, watch):
        self.channel = key + "_notify"
        self.watch = watch
        # retry=None: a broken connection is reported at once instead of
        # being retried inside the call (for up to ~10 s with redis-py 6 and
        # later), and the time-outs keep a frozen server from holding a call.
        client = redis.Redis(host=store.host, port=store.port, db=store.db, retry=None,
                             socket_timeout=PATIENCE, socket_connect_timeout=PATIENCE)
        self.pubsub = client.pubsub()
        self.confirmed = False  # Redis has confirmed a subscription
        self.lost = False  # the subscription broke and has not been made again
        self.linked = False  # heard from Redis since the connection was last made
        self.heard_at = time.monotonic()
        self.expected_at = None  # since when a word from Redis is due (a PING's reply, a confirmation)

    def subscribe(self):
        """Subscribe, and return once Redis has confirmed it; while Redis is
        away, try again every second (RedisLost when it stays away)."""
        while True:
            try:
                self.pubsub.subscribe(self.channel)
                break
            except UNREACHABLE as exc:
                self._failed(exc)
        self.expected_at = time.monotonic()
        while not self.wait(PATIENCE, until_confirmed=True):
            pass

    def wait(self, timeout, until_confirmed=False):
        """Wait up to ``timeout`` seconds for a notification; True when one
        came."""
        deadline = time.monotonic() + timeout
        while True:
            now = time.monotonic()
            if now >= deadline:
                return False
            try:
                # Only on a connection that stands: reconnecting from inside
                # a PING would subscribe again inside the PING's command, which
                # some redis-py versions do not survive (their lock is taken
                # twice); get_message reconnects by itself.
                if self.linked and self.expected_at is None and now - self.heard_at >= PING_AFTER:
                    self.pubsub.ping()
                    self.expected_at = time.monotonic()
                message = self.pubsub.get_message(timeout=min(deadline - now, PING_AFTER))
            except UNREACHABLE as exc:
                self.lost = self.confirmed
                self.linked = False
                self._failed(exc, deadline)
                continue
            if message is None:
                due = 0.0 if self.expected_at is None else time.monotonic() - self.expected_at
                if due > PATIENCE:
                    self.watch.failed("no reply for %.0f s" % due)
                continue
            # Any word from the server: a notification, the reply to a PING,
            # the confirmation of a subscription.
            self.heard_at = time.monotonic()
            self.linked = True
            self.expected_at = None
            self.watch.answered()
            if message["type"] == "subscribe":
                if self.lost:
                    logger.warning("Redis is back; subscribed to %s again" % self.channel)
                    self.lost = False
                self.confirmed = True
                if until_confirmed:
                    return True
            if message["type"] == "message":
                return True

    def _failed(self, exc, deadline=None):
        # The next call connects again, and Redis then confirms the
        # subscription, unless it has stopped answering.
        self.expected_at = time.monotonic()
        self.watch.failed("%s: %s" % (type(exc).__name__, exc))
        pause = RETRY_PAUSE if deadline is None else min(RETRY_PAUSE, deadline - time.monotonic())
        time.sleep(max(0.0, pause))

    def close(self):
        self.pubsub.close()
