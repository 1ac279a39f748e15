"""The Python client and its protocol module, against the protocol echo server.

  vexmira_client_test.py ECHO_SERVER TOOLS_DIR
"""

import os
import socket
import subprocess
import sys
import tempfile
import unittest

import cv2
import numpy as np

ECHO_SERVER = sys.argv.pop(1)
TOOLS_DIR = sys.argv.pop(1)
sys.path.insert(0, TOOLS_DIR)
import vexmira_protocol as protocol  # noqa: E402

CLIENT = os.path.join(TOOLS_DIR, "vexmira_client.py")
STATE = '{"takeAPicture":true}'
# Bounds every wait, so that a faulty server fails the test instead of hanging it.
NO_HANG_SECONDS = 30


def random_image(rows, cols, seed):
    return np.random.default_rng(seed).integers(0, 256, (rows, cols, 3), dtype=np.uint8)


class EchoServerTest(unittest.TestCase):
    """Each test gets its own echo server; every second answer carries STATE."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory(prefix="vexmira-client-test.")
        self.socket_path = os.path.join(self.folder.name, "echo.sock")
        self.server = subprocess.Popen(
            [ECHO_SERVER, self.socket_path, "--state-every", "2"],
            stdout=subprocess.PIPE, text=True)
        for line in self.server.stdout:
            if line.startswith("Echo server listening at "):
                break
        else:
            self.fail("the echo server did not start")

    def tearDown(self):
        self.server.terminate()
        self.server.wait(timeout=NO_HANG_SECONDS)
        self.server.stdout.close()
        self.folder.cleanup()

    def run_client(self, *arguments):
        return subprocess.run([sys.executable, CLIENT, self.socket_path, *arguments],
                              capture_output=True, text=True, timeout=NO_HANG_SECONDS)

    def test_frames_come_back_with_their_states(self):
        shapes = [(48, 64), (1, 1), (0, 5), (480, 640)]
        with protocol.Connection(self.socket_path) as connection:
            connection.sock.settimeout(NO_HANG_SECONDS)
            for number, (rows, cols) in enumerate(shapes, start=1):
                image = random_image(rows, cols, number)
                states, reply = connection.exchange(image)
                self.assertEqual(states, [STATE] if number % 2 == 0 else [])
                self.assertEqual(reply.shape, (rows, cols, 3))
                np.testing.assert_array_equal(reply, image)

    def test_client_streams_repeated_images_and_saves_the_answers(self):
        paths = []
        for number in range(2):
            path = os.path.join(self.folder.name, f"still{number}.png")
            cv2.imwrite(path, random_image(30, 40, number))
            paths.append(path)
        save_dir = os.path.join(self.folder.name, "answers")

        result = self.run_client("--images", *paths, "--repeat", "2", "--save-dir", save_dir)

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines(), [STATE, STATE])
        self.assertEqual(sorted(os.listdir(save_dir)),
                         [f"frame_{n:06d}.png" for n in range(1, 5)])
        for n in range(1, 5):
            saved = cv2.imread(os.path.join(save_dir, f"frame_{n:06d}.png"))
            np.testing.assert_array_equal(saved, cv2.imread(paths[(n - 1) % 2]))

    def test_client_streams_a_video(self):
        video = os.path.join(self.folder.name, "clip.avi")
        writer = cv2.VideoWriter(video, cv2.VideoWriter_fourcc(*"MJPG"), 10, (64, 48))
        if not writer.isOpened():
            self.skipTest("OpenCV cannot write an MJPG video here")
        for number in range(5):
            writer.write(random_image(48, 64, number))
        writer.release()
        save_dir = os.path.join(self.folder.name, "answers")

        result = self.run_client("--video", video, "--max-frames", "3", "--save-dir", save_dir)

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(len(os.listdir(save_dir)), 3)
        self.assertIn("3 frames answered", result.stderr)

    def test_client_reports_a_socket_it_cannot_reach(self):
        result = subprocess.run(
            [sys.executable, CLIENT, self.socket_path + ".missing", "--images", CLIENT],
            capture_output=True, text=True, timeout=NO_HANG_SECONDS)
        self.assertEqual(result.returncode, 1)
        self.assertIn("vexmira_client:", result.stderr)


class ProtocolTest(unittest.TestCase):
    def test_frame_message_bytes(self):
        image = np.array([[[1, 2, 3], [4, 5, 6]]], dtype=np.uint8)
        self.assertEqual(protocol.encode_frame(image),
                         bytes([1, 0, 0, 0, 6, 0, 0, 0, 1, 0, 0, 0, 2, 1, 2, 3, 4, 5, 6]))
        with self.assertRaises(ValueError):
            protocol.encode_frame(np.zeros((2, 2), dtype=np.uint8))

    def test_answer_read_from_any_split(self):
        image = random_image(3, 4, 7)
        stream = protocol.encode_state(STATE) + protocol.encode_frame(image)
        for cut in (1, 3, 5, 6, 27, 30, len(stream) - 1):
            ours, theirs = socket.socketpair()
            with ours, theirs:
                theirs.sendall(stream[:cut])
                theirs.sendall(stream[cut:])
                states, reply = protocol.receive_answer(ours)
            self.assertEqual(states, [STATE])
            np.testing.assert_array_equal(reply, image)

    def test_truncated_or_unknown_messages_are_errors(self):
        image_message = protocol.encode_frame(random_image(2, 2, 1))
        bad_streams = [image_message[:-1], bytes([7]),
                       bytes([1, 0, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0, 1])]
        for stream in bad_streams:
            ours, theirs = socket.socketpair()
            with ours, theirs:
                theirs.sendall(stream)
                theirs.shutdown(socket.SHUT_WR)
                with self.assertRaises(protocol.ProtocolError):
                    protocol.receive_answer(ours)


if __name__ == "__main__":
    unittest.main()
