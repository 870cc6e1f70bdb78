"""How the example's node programs end: their exit statuses, and SIGINT and
SIGTERM turned into a clean way out.

A node runs in a container that is stopped with SIGTERM, or in a terminal
that sends SIGINT; and a program started in the background by a
non-interactive shell inherits SIGINT ignored.  So each program installs
its own handler for both: the first signal raises `Stopped` in the main
thread, which unwinds the program through its `finally` clauses (the status
reporter is stopped there) to an exit status of 128 + the signal's number,
as a shell reports a program ended by a signal.  Signals that arrive after
the first are ignored, so that nothing cuts the way out short.
"""

import argparse
import json
import os
import signal

OK = 0  # the run did its job
SETUP_FAILED = 1  # the node is not in the flow, has no source, ...
REDIS_LOST = 3  # Redis did not answer for longer than --redis-timeout
PEER_SILENT = 4  # the other node did not answer, or sent nothing, for too long

MEANINGS = {
    OK: "done",
    SETUP_FAILED: "could not set itself up",
    2: "wrong command line",
    REDIS_LOST: "Redis lost",
    PEER_SILENT: "the other node went silent",
}

STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM)


class Stopped(BaseException):
    """A stop signal arrived (a BaseException, as KeyboardInterrupt is, so
    that handlers of Exception let it through)."""

    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum
        self.status = 128 + signum


def stop_on_signals():
    """From now on, SIGINT and SIGTERM raise Stopped in the main thread."""

    def stop(signum, _frame):
        for number in STOP_SIGNALS:
            signal.signal(number, signal.SIG_IGN)
        raise Stopped(signum)

    for number in STOP_SIGNALS:
        signal.signal(number, stop)


def seconds(text):
    """An option's time in seconds: a positive number."""
    value = float(text)
    if not value > 0:  # also refuses nan
        raise argparse.ArgumentTypeError("must be a positive number of seconds, not %r" % text)
    return value


def meaning(status):
    """What an exit status of a node program says, in a few words."""
    if status is None:
        return "still running"
    if status < 0:
        return "killed by %s" % _signal_name(-status)
    if status > 128:
        return "stopped by %s" % _signal_name(status - 128)
    return MEANINGS.get(status, "failed")


def _signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return "signal %d" % number


class PeerSilent(Exception):
    """The other node has not answered, or sent nothing, for too long."""

    status = PEER_SILENT


def gave_up(ending, logger):
    """Log in one line what ended the run early (Stopped, or an exception
    with a ``status``, such as RedisLost or PeerSilent); its exit status."""
    if isinstance(ending, Stopped):
        logger.warning("stopped by %s" % ending)
    else:
        logger.error("%s; giving up" % ending)
    return ending.status


def write_report(path, report, logger):
    """Write ``report`` as JSON to ``path``, whole or not at all; False
    (logged on ``logger``) when it cannot be written."""
    partial = path + ".partial"
    try:
        with open(partial, "w") as out:
            json.dump(report, out)
        os.replace(partial, path)
    except OSError as exc:
        logger.error("cannot write the report %s: %s" % (path, exc))
        return False
    return True
