#!/usr/bin/env python3
"""Writes the seed corpus of the second algorithm's kernel fuzz target into
tests/fuzz/corpus/quillon_kernels/.  Run it from any folder; it replaces only
the files it names."""
import os
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "corpus", "quillon_kernels")


def put(name, data):
    os.makedirs(ROOT, exist_ok=True)
    with open(os.path.join(ROOT, name), "wb") as f:
        f.write(bytes(data))


def words(*vals):
    return b"".join(struct.pack("<i", v) for v in vals)


IDENTITY = (256, 0, 0, 0, 256, 0, 0, 0, 1)
MIN, MAX = -2**31, 2**31 - 1

# Matrices: identity with a shift, extreme elements, a singular matrix.
put("matrix-identity", b"\0" + words(*IDENTITY) + words(256, 0, 2560, 0, 256, -512, 0, 0, 1)
    + words(10, 20) + words(0, 0, 2560, 0, 0, 2560, 5, 5, 2565, 5, 5, 2565))
put("matrix-extreme", b"\0" + words(MIN, MAX, MIN, MAX, MIN, MAX, 0, 0, 1)
    + words(MAX, MAX, MAX, MIN, MIN, MIN, 0, 0, 1) + words(MAX, MIN)
    + words(MIN, MAX, MAX, MIN, 0, 7, MAX, MAX, MIN, MIN, MAX, 0))
put("matrix-singular", b"\0" + words(1, 2, 3, 2, 4, 6, 0, 0, 1) + words(*IDENTITY)
    + words(0, 0) + words(0, 0, 256, 256, 512, 512, 1, 2, 3, 4, 5, 6))


DOWN64, DOWN32 = 2, 4


def frame(cols, rows, k, measures, pixel):
    px = bytes(pixel(i % cols, i // cols) & 255 for i in range(cols * rows))
    return bytes([1, cols - 1, rows - 1, k + 1, measures]) + px


# Frames: several kernel rows and measures, windows at the edges of the
# measures, one pixel, one row, a refused kernel row.
put("frame-66-k3-down", frame(66, 66, 3, DOWN64 | DOWN32, lambda x, y: (x * 7 + y * 13) ^ (x * y)))
put("frame-64-k0-down64", frame(64, 64, 0, DOWN64, lambda x, y: x * 4))
put("frame-32-k5-down32", frame(32, 32, 5, DOWN32, lambda x, y: 128 + ((x // 3 + y // 3) % 2) * 60))
put("frame-63x64-k6-down", frame(63, 64, 6, DOWN64 | DOWN32, lambda x, y: 200))
put("frame-31x40-k7-down32", frame(31, 40, 7, DOWN32, lambda x, y: (x ^ y) * 2))
put("frame-1-k2-all", frame(1, 1, 2, 6, lambda x, y: 255))
put("frame-66x1-k4", frame(66, 1, 4, 0, lambda x, y: x * 3))
put("frame-40x3-refused", frame(40, 3, 8, 0, lambda x, y: x))
