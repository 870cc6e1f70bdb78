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
   (notifications.py) and goes on.  Whatever ends it, it stops its status
   reporter on the way out, so that the process ends (the reporter's
   threads would keep it alive) and its container can restart it.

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
from notifications import Notifications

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
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--idle-timeout", type=float, default=10.0,
                        help="give up after this many seconds without a record")
    parser.add_argument("--status-interval", type=int, default=1)
    parser.add_argument("--snapshot", help="write the last frame with the kept detections as a PNG")
    parser.add_argument("--report", help="write the node's figures to this JSON file")
    args = parser.parse_args()

    # 1. The flow
    flow = TarnFlow(port=int(os.environ.get("NODE_RED_PORT", "1880")))
    summary = flow.parse_flow()
    if summary is None:
        logger.error("this node is not in the flow")
        return 1
    node = summary["cur_node"]
    source, source_port = summary["vid_fed"]["flow"], summary["vid_fed"]["port"]
    if source is None:
        logger.error("no video source upstream of this node")
        return 1

    # 2. Stream keys
    store = TarnRedis()
    out_key = gen_redis_key_local(node["id"], 0)
    in_key = gen_redis_key_local(source["id"], source_port)
    clear_stream_redis_keys(store, flow, node, out_key)

    # 3. Status
    status = get_status_cache(node["id"], node.get("name", ""), node["type"])
    status.log_interval = args.status_interval
    status.start()
    # From here on, however the node ends, its reporter is stopped.
    try:
        labels = node.get("labels")
        score_threshold = float(node.get("score_threshold", 0.3))
        iou_threshold = float(node.get("iou_threshold", 0.5))
        regions = node.get("regions") or []
        roi_filters = {}  # frame size -> RoiFilter (it keeps the frame size)
        receiver = TarnData(0, node, src_node=source, src_port=source_port)

        # 4. Records, announced on the input key's notify channel
        records = Notifications(store, in_key)
        print("ready", flush=True)

        counts = dict.fromkeys(("detected", "after_labels", "after_nms", "after_roi"), 0)
        seconds = dict.fromkeys(STAGES, 0.0)
        frames_read = frames_written = errors = 0
        last_error = ""
        kept_per_frame = []
        last = None
        idle_until = time.monotonic() + args.idle_timeout
        while time.monotonic() < idle_until:
            if not records.wait(0.2):  # also while Redis is away
                continue
            idle_until = time.monotonic() + args.idle_timeout
            try:
                t0 = time.perf_counter()
                record = receiver.parse_tarn_data(store.read_data(in_key))
                frame = record["frame"]
                frames_read += 1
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
                if store.write_tarn_data(out, out_key):  # False while Redis is away
                    frames_written += 1
                t5 = time.perf_counter()
            except Exception as exc:  # a bad record (or Redis gone while reading it) must not stop the node
                errors += 1
                last_error = "%s: %s" % (type(exc).__name__, exc)
                status.error(last_error)
                logger.warning("frame skipped - %s", last_error)
                continue
            for stage, spent in zip(STAGES, (t1 - t0, t2 - t1, t3 - t2, t4 - t3, t5 - t4)):
                seconds[stage] += spent
            for key, items in zip(counts, (detections, by_label, by_score, kept)):
                counts[key] += len(items)
            kept_per_frame.append([{"label": d.label, "tlwh": d.to_dict()["tlwh"], "roi_id": d.roi_id}
                                   for d in kept])
            last = (frame, kept)
            status.update_status_info({"frames": frames_read, "kept": len(kept), "last_error": last_error}, 0)
            logger.info("frame %s: %d candidates, %d kept %s", record["meta"].get("frame_no"), len(detections),
                        len(kept), [d.label for d in kept])
            if record["meta"].get("last"):
                break
        records.close()

        # Let the reporter send the final figures before it stops.
        time.sleep(args.status_interval + 0.3)
    finally:
        status.stop()
        status.join()
    stored = store.read_data(gen_redis_key_status(node["id"]))

    if args.snapshot and last is not None:
        draw_snapshot(args.snapshot, last[0], last[1], regions)
    report = {
        "frames_read": frames_read, "frames_written": frames_written, "errors": errors,
        "detections": counts, "seconds": seconds, "kept": kept_per_frame,
        "status": json.loads(stored) if stored else None,
    }
    if args.report:
        with open(args.report, "w") as out:
            json.dump(report, out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
