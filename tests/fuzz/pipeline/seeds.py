#!/usr/bin/env python3
"""Writes the seed corpora of the pipeline's fuzz targets (valid chip data
and its boundary cases) into tests/fuzz/corpus/<target>/.  The chip bytes are
arbitrary: every byte pattern is valid scrambled data.  Run it from any
folder; it replaces only the files it names."""
import os
import random
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "corpus")
rng = random.Random(1702)


def put(target, name, data):
    d = os.path.join(ROOT, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(bytes(data))


def chip(n):
    return bytes(rng.randrange(256) for _ in range(n))


# cv_cryption_data: id index, depth index (4, 6, 8, 10, 5), signed frame
# count, u16 room, flags (bit 0: one buffer), then the chip's bytes.
def cryption(name, idx, depth, frames, room, same, data, raw_id=None):
    head = bytes([idx, depth, frames & 0xFF]) + struct.pack("<H", room) + bytes([same])
    if raw_id is not None:
        head += struct.pack("<H", raw_id)
    put("cv_cryption_data", name, head + data)


cryption("depth8_one_frame_5771", 6, 2, 1, 256, 0, chip(256))
cryption("depth8_in_place_5741", 1, 2, 0, 300, 1, chip(300))
cryption("depth10_packed_5741", 1, 3, 1, 320, 0, chip(200))
cryption("depth10_short_room", 4, 3, 1, 7, 0, chip(5))
cryption("depth4_5731_in_place", 4, 0, 1, 64, 1, chip(64))
cryption("depth6_odd_lengths", 9, 1, 1, 13, 0, chip(10))
cryption("burst_5702_four_frames", 2, 2, 4, 520, 0, chip(520))
cryption("burst_5705_older_rule", 3, 2, 2, 260, 1, chip(260))
cryption("burst_5733_frames", 5, 2, 3, 390, 0, chip(390))
cryption("negative_frames", 6, 2, -1, 16, 0, chip(16))
cryption("unknown_depth", 10, 4, 1, 16, 0, chip(33))
cryption("raw_id_table_block", 0x90, 2, 1, 48, 0, chip(48), raw_id=0x4862)
cryption("chain_tail_130", 8, 2, 1, 130, 0, chip(130))
cryption("empty_room", 6, 3, 1, 0, 0, chip(9))


# cv_invciper_data: id index (bit 7: sign-extended; 0x70 and up: a raw
# 32-bit id follows), then the buffer of 16-bit pixels.
def invciper(name, pick, data, raw_id=None):
    head = bytes([pick])
    if raw_id is not None:
        head += struct.pack("<I", raw_id & 0xFFFFFFFF)
    put("cv_invciper_data", name, head + data)


invciper("5741_zero_extended_2080", 0x00, chip(2080))
invciper("5741_sign_extended_2080", 0x80, chip(2080))
invciper("5741_sign_extended_tail", 0x80, chip(2084))
invciper("5741_tiny", 0x80, chip(3))
invciper("5731_sign_extended", 0x84, chip(2304))
invciper("5702_words", 0x02, chip(130))
invciper("5701_block_id", 0x07, chip(100))
invciper("table_id_block_tail", 0x08, chip(37))
invciper("raw_id", 0x70, chip(64), raw_id=-1)
invciper("raw_id_5741_high_bits", 0x71, chip(80), raw_id=0x12345741)


# cv_fingerfeature_handle: id index (5721, 5741, 5702, 5731, 5733, 5771,
# 4552), size index (16x16, 12x12, 20x16, 34x34, 9x11, 16x20, 14x14, 18x12), frame count
# - 1, flags (bit 0 row calibration, 1 self-calibration, 2 resampling, 3 lens,
# 4 k table, 5 bad points, 6-7 history count 0/9/10/15), seven AGC bytes, the
# calibration state; then the chip's bytes.
def capture(name, idx, size, frames, flags, agc, state, data):
    put("cv_fingerfeature_handle", name,
        bytes([idx, size, frames - 1, flags]) + bytes(agc) + bytes([state]) + data)


AGC = [1, 1, 0, 0, 0, 0, 4]
capture("5721_one_frame", 0, 0, 1, 0x00, AGC, 0, chip(16 * 16 * 2))
capture("5741_packed_two_frames", 1, 0, 2, 0x00, AGC, 0, chip(16 * 16 * 5 // 4))
capture("5771_577x_window", 5, 3, 1, 0x20, AGC, 0, chip(34 * 34 * 2))
capture("5731_row_calibration_lens", 3, 2, 3, 0x09, AGC, 0, chip(20 * 16 * 2))
capture("5733_k_table", 4, 0, 1, 0x10, AGC, 0, chip(16 * 16 * 2))
capture("self_calibration_count_10", 5, 0, 1, 0x92, AGC, 0, chip(16 * 16 * 2))
capture("self_calibration_count_15", 0, 0, 1, 0xD2, AGC, 2, chip(16 * 16 * 2))
capture("self_calibration_count_9", 3, 0, 1, 0x52, AGC, 0, chip(16 * 16 * 2))
capture("state_3_rings_made", 0, 1, 1, 0x12, AGC, 3, chip(12 * 12 * 2))
capture("resampled", 0, 0, 1, 0x04, AGC, 0, chip(16 * 16 * 2))
capture("odd_size_extraction_refused", 6, 4, 1, 0x00, AGC, 0, chip(9 * 11 * 2))
capture("agc6_of_16", 0, 0, 1, 0x00, [1, 1, 0, 0, 0, 0, 16], 0, chip(64))
capture("agc0_of_8", 2, 0, 4, 0x00, [8, 1, 0, 0, 0, 0, 4], 0, chip(64))
capture("table_id_4_frames", 6, 7, 4, 0x00, AGC, 0, chip(300))
capture("zero_gain", 0, 0, 1, 0x12, [1, 5, 0, 0, 0, 0, 4], 0, chip(16 * 16 * 2))
