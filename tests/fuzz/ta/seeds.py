#!/usr/bin/env python3
"""Writes the seed corpora of the first TA's fuzz targets (valid inputs and
their boundary cases) into tests/fuzz/corpus/<target>/.  Run it from any
folder; it replaces only the files it names."""
import os
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "corpus")


def put(target, name, data):
    d = os.path.join(ROOT, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(bytes(data))


def crc8(data, poly=0x81, crc=0):
    for b in data:
        for bit in range(7, -1, -1):
            fb = ((crc >> 7) ^ (b >> bit)) & 1
            crc = (crc << 1) & 0xFF
            if fb:
                crc ^= poly
    return crc


# ---- calibration transport: byte 0 picks the geometry (0: 8 x 6, 1: 24 x 16)
def transport(cols, rows, kq, hi=3.0, lo=0.5, version=1, check=None, magic=(0xF0, 0x5A)):
    n = cols * rows
    bm = (n + 7) // 8
    t = bytearray([magic[0], magic[1], cols, rows]) + struct.pack("<ff", hi, lo)
    t += bytes(kq[:n]) + bytes(bm)
    x = 0
    for b in t:
        x ^= b
    t += bytes([version, x if check is None else check])
    size = (len(t) + 15) & ~15
    return t + bytes(size - len(t))


kq48 = [(i * 37) & 0xFF for i in range(48)]
put("calibration_transport", "valid_8x6", [0] + list(transport(8, 6, kq48)))
put("calibration_transport", "valid_24x16", [1] + list(transport(24, 16, [i & 0xFF for i in range(384)])))
put("calibration_transport", "version0_no_check", [0] + list(transport(8, 6, kq48, version=0, check=0x55)))
put("calibration_transport", "version255_no_check", [0] + list(transport(8, 6, kq48, version=255, check=0)))
put("calibration_transport", "bad_check", [0] + list(transport(8, 6, kq48, check=0x00 ^ 0x01 ^ 0xAB)))
put("calibration_transport", "bad_magic", [0] + list(transport(8, 6, kq48, magic=(0xF0, 0x5B))))
put("calibration_transport", "other_geometry", [1] + list(transport(8, 6, kq48)))
put("calibration_transport", "one_byte_short", [0] + list(transport(8, 6, kq48))[:-1])
put("calibration_transport", "longer_than_area", [0] + list(transport(8, 6, kq48)) + [0xEE] * 7)
put("calibration_transport", "infinite_max", [0] + list(transport(8, 6, kq48, hi=float("inf"))))
put("calibration_transport", "extreme_range", [0] + list(transport(8, 6, kq48, hi=3e38, lo=-3e38)))
put("calibration_transport", "empty", [0])


# ---- ktable file: byte 0 picks the geometry (0: 8 x 6, 1: 24 x 16, 2: 2 x 1)
def ktable(values, version=1, crc=None, length=None, extra=b""):
    table = b"".join(struct.pack("<f", v) for v in values)
    ln = len(table) if length is None else length
    head = bytes([version, crc8(table) if crc is None else crc]) + struct.pack("<H", ln) + bytes(12)
    return head + table + extra


v48 = [0.5 + i * 0.25 for i in range(48)]
put("ktable_file", "valid_8x6", [0] + list(ktable(v48)))
put("ktable_file", "valid_2x1", [2] + list(ktable([1.0, -1.0])))
put("ktable_file", "valid_24x16", [1] + list(ktable([float(i % 50) for i in range(384)])))
put("ktable_file", "bad_crc", [0] + list(ktable(v48, crc=crc8(ktable(v48)[16:]) ^ 1)))
put("ktable_file", "bad_length", [0] + list(ktable(v48, length=4 * 47)))
put("ktable_file", "one_byte_short", [0] + list(ktable(v48))[:-1])
put("ktable_file", "header_only", [0] + list(ktable(v48))[:16])
put("ktable_file", "empty_file", [0])
put("ktable_file", "trailing_bytes", [0] + list(ktable(v48, extra=b"\x01\x02\x03")))
put("ktable_file", "out_of_range", [2] + list(ktable([1.0, 2048.0])))
put("ktable_file", "nan_first", [2] + list(ktable([float("nan"), 1.0])))
put("ktable_file", "nan_second", [2] + list(ktable([1.0, float("nan")])))
