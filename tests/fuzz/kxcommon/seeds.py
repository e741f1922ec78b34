#!/usr/bin/env python3
"""Writes the seed corpora of the platform client code's fuzz targets (valid
inputs and their boundary cases) into tests/fuzz/corpus/<target>/.  Inputs
found by fuzzing that once failed are kept beside them under their own names."""
import os
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "corpus")


def put(target, name, data):
    d = os.path.join(ROOT, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(bytes(data))


# ---- packed device messages: header (type | words), words, length, data
def packed(header, words, data, length=None):
    n = header & 0x0F
    body = bytes([header]) + b"".join(struct.pack("<I", w) for w in words[:n])
    return body + bytes([len(data) if length is None else length]) + bytes(data)


put("dev_msg", "no_words", packed(0x30, [], b"\xAA\xBB"))
put("dev_msg", "fifteen_words", packed(0x1F, list(range(0x01020300, 0x0102030F)), b"\x5A"))
put("dev_msg", "exactly_200", packed(0x2F, [7] * 15, bytes(range(138))))
put("dev_msg", "one_past_200", packed(0x2F, [7] * 15, bytes(range(138)) + b"\x00", 139))
put("dev_msg", "length_255", packed(0x40, [], b"", 255))
put("dev_msg", "empty", b"")


# ---- the IPC frame: 252 register bytes, then the script
def regs(words):
    b = b"".join(struct.pack("<I", w) for w in words)
    return b + bytes(252 - len(b))


GET8, GET32, GETARR, SKIP, PUT8, PUT32, PUTARR, PUTITEM = range(8)
read_script = bytes([GET8, GET32, GETARR, 4, SKIP, 200, GET32, GET32, GET8])
put("ipc_frame", "reads_align", regs([0x07, 0x11223344, 3, 0x00636261]) + read_script)
put("ipc_frame", "array_longer_than_buffer", regs([8, 0x64636261, 0x68676665]) + bytes([GETARR, 4, GETARR, 8]))
put("ipc_frame", "array_past_252", regs([300]) + bytes([GETARR, 255]))
put("ipc_frame", "writes_to_the_end", regs([]) + bytes([PUT8, 1, PUT32, 1, 2, 3, 4, PUTARR, 3, 9, 8, 7,
    PUTITEM]) + bytes(8) + bytes([PUTARR, 200]) + bytes(200) + bytes([PUT32, 0, 0, 0, 0, PUT8, 5]))
put("ipc_frame", "registers_only", regs(list(range(63))))


# ---- requests to a server in the tvm request loop: words, items, flags, registers
def request(header, data, words=None, items=0, flags=0, item_words=()):
    body = bytes([header, len(data)]) + bytes(data)
    body += bytes(-len(body) % 4)
    n = len(body) // 4 if words is None else words
    return bytes([n, items, flags]) + body + b"".join(struct.pack("<I", w) for w in item_words)


put("tvm_reply", "echo", request(0x30, b"\x00\x03abc"))
put("tvm_reply", "two_caps_with_slot", request(0x10, b"\x02\x02xy", flags=1))
put("tvm_reply", "oversized_reply", request(0x10, b"\x0F\xC8"))
put("tvm_reply", "largest_reply", request(0x10, b"\x0F\x8A"))
put("tvm_reply", "claims_more_than_sent", request(0x10, b"\x00\x01", words=1)[:3] + bytes([0x10, 9, 0, 0]))
put("tvm_reply", "header_only", bytes([1, 0, 0, 0x10, 0, 0, 0]))
put("tvm_reply", "no_words", bytes([0, 0, 0]))
put("tvm_reply", "all_registers", bytes([63, 0, 0, 0x10, 0xF8]) + bytes(range(248)) + bytes(2))
put("tvm_reply", "with_items", request(0x10, b"\x01\x00", items=1, item_words=(0xE8, 0x1003F)))
