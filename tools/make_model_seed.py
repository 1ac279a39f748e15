#!/usr/bin/env python3
"""Cuts the model-file fuzz target's seeds out of the face engine's two models.

Each seed is a run of one real graph's operators with the tensors, constants
(float16 weights and their DEQUANTIZE operators included) and options they
use; the tensors the run reads but does not compute become its inputs, those
it computes but does not read its outputs. Together the seeds hold every
operator kind the engine reads, each seed small enough for libFuzzer to mutate
whole. A stored bundle of two of them reaches the runner through the bundle
reader as well. Run it from the repository root after the setup has built
models/, and commit what it writes:
  python3 tools/make_model_seed.py [models folder] [corpus folder]
"""
import io
import os
import struct
import sys
import zipfile

# (seed file, model file, operator indices as the model file numbers them).
SEEDS = [
    # CONV_2D, DEPTHWISE_CONV_2D, RELU, ADD, PAD, MAX_POOL_2D on the 128 x 128 input.
    ("detector_head.tflite", "face_detector.tflite", range(0, 30)),
    # The score and box heads' last convolutions, RESHAPE and the two CONCATENATIONs.
    ("detector_tail.tflite", "face_detector.tflite", [148, 151, 158, 159, 160, 161, 162, 163]),
    # PRELU among the first blocks of the 192 x 192 mesh.
    ("mesh_head.tflite", "face_landmarks_detector.tflite", range(0, 34)),
    # MUL, MediaPipe's three custom operators and STRIDED_SLICE around the crops.
    ("mesh_crops.tflite", "face_landmarks_detector.tflite",
     list(range(183, 198)) + [687, 689, 701, 706, 707]),
]
BUNDLE = ("bundle_of_seeds", {"face_detector.tflite": "detector_tail.tflite",
                              "face_landmarks_detector.tflite": "mesh_crops.tflite"})

DEQUANTIZE = 6
# Field widths of the builtin options tables these models carry, by union
# type, in schema order; "ints" marks a vector of int32.
OPTION_FIELDS = {
    1: [1, 4, 4, 1, 4, 4],        # Conv2DOptions
    2: [1, 4, 4, 4, 1, 4, 4],     # DepthwiseConv2DOptions
    5: [1, 4, 4, 4, 4, 1],        # Pool2DOptions
    10: [4, 1],                   # ConcatenationOptions
    11: [1, 1],                   # AddOptions
    17: ["ints"],                 # ReshapeOptions
    21: [1],                      # MulOptions
    22: [],                       # PadOptions
    32: [4, 4, 4, 4, 4, 1],       # StridedSliceOptions
}


class Reader:
    """The parts of a .tflite flatbuffer the seeds need (first subgraph only)."""

    def __init__(self, data):
        self.b = data

    def scalar(self, fmt, pos):
        return struct.unpack_from("<" + fmt, self.b, pos)[0]

    def table(self, at):
        """Field id -> absolute position, for the table the offset at `at` points to."""
        pos = at + self.scalar("I", at)
        vtable = pos - self.scalar("i", pos)
        fields = {}
        for field in range((self.scalar("H", vtable) - 4) // 2):
            offset = self.scalar("H", vtable + 4 + 2 * field)
            if offset:
                fields[field] = pos + offset
        return fields

    def vector(self, at):
        start = at + self.scalar("I", at)
        return start + 4, self.scalar("I", start)

    def tables(self, at):
        start, count = self.vector(at)
        return [self.table(start + 4 * k) for k in range(count)]

    def ints(self, at):
        start, count = self.vector(at)
        return [self.scalar("i", start + 4 * k) for k in range(count)]

    def blob(self, at):
        start, count = self.vector(at)
        return self.b[start:start + count]


def read_model(data):
    r = Reader(data)
    model = r.table(0)
    codes = []
    for code in r.tables(model[1]):
        codes.append({
            "deprecated": r.scalar("b", code[0]) if 0 in code else 0,
            "custom": r.blob(code[1]) if 1 in code else b"",
            "version": r.scalar("i", code[2]) if 2 in code else 1,
            "builtin": r.scalar("i", code[3]) if 3 in code else 0,
        })
    buffers = [r.blob(b[0]) if 0 in b else b"" for b in r.tables(model[4])]
    subgraph = r.tables(model[2])[0]
    tensors = []
    for t in r.tables(subgraph[0]):
        tensors.append({
            "shape": r.ints(t[0]) if 0 in t else [],
            "type": r.scalar("b", t[1]) if 1 in t else 0,
            "data": buffers[r.scalar("I", t[2]) if 2 in t else 0],
            "name": r.blob(t[3]) if 3 in t else b"",
        })
    operators = []
    for op in r.tables(subgraph[3]):
        options_type = r.scalar("B", op[3]) if 3 in op else 0
        operators.append({
            "code": r.scalar("I", op[0]) if 0 in op else 0,
            "inputs": r.ints(op[1]),
            "outputs": r.ints(op[2]),
            "options_type": options_type,
            "options": read_options(r, options_type, r.table(op[4])) if 4 in op else None,
            "custom_options": r.blob(op[5]) if 5 in op else None,
        })
    return codes, tensors, operators


def read_options(r, options_type, fields):
    """The options table's present fields as raw bytes (vectors as int lists)."""
    widths = OPTION_FIELDS[options_type]
    copied = {}
    for field, pos in fields.items():
        width = widths[field]
        copied[field] = r.ints(pos) if width == "ints" else r.b[pos:pos + width]
    return copied


def cut(model, chosen):
    """The run of operators `chosen` (with the DEQUANTIZEs that feed them) as a
    graph of its own: renumbered operator codes, tensors and buffers."""
    codes, tensors, operators = model
    def is_dequantize(op):
        code = codes[op["code"]]  # older files keep the code in the deprecated byte only
        return max(code["deprecated"], code["builtin"]) == DEQUANTIZE
    chosen = {k for k in chosen if not is_dequantize(operators[k])}
    read_by_chosen = {t for k in chosen for t in operators[k]["inputs"] if t >= 0}
    for k, op in enumerate(operators):
        if is_dequantize(op) and op["outputs"][0] in read_by_chosen:
            chosen.add(k)
    ops = [operators[k] for k in sorted(chosen)]
    written = [t for op in ops for t in op["outputs"]]
    read = [t for op in ops for t in op["inputs"] if t >= 0]
    inputs = [t for t in dict.fromkeys(read) if t not in written and not tensors[t]["data"]]
    outputs = [t for t in written if t not in read]
    order = list(dict.fromkeys(inputs + read + written))
    index = {t: k for k, t in enumerate(order)}
    code_order = list(dict.fromkeys(op["code"] for op in ops))
    return {
        "codes": [codes[c] for c in code_order],
        "tensors": [tensors[t] for t in order],
        "inputs": [index[t] for t in inputs],
        "outputs": [index[t] for t in outputs],
        "operators": [dict(op, code=code_order.index(op["code"]),
                           inputs=[index[t] if t >= 0 else -1 for t in op["inputs"]],
                           outputs=[index[t] for t in op["outputs"]]) for op in ops],
    }


class Writer:
    """Writes a flatbuffer front to back: a parent's offset slots are patched
    once its children exist (the reader needs no alignment)."""

    SLOT = b"\0\0\0\0"

    def __init__(self):
        self.b = bytearray(8)
        self.b[4:8] = b"TFL3"

    def table(self, fields):
        """fields: id -> raw bytes. Returns the table's position and each field's."""
        count = max(fields) + 1 if fields else 0
        vtable = len(self.b)
        offsets, size = [0] * count, 4
        for field in sorted(fields):
            offsets[field] = size
            size += len(fields[field])
        self.b += struct.pack("<HH", 4 + 2 * count, size)
        self.b += b"".join(struct.pack("<H", o) for o in offsets)
        pos = len(self.b)
        self.b += struct.pack("<i", pos - vtable)
        at = {}
        for field in sorted(fields):
            at[field] = len(self.b)
            self.b += fields[field]
        return pos, at

    def patch(self, slot, target):
        struct.pack_into("<I", self.b, slot, target - slot)

    def ints(self, values):
        pos = len(self.b)
        self.b += struct.pack("<I", len(values)) + b"".join(struct.pack("<i", v) for v in values)
        return pos

    def blob(self, data):
        pos = len(self.b)
        self.b += struct.pack("<I", len(data)) + data
        return pos

    def tables(self, count):
        """A vector of `count` table offsets; element k's slot is at pos + 4 + 4 k."""
        pos = len(self.b)
        self.b += struct.pack("<I", count) + bytes(4 * count)
        return pos


def write_model(graph):
    w = Writer()
    S = Writer.SLOT
    model, model_at = w.table({0: struct.pack("<I", 3), 1: S, 2: S, 4: S})
    w.patch(0, model)

    codes = w.tables(len(graph["codes"]))
    w.patch(model_at[1], codes)
    for k, code in enumerate(graph["codes"]):
        fields = {0: struct.pack("<b", code["deprecated"]), 2: struct.pack("<i", code["version"]),
                  3: struct.pack("<i", code["builtin"])}
        if code["custom"]:
            fields[1] = S
        pos, at = w.table(fields)
        w.patch(codes + 4 + 4 * k, pos)
        if code["custom"]:
            w.patch(at[1], w.blob(code["custom"]))

    # Buffer 0 is the empty one that every computed tensor names.
    constants = [k for k, t in enumerate(graph["tensors"]) if t["data"]]
    buffers = w.tables(1 + len(constants))
    w.patch(model_at[4], buffers)
    w.patch(buffers + 4, w.table({})[0])
    for k, tensor in enumerate(constants):
        pos, at = w.table({0: S})
        w.patch(buffers + 8 + 4 * k, pos)
        w.patch(at[0], w.blob(graph["tensors"][tensor]["data"]))

    subgraphs = w.tables(1)
    w.patch(model_at[2], subgraphs)
    subgraph, sub_at = w.table({0: S, 1: S, 2: S, 3: S})
    w.patch(subgraphs + 4, subgraph)
    tensors = w.tables(len(graph["tensors"]))
    w.patch(sub_at[0], tensors)
    for k, tensor in enumerate(graph["tensors"]):
        buffer = 1 + constants.index(k) if tensor["data"] else 0
        pos, at = w.table({0: S, 1: struct.pack("<b", tensor["type"]),
                           2: struct.pack("<I", buffer), 3: S})
        w.patch(tensors + 4 + 4 * k, pos)
        w.patch(at[0], w.ints(tensor["shape"]))
        w.patch(at[3], w.blob(tensor["name"]))
    w.patch(sub_at[1], w.ints(graph["inputs"]))
    w.patch(sub_at[2], w.ints(graph["outputs"]))

    operators = w.tables(len(graph["operators"]))
    w.patch(sub_at[3], operators)
    for k, op in enumerate(graph["operators"]):
        fields = {0: struct.pack("<I", op["code"]), 1: S, 2: S}
        if op["options"] is not None:
            fields[3] = struct.pack("<B", op["options_type"])
            fields[4] = S
        if op["custom_options"] is not None:
            fields[5] = S
        pos, at = w.table(fields)
        w.patch(operators + 4 + 4 * k, pos)
        w.patch(at[1], w.ints(op["inputs"]))
        w.patch(at[2], w.ints(op["outputs"]))
        if op["options"] is not None:
            w.patch(at[4], write_options(w, op["options"]))
        if op["custom_options"] is not None:
            w.patch(at[5], w.blob(op["custom_options"]))
    return bytes(w.b)


def write_options(w, options):
    vectors = {f: v for f, v in options.items() if isinstance(v, list)}
    pos, at = w.table({f: Writer.SLOT if f in vectors else v for f, v in options.items()})
    for field, values in vectors.items():
        w.patch(at[field], w.ints(values))
    return pos


def main():
    models = sys.argv[1] if len(sys.argv) > 1 else "models"
    corpus = sys.argv[2] if len(sys.argv) > 2 else os.path.join("fuzz", "corpus", "model_file")
    parsed, written = {}, {}
    for seed, source, chosen in SEEDS:
        if source not in parsed:
            with open(os.path.join(models, source), "rb") as f:
                parsed[source] = read_model(f.read())
        written[seed] = write_model(cut(parsed[source], chosen))
    name, entries = BUNDLE
    bundle = io.BytesIO()
    with zipfile.ZipFile(bundle, "w", zipfile.ZIP_STORED) as archive:
        for entry, seed in entries.items():
            archive.writestr(zipfile.ZipInfo(entry, date_time=(2020, 1, 1, 0, 0, 0)),
                             written[seed])
    written[name] = bundle.getvalue()
    for seed, data in written.items():
        with open(os.path.join(corpus, seed), "wb") as f:
            f.write(data)
        print(f"{seed}: {len(data)} bytes")


if __name__ == "__main__":
    main()
