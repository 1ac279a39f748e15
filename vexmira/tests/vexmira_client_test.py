"""The Python client and its protocol module, against the protocol echo server.

  vexmira_client_test.py ECHO_SERVER TOOLS_DIR
"""

import contextlib
import io
import math
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

import cv2
import numpy as np

ECHO_SERVER = sys.argv.pop(1)
TOOLS_DIR = sys.argv.pop(1)
sys.path.insert(0, TOOLS_DIR)
import vexmira_client as client  # noqa: E402
import vexmira_protocol as protocol  # noqa: E402

CLIENT = os.path.join(TOOLS_DIR, "vexmira_client.py")
STATE = '{"takeAPicture":true}'
# Bounds every wait, so that a faulty server fails the test instead of hanging it.
NO_HANG_SECONDS = 30


def random_image(rows, cols, seed):
    return np.random.default_rng(seed).integers(0, 256, (rows, cols, 3), dtype=np.uint8)


def write_image(folder, name, seed):
    path = os.path.join(folder, name)
    cv2.imwrite(path, random_image(30, 40, seed))
    return path


def write_video(folder, fps, frames=5):
    """A small MJPG video declaring fps; None where OpenCV cannot write one."""
    path = os.path.join(folder, "clip.avi")
    writer = cv2.VideoWriter(path, cv2.VideoWriter_fourcc(*"MJPG"), fps, (64, 48))
    if not writer.isOpened():
        return None
    for number in range(frames):
        writer.write(random_image(48, 64, number))
    writer.release()
    return path


def run_client(socket_path, *arguments):
    return subprocess.run([sys.executable, CLIENT, socket_path, *arguments],
                          capture_output=True, text=True, timeout=NO_HANG_SECONDS)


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
        return run_client(self.socket_path, *arguments)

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
        paths = [write_image(self.folder.name, f"still{number}.png", number) for number in range(2)]
        save_dir = os.path.join(self.folder.name, "answers")

        result = self.run_client("--images", *paths, "--repeat", "2", "--save-dir", save_dir)

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines(), [STATE, STATE])
        self.assertEqual(sorted(os.listdir(save_dir)),
                         [f"frame_{n:06d}.png" for n in range(1, 5)])
        for n in range(1, 5):
            saved = cv2.imread(os.path.join(save_dir, f"frame_{n:06d}.png"))
            np.testing.assert_array_equal(saved, cv2.imread(paths[(n - 1) % 2]))

    def test_saving_removes_the_frames_of_an_earlier_run_only(self):
        image = write_image(self.folder.name, "still.png", 4)
        save_dir = os.path.join(self.folder.name, "answers")
        os.mkdir(save_dir)
        for name in ("frame_000001.png", "frame_000007.png", "notes.txt", "frame_1.png"):
            with open(os.path.join(save_dir, name), "w") as out:
                out.write("earlier")

        result = self.run_client("--images", image, "--repeat", "2", "--save-dir", save_dir)

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(f"Removed 2 frames saved by an earlier run from {save_dir}.\n", result.stderr)
        self.assertEqual(sorted(os.listdir(save_dir)),
                         ["frame_000001.png", "frame_000002.png", "frame_1.png", "notes.txt"])
        np.testing.assert_array_equal(cv2.imread(os.path.join(save_dir, "frame_000001.png")),
                                      cv2.imread(image))

    def test_ctrl_c_ends_the_client_with_the_frames_answered(self):
        image = write_image(self.folder.name, "still.png", 5)
        process = subprocess.Popen([sys.executable, CLIENT, self.socket_path, "--images", image,
                                    "--repeat", "100000", "--fps", "50"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # Every second answer prints a state line: two frames are in by then.
        self.assertEqual(process.stdout.readline(), STATE + "\n")
        process.send_signal(signal.SIGINT)
        _, errors = process.communicate(timeout=NO_HANG_SECONDS)
        self.assertEqual(process.returncode, 0, errors)
        last_line = errors.splitlines()[-1]
        self.assertRegex(last_line, r"^\d+ frames answered$")
        self.assertGreaterEqual(int(last_line.split()[0]), 2)
        self.assertNotIn("Traceback", errors)

    def test_client_streams_a_video(self):
        video = write_video(self.folder.name, 10)
        if video is None:
            self.skipTest("OpenCV cannot write an MJPG video here")
        save_dir = os.path.join(self.folder.name, "answers")

        result = self.run_client("--video", video, "--max-frames", "3", "--save-dir", save_dir)

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(len(os.listdir(save_dir)), 3)
        self.assertIn("3 frames answered", result.stderr)

    def test_client_reports_a_socket_it_cannot_reach(self):
        image = write_image(self.folder.name, "still.png", 1)
        result = run_client(self.socket_path + ".missing", "--images", image)
        self.assertEqual(result.returncode, 1)
        self.assertIn("vexmira_client:", result.stderr)

    def test_client_says_which_rate_it_sends_at(self):
        image = write_image(self.folder.name, "still.png", 1)
        video = write_video(self.folder.name, 10)
        cases = [(["--images", image], "Sending 30 frames a second."),
                 (["--images", image, "--fps", "12.5"], "Sending 12.5 frames a second."),
                 (["--images", image, "--fps", "0"], "Sending frames as fast as the service answers.")]
        if video is not None:
            cases += [(["--video", video], "Sending 10 frames a second."),
                      (["--video", video, "--fps", "40"], "Sending 40 frames a second.")]
        for arguments, line in cases:
            with self.subTest(arguments=arguments):
                result = self.run_client(*arguments)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(line + "\n", result.stderr)


class FramePacerTest(unittest.TestCase):
    """The pacer against a clock that moves only when it sleeps or is told to."""

    def setUp(self):
        self.now = 100.0
        self.sleeps = []

    def clock(self):
        return self.now

    def sleep(self, seconds):
        self.sleeps.append(round(seconds, 9))
        self.now += seconds

    def send(self, pacer, frames, work_seconds=0.0):
        """Asks for frames, each after work_seconds of sending, and returns the send times."""
        sent = []
        for _ in range(frames):
            pacer.wait_for_next_frame()
            sent.append(round(self.now, 9))
            self.now += work_seconds
        return sent

    def test_frames_leave_one_interval_apart(self):
        pacer = client.FramePacer(10, self.clock, self.sleep)
        self.assertEqual(self.send(pacer, 4, work_seconds=0.03), [100.0, 100.1, 100.2, 100.3])
        self.assertEqual(self.sleeps, [0.07, 0.07, 0.07])

    def test_a_late_frame_goes_at_once_without_a_burst_after_it(self):
        pacer = client.FramePacer(10, self.clock, self.sleep)
        self.send(pacer, 1)
        self.now += 0.35  # a slow answer
        self.assertEqual(self.send(pacer, 3), [100.35, 100.45, 100.55])
        self.assertEqual(self.sleeps, [0.1, 0.1])

    def test_no_rate_never_waits(self):
        for fps in (None, 0):
            with self.subTest(fps=fps):
                pacer = client.FramePacer(fps, self.clock, self.sleep)
                self.assertEqual(self.send(pacer, 3), [100.0, 100.0, 100.0])
                self.assertEqual(self.sleeps, [])


class FakeCapture:
    def __init__(self, fps):
        self.fps = fps

    def get(self, prop):
        assert prop == cv2.CAP_PROP_FPS
        return self.fps


class FrameRateTest(unittest.TestCase):
    def test_a_video_declares_its_rate_or_gets_none(self):
        for declared, rate in ((23.976, 23.976), (30.0, 30.0), (1000.0, 1000.0), (0.0, None),
                               (-5.0, None), (math.nan, None), (math.inf, None), (90000.0, None)):
            with self.subTest(declared=declared):
                self.assertEqual(client.video_frame_rate(FakeCapture(declared)), rate)

    def test_bad_values_are_refused(self):
        cases = [("--fps", text) for text in ("-1", "nan", "inf", "fast")]
        cases += [("--max-frames", text) for text in ("-5", "0", "many")]
        cases += [("--repeat", text) for text in ("0", "-2")]
        for option, text in cases:
            with self.subTest(option=option, value=text):
                errors = io.StringIO()
                with contextlib.redirect_stderr(errors), self.assertRaises(SystemExit) as ended:
                    client.parse_arguments(["unused.sock", "--images", CLIENT, option, text])
                self.assertEqual(ended.exception.code, 2)
                self.assertIn(option, errors.getvalue())


class ClientErrorTest(unittest.TestCase):
    """What a new user sees when the service is not there or goes away."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory(prefix="vexmira-client-test.")
        self.addCleanup(self.folder.cleanup)
        self.socket_path = os.path.join(self.folder.name, "s.sock")
        self.image = write_image(self.folder.name, "still.png", 3)

    def assert_client_fails(self, result, *texts):
        self.assertEqual(result.returncode, 1, result.stderr)
        last_line = result.stderr.splitlines()[-1]
        self.assertTrue(last_line.startswith("vexmira_client: "), result.stderr)
        for text in texts:
            self.assertIn(text, last_line)
        self.assertNotIn("Traceback", result.stderr)

    def test_missing_socket(self):
        self.assert_client_fails(run_client(self.socket_path, "--images", self.image),
                                 f"No socket at {self.socket_path}.", "tools/run-service.sh")

    def test_socket_that_no_service_listens_on(self):
        # A socket file left behind by a service that has stopped.
        left_behind = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        left_behind.bind(self.socket_path)
        left_behind.close()
        self.assert_client_fails(run_client(self.socket_path, "--images", self.image),
                                 f"No service listens on {self.socket_path}", "tools/run-service.sh")

    def test_source_that_cannot_be_read_is_reported_before_connecting(self):
        missing = os.path.join(self.folder.name, "none.png")
        for arguments, text in ((["--images", self.image, missing], f"No image at {missing}"),
                                (["--images", CLIENT], f"Cannot read image: {CLIENT}"),
                                (["--video", missing], f"No video at {missing}")):
            with self.subTest(arguments=arguments):
                # No socket exists: reaching the connect step would say so instead.
                self.assert_client_fails(run_client(self.socket_path, *arguments), text)

    def serve_once(self, answer):
        """A stand-in service that takes one client, reads a little and sends answer."""
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(self.socket_path)
        listener.listen(1)
        listener.settimeout(NO_HANG_SECONDS)

        def serve():
            with listener:
                connection, _ = listener.accept()
                with connection:
                    connection.recv(16)
                    connection.sendall(answer)

        thread = threading.Thread(target=serve, daemon=True)
        thread.start()
        self.addCleanup(thread.join, NO_HANG_SECONDS)

    def test_service_that_goes_away(self):
        self.serve_once(b"")
        self.assert_client_fails(run_client(self.socket_path, "--images", self.image),
                                 "The service closed the connection after 0 answered frames")

    def test_service_that_answers_with_no_message(self):
        self.serve_once(bytes([9]))
        self.assert_client_fails(run_client(self.socket_path, "--images", self.image),
                                 "The service's answer to frame 1 is no message of the protocol",
                                 "unknown function ID 9")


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
