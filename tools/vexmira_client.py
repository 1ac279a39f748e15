#!/usr/bin/python3
"""Streams frames to a running Vexmira service and shows what comes back.

  tools/vexmira_client.py SOCKET (--camera N | --video PATH | --images PATH...)
                          [--fps F] [--repeat N] [--save-dir DIR] [--show]
                          [--max-frames N]

Frames go out at a camera's pace: a video at its own frame rate, still images
at 30 a second, a camera as it delivers them; --fps sets the rate (0: as fast
as the service answers). Every StateMessage's JSON is printed on its own line
as it arrives. The annotated frames can be saved (frame_000001.png, ...; the
frames an earlier run saved there are removed first) and shown in a window.
The client ends with "N frames answered", also when stopped with Ctrl-C.
Uses Debian's python3-opencv and python3-numpy, hence /usr/bin/python3.
"""

import argparse
import errno
import math
import os
import re
import sys
import time

import cv2

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vexmira_protocol  # noqa: E402

ESCAPE_KEY = 27
STILL_IMAGES_FPS = 30.0
# A video that reports no rate, or an absurd one, plays at the still images' rate.
HIGHEST_BELIEVABLE_VIDEO_FPS = 1000.0
START_HINT = "Start the service with tools/run-service.sh, which prints the socket path to use."
SAVED_FRAME_NAME = re.compile(r"frame_\d{6}\.png")


class ClientError(Exception):
    """A failure the client explains in one sentence and ends on."""


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("socket", help="the service's socket path (printed when it starts)")
    source = parser.add_mutually_exclusive_group(required=True)
    source.add_argument("--camera", type=int, metavar="N", help="camera device number")
    source.add_argument("--video", metavar="PATH", help="video file")
    source.add_argument("--images", nargs="+", metavar="PATH", help="still images")
    parser.add_argument("--fps", type=float, metavar="F",
                        help="frames sent per second (default: a video's own rate, 30 for "
                             "images, a camera as it delivers; 0: as fast as answered)")
    parser.add_argument("--repeat", type=int, default=1, metavar="N",
                        help="send the still images N times over (default 1)")
    parser.add_argument("--save-dir", metavar="DIR", help="save every annotated frame here")
    parser.add_argument("--show", action="store_true",
                        help="show the annotated frames in a window (needs a display)")
    parser.add_argument("--max-frames", type=int, metavar="N", help="stop after N frames")
    arguments = parser.parse_args(argv)
    if arguments.repeat < 1:
        parser.error("--repeat must be at least 1")
    if arguments.max_frames is not None and arguments.max_frames < 1:
        parser.error("--max-frames must be at least 1")
    if arguments.fps is not None and not (math.isfinite(arguments.fps) and arguments.fps >= 0):
        parser.error("--fps must be 0 or more")
    return arguments


class FramePacer:
    """Spaces frames 1/fps apart; no fps, or 0, sends each frame at once.

    A frame that is late (the service or the source was slow) goes at once and
    the frames after it keep their spacing from it: late frames are never sent
    in a burst to catch up.
    """

    def __init__(self, fps, clock=time.monotonic, sleep=time.sleep):
        self.interval = 1.0 / fps if fps else 0.0
        self.clock = clock
        self.sleep = sleep
        self.next_due = None

    def wait_for_next_frame(self):
        if not self.interval:
            return
        now = self.clock()
        if self.next_due is not None and self.next_due > now:
            self.sleep(self.next_due - now)
            now = self.next_due
        self.next_due = now + self.interval


def video_frame_rate(capture):
    """The rate a video file declares, or None when it declares none usable."""
    fps = capture.get(cv2.CAP_PROP_FPS)
    if math.isfinite(fps) and 0 < fps <= HIGHEST_BELIEVABLE_VIDEO_FPS:
        return fps
    return None


def require_file(path, what):
    if not os.path.isfile(path):
        raise ClientError(f"No {what} at {path}")


def read_still_images(paths):
    images = []
    for path in paths:
        require_file(path, "image")
        image = cv2.imread(path, cv2.IMREAD_COLOR)
        if image is None:
            raise ClientError(f"Cannot read image: {path}")
        images.append(image)
    return images


def repeated(images, repeat):
    for _ in range(repeat):
        yield from images


def opened_capture(capture, what):
    if not capture.isOpened():
        raise ClientError(f"Cannot open {what}")
    return capture


def captured_frames(capture):
    try:
        while True:
            ok, frame = capture.read()
            if not ok:
                return
            yield frame
    finally:
        capture.release()


class FrameSource:
    """The frames to send and the rate at which they come by default.

    Opened before the client connects, so that an unreadable source never
    reaches the service.
    """

    def __init__(self, arguments):
        if arguments.images:
            self.frames = repeated(read_still_images(arguments.images), arguments.repeat)
            self.default_fps = STILL_IMAGES_FPS
            self.note = ""
        elif arguments.video:
            require_file(arguments.video, "video")
            capture = opened_capture(cv2.VideoCapture(arguments.video), f"video {arguments.video}")
            declared = video_frame_rate(capture)
            self.frames = captured_frames(capture)
            self.default_fps = declared or STILL_IMAGES_FPS
            self.note = "" if declared else " (the video declares no frame rate)"
        else:
            capture = opened_capture(cv2.VideoCapture(arguments.camera), f"camera {arguments.camera}")
            self.frames = captured_frames(capture)
            self.default_fps = None  # the camera's own pace
            self.note = ""

    def rate_description(self, fps):
        if fps is None:
            return "Sending frames as the camera delivers them"
        if fps == 0:
            return "Sending frames as fast as the service answers"
        return f"Sending {fps:g} frames a second{self.note}"


def connection_error_message(socket_path, error):
    if error.errno in (errno.ENOENT, errno.ENOTDIR):
        return f"No socket at {socket_path}. {START_HINT}"
    if error.errno == errno.ECONNREFUSED:
        return (f"No service listens on {socket_path} (the service that made it has stopped, "
                f"or it is not a socket). {START_HINT}")
    if error.errno in (errno.EACCES, errno.EPERM):
        return f"No permission to connect to {socket_path}: run as the user that started the service."
    return f"Cannot connect to {socket_path}: {error.strerror or error}"


def connect(socket_path):
    try:
        return vexmira_protocol.Connection(socket_path)
    except OSError as error:
        raise ClientError(connection_error_message(socket_path, error)) from error


def exchange(connection, frame, answered):
    try:
        return connection.exchange(frame)
    except (OSError, vexmira_protocol.ConnectionClosed) as error:
        raise ClientError(f"The service closed the connection after {answered} answered frames "
                          f"({error}): has it stopped?") from error
    except vexmira_protocol.ProtocolError as error:
        raise ClientError(f"The service's answer to frame {answered + 1} is no message of the "
                          f"protocol: {error}") from error


def remove_saved_frames(folder):
    """Removes the frames an earlier run saved in folder, so that what it holds
    afterwards is this run's; other files stay."""
    removed = 0
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if SAVED_FRAME_NAME.fullmatch(name) and (os.path.isfile(path) or os.path.islink(path)):
            os.remove(path)
            removed += 1
    if removed:
        print(f"Removed {removed} frame{'s' if removed != 1 else ''} saved by an earlier run "
              f"from {folder}.", file=sys.stderr)


def display_available():
    return bool(os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"))


class Tally:
    """The frames answered so far, kept apart from the loop so that an
    interrupted run can still say how many."""

    def __init__(self):
        self.answered = 0


def stream(arguments, tally):
    show = arguments.show
    if show and not display_available():
        print("No display found: frames are not shown.", file=sys.stderr)
        show = False
    source = FrameSource(arguments)
    fps = source.default_fps if arguments.fps is None else arguments.fps
    pacer = FramePacer(fps)
    if arguments.save_dir:
        os.makedirs(arguments.save_dir, exist_ok=True)

    with connect(arguments.socket) as connection:
        print(f"{source.rate_description(fps)}.", file=sys.stderr)
        if arguments.save_dir:
            remove_saved_frames(arguments.save_dir)
        try:
            for frame in source.frames:
                if arguments.max_frames is not None and tally.answered >= arguments.max_frames:
                    break
                pacer.wait_for_next_frame()
                states, reply = exchange(connection, frame, tally.answered)
                tally.answered += 1
                for text in states:
                    print(text, flush=True)
                if arguments.save_dir:
                    cv2.imwrite(os.path.join(arguments.save_dir,
                                             f"frame_{tally.answered:06d}.png"), reply)
                if show:
                    cv2.imshow("Vexmira", reply)
                    if (cv2.waitKey(1) & 0xFF) in (ord("q"), ESCAPE_KEY):
                        break
        finally:
            if show:
                cv2.destroyAllWindows()


def main(argv=None):
    arguments = parse_arguments(sys.argv[1:] if argv is None else argv)
    tally = Tally()
    try:
        stream(arguments, tally)
    except KeyboardInterrupt:
        pass
    except ClientError as error:
        print(f"vexmira_client: {error}", file=sys.stderr)
        return 1
    except OSError as error:
        print(f"vexmira_client: {error}", file=sys.stderr)
        return 1
    print(f"{tally.answered} frames answered", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
