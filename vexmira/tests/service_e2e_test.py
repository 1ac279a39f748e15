"""End-to-end tests of the real vexmiraServer binary.

Usage: service_e2e_test.py SERVER MODEL SOURCE_ROOT ASTRONAUT [unittest args...]

Each serving test starts a service of its own on a fixture gestures folder and
a socket in a temporary folder, waits for its start-up line, and talks to it
with the protocol module that the client tool uses.
"""

import os
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import cv2
import numpy as np

SERVER, MODEL, SOURCE_ROOT, ASTRONAUT = sys.argv[1:5]
del sys.argv[1:5]
sys.path.insert(0, os.path.join(SOURCE_ROOT, "tools"))
import vexmira_protocol as protocol  # noqa: E402
import service_test_support as support  # noqa: E402
from service_test_support import (  # noqa: E402
    CHALLENGE_TIMEOUT_S, START_TIMEOUT_S, STARTED_LINE, LineLog, write_gesture_file)

RUN_COMMAND = os.path.join(SOURCE_ROOT, "tools", "run-service.sh")
TEST_COMMAND = os.path.join(SOURCE_ROOT, "tools", "run-tests.sh")
USAGE_TAIL = " <model_path> <gestures_folder_path> <language> <socket_path> <num_gestures>\n"


def astronaut_frame():
    """The astronaut photo placed on a 640 x 480 frame."""
    photo = cv2.imread(ASTRONAUT, cv2.IMREAD_COLOR)
    frame = np.zeros((480, 640, 3), np.uint8)
    frame[:, 80:560] = cv2.resize(photo, (480, 480))
    return frame


def run_to_exit(args, timeout=START_TIMEOUT_S):
    return subprocess.run([SERVER] + args, capture_output=True, text=True, timeout=timeout)


class StartupFailureTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.gestures = os.path.join(self.tmp, "gestures")
        os.mkdir(self.gestures)
        write_gesture_file(self.gestures, "a.json", "a", "jawOpen", [("higher", 0.5)], 5000, False)
        self.socket_path = os.path.join(self.tmp, "s.sock")

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def args(self, count="1", folder=None, model=None, socket_path=None):
        return [model or MODEL, folder or self.gestures, "en", socket_path or self.socket_path, count]

    def assert_fails(self, result, stderr_line, banner=True):
        self.assertEqual(result.returncode, 1, result)
        self.assertIn(stderr_line, result.stderr)
        self.assertEqual("Starting Vexmira Server..." in result.stdout, banner, result.stdout)

    def test_wrong_argument_count_prints_usage(self):
        for args in (self.args()[:4], self.args() + ["extra"]):
            result = run_to_exit(args)
            self.assertEqual(result.returncode, 1)
            self.assertEqual(result.stderr, "Usage: " + SERVER + USAGE_TAIL)
            self.assertEqual(result.stdout, "")

    def test_unusable_counts_end_before_the_banner(self):
        for count in ("", "two", "-1", "2147483648", "99999999999999999999", " +"):
            with self.subTest(count=count):
                result = run_to_exit(self.args(count=count))
                self.assertEqual(result.returncode, 1)
                self.assertNotEqual(result.stderr, "")
                self.assertEqual(result.stdout, "")

    def test_counts_are_read_leniently(self):
        # " 2", "+2" and "2abc" all ask for 2 gestures, one more than there are.
        for count in (" 2", "+2", "2abc"):
            with self.subTest(count=count):
                self.assert_fails(run_to_exit(self.args(count=count)),
                                  "Requested number of gestures exceeds available gestures. Exiting application.\n")

    def test_zero_gestures_loads_none(self):
        self.assert_fails(run_to_exit(self.args(count="0")),
                          "No gestures loaded. Exiting application.\n"
                          "num_gestures is 0: ask for at least 1 gesture\n")

    def test_folder_problems(self):
        empty = os.path.join(self.tmp, "empty")
        os.mkdir(empty)
        self.assert_fails(run_to_exit(self.args(folder=empty)),
                          "No gesture JSON files found in the specified folder. Exiting application.\n"
                          f"The gestures folder {empty} holds no entry whose name ends in \".json\"\n")
        self.assert_fails(run_to_exit(self.args(folder=os.path.join(self.tmp, "missing"))),
                          "Error accessing the gestures folder: ")
        self.assert_fails(run_to_exit(self.args(count="4")),
                          "Requested number of gestures exceeds available gestures. Exiting application.\n"
                          f"4 gestures were requested; the gestures folder {self.gestures} holds 1 "
                          "gesture file\n")

    def test_gestures_that_can_never_be_completed_are_reported_and_skipped(self):
        unusable = [("no-steps.json", "eyeBlinkLeft", [], "it has no steps"),
                    ("misspelt.json", "eyeBlink", [("higher", 0.5)],
                     'its signal_key "eyeBlink" is not one of the face landmarker\'s 52 blendshape names')]
        for name, key, steps, _ in unusable:
            write_gesture_file(self.gestures, name, name, key, steps, 5000, False)
        # The missing model ends the start-up once the gestures are loaded.
        result = run_to_exit(self.args(count="3", model=os.path.join(self.tmp, "nope.task")))
        for name, _, _, flaw in unusable:
            path = os.path.join(self.gestures, name)
            self.assertIn(f"Gesture cannot be completed: {flaw}: {path}\n"
                          f"Failed to load gesture from file: {path}\n", result.stderr)
        self.assertIn("Loaded gesture: a (ID: a)\n", result.stdout)
        self.assertNotIn("Loaded gesture: no-steps", result.stdout)

        os.remove(os.path.join(self.gestures, "a.json"))
        self.assert_fails(run_to_exit(self.args(count="2")), "No gestures loaded. Exiting application.\n")

    def test_only_exact_json_names_are_candidates(self):
        folder = os.path.join(self.tmp, "mixed")
        os.mkdir(folder)
        write_gesture_file(folder, "good.json", "good", "jawOpen", [("higher", 0.5)], 5000, False)
        for name in ("upper.JSON", "more.json.bak", ".json"):
            write_gesture_file(folder, name, name, "jawOpen", [("higher", 0.5)], 5000, False)
        os.mkdir(os.path.join(folder, "folder.json"))
        os.mkdir(os.path.join(folder, "locales"))
        # Two candidates: asking for three is too many, two loads one of them.
        self.assert_fails(run_to_exit(self.args(count="3", folder=folder)),
                          "Requested number of gestures exceeds available gestures.")
        result = run_to_exit(self.args(count="2", folder=folder, model=os.path.join(self.tmp, "nope.task")))
        self.assertIn("Failed to load gesture from file: " + os.path.join(folder, "folder.json") + "\n",
                      result.stderr)
        self.assertIn("Loaded gesture: good (ID: good)\n", result.stdout)

    def test_unusable_model_creates_no_socket(self):
        missing = os.path.join(self.tmp, "nope.task")
        result = run_to_exit(self.args(model=missing))
        self.assert_fails(result, "Error creating face landmarker: ")
        self.assertIn(f"No model file at {missing}: tools/setup.sh builds the face model bundle, "
                      "models/face_landmarker.task\n", result.stderr)
        self.assertFalse(os.path.exists(self.socket_path))
        # A file that is there but no bundle needs no hint about the set-up.
        not_a_bundle = os.path.join(self.gestures, "a.json")
        result = run_to_exit(self.args(model=not_a_bundle))
        self.assert_fails(result, "Error creating face landmarker: ")
        self.assertNotIn("tools/setup.sh", result.stderr)

    def test_socket_that_cannot_be_bound(self):
        result = run_to_exit(self.args(socket_path=os.path.join(self.tmp, "no", "such", "dir", "s.sock")))
        self.assert_fails(result, "Failed to start UnixSocketServer.\n")

    def test_regular_file_at_socket_path_is_kept(self):
        with open(self.socket_path, "w") as out:
            out.write("precious")
        result = run_to_exit(self.args())
        self.assert_fails(result, "Failed to start UnixSocketServer.\n")
        with open(self.socket_path) as kept:
            self.assertEqual(kept.read(), "precious")


class OwnServiceTest(unittest.TestCase):
    """Every test starts a service of its own on the gestures of GESTURES, so that
    no test sees a challenge that another test has begun, however long it waits."""

    GESTURES = ()  # write_gesture_file arguments after the folder, one tuple per file

    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)
        gestures = os.path.join(self.tmp, "gestures")
        os.mkdir(gestures)
        for definition in self.GESTURES:
            write_gesture_file(gestures, *definition)
        self.service = support.Service(SERVER, MODEL, gestures, os.path.join(self.tmp, "s.sock"))
        self.addCleanup(self.service.stop)
        self.service.wait_for_line(STARTED_LINE, START_TIMEOUT_S)
        self.frame = astronaut_frame()

    def connect(self):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.connect(self.service.socket_path)
        sock.settimeout(60)
        return sock


# A still face fulfils this gesture: eyeBlinkLeft stays below 1.01.
STILL_FACE_GESTURE = ("still.json", "still", "eyeBlinkLeft", [("lower", 1.01)], 60000, True)


class ServingTest(OwnServiceTest):
    GESTURES = (STILL_FACE_GESTURE,)

    def frame_message(self, rows, cols, frame_size=None, pixels=None):
        if pixels is None:
            pixels = bytes(rows * cols * 3)
        size = len(pixels) if frame_size is None else frame_size
        return bytes([1]) + struct.pack(">III", size, rows, cols) + pixels

    def test_client_that_closes_at_once(self):
        self.connect().close()
        self.service.wait_for_line("Client connected...", 10)
        self.service.wait_for_line("Client disconnected...", 10)
        self.service.wait_for_error("Failed to read function ID\n", 10)

    def test_protocol_edges_on_one_connection(self):
        with self.connect() as sock:
            # Bytes other than 1 are skipped and get no answer.
            sock.sendall(b"\x07\x02\x00")
            sock.sendall(self.frame_message(2, 3))
            _, image = protocol.receive_answer(sock)
            self.assertEqual(image.shape, (2, 3, 3))

            # A frame that arrives in many small pieces, header fields split.
            message = protocol.encode_frame(self.frame)
            for start in range(0, len(message), 65536):
                piece = message[start:start + 65536]
                for tiny in (piece[:3], piece[3:]) if start == 0 else (piece,):
                    sock.sendall(tiny)
                    time.sleep(0.002)
            _, image = protocol.receive_answer(sock)
            self.assertEqual(image.shape, self.frame.shape)

            # A frame size larger than the image: the surplus is read and dropped.
            pixels = np.full((4, 5, 3), 9, np.uint8).tobytes()
            sock.sendall(self.frame_message(4, 5, pixels=pixels + b"\xff" * 1000))
            _, image = protocol.receive_answer(sock)
            self.assertEqual(image.shape, (4, 5, 3))

            # An empty frame is answered too.
            sock.sendall(self.frame_message(0, 7))
            _, image = protocol.receive_answer(sock)
            self.assertEqual(image.size, 0)

            # A frame size below rows x columns x 3 ends the connection.
            sock.sendall(bytes([1]) + struct.pack(">III", 10, 4, 4))
            self.assertEqual(sock.recv(1), b"")

    def test_real_face_frame_is_drawn(self):
        with self.connect() as sock:
            sock.sendall(protocol.encode_frame(self.frame))
            _, image = protocol.receive_answer(sock)
        self.assertEqual(image.shape, self.frame.shape)
        top_band = (slice(0, 60), slice(None))
        self.assertGreater(int(np.abs(image[top_band].astype(int) - self.frame[top_band]).sum()), 0,
                           "no instruction drawn near the top")
        bottom_rows = (slice(120, 380), slice(None))
        np.testing.assert_array_equal(image[bottom_rows], self.frame[bottom_rows])

    def test_alive_verdict_reaches_the_next_client(self):
        # Stream until the instruction changes (the starting pause is over and
        # the gesture has been started), then leave at once: the completion
        # found on the landmarker's thread is carried by the next client's
        # first answer, since the challenge outlives connections.
        with protocol.Connection(self.service.socket_path) as connection:
            connection.sock.settimeout(60)
            states_seen = support.exchange_until_the_instruction_changes(
                connection.exchange, self.frame, CHALLENGE_TIMEOUT_S)
        self.assertEqual(states_seen, [])
        self.service.wait_for_line("Gesture Detected:still", 30)
        self.service.wait_for_line("[Callback] GesturesRequester is alive.", 10)
        with self.connect() as sock:
            sock.sendall(protocol.encode_frame(self.frame))
            states, _ = protocol.receive_answer(sock)
            self.assertEqual(states, ['{"reportAlive":true,"takeAPicture":true}'])
            sock.sendall(protocol.encode_frame(self.frame))
            states, _ = protocol.receive_answer(sock)
            self.assertEqual(states, [])


class NotAliveTest(OwnServiceTest):
    """Nobody can open the jaw beyond 2: the gesture's 1 ms runs out."""

    GESTURES = (("never.json", "never", "jawOpen", [("higher", 2.0)], 1, False),)

    def test_time_limit_makes_the_person_not_alive(self):
        verdicts = []
        deadline = time.monotonic() + CHALLENGE_TIMEOUT_S
        with protocol.Connection(self.service.socket_path) as connection:
            while not verdicts and time.monotonic() < deadline:
                states, _ = connection.exchange(self.frame)
                verdicts += states
            for _ in range(20):
                states, _ = connection.exchange(self.frame)
                verdicts += states
        self.assertEqual(verdicts, ['{"reportAlive":false}'])
        self.service.wait_for_line("[Callback] GesturesRequester is not alive.", 10)


class RunCommandTest(unittest.TestCase):
    """The run and test commands in a stand-in checkout whose setup, build
    script and cmake only note that they ran (in calls.log); the program, the
    model bundle, the gestures and the client are the real ones."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)
        self.root = os.path.join(self.tmp, "checkout")
        self.model_link = self.stand_in_checkout(self.root)
        # The run command's socket folder is made here (mktemp -t follows
        # TMPDIR); the blank tests the quoting of the printed commands.
        self.temp_dir = os.path.join(self.tmp, "socket temp")
        os.mkdir(self.temp_dir)

    def stand_in_checkout(self, root):
        tools = os.path.join(root, "tools")
        os.makedirs(tools)
        shutil.copy(RUN_COMMAND, tools)
        shutil.copy(TEST_COMMAND, tools)
        self.calls_log = os.path.join(root, "calls.log")
        self.stub_bin = os.path.join(root, "stub-bin")
        os.mkdir(self.stub_bin)
        for path in (os.path.join(tools, "setup.sh"), os.path.join(tools, "build.sh"),
                     os.path.join(self.stub_bin, "cmake")):
            with open(path, "w") as out:
                out.write(f'#!/bin/sh\necho "$(basename "$0") $*" >> {shlex.quote(self.calls_log)}\n')
            os.chmod(path, 0o755)
        for name in ("vexmira_client.py", "vexmira_protocol.py"):
            os.symlink(os.path.abspath(os.path.join(SOURCE_ROOT, "tools", name)), os.path.join(tools, name))
        os.makedirs(os.path.join(root, "build", "vexmira"))
        os.symlink(os.path.abspath(SERVER), os.path.join(root, "build", "vexmira", "vexmiraServer"))
        os.mkdir(os.path.join(root, "models"))
        model_link = os.path.join(root, "models", "face_landmarker.task")
        os.symlink(os.path.abspath(MODEL), model_link)
        os.symlink(os.path.abspath(os.path.join(SOURCE_ROOT, "gestures")), os.path.join(root, "gestures"))
        return model_link

    def start_run_command(self):
        # A session of its own, so that a Ctrl-C can go to its whole process
        # group, as a terminal sends it.
        process = subprocess.Popen(
            ["bash", os.path.join(self.root, "tools", "run-service.sh")], cwd=self.tmp,
            env=self.stand_in_environment(), stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, text=True, start_new_session=True)
        self.addCleanup(self.end_run_command, process)
        return process, LineLog(process.stdout)

    def stand_in_environment(self):
        return dict(os.environ, TMPDIR=self.temp_dir,
                    PATH=self.stub_bin + os.pathsep + os.environ["PATH"])

    def calls(self):
        if not os.path.exists(self.calls_log):
            return []
        with open(self.calls_log) as log:
            return log.read().splitlines()

    @staticmethod
    def end_run_command(process):
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
        process.stdout.close()

    def wait_for_output(self, output, *texts):
        """The index of the first line of the output that holds all the texts."""
        index = output.wait_for(lambda line: all(text in line for text in texts), 0, START_TIMEOUT_S)
        self.assertIsNotNone(index, f"no line with {texts!r}; output: {output.text()}")
        return index

    def assert_run_command_ends(self, process, output, status):
        self.assertEqual(process.wait(timeout=30), status, output.text())
        output.finish(10)
        self.assertEqual(os.listdir(self.temp_dir), [], "the socket folder was left behind")

    def test_prints_a_client_command_that_works_and_cleans_up_on_ctrl_c(self):
        process, output = self.start_run_command()
        socket_line = output.lines[self.wait_for_output(output, "Socket: ")]
        socket_folder = os.path.dirname(socket_line.split("Socket: ", 1)[1].strip())
        self.assertEqual(os.path.dirname(socket_folder), self.temp_dir)
        started = self.wait_for_output(output, STARTED_LINE)
        still_face_command = self.wait_for_output(output, "tools/vexmira_client.py ", "--images ")
        self.assertLess(started, still_face_command, "the command came before the service listened")

        # The still-face command as a user would paste it into a second
        # terminal at the folder it names, cut short to a few frames.
        command = shlex.split(output.lines[still_face_command]) + ["--max-frames", "3"]
        client = subprocess.run(command, cwd=self.root, capture_output=True, text=True,
                                timeout=START_TIMEOUT_S)
        self.assertEqual(client.returncode, 0, client.stderr)
        self.assertIn("3 frames answered", client.stderr)
        self.assertEqual(len(os.listdir(os.path.join(self.root, "answers"))), 3)

        os.killpg(process.pid, signal.SIGINT)
        self.assert_run_command_ends(process, output, 0)
        self.assertFalse(os.path.exists(socket_folder))

    def test_term_signal_stops_the_service_and_removes_the_folder(self):
        process, output = self.start_run_command()
        self.wait_for_output(output, "tools/vexmira_client.py ")
        process.terminate()
        self.assert_run_command_ends(process, output, 0)

    def test_builds_only_the_service_program(self):
        os.remove(self.model_link)  # the service fails at once, after the build
        process, output = self.start_run_command()
        self.assert_run_command_ends(process, output, 1)
        calls = self.calls()
        self.assertEqual(calls[0], "setup.sh ")
        self.assertEqual(calls[2].split()[:3], ["cmake", "--build", os.path.join(self.root, "build")])
        self.assertEqual(calls[2].split()[-2:], ["--target", "vexmiraServer"])
        self.assertEqual(len(calls), 3, calls)

    def test_scripts_answer_help_and_refuse_arguments(self):
        for script in ("run-service.sh", "run-tests.sh"):
            command = ["bash", os.path.join(self.root, "tools", script)]
            for arguments, status in ((["--help"], 0), (["-h"], 0), (["extra"], 2),
                                      (["--help", "extra"], 0), (["--fast"], 2)):
                with self.subTest(script=script, arguments=arguments):
                    result = subprocess.run(command + arguments, capture_output=True, text=True,
                                            env=self.stand_in_environment(), timeout=30)
                    self.assertEqual(result.returncode, status, result)
                    usage = result.stdout if status == 0 else result.stderr
                    self.assertTrue(usage.splitlines()[-1].startswith(f"usage: tools/{script} "), usage)
                    self.assertEqual(self.calls(), [], "the script went on to set up or build")

    def test_service_that_fails_to_start_leaves_nothing(self):
        os.remove(self.model_link)
        os.symlink(os.path.join(self.tmp, "no-such.task"), self.model_link)
        process, output = self.start_run_command()
        self.assert_run_command_ends(process, output, 1)
        self.assertIn("Error creating face landmarker: ", output.text())
        self.assertNotIn("tools/vexmira_client.py", output.text())


if __name__ == "__main__":
    unittest.main()
