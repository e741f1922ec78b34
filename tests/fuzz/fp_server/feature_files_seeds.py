#!/usr/bin/env python3
"""Writes the seed corpus of the feature-file fuzz target (a valid table with
items, and the tampered cases of the table tests) into
tests/fuzz/corpus/fp_server_feature_files/."""
import os
import struct

D = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "corpus",
                 "fp_server_feature_files")
SEED = 0x1B2C3E4


def crc(data):
    """CRC-16/GSM, bit by bit."""
    c = 0
    for b in data:
        c ^= b << 8
        for _ in range(8):
            c = ((c << 1) ^ 0x1021) & 0xFFFF if c & 0x8000 else (c << 1) & 0xFFFF
    return c ^ 0xFFFF


def content(n, salt):
    return bytes((i * 31 + salt + (i >> 8)) & 0xFF for i in range(n))


def table(user, slots, cur=SEED + 2, fix_crc=True):
    """slots: {index: (feature id, secure id, item bytes, backup bytes)}"""
    t = bytearray(832)
    struct.pack_into("<iiiii", t, 0, user, 5, 0, cur - 1, cur)
    for i, (fid, suid, item, bak) in slots.items():
        o = 24 + 160 * i
        struct.pack_into("<iiQQ", t, o, 1, fid, suid, 0)
        struct.pack_into("<HH", t, o + 152, crc(item), crc(bak))
    if fix_crc:
        struct.pack_into("<H", t, 824, crc(bytes(t[:180])))
    return t


def put(name, user, tbl, item=None, bak=None):
    flags = (user & 7) | (0x08 if item is not None else 0) | (0x10 if bak is not None else 0)
    item = item or b""
    bak = bak or b""
    os.makedirs(D, exist_ok=True)
    with open(os.path.join(D, name), "wb") as f:
        f.write(bytes([flags]) + struct.pack("<H", len(tbl)) + bytes(tbl) +
                struct.pack("<H", len(item)) + item + bak)


A, B = content(1300, 1), content(900, 2)
good = table(7, {0: (SEED, 100, A, A), 1: (SEED + 1, 200, B, B)})
put("valid", 7, good, A, A)
put("valid_no_backup", 7, good, A)
put("valid_no_item", 7, good, None, A)
put("item_bad_crc", 7, good, A[:-1] + b"\x00", A)
put("both_bad", 7, good, A[:100], A[:200])
put("item_empty", 7, good, b"", A)
t = bytearray(good); t[24 + 3 * 160] = 1; t[24 + 3 * 160 + 4] = 9
put("slot3_altered", 7, t, A, A)
t = bytearray(good); t[0] ^= 1
put("userid_altered", 7, t, A, A)
t = bytearray(good); t[28] ^= 0x80
put("slot0_id_altered", 7, t, A, A)
put("copied_from_user3", 5, table(3, {0: (SEED, 100, A, A)}), A, A)
put("short_table", 7, good[:831], A, A)
put("empty_table", 7, b"")
put("user0_zero_table", 0, bytes(832))
full = table(2, {i: (SEED + i, i, A, A) for i in range(5)}, cur=SEED + 5)
put("all_slots_used", 2, full, A, A)
put("next_id_taken", 4, table(4, {0: (SEED, 1, A, A), 2: (SEED + 2, 3, A, A)}), A, A)
# A real packed template (the empty one of the template reader's seeds) in
# both copies, and with a damaged main copy.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "corpus",
                       "quillon_template_bytes", "empty"), "rb") as f:
    T = f.read()
real = table(6, {0: (SEED, 300, T, T)}, cur=SEED + 1)
put("real_template", 6, real, T, T)
put("real_template_main_damaged", 6, real, T[:40] + bytes([T[40] ^ 1]) + T[41:], T)
