"""Waiting for the records of another node, through a Redis outage.

The kit publishes "1" on a record key's "_notify" channel after every record
it stores under the key; subscribing to that channel is the node program's
own business, done here with redis-py.  When Redis goes away (restarted,
killed, the network down) the subscription breaks: `Notifications.wait`
then logs it once, tries again every second, and once Redis answers,
redis-py connects and subscribes again by itself.  Notifications published
while no subscription stood are lost.
"""

import time

import redis

from tarn_sdk.logging import get_logger

logger = get_logger("EXAMPLE_NOTIFY")

RETRY_PAUSE = 1.0  # seconds between attempts while Redis is away


class Notifications:
    """The "_notify" channel of ``key`` on the server of ``store`` (a TarnRedis)."""

    def __init__(self, store, key):
        self.channel = key + "_notify"
        # retry=None: a broken connection is reported at once instead of
        # being retried inside the call (for up to ~10 s with redis-py 6 and
        # later), so that wait() keeps to its time-out during an outage.
        client = redis.Redis(host=store.host, port=store.port, db=store.db, retry=None)
        self.pubsub = client.pubsub(ignore_subscribe_messages=True)
        self.pubsub.subscribe(self.channel)
        self.away = False

    def wait(self, timeout):
        """Wait up to ``timeout`` seconds for a notification; True when one came."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                message = self.pubsub.get_message(timeout=max(0.0, deadline - time.monotonic()))
            except (redis.ConnectionError, redis.TimeoutError) as exc:
                if not self.away:
                    logger.warning("Redis connection lost (%s); trying again every %g s" % (exc, RETRY_PAUSE))
                    self.away = True
                time.sleep(max(0.0, min(RETRY_PAUSE, deadline - time.monotonic())))
                continue
            if self.away:
                logger.warning("Redis is back; subscribed to %s again" % self.channel)
                self.away = False
            if message is not None:
                return True
        return False

    def close(self):
        self.pubsub.close()
