"""An example detector for the example pipeline's generated frames.

It is no model: it thresholds the frame in HSV colour space, one range per
colour, and turns the outlines it finds into boxes labelled by colour.  Each
outline gives two candidate boxes, the tight one and one from a slightly
grown mask, as a real detector gives several overlapping candidates for one
object; the node's non-maximum suppression keeps one of them.  The score is
how much of its box the shape fills (a rectangle 1.0, a disc about 0.79, a
triangle about 0.5).

The kit itself has no detector: a node program brings its own.
"""

import cv2
import numpy as np

# label -> (class id, HSV lower bound, HSV upper bound); red wraps around hue 0
COLOURS = {
    "red": (0, [(0, 120, 120), (8, 255, 255)]),
    "green": (1, [(50, 120, 120), (70, 255, 255)]),
    "blue": (2, [(110, 120, 120), (130, 255, 255)]),
    "yellow": (3, [(25, 120, 120), (35, 255, 255)]),
}

MIN_AREA = 60  # pixels: smaller blobs are noise
_GROW = np.ones((5, 5), np.uint8)


def detect(frame):
    """Candidate boxes of the coloured shapes in a BGR frame:
    a list of (class_id, label, score, [left, top, width, height]) in pixels."""
    hsv = cv2.cvtColor(frame, cv2.COLOR_BGR2HSV)
    found = []
    for label, (class_id, (low, high)) in COLOURS.items():
        mask = cv2.inRange(hsv, np.array(low, np.uint8), np.array(high, np.uint8))
        for m, penalty in ((mask, 0.0), (cv2.dilate(mask, _GROW), 0.05)):
            contours, _ = cv2.findContours(m, cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_SIMPLE)
            for contour in contours:
                area = cv2.contourArea(contour)
                if area < MIN_AREA:
                    continue
                x, y, w, h = cv2.boundingRect(contour)
                score = min(1.0, area / float(w * h)) - penalty
                found.append((class_id, label, score, [float(x), float(y), float(w), float(h)]))
    return found
