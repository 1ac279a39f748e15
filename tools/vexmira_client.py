#!/usr/bin/python3
"""Streams frames to a running Vexmira service and shows what comes back.

  tools/vexmira_client.py SOCKET (--camera N | --video PATH | --images PATH...)
                          [--repeat N] [--save-dir DIR] [--show] [--max-frames N]

Every StateMessage's JSON is printed on its own line as it arrives. The
annotated frames can be saved (frame_000001.png, ...) and shown in a window.
Uses Debian's python3-opencv and python3-numpy, hence /usr/bin/python3.
"""

import argparse
import os
import sys

import cv2

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vexmira_protocol  # noqa: E402

ESCAPE_KEY = 27


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("socket", help="the service's socket path (printed when it starts)")
    source = parser.add_mutually_exclusive_group(required=True)
    source.add_argument("--camera", type=int, metavar="N", help="camera device number")
    source.add_argument("--video", metavar="PATH", help="video file")
    source.add_argument("--images", nargs="+", metavar="PATH", help="still images")
    parser.add_argument("--repeat", type=int, default=1, metavar="N",
                        help="send the still images N times over (default 1)")
    parser.add_argument("--save-dir", metavar="DIR", help="save every annotated frame here")
    parser.add_argument("--show", action="store_true",
                        help="show the annotated frames in a window (needs a display)")
    parser.add_argument("--max-frames", type=int, metavar="N", help="stop after N frames")
    arguments = parser.parse_args(argv)
    if arguments.repeat < 1:
        parser.error("--repeat must be at least 1")
    return arguments


def still_images(paths, repeat):
    images = []
    for path in paths:
        image = cv2.imread(path, cv2.IMREAD_COLOR)
        if image is None:
            raise SystemExit(f"Cannot read image: {path}")
        images.append(image)
    for _ in range(repeat):
        yield from images


def captured_frames(capture, what):
    if not capture.isOpened():
        raise SystemExit(f"Cannot open {what}")
    try:
        while True:
            ok, frame = capture.read()
            if not ok:
                return
            yield frame
    finally:
        capture.release()


def frames_of(arguments):
    if arguments.images:
        return still_images(arguments.images, arguments.repeat)
    if arguments.video:
        return captured_frames(cv2.VideoCapture(arguments.video), f"video {arguments.video}")
    return captured_frames(cv2.VideoCapture(arguments.camera), f"camera {arguments.camera}")


def display_available():
    return bool(os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"))


def stream(arguments):
    show = arguments.show
    if show and not display_available():
        print("No display found: frames are not shown.", file=sys.stderr)
        show = False
    if arguments.save_dir:
        os.makedirs(arguments.save_dir, exist_ok=True)

    count = 0
    with vexmira_protocol.Connection(arguments.socket) as connection:
        for frame in frames_of(arguments):
            if arguments.max_frames is not None and count >= arguments.max_frames:
                break
            states, reply = connection.exchange(frame)
            count += 1
            for text in states:
                print(text, flush=True)
            if arguments.save_dir:
                cv2.imwrite(os.path.join(arguments.save_dir, f"frame_{count:06d}.png"), reply)
            if show:
                cv2.imshow("Vexmira", reply)
                if (cv2.waitKey(1) & 0xFF) in (ord("q"), ESCAPE_KEY):
                    break
    if show:
        cv2.destroyAllWindows()
    print(f"{count} frames answered", file=sys.stderr)


def main(argv=None):
    arguments = parse_arguments(sys.argv[1:] if argv is None else argv)
    try:
        stream(arguments)
    except KeyboardInterrupt:
        pass
    except (OSError, vexmira_protocol.ProtocolError) as error:
        print(f"vexmira_client: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
