"""The example video source's scene: coloured shapes moving over a dark
floor, drawn with OpenCV.  The scene knows where it drew every shape."""

import math

import cv2
import numpy as np

# label, BGR colour, shape, half size in pixels, lane (the centre's height as
# a fraction of the frame), speed and phase of the sweep across the frame.
# Each shape keeps to its own lane, so no shape hides another.
SHAPES = [
    ("red", (0, 0, 255), "rect", 22, 0.15, 0.013, 0.0),
    ("green", (0, 255, 0), "disc", 20, 0.38, 0.009, 1.0),
    ("blue", (255, 0, 0), "triangle", 26, 0.62, 0.011, 2.0),
    ("yellow", (0, 255, 255), "rect", 18, 0.85, 0.007, 3.0),
]


def draw(index, width, height):
    """Frame `index` as a BGR image, and what it shows: a list of
    {"label", "tlwh"} with the pixel box of each shape as drawn."""
    frame = np.full((height, width, 3), 30, np.uint8)
    cv2.line(frame, (0, height // 2), (width, height // 2), (60, 60, 60), 1)
    truth = []
    for label, colour, shape, half, lane, speed, phase in SHAPES:
        cx = int(round((0.5 + 0.47 * math.sin(index * speed * 2 * math.pi + phase)) * width))
        cy = int(round((lane + 0.04 * math.cos(index * speed * 4 * math.pi + phase)) * height))
        if shape == "rect":
            cv2.rectangle(frame, (cx - half, cy - half), (cx + half, cy + half), colour, -1)
        elif shape == "disc":
            cv2.circle(frame, (cx, cy), half, colour, -1)
        else:
            points = np.array([(cx, cy - half), (cx + half, cy + half), (cx - half, cy + half)], np.int32)
            cv2.fillPoly(frame, [points], colour)
        # what lies inside the frame, as pixels
        left, top = max(cx - half, 0), max(cy - half, 0)
        right, bottom = min(cx + half, width - 1), min(cy + half, height - 1)
        if right > left and bottom > top:
            truth.append({"label": label, "tlwh": [left, top, right - left + 1, bottom - top + 1]})
    return frame, truth
