"""End-to-end tests of the real vexmiraServer binary as a hostile client and a
careless operator would meet it: frames the face engine cannot take, a client
that vanishes when a verdict is due, clients that stall, a closed standard
output, FIFOs among the data files, and a listening socket that can no longer
accept.

Usage: service_reliability_e2e_test.py SERVER MODEL SOURCE_ROOT ACCEPT_FAILS_PRELOAD
       [unittest args...]

Every test starts a service of its own on a fixture gestures folder and a
socket in a temporary folder, and talks to it with the protocol module that
the client tool uses.
"""

import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import numpy as np

SERVER, MODEL, SOURCE_ROOT, ACCEPT_FAILS_PRELOAD = sys.argv[1:5]
del sys.argv[1:5]
sys.path.insert(0, os.path.join(SOURCE_ROOT, "tools"))
import vexmira_protocol as protocol  # noqa: E402
import service_test_support as support  # noqa: E402
from service_test_support import CHALLENGE_TIMEOUT_S, START_TIMEOUT_S, STARTED_LINE  # noqa: E402

NOT_ALIVE_LINE = "[Callback] GesturesRequester is not alive."


def black_frame(rows=480, cols=640):
    return np.zeros((rows, cols, 3), np.uint8)


def write_gesture(folder, name, gesture_id, max_time_ms, icon_path=None):
    """A gesture nobody can perform: the jaw opened beyond 2."""
    support.write_gesture_file(folder, name, gesture_id, "jawOpen", [("higher", 2.0)], max_time_ms,
                               False, icon_path)


class ServiceTestCase(unittest.TestCase):
    """A temporary folder with a gestures folder in it; the service is started by the test."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.gestures = os.path.join(self.tmp, "gestures")
        os.mkdir(self.gestures)
        self.socket_path = os.path.join(self.tmp, "s.sock")
        self.service = None

    def tearDown(self):
        if self.service is not None:
            self.service.stop()
        shutil.rmtree(self.tmp)

    def start_service(self, count="1"):
        self.service = support.Service(SERVER, MODEL, self.gestures, self.socket_path, count)
        self.service.wait_for_line(STARTED_LINE, START_TIMEOUT_S)
        return self.service

    def assert_serving(self):
        self.assertIsNone(self.service.process.poll(),
                          f"the service ended: {self.service.errors.text()!r}")
        with protocol.Connection(self.socket_path) as connection:
            _, image = connection.exchange(black_frame())
        self.assertEqual(image.shape, (480, 640, 3))


class OversizedFrameTest(ServiceTestCase):
    def test_frames_up_to_the_largest_side_are_answered_and_larger_ones_refused(self):
        # The face engine takes at most 16384 pixels on a side (OpenCV's warps
        # refuse 32767 or more); a larger frame is refused at its header,
        # before the service takes memory for it or reads a pixel.
        write_gesture(self.gestures, "never.json", "never", 60000)
        service = self.start_service()
        with protocol.Connection(self.socket_path) as connection:
            for rows, cols in ((1, 16384), (16384, 1), (3, 16384)):
                with self.subTest(rows=rows, cols=cols):
                    _, image = connection.exchange(black_frame(rows, cols))
                    self.assertEqual(image.shape, (rows, cols, 3))
        for rows, cols in ((1, 16385), (16385, 1), (2, 100000), (16385, 16385), (1, 1431655765)):
            with self.subTest(rows=rows, cols=cols), \
                    protocol.Connection(self.socket_path) as connection:
                # The header alone: a service that waited for the pixels
                # would not close the connection at once.
                connection.sock.settimeout(3)
                connection.sock.sendall(bytes([1]) + struct.pack(">III", min(rows * cols * 3, 2**32 - 1),
                                                                  rows, cols))
                self.assertEqual(connection.sock.recv(1), b"")
                service.wait_for_error(f"Refusing a frame of {rows} x {cols} pixels: the service "
                                       "takes at most 16384 on a side\n", 10)
        self.assert_serving()


class IdleClientTest(ServiceTestCase):
    def test_stalled_clients_are_closed_and_the_verdict_goes_to_the_next_client(self):
        write_gesture(self.gestures, "never.json", "never", 1)
        service = self.start_service()
        frame = black_frame()
        reader_that_stops = protocol.Connection(self.socket_path)
        self.addCleanup(reader_that_stops.close)
        states_seen = support.exchange_until_the_instruction_changes(
            reader_that_stops.exchange, frame, CHALLENGE_TIMEOUT_S)
        self.assertEqual(states_seen, [])
        time.sleep(0.01)  # the 1 ms limit has passed by the next frame's clock reading
        # The answer that carries the verdict is larger than the socket holds,
        # and its client never reads it.
        reader_that_stops.sock.sendall(protocol.encode_frame(black_frame(720, 1280)))
        service.wait_for_error("Client stalled for 5 s reading its answer: connection closed\n",
                               30)
        silent = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(silent.close)
        silent.connect(self.socket_path)
        service.wait_for_error("Client sent no message for 5 s: connection closed\n", 30)
        with protocol.Connection(self.socket_path) as connection:
            states, _ = connection.exchange(frame)
            self.assertEqual(states, ['{"reportAlive":false}'])

class VanishingClientTest(ServiceTestCase):
    def test_verdict_due_when_the_client_vanishes_goes_to_the_next_client(self):
        write_gesture(self.gestures, "never.json", "never", 1)
        service = self.start_service()
        frame = black_frame()
        with protocol.Connection(self.socket_path) as connection:
            # Until the instruction changes: the starting pause is over and
            # the gesture, whose limit is 1 ms, is the current request.
            states_seen = support.exchange_until_the_instruction_changes(
                connection.exchange, frame, CHALLENGE_TIMEOUT_S)
            self.assertEqual(states_seen, [])
            time.sleep(0.01)  # the 1 ms limit has passed by the next frame's clock reading
            # The next frame finds the limit passed and carries the verdict,
            # but its client stops reading before the answer and leaves.
            connection.sock.shutdown(socket.SHUT_RD)
            connection.sock.sendall(protocol.encode_frame(frame))
        service.wait_for_line(NOT_ALIVE_LINE, 30)
        with protocol.Connection(self.socket_path) as connection:
            states, _ = connection.exchange(frame)
            self.assertEqual(states, ['{"reportAlive":false}'])
            states, _ = connection.exchange(frame)
            self.assertEqual(states, [])


class ClosedStandardOutputTest(ServiceTestCase):
    def test_service_outlives_the_reader_of_its_standard_output(self):
        # A log collector that restarted, or `| head`: the next progress line
        # ("Client connected...") goes to a pipe without a reader.
        write_gesture(self.gestures, "never.json", "never", 60000)
        self.service = support.Service(SERVER, MODEL, self.gestures, self.socket_path,
                                       collect_output=False)
        self.service.read_output_until(STARTED_LINE, START_TIMEOUT_S)
        self.service.process.stdout.close()
        for _ in range(3):
            self.assert_serving()


class FifoDataFilesTest(ServiceTestCase):
    def test_fifos_among_the_data_files_fail_like_unreadable_files(self):
        locales = os.path.join(self.gestures, "locales")
        os.mkdir(locales)
        os.mkfifo(os.path.join(locales, "en.json"))
        with open(os.path.join(locales, "default.json"), "w") as out:
            json.dump({"gestures": {"never": {"label": "Open wide"}}}, out)
        icon = os.path.join(self.tmp, "icon.png")
        os.mkfifo(icon)
        write_gesture(self.gestures, "never.json", "never", 60000, icon_path=icon)
        fifo_gesture = os.path.join(self.gestures, "x.json")
        os.mkfifo(fifo_gesture)
        service = self.start_service(count="2")
        service.wait_for_error(f"Failed to load gesture from file: {fifo_gesture}\n", 10)
        self.assertIn("Loaded gesture: never (ID: never)\n", service.output.snapshot())
        self.assert_serving()


class AcceptFailureTest(ServiceTestCase):
    def test_listening_socket_that_cannot_accept_ends_the_service_with_status_1(self):
        write_gesture(self.gestures, "never.json", "never", 60000)
        env = dict(os.environ, LD_PRELOAD=ACCEPT_FAILS_PRELOAD)
        # Under AddressSanitizer the preloaded library comes before its runtime.
        env["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                     "verify_asan_link_order=0"]))
        result = subprocess.run([SERVER, MODEL, self.gestures, "en", self.socket_path, "1"],
                                capture_output=True, text=True, timeout=START_TIMEOUT_S, env=env)
        self.assertEqual(result.returncode, 1, result)
        self.assertIn(STARTED_LINE, result.stdout)
        self.assertIn("accept: Invalid argument\n", result.stderr)
        self.assertTrue(result.stderr.endswith(
            "UnixSocketServer stopped accepting connections. Exiting application.\n"), result.stderr)


if __name__ == "__main__":
    unittest.main()
