#!/usr/bin/python3
"""Soak and fault run of the built service.

Starts vexmiraServer, streams astronaut frames (640 x 480, a little different
each time) at full speed from one client for the given time, then lets many
clients connect, send a few frames and vanish in the middle of a reply.
Between phases and at the end one frame is exchanged to prove the service
still answers. Samples the service's RSS throughout and reports whether it
stays flat after warm-up and whether any answer was missed.

  /usr/bin/python3 tools/soak.py [--minutes M] [--vanishing N] [--smoke]

Exit status 0 when every answer came and RSS stayed within the tolerance.
"""
import argparse
import os
import socket
import subprocess
import sys
import tempfile
import time

import cv2
import numpy as np

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tools"))
import vexmira_protocol as protocol  # noqa: E402

ASTRONAUT = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png"
# Growth allowed between the first sample after warm-up and the last.
RSS_TOLERANCE_KB = 8 * 1024


def astronaut_frame():
    photo = cv2.imread(ASTRONAUT, cv2.IMREAD_COLOR)
    if photo is None:
        sys.exit(f"cannot read {ASTRONAUT}")
    frame = np.full((480, 640, 3), 90, np.uint8)
    frame[:, 80:560] = cv2.resize(photo, (480, 480))
    return frame


def varied(frame, index):
    """The frame shifted by a pixel or two and a little brighter or darker."""
    shifted = np.roll(frame, (index % 3) - 1, axis=1)
    return cv2.add(shifted, (index % 7, index % 7, index % 7, 0))


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def wait_for_socket(path, service, timeout_s=60):
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        if service.poll() is not None:
            sys.exit(f"service ended at start-up with status {service.returncode}")
        try:
            with protocol.Connection(path):
                return
        except OSError:
            time.sleep(0.1)
    sys.exit("service did not start listening")


def stream(path, frame, seconds, pid, samples):
    answered = 0
    start = time.monotonic()
    next_sample = start
    with protocol.Connection(path) as connection:
        while time.monotonic() - start < seconds:
            image = varied(frame, answered)
            _, reply = connection.exchange(image)
            if reply.shape != image.shape:
                raise protocol.ProtocolError(f"reply of shape {reply.shape} to {image.shape}")
            answered += 1
            now = time.monotonic()
            if now >= next_sample:
                samples.append((now - start, rss_kb(pid)))
                next_sample = now + 5
    return answered, time.monotonic() - start


def vanish(path, frame, clients, pid, samples):
    """Each client exchanges one to three frames, then sends one more and
    closes after reading only part of its reply."""
    answered = 0
    expected = 0
    for index in range(clients):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.connect(path)
        for sent in range(1 + index % 3):
            sock.sendall(protocol.encode_frame(varied(frame, index + sent)))
            protocol.receive_answer(sock)
            answered += 1
        expected += 1 + index % 3
        sock.sendall(protocol.encode_frame(varied(frame, index)))
        protocol.receive_exactly(sock, 1 + index % 5000)  # part of the last answer
        sock.close()
        if index % 50 == 0:
            samples.append((index, rss_kb(pid)))
    return answered, expected


def check_alive(path, frame):
    with protocol.Connection(path) as connection:
        _, reply = connection.exchange(frame)
        return reply.shape == frame.shape


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--vanishing", type=int, default=1000)
    parser.add_argument("--smoke", action="store_true", help="10 s of streaming, 20 clients")
    parser.add_argument("--server", default=os.path.join(REPO, "build/vexmira/vexmiraServer"))
    args = parser.parse_args()
    if args.smoke:
        args.minutes, args.vanishing = 10 / 60, 20

    frame = astronaut_frame()
    folder = tempfile.mkdtemp(prefix="vexmira-soak-")
    path = os.path.join(folder, "socket")
    log = open(os.path.join(folder, "service.log"), "w")
    service = subprocess.Popen(
        [args.server, os.path.join(REPO, "models/face_landmarker.task"),
         os.path.join(REPO, "gestures"), "en", path, "3"],
        cwd=REPO, stdout=log, stderr=subprocess.STDOUT)
    failures = []
    try:
        wait_for_socket(path, service)
        stream_samples, vanish_samples = [], []
        frames, seconds = stream(path, frame, args.minutes * 60, service.pid, stream_samples)
        print(f"streaming: {frames} frames answered in {seconds:.0f} s "
              f"({frames / seconds:.1f} frames/s)")
        if not check_alive(path, frame):
            failures.append("no answer after streaming")
        answered, expected = vanish(path, frame, args.vanishing, service.pid, vanish_samples)
        print(f"vanishing clients: {args.vanishing} connected, {answered} of {expected} "
              f"answers before the vanishing one received")
        if answered != expected:
            failures.append("a vanishing client missed an answer")
        if not check_alive(path, frame):
            failures.append("no answer after the vanishing clients")
        if service.poll() is not None:
            failures.append(f"service ended with status {service.returncode}")

        # Warm-up: the first fifth of the streaming samples.
        warm = stream_samples[len(stream_samples) // 5:] or stream_samples
        all_after_warmup = [kb for _, kb in warm] + [kb for _, kb in vanish_samples]
        first, peak, last = all_after_warmup[0], max(all_after_warmup), all_after_warmup[-1]
        print(f"RSS after warm-up: first {first} kB, peak {peak} kB, last {last} kB "
              f"(start {stream_samples[0][1]} kB; {len(all_after_warmup)} samples)")
        if last - first > RSS_TOLERANCE_KB:
            failures.append(f"RSS grew by {last - first} kB after warm-up")
    except (OSError, protocol.ProtocolError) as error:
        failures.append(f"client failed: {error}")
    finally:
        service.terminate()
        service.wait()
        log.close()
    for failure in failures:
        print("FAIL:", failure)
    print("soak:", "passed" if not failures else "failed", f"(service log: {log.name})")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
