#!/usr/bin/env python3
"""Writes the seed corpus of the core daemon's fuzz target (valid requests
and their boundary cases) into tests/fuzz/corpus/orvald_request/."""
import os
import struct

D = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "corpus", "orvald_request")
BOOT = 0x20000000 + 0x200000   # where the target writes the boot block


def c(gate, words, nitems=0, itemwords=()):
    return bytes([gate, len(words), nitems]) + b"".join(
        struct.pack("<I", w & 0xFFFFFFFF) for w in list(words) + list(itemwords))


def put(name, flags, calls, patch=(0, b"")):
    off, pb = patch
    os.makedirs(D, exist_ok=True)
    with open(os.path.join(D, name), "wb") as f:
        f.write(bytes([flags]) + struct.pack("<H", off) + bytes([len(pb)]) + pb + b"".join(calls))


K, DV, RK, RD = 0, 1, 2, 3   # daemon without boot block: key, devinf; the other: key, devinf
put("init_then_everything", 1, [c(K, [1, BOOT, 0x1000]), c(DV, [1]), c(DV, [2]), c(K, [2]),
    c(K, [3, 0x10001, 1]), c(K, [3, 0x10001, 12]), c(K, [4, 0x10001]), c(K, [1, BOOT, 0x1000])])
put("before_init", 1, [c(K, [2]), c(K, [3, 1, 1]), c(K, [4, 1]), c(K, [9]), c(DV, [1]), c(DV, [2]), c(K, [])])
put("init_bad_magic", 1, [c(K, [1, BOOT, 0x1000])], (0x100, b"XXXX"))
put("init_bad_key_magic", 1, [c(K, [1, BOOT, 0x1000])], (0x200, b"\x00\x00\x00\x00"))
put("init_region_too_small", 1, [c(K, [1, BOOT, 0x247]), c(K, [1, BOOT, 0x248])])
put("init_outside_memory", 1, [c(K, [1, 0xFFFFF000, 0x1000]), c(K, [1, 0, 0xFFFFFFFF]), c(K, [1])])
put("init_both_flags", 1, [c(K, [1, BOOT, 0x1000]), c(K, [2]), c(K, [3, 0x10001, 14]), c(K, [3, 0x10001, 16]),
    c(K, [3, 0x10001, 17])], (0x1EC, b"\xC0\x30\x00\x00"))
put("ready_every_sub_op", 2, [c(RK, [2])] + [c(RK, [3, 0x10001, s]) for s in range(0, 19)]
    + [c(RK, [4, 0x10001]), c(RK, [4, 0x10001])])
put("ready_bad_handles", 0, [c(RK, [3, 0, 1]), c(RK, [3, 0xFFFFFFFF, 1]), c(RK, [4, 0x10100]),
    c(RK, [4, 0x10101]), c(RK, [5]), c(RK, [0xFFFFFFFF])])
put("ready_devinf", 0, [c(RD, [1]), c(RD, [2]), c(RD, [3]), c(RD, [1, 2, 3, 4, 5]), c(RD, [])])
put("items_in_request", 0, [c(RK, [2], 1, [0, 0]), c(RD, [1], 2, [0x1003, 0, 0x2003, 0])])
put("all_registers", 0, [c(RK, [3] + [0x10001] * 62)])
put("empty", 0, [])
