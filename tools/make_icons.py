#!/usr/bin/python3
# Draws the shipped gesture icons: one 128 x 128 PNG with an alpha channel per
# gesture, a round face showing the gesture. Run from anywhere:
#   tools/make_icons.py [output_folder]    (default: gestures/icons)
# Uses Debian's python3-opencv and python3-numpy, hence the system interpreter.
import os
import sys

import cv2
import numpy as np

SIZE = 128
SCALE = 4  # drawn at four times the size, then shrunk, for smooth edges
CANVAS = SIZE * SCALE
CENTRE = (CANVAS // 2, CANVAS // 2)
FACE_RADIUS = 220
OUTLINE = 16

# Colours in BGR order.
SKIN = (90, 200, 250)
LINE = (40, 55, 80)
FEATURE = (45, 40, 50)
LIPS = (70, 60, 200)
MOUTH_INSIDE = (50, 40, 110)

LEFT_EYE = (182, 220)
RIGHT_EYE = (330, 220)
MOUTH = (256, 350)


def blank_face():
    """An opaque face on a canvas filled with the outline colour, and its alpha mask."""
    colour = np.zeros((CANVAS, CANVAS, 3), np.uint8)
    colour[:] = LINE
    alpha = np.zeros((CANVAS, CANVAS), np.uint8)
    cv2.circle(alpha, CENTRE, FACE_RADIUS + OUTLINE, 255, -1, cv2.LINE_AA)
    cv2.circle(colour, CENTRE, FACE_RADIUS, SKIN, -1, cv2.LINE_AA)
    return colour, alpha


def open_eyes(img, height=30):
    for eye in (LEFT_EYE, RIGHT_EYE):
        cv2.ellipse(img, eye, (22, height), 0, 0, 360, FEATURE, -1, cv2.LINE_AA)


def closed_eyes(img):
    for eye in (LEFT_EYE, RIGHT_EYE):
        cv2.ellipse(img, eye, (34, 18), 0, 10, 170, FEATURE, 14, cv2.LINE_AA)


def brows(img, lift=0):
    for x, y in (LEFT_EYE, RIGHT_EYE):
        cv2.ellipse(img, (x, y - 62 - lift), (40, 16), 0, 195, 345, FEATURE, 12, cv2.LINE_AA)


def neutral_mouth(img):
    cv2.line(img, (MOUTH[0] - 50, MOUTH[1]), (MOUTH[0] + 50, MOUTH[1]), FEATURE, 14, cv2.LINE_AA)


def draw_blink(img):
    brows(img)
    closed_eyes(img)
    neutral_mouth(img)


def draw_smile(img):
    brows(img)
    open_eyes(img)
    cv2.ellipse(img, (MOUTH[0], MOUTH[1] - 30), (95, 60), 0, 15, 165, FEATURE, 16, cv2.LINE_AA)


def draw_open_mouth(img):
    brows(img)
    open_eyes(img)
    cv2.ellipse(img, (MOUTH[0], MOUTH[1] + 5), (48, 62), 0, 0, 360, MOUTH_INSIDE, -1, cv2.LINE_AA)
    cv2.ellipse(img, (MOUTH[0], MOUTH[1] + 5), (48, 62), 0, 0, 360, FEATURE, 10, cv2.LINE_AA)


def draw_raise_eyebrows(img):
    brows(img, lift=34)
    open_eyes(img, height=38)
    neutral_mouth(img)
    for x, y in (LEFT_EYE, RIGHT_EYE):  # small arrows over the brows
        tip = (x, y - 160)
        cv2.line(img, (x, y - 120), tip, LINE, 10, cv2.LINE_AA)
        cv2.line(img, tip, (x - 16, y - 142), LINE, 10, cv2.LINE_AA)
        cv2.line(img, tip, (x + 16, y - 142), LINE, 10, cv2.LINE_AA)


def draw_pucker(img):
    brows(img)
    open_eyes(img)
    cv2.circle(img, (MOUTH[0], MOUTH[1] + 5), 30, LIPS, 22, cv2.LINE_AA)


ICONS = {
    "blink": draw_blink,
    "smile": draw_smile,
    "openMouth": draw_open_mouth,
    "raiseEyebrows": draw_raise_eyebrows,
    "pucker": draw_pucker,
}


def render(draw):
    colour, alpha = blank_face()
    draw(colour)
    small = cv2.resize(colour, (SIZE, SIZE), interpolation=cv2.INTER_AREA)
    small_alpha = cv2.resize(alpha, (SIZE, SIZE), interpolation=cv2.INTER_AREA)
    return cv2.merge([*cv2.split(small), small_alpha])


def main():
    repo_root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(repo_root, "gestures", "icons")
    os.makedirs(folder, exist_ok=True)
    for name, draw in ICONS.items():
        path = os.path.join(folder, name + ".png")
        if not cv2.imwrite(path, render(draw)):
            sys.exit("cannot write " + path)
        print("wrote " + path)


if __name__ == "__main__":
    main()
