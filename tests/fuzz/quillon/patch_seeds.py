#!/usr/bin/env python3
"""Writes the seed corpus of the patch fuzz target into
tests/fuzz/corpus/quillon_patch/.  Run it from any folder; it replaces only
the files it names."""
import os
import random
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "corpus", "quillon_patch")


def put(name, data):
    os.makedirs(ROOT, exist_ok=True)
    with open(os.path.join(ROOT, name), "wb") as f:
        f.write(bytes(data))


def record(dx, dy, ori, seed):
    return struct.pack("<hhhH", dx, dy, ori, seed)


def count(n):
    return b"\x80" if n > 31 else struct.pack("<b", 4 * n)


# Two patches of 20 keypoints with equal descriptors, the second shifted by
# two pixels: the matchers pair them all; identity and shift transforms.
recs1 = b"".join(record((10 + 4 * (k % 20)) * 256, (10 + 4 * (k // 20)) * 256, 70 * k, k + 1)
                 for k in range(180))
recs2 = b"".join(record((12 + 4 * (k % 20)) * 256, (10 + 4 * (k // 20)) * 256, 70 * k + 300, k + 1)
                 for k in range(180))
shift = struct.pack("<6i", 256, 0, 512, 0, 256, 0)
put("patches-shifted", b"\0" + count(20) + count(20) + recs1 + recs2 + b"\x05\x00\x06\x00" + shift)
# Full patches of 180 keypoints with random records, dense binary images.
rnd = random.Random(3)
recs = bytes(rnd.getrandbits(8) for _ in range(2 * 180 * 8))
put("patches-full-random", b"\0" + count(180) + count(180) + recs + b"\x03\x00\x07\x00"
    + struct.pack("<6i", 2**31 - 1, -2**31, 2**31 - 1, -2**31, 0, 7))
# Counts outside 0..180 from a damaged file.
put("patches-bad-counts", b"\0" + struct.pack("<b", -6) + b"\x80" + recs[:64])
put("patches-empty", b"\0")
# Captures: tiny, at the 12-row rule, and an 18 x 18 lattice of dots.
put("capture-2x2", b"\1\0\0" + b"\x80\x10\xf0\x00")
put("capture-12x18", b"\1\x10\x0a" + bytes(rnd.getrandbits(8) for _ in range(12 * 18)))
lattice = bytearray(18 * 18)
for y in range(18):
    for x in range(18):
        lattice[y * 18 + x] = 20 if (x % 6 in (3, 4) and y % 6 in (3, 4)) else 220
put("capture-18x18-lattice", b"\1\x10\x10" + bytes(lattice))
