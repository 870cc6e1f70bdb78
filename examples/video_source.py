"""The upstream video-source node of the example pipeline.

It finds its own node in the Node-RED flow, draws frames of moving coloured
shapes (examples/shapes.py) and writes one inter-node record per frame under
its stream key, as a camera node does.  The record's "result" holds what the
scene drew (labels and pixel boxes), so that whoever reads the records can
tell what a detector should find.

Each record after the first waits until the detection node has written its
answer to the previous one (or two seconds have passed), so that no frame is
overwritten before it is read: a real camera is paced by its frame rate.
The last record, which ends the detection node's run, is written again
every two seconds until it is answered.

While Redis is away, the frames drawn meanwhile are lost (the kit logs each
failed write) and the source goes on once Redis is back; a Redis that is
away at the start is waited for the same way.  Once Redis has not answered
for --redis-timeout seconds, the source gives up; once the detection node
has not answered for --answer-timeout seconds while Redis did, it gives up
as well.  Either way it logs one line saying so, writes its report and
exits with a status that tells why (node_exit.py); it exits 0 only when
every frame was played and the last one was answered.  SIGINT and SIGTERM
end it the same way (status 130 or 143).

Environment: NODE_ID, NODE_TYPE (this node), NODE_RED_HOST, NODE_RED_PORT,
REDIS_HOST, REDIS_PORT, as for every node program.
"""

import argparse
import os
import sys
import time

from tarn_sdk.logging import get_logger
from tarn_sdk.nodered import TarnFlow
from tarn_sdk.redis import TarnRedis
from tarn_sdk.redis.tarn_data import TarnData
from tarn_sdk.redis.utils import gen_redis_key_local

import shapes
from node_exit import OK, SETUP_FAILED, PeerSilent, Stopped, gave_up, seconds, stop_on_signals, write_report
from notifications import Notifications
from redis_watch import RedisLost, RedisWatch

logger = get_logger("EXAMPLE_SOURCE")

PACE = 2.0  # longest wait for the answer to one frame


def main():
    stop_on_signals()
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=300)
    parser.add_argument("--paced-by", default="det1", help="node id whose records pace this source")
    parser.add_argument("--report", help="write what was drawn and sent to this JSON file")
    parser.add_argument("--redis-timeout", type=seconds, default=30.0,
                        help="give up once Redis has not answered for this many seconds (default 30)")
    parser.add_argument("--answer-timeout", type=seconds, default=10.0,
                        help="give up once the pacing node has not answered for this many seconds (default 10)")
    args = parser.parse_args()
    try:
        return run(args)
    except Stopped as stop:  # before the frames or while the report was written
        return gave_up(stop, logger)


def run(args):
    flow = TarnFlow(port=int(os.environ.get("NODE_RED_PORT", "1880")))
    try:
        summary = flow.parse_flow()
    except (KeyError, TypeError) as exc:  # not in the flow, or a flow it cannot read
        logger.error("this node is not in the flow (%s: %s)" % (type(exc).__name__, exc))
        return SETUP_FAILED
    if summary is None:
        logger.error("no flow read, or this node has another type there (the FLOW log says why)")
        return SETUP_FAILED
    node = summary["cur_node"]
    width, height = int(node.get("width", 640)), int(node.get("height", 360))

    store = TarnRedis()
    watch = RedisWatch(store.host, store.port, store.db, args.redis_timeout, logger)
    report = {"frames_drawn": 0, "frames_written": 0, "unanswered": 0, "frame_size": [width, height], "truth": []}
    try:
        play(args, node, store, watch, report)
        status = OK
    except (RedisLost, PeerSilent, Stopped) as ending:
        status = gave_up(ending, logger)
    watch.close()
    report["exit_status"] = status
    if args.report and not write_report(args.report, report, logger) and status == OK:
        status = SETUP_FAILED
    return status


def play(args, node, store, watch, report):
    out_key = gen_redis_key_local(node["id"], 0)
    sender = TarnData(0, node)
    width, height = report["frame_size"]
    watch.wait_until_up()

    # The notify channel of the paced-by node's output: the kit writes and
    # reads records, subscribing is the node program's (notifications.py).
    answers = Notifications(store, gen_redis_key_local(args.paced_by, 0), watch)
    try:
        answers.subscribe()
        last_answer = time.monotonic()
        for index in range(args.frames):
            frame, drawn = shapes.draw(index, width, height)
            last = index == args.frames - 1
            record = sender.create_tarn_data(ext_info={"frame_no": index, "last": last}, result=drawn, frame=frame)
            written = watch.write(store, record, out_key)  # False while Redis is away
            report["frames_written"] += int(written)
            report["frames_drawn"] += 1
            report["truth"].append(drawn)
            logger.info("frame %d: %d shapes drawn", index, len(drawn))
            while True:
                if answers.wait(PACE):
                    last_answer = time.monotonic()
                    break
                # Time while Redis is away does not count against the other
                # node, nor does a Redis that has stopped answering unnoticed.
                quiet = time.monotonic() - max(last_answer, watch.back_at)
                if quiet > args.answer_timeout and not watch.away and watch.ping():
                    raise PeerSilent("%s has not answered for %.0f s" % (args.paced_by, quiet))
                if not last:
                    report["unanswered"] += 1
                    break
                # The last record ends the detection node's run: it goes
                # again until it is answered.
                if watch.write(store, record, out_key) and not written:
                    written = True
                    report["frames_written"] += 1
    finally:
        answers.close()


if __name__ == "__main__":
    sys.exit(main())
