"""The upstream video-source node of the example pipeline.

It finds its own node in the Node-RED flow, draws frames of moving coloured
shapes (examples/shapes.py) and writes one inter-node record per frame under
its stream key, as a camera node does.  The record's "result" holds what the
scene drew (labels and pixel boxes), so that whoever reads the records can
tell what a detector should find.

Each record after the first waits until the detection node has written its
answer to the previous one (or two seconds have passed), so that no frame is
overwritten before it is read: a real camera is paced by its frame rate.
While Redis is away, the frames drawn meanwhile are lost (the kit logs each
failed write) and the source goes on once Redis is back.

Environment: NODE_ID, NODE_TYPE (this node), NODE_RED_HOST, NODE_RED_PORT,
REDIS_HOST, REDIS_PORT, as for every node program.
"""

import argparse
import json
import os
import sys

from tarn_sdk.logging import get_logger
from tarn_sdk.nodered import TarnFlow
from tarn_sdk.redis import TarnRedis
from tarn_sdk.redis.tarn_data import TarnData
from tarn_sdk.redis.utils import gen_redis_key_local

import shapes
from notifications import Notifications

logger = get_logger("EXAMPLE_SOURCE")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=300)
    parser.add_argument("--paced-by", default="det1", help="node id whose records pace this source")
    parser.add_argument("--report", help="write what was drawn and sent to this JSON file")
    args = parser.parse_args()

    flow = TarnFlow(port=int(os.environ.get("NODE_RED_PORT", "1880")))
    summary = flow.parse_flow()
    if summary is None:
        logger.error("this node is not in the flow")
        return 1
    node = summary["cur_node"]
    width, height = int(node.get("width", 640)), int(node.get("height", 360))

    store = TarnRedis()
    out_key = gen_redis_key_local(node["id"], 0)
    sender = TarnData(0, node)

    # The notify channel of the paced-by node's output: the kit writes and
    # reads records, subscribing is the node program's (notifications.py).
    answers = Notifications(store, gen_redis_key_local(args.paced_by, 0))

    truth, written, unanswered = [], 0, 0
    for index in range(args.frames):
        frame, drawn = shapes.draw(index, width, height)
        record = sender.create_tarn_data(
            ext_info={"frame_no": index, "last": index == args.frames - 1}, result=drawn, frame=frame)
        if store.write_tarn_data(record, out_key):  # False while Redis is away
            written += 1
        truth.append(drawn)
        logger.info("frame %d: %d shapes drawn", index, len(drawn))
        if not answers.wait(2.0):
            unanswered += 1
    answers.close()

    if args.report:
        with open(args.report, "w") as out:
            json.dump({"frames_written": written, "unanswered": unanswered,
                       "frame_size": [width, height], "truth": truth}, out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
