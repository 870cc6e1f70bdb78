"""The detection node of the example pipeline, written as a node author
writes one with the kit.

1. Finds itself, its neighbours and its video source in the Node-RED flow.
2. Clears the Redis stream keys of itself and of every node downstream.
3. Starts its status reporter (MQTT and Redis).
4. For every record its video source writes (announced on the key's
   "_notify" channel): parses it, runs the example detector on the frame,
   turns the candidates into Detection records, filters them by label, by
   score and overlap, and by the regions of its node configuration, and
   writes its own record (the frame and the surviving detections) under its
   own stream key.
5. Reports frames processed and the last error in its status, and logs a
   line per frame.
6. Rides out a Redis outage: it waits, subscribes again once Redis is back
   (notifications.py) and goes on; a Redis that is away at the start is
   waited for the same way.  A frozen Redis is an outage too, not a quiet
   source.  Once Redis has not answered for --redis-timeout seconds, or no
   record has come for --idle-timeout seconds while Redis answered, it gives
   up: it logs one line saying so, writes its report and exits with a
   status that tells why (node_exit.py).  It exits 0 only when it answered
   its source's last record.  SIGINT and SIGTERM end it the same way
   (status 130 or 143).  Whatever ends it, it stops its status reporter on
   the way out, so that the process ends (the reporter's threads would keep
   it alive) and its container can restart it.

Environment: NODE_ID, NODE_TYPE (this node), NODE_RED_HOST, NODE_RED_PORT,
REDIS_HOST, REDIS_PORT, MQTT_HOST, as for every node program.
"""

import argparse
import copy
import json
import os
import sys
import time

import cv2
import numpy as np

from tarn_sdk.detection.object import Detection, filter_iou_threshold, filter_labels
from tarn_sdk.logging import get_logger
from tarn_sdk.nodered import TarnFlow
from tarn_sdk.redis import TarnRedis, clear_stream_redis_keys
from tarn_sdk.redis.tarn_data import TarnData
from tarn_sdk.redis.utils import gen_redis_key_local, gen_redis_key_status
from tarn_sdk.roi.roi_filter import RoiFilter
from tarn_sdk.status import get_status_cache

import example_detector
from node_exit import OK, SETUP_FAILED, PeerSilent, Stopped, gave_up, seconds, stop_on_signals, write_report
from notifications import Notifications
from redis_watch import RETRY_PAUSE, RedisLost, RedisWatch

# What ends a run before its end: the node gives up, or is told to stop.
ENDINGS = (RedisLost, PeerSilent, Stopped)

logger = get_logger("EXAMPLE_DETECT")

STAGES = ("parse", "detect", "filters", "build", "write")


def draw_snapshot(path, frame, kept, regions):
    height, width = frame.shape[:2]
    image = frame.copy()
    for region in regions:
        points = np.array(region["points"], np.float64) * (width, height)
        colour = (255, 255, 255) if region["include"] else (0, 0, 200)
        cv2.polylines(image, [points.round().astype(np.int32)], True, colour, 1)
    for det in kept:
        left, top, right, bottom = (det.to_tlbr() * (width, height, width, height)).round().astype(int)
        cv2.rectangle(image, (left, top), (right, bottom), (255, 255, 255), 2)
        cv2.putText(image, "%s %.2f" % (det.label, det.score), (left, max(top - 4, 10)),
                    cv2.FONT_HERSHEY_SIMPLEX, 0.4, (255, 255, 255), 1, cv2.LINE_AA)
    cv2.imwrite(path, image)


def main():
    stop_on_signals()
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--idle-timeout", type=seconds, default=10.0,
                        help="give up after this many seconds without a record while Redis answers (default 10)")
    parser.add_argument("--redis-timeout", type=seconds, default=30.0,
                        help="give up once Redis has not answered for this many seconds (default 30)")
    parser.add_argument("--status-interval", type=int, default=1)
    parser.add_argument("--snapshot", help="write the last frame with the kept detections as a PNG")
    parser.add_argument("--report", help="write the node's figures to this JSON file")
    args = parser.parse_args()
    try:
        return run(args)
    except Stopped as stop:  # while setting up or writing the report
        return gave_up(stop, logger)


def run(args):
    # 1. The flow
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
    source, source_port = summary["vid_fed"]["flow"], summary["vid_fed"]["port"]
    if source is None:
        logger.error("no video source upstream of this node")
        return SETUP_FAILED

    store = TarnRedis()
    watch = RedisWatch(store.host, store.port, store.db, args.redis_timeout, logger)
    work = {
        "frames_read": 0, "frames_written": 0, "errors": 0,
        "detections": dict.fromkeys(("detected", "after_labels", "after_nms", "after_roi"), 0),
        "seconds": dict.fromkeys(STAGES, 0.0), "kept": [], "last": None,
    }
    stored = None
    outcome = OK
    # However the node ends, its status reporter (started below) is stopped.
    status = get_status_cache(node["id"], node.get("name", ""), node["type"])
    status.log_interval = args.status_interval
    try:
        try:
            # 2. Stream keys, once Redis answers
            watch.wait_until_up()
            out_key = gen_redis_key_local(node["id"], 0)
            if not watch.call(clear_stream_redis_keys, store, flow, node, out_key):
                logger.warning("stream keys not cleared (the REDIS_STREAM_SWEEP log says why); going on")
            # 3. Status
            status.start()
            # 4. and 5. Records
            detect(args, node, source, source_port, store, watch, status, out_key, work)
            # Let the reporter send the final figures before it stops.
            time.sleep(args.status_interval + 0.3)
        except ENDINGS as ending:
            outcome = gave_up(ending, logger)  # said before the reporter is waited for
    finally:
        if status.is_alive():
            status.stop()
            status.join()
    if outcome == OK:
        try:
            stored = watch.retry(store.read_data, gen_redis_key_status(node["id"]))
        except ENDINGS as ending:
            outcome = gave_up(ending, logger)
    watch.close()

    last = work.pop("last")
    if args.snapshot and last is not None:
        draw_snapshot(args.snapshot, last[0], last[1], node.get("regions") or [])
    work.update(status=json.loads(stored) if stored else None, exit_status=outcome)
    if args.report and not write_report(args.report, work, logger) and outcome == OK:
        outcome = SETUP_FAILED
    return outcome


def detect(args, node, source, source_port, store, watch, status, out_key, work):
    labels = node.get("labels")
    score_threshold = float(node.get("score_threshold", 0.3))
    iou_threshold = float(node.get("iou_threshold", 0.5))
    regions = node.get("regions") or []
    roi_filters = {}  # frame size -> RoiFilter (it keeps the frame size)
    receiver = TarnData(0, node, src_node=source, src_port=source_port)
    in_key = gen_redis_key_local(source["id"], source_port)
    counts, spent = work["detections"], work["seconds"]
    last_error = ""

    # 4. Records, announced on the input key's notify channel
    records = Notifications(store, in_key, watch)
    try:
        records.subscribe()
        print("ready", flush=True)
        last_record = time.monotonic()
        while True:
            if not records.wait(0.2):
                # Time while Redis is away does not count as quiet, nor does
                # a Redis that has stopped answering unnoticed.
                quiet = time.monotonic() - max(last_record, watch.back_at)
                if quiet > args.idle_timeout and not watch.away and watch.ping():
                    raise PeerSilent("no record from %s for %.0f s" % (source["id"], quiet))
                continue
            last_record = time.monotonic()
            try:
                t0 = time.perf_counter()
                raw = watch.call(store.read_data, in_key)
                watch.answered()
                record = receiver.parse_tarn_data(raw)
                frame = record["frame"]
                work["frames_read"] += 1
                t1 = time.perf_counter()
                height, width = frame.shape[:2]
                detections = [Detection(class_id=c, label=l, score=s, tlwh=box, frame_sz=(width, height))
                              for c, l, s, box in example_detector.detect(frame)]
                t2 = time.perf_counter()
                by_label = filter_labels(detections, labels)
                by_score = filter_iou_threshold(by_label, score_threshold, iou_threshold, (width, height))
                if (width, height) not in roi_filters:
                    roi_filters[(width, height)] = RoiFilter(copy.deepcopy(regions), (width, height))
                kept = roi_filters[(width, height)].filter_in_roi(by_score)
                t3 = time.perf_counter()
                out = receiver.create_tarn_data(ext_info={"frame_no": record["meta"].get("frame_no")},
                                                result=[d.to_dict() for d in kept], frame=frame)
                t4 = time.perf_counter()
                written = watch.write(store, out, out_key)  # False while Redis is away
                # The answer to the last record ends the source's run: it is
                # written once Redis is back.
                while not written and record["meta"].get("last") and watch.away:
                    time.sleep(RETRY_PAUSE)
                    written = watch.write(store, out, out_key)
                work["frames_written"] += int(written)
                t5 = time.perf_counter()
            except RedisLost:
                raise
            except Exception as exc:  # a bad record (or Redis gone while reading it) must not stop the node
                work["errors"] += 1
                last_error = "%s: %s" % (type(exc).__name__, exc)
                status.error(last_error)
                logger.warning("frame skipped - %s", last_error)
                continue
            for stage, time_taken in zip(STAGES, (t1 - t0, t2 - t1, t3 - t2, t4 - t3, t5 - t4)):
                spent[stage] += time_taken
            for key, items in zip(counts, (detections, by_label, by_score, kept)):
                counts[key] += len(items)
            work["kept"].append([{"label": d.label, "tlwh": d.to_dict()["tlwh"], "roi_id": d.roi_id}
                                 for d in kept])
            work["last"] = (frame, kept)
            status.update_status_info({"frames": work["frames_read"], "kept": len(kept), "last_error": last_error}, 0)
            logger.info("frame %s: %d candidates, %d kept %s", record["meta"].get("frame_no"), len(detections),
                        len(kept), [d.label for d in kept])
            if record["meta"].get("last"):
                return
    finally:
        records.close()


if __name__ == "__main__":
    sys.exit(main())
