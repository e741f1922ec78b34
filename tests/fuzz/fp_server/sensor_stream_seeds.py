#!/usr/bin/env python3
"""Writes the seed corpus of fp_server_sensor_stream: a clean frame stream of
the second sensor family and its fault streams (a missing line, a missing
line 95, a line number above 95, false 0A AA pairs in the filler, a stream
that ends early, a long latency).  Run from the project root."""
import os
import random

OUT = "tests/fuzz/corpus/fp_server_sensor_stream"


def record(line, rnd):
    data = bytes(rnd.randrange(0x10) if i % 2 == 0 else rnd.randrange(256) for i in range(192))
    return bytes([0x0A, 0xAA, (line * 7 + 3) & 0xFF, line]) + data


def stream(latency=64, missing=(), high=None, false_pairs=0, end=None, seed=1):
    rnd = random.Random(seed)
    s = bytearray([0x66]) * 1
    pos = 1
    for _ in range(false_pairs):
        s += bytes([0x0A, 0xAA, rnd.randrange(256), rnd.choice([0, 17, 94, 96, 127])])
        s += bytes([0x66]) * 196
    s += bytes([0x66]) * max(0, latency - len(s))
    for line in range(96):
        if line in missing:
            continue
        s += record(line, rnd) + b"\x66"
        if line == 40 and high is not None:
            s += record(high, rnd) + b"\x66"
    if end is not None:
        s = s[:end]
    return bytes(s)


def write(name, head0, head1, body):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(bytes([head0, head1]) + body)


os.makedirs(OUT, exist_ok=True)
write("clean", 0, 0x80, stream())
write("clean-short-transfer", 102, 0x03, stream(latency=89))
write("missing-middle-line", 0, 0x07, stream(missing=(50,)))
write("missing-line-95", 0, 0x00, stream(missing=(95,)))
write("line-above-95", 0, 0x80, stream(high=120))
write("false-pairs", 0, 0x81, stream(false_pairs=5, latency=1200))
write("ends-early", 0, 0x02, stream(end=18000))
write("early-line-95", 0, 0x01, stream(missing=tuple(range(10))))
write("too-short-for-transfer", 60, 0x05, stream(latency=3000))
