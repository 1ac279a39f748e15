"""End-to-end: the shipped blink gesture against real footage.

Usage: blink_on_video_e2e_test.py SERVER MODEL SOURCE_ROOT VIDEO STILL [unittest args...]

The real vexmiraServer binary runs on a gestures folder that holds only the
shipped blink.json. VIDEO (Debian's opencv-doc Megamind.avi: two animated
characters who talk and blink) is played to it at its own frame rate once the
starting pause is over, and the person must come out alive. STILL (an
open-eyed face photo) held in front of it for the whole time limit must not.
"""

import os
import shutil
import sys
import tempfile
import time
import unittest

import cv2

SERVER, MODEL, SOURCE_ROOT, VIDEO, STILL = sys.argv[1:6]
del sys.argv[1:6]
sys.path.insert(0, os.path.join(SOURCE_ROOT, "tools"))
import vexmira_protocol as protocol  # noqa: E402
import service_test_support as support  # noqa: E402
from service_test_support import START_TIMEOUT_S, STARTED_LINE  # noqa: E402

# The starting pause is 5000 ms; a sanitizer build answers frames slowly.
PAUSE_TIMEOUT_S = 60
ALIVE = '{"reportAlive":true,"takeAPicture":true}'
NOT_ALIVE = '{"reportAlive":false}'


def read_video(path):
    capture = cv2.VideoCapture(path)
    frames = []
    while True:
        ok, frame = capture.read()
        if not ok:
            break
        frames.append(frame)
    fps = capture.get(cv2.CAP_PROP_FPS)
    return frames, fps


def start_blink_only_service(folder):
    """The service on a gestures folder that holds only the shipped blink.json."""
    gestures = os.path.join(folder, "gestures")
    os.mkdir(gestures)
    shutil.copy(os.path.join(SOURCE_ROOT, "gestures", "blink.json"), gestures)
    # Run where the gesture file's icon path is relative to.
    return support.Service(SERVER, MODEL, gestures, os.path.join(folder, "s.sock"),
                           cwd=SOURCE_ROOT)


class BlinkOnVideoTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.service = start_blink_only_service(self.tmp)
        self.service.wait_for_line(STARTED_LINE, START_TIMEOUT_S)
        self.connection = None
        self.states = []

    def tearDown(self):
        if self.connection is not None:
            self.connection.close()
        self.service.stop()

    def connect(self):
        """Connects once the frames are ready: the service closes a client
        that sends nothing for a few seconds."""
        self.connection = protocol.Connection(self.service.socket_path)
        shutil.rmtree(self.tmp)

    def exchange(self, frame):
        states, image = self.connection.exchange(frame)
        self.states += states
        return image

    def hold_until_the_gesture_is_asked(self, frame):
        """Sends `frame` until the instruction at the top changes: the
        starting pause is over and the blink gesture has been started."""
        self.states += support.exchange_until_the_instruction_changes(
            self.connection.exchange, frame, PAUSE_TIMEOUT_S, pace_s=0.04)

    def play(self, frames, fps):
        """Sends the frames at the clip's own rate, as a camera would."""
        start = time.monotonic()
        for index, frame in enumerate(frames):
            delay = start + index / fps - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            self.exchange(frame)

    def test_blinks_in_the_clip_pass_the_gesture(self):
        frames, fps = read_video(VIDEO)
        self.assertGreater(len(frames), 200)
        self.assertGreater(fps, 0)
        self.connect()
        # The clip opens on a black frame: show it through the pause.
        self.hold_until_the_gesture_is_asked(frames[0])
        self.play(frames, fps)
        # The verdict found on the landmarker's thread comes with a later answer.
        deadline = time.monotonic() + 5
        while not self.states and time.monotonic() < deadline:
            time.sleep(0.05)
            self.exchange(frames[-1])
        self.assertEqual(self.states, [ALIVE])
        self.service.wait_for_line("Gesture Detected:Blink", 10)

    def test_still_open_eyed_face_does_not_pass(self):
        still = cv2.imread(STILL, cv2.IMREAD_COLOR)
        self.assertIsNotNone(still, STILL)
        self.connect()
        self.hold_until_the_gesture_is_asked(still)
        # The gesture's 8000 ms run out on a frame; keep a camera's pace.
        deadline = time.monotonic() + 8 + PAUSE_TIMEOUT_S
        while not self.states and time.monotonic() < deadline:
            time.sleep(0.04)
            self.exchange(still)
        self.assertEqual(self.states, [NOT_ALIVE])
        self.assertNotIn("Gesture Detected:Blink\n", self.service.output.snapshot())


if __name__ == "__main__":
    unittest.main()
