"""The Vexmira frame service's socket protocol, for clients and tests.

Every message opens with a one-byte function ID; integers are unsigned 32-bit
big-endian.
  FrameMessage (ID 1, both ways): frame size, rows, columns, then frame size
      bytes of BGR pixels, row after row, no padding.
  StateMessage (ID 2, service to client): text length, then the JSON text.
The service answers each FrameMessage with StateMessages (at most one in
practice, only when something happened) followed by the reply FrameMessage.
"""

import socket
import struct

import numpy as np

FRAME_MESSAGE_ID = 1
STATE_MESSAGE_ID = 2
_FRAME_FIELDS = struct.Struct(">III")  # frame size, rows, columns
_LENGTH = struct.Struct(">I")


class ProtocolError(Exception):
    """The service sent something that is not a message, or went away."""


class ConnectionClosed(ProtocolError):
    """The other side closed the connection in the middle of a message or before one."""


def encode_frame(image):
    """The FrameMessage bytes of an 8-bit BGR image (rows x columns x 3)."""
    image = np.ascontiguousarray(image)
    if image.dtype != np.uint8 or image.ndim != 3 or image.shape[2] != 3:
        raise ValueError(f"expected an 8-bit BGR image, got {image.dtype} of shape {image.shape}")
    rows, cols = image.shape[:2]
    return bytes([FRAME_MESSAGE_ID]) + _FRAME_FIELDS.pack(image.nbytes, rows, cols) + image.tobytes()


def encode_state(text):
    """The StateMessage bytes of a text (what the service sends)."""
    data = text.encode("utf-8")
    return bytes([STATE_MESSAGE_ID]) + _LENGTH.pack(len(data)) + data


def receive_exactly(sock, count):
    """Exactly count bytes from the socket, as an array of uint8;
    ConnectionClosed if it closes first. The array is not cleared first, so a
    large frame's pages are touched as its bytes arrive, not before."""
    buffer = np.empty(count, np.uint8)
    view = memoryview(buffer)
    done = 0
    while done < count:
        got = sock.recv_into(view[done:], count - done)
        if got == 0:
            raise ConnectionClosed(f"connection closed after {done} of {count} bytes")
        done += got
    return buffer


def receive_message(sock):
    """The next message: ("state", text) or ("frame", image)."""
    function_id = receive_exactly(sock, 1)[0]
    if function_id == STATE_MESSAGE_ID:
        (length,) = _LENGTH.unpack(receive_exactly(sock, _LENGTH.size))
        return "state", receive_exactly(sock, length).tobytes().decode("utf-8")
    if function_id == FRAME_MESSAGE_ID:
        frame_size, rows, cols = _FRAME_FIELDS.unpack(receive_exactly(sock, _FRAME_FIELDS.size))
        if frame_size != rows * cols * 3:
            raise ProtocolError(f"frame size {frame_size} does not match {rows} x {cols} x 3")
        return "frame", receive_exactly(sock, frame_size).reshape(rows, cols, 3)
    raise ProtocolError(f"unknown function ID {function_id}")


def receive_answer(sock):
    """The answer to one frame: (list of state texts, reply image)."""
    states = []
    while True:
        kind, payload = receive_message(sock)
        if kind == "frame":
            return states, payload
        states.append(payload)


class Connection:
    """A client connection to the service's socket."""

    def __init__(self, socket_path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            self.sock.connect(socket_path)
        except OSError:
            self.sock.close()
            raise

    def exchange(self, image):
        """Sends one frame and waits for its answer: (state texts, reply image)."""
        self.sock.sendall(encode_frame(image))
        return receive_answer(self.sock)

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
