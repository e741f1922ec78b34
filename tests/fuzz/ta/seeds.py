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


# ---- requests through the TA's export (see ta_message_fuzz.cc)
CMD = {"sync_config": 0, "sync_stats": 1, "init_device": 2, "pay_set_key": 3, "logcat": 4,
       "create": 5, "destroy": 6, "initialize": 7, "send": 8, "receive": 9, "reset": 10,
       "unserved": 11}


def i32(v):
    return struct.pack("<i", v)


def u16(v):
    return struct.pack("<H", v)


def whole(cmd, dlen, chunk, data):
    return bytes([0, CMD[cmd]]) + i32(dlen) + i32(chunk) + u16(len(data)) + bytes(data)


def segs(cmd, room, data, piece, want):
    return bytes([1, CMD[cmd]]) + i32(room) + u16(len(data)) + bytes(data) + u16(piece - 1) + u16(want)


def raw(cmd, dlen, chunk, data=b"", result=0):
    return bytes([2]) + struct.pack("<Iiii", cmd & 0xFFFFFFFF, dlen, chunk, result) + u16(len(data)) + bytes(data)


def pay(cls, sub, data=b""):
    return bytes([3, cls - 1, sub]) + u16(len(data)) + bytes(data)


config = bytes((i * 7 + 3) & 0xFF for i in range(459))
stats = bytes(range(128))
key = bytes(range(32))
msgs = {
    "create_sync_config_stats": whole("create", 0, 0, b"") + whole("sync_config", 459, 459, config)
    + whole("sync_stats", 128, 128, stats) + whole("logcat", 32752, 0, b""),
    "sync_config_wrong_size": whole("sync_config", 458, 458, config[:458]),
    "sync_stats_short": whole("sync_stats", 127, 127, stats[:127]),
    "init_device_bound_and_unknown": whole("init_device", 2, 2, b"\x71\x57")
    + whole("init_device", 2, 2, b"\x34\x12") + whole("init_device", 1, 1, b"\x71"),
    "pay_set_key": whole("pay_set_key", 32, 32, key),
    "initialize_ta": whole("initialize", 352, 0, b""),
    "logcat_no_room": whole("create", 0, 0, b"") + whole("logcat", 0, 0, b""),
    "segmented_config": segs("sync_config", 459, config, 100, 200),
    "segmented_large": segs("unserved", 40000, bytes(33000), 8000, 5000),
    "segmented_reply_in_segments": whole("create", 0, 0, b"") + segs("logcat", 32752, b"", 16, 64),
    "receive_without_reply": raw(0x1002, 0, 100),
    "reply_sent_back": raw(0x80001007, 459, 0),
    "chunk_too_large": raw(0x1001, 0, 0x7FF1) + raw(0x1007, 0, 0x7FFFFFFF),
    "chunk_negative": raw(0x1001, 0, -1) + raw(0x1008, -5, -16),
    "send_without_reset": whole("sync_stats", 128, 128, stats) + raw(0x1001, 0, 16, struct.pack("<Iiii", 0x2002, 0, 0, 0)),
    "send_overflow": raw(0x1003, 0, 0)
    + b"".join(raw(0x1001, 1, 0x7FF0, bytes(64)) for _ in range(17)),
    "payment_queries": pay(2, 131) + pay(2, 130) + pay(2, 150) + pay(1, 132) + pay(1, 133) + pay(2, 7),
}
for name, body in msgs.items():
    put("ta_message", name, b"\x00" + body)
put("ta_message", "in_place_single_segment", b"\x01" + segs("sync_stats", 128, stats, 200, 100))
put("ta_message", "in_place_two_segments", b"\x01" + segs("sync_config", 459, config, 300, 100))
put("ta_message", "in_place_whole", b"\x01" + whole("sync_config", 459, 459, config) + whole("logcat", 100, 0, b""))
put("ta_message", "empty", b"")


# ---- the road: request streams as the client tool sends them to the TA
# program, with the finger placed on the simulated chip between them (kind 4:
# u8 print, 0 off, 1-4 the target's prints; u8 x, u8 y).  Byte 0 bits 1-2
# pick the chip: 0x5781, 0x5771, 0x5773, 0x5733.
def road_config(count=0, nav=0, key=0, nav_max=100):
    c = bytearray(459)
    c[0:4] = struct.pack("<I", key)        # key emulation
    c[4:8] = struct.pack("<I", nav)        # navigation
    c[23:27] = struct.pack("<I", 15)       # enroll.max_count
    c[27:31] = struct.pack("<I", count)    # enroll.count (0: from the sensor size)
    c[31:35] = struct.pack("<I", 5)        # algo.max_templates
    c[35:39] = struct.pack("<I", 1)        # auth.retry_count
    c[39:43] = struct.pack("<I", 20)       # algo.min_quality
    c[43:47] = struct.pack("<I", 40)       # algo.min_coverage
    c[47:51] = struct.pack("<I", 1)        # capture.frame_num
    c[54] = 1
    for off in (363, 367, 371, 375):
        c[off:off + 4] = struct.pack("<I", 20)
    c[405], c[406], c[407], c[408] = 5, nav_max, 18, 18
    c[411:415] = struct.pack("<I", 2)
    c[444:448] = struct.pack("<I", 4)
    return bytes(c)


ROOM = 0x7FF0


def req(code, room, data=b""):
    # A whole message of any code: the command byte 0xFF, then the code.
    return bytes([0, 0xFF]) + struct.pack("<Iii", code, room, room) + u16(len(data)) + bytes(data)


def finger(p=0, x=0, y=0):
    return bytes([4, p, x, y])


def ev(state, irq, work):
    return struct.pack("<IhhI", 6, state, irq, work) + bytes(84)


def session(chip, cfg):
    return (req(0x1004, 0) + req(0x1007, 459, cfg)
            + req(0x1006, ROOM, struct.pack("<H", chip)))


def queries(n=3):
    return req(0x1014, 96) * n


def capture(work, p, x, y):
    # Finger on, the interrupt queried, the image processed; lifted, the
    # leave queried and processed.
    return (finger(p, x, y) + queries() + req(0x1015, ROOM, ev(3, 5, work))
            + finger(0) + queries(2) + req(0x1015, ROOM, ev(10, 11, work)))


def enrol(samples, prints=(1, 2)):
    out = req(0x2000, 4) + req(0x2001, 8)
    for k in range(samples):
        out += capture(2, prints[k % len(prints)], 20 + (k * 16) % 48, 40 + (k * 24) % 64)
    return out + req(0x100f, 0)


def token(challenge):
    return bytes([0]) + struct.pack("<Q", challenge) + bytes(60)


def verify(p, x, y, challenge):
    return (req(0x2008, 96, token(challenge)) + finger(p, x, y) + queries()
            + req(0x1015, ROOM, ev(3, 5, 1)) + req(0x101a, 96, ev(3, 5, 1))
            + finger(0) + queries(2) + req(0x1015, ROOM, ev(10, 11, 1)))


listing = req(0x2000, 4) + req(0x2009, 40)
remove_all = req(0x2000, 4) + req(0x2009, 40) + req(0x2006, 4, struct.pack("<I", 0))
short = road_config(count=3)
road = {
    # list, delete on a fresh device, verify without fingers (-401)
    "road_list_delete_verify": session(0x5781, road_config()) + listing + remove_all
    + req(0x2008, 96, token(0x1122334455667788)),
    # enrol three samples (windows of two impressions), save, list, verify
    # the same finger and another, delete it
    "road_enrol_verify_delete": session(0x5781, road_config()) + enrol(15) + listing
    + verify(3, 30, 60, 0x0102030405060708) + verify(4, 30, 60, 0x1112131415161718)
    + remove_all + listing,
    # the built-in configuration: an enrolment of fifteen samples
    "road_enrol_builtin": session(0x5781, road_config()) + enrol(16) + listing,
    # the first captures of an enrolment, then a cancel
    "road_enrol_cancel": session(0x5781, road_config()) + enrol(2)[:-len(req(0x100f, 0))]
    + req(0x2004, 96) + listing,
    # the finger never lifted, an image processed twice, a leave while
    # waiting for the image, an interrupt before the finger is placed
    "road_out_of_order": session(0x5781, short) + req(0x2000, 4) + req(0x2001, 8) + queries()
    + req(0x1015, ROOM, ev(3, 5, 2)) + finger(1, 30, 50) + req(0x1015, ROOM, ev(3, 5, 2))
    + req(0x1015, ROOM, ev(3, 5, 2)) + req(0x1015, ROOM, ev(10, 11, 2)) + finger(0)
    + req(0x1015, ROOM, ev(10, 11, 2)) + req(0x1015, ROOM, ev(3, 11, 2)),
    # key emulation and the touch check with the finger on and off
    "road_key_touch": session(0x5781, road_config(key=1)) + req(0x101b, 0) + finger(2, 40, 40)
    + queries() + req(0x1015, 96, ev(8, 9, 3)) + finger(0) + queries(2) + req(0x1015, 96, ev(10, 11, 3))
    + req(0x2010, 0) + finger(2, 40, 40) + queries() + req(0x1015, 96, ev(8, 9, 6)) + req(0x2011, 96)
    + finger(0) + queries(2) + req(0x1015, 96, ev(10, 11, 6)),
    # a navigation burst with the finger on
    "road_navigation": session(0x5781, road_config(nav=1, nav_max=12)) + finger(1, 60, 60) + queries()
    + req(0x1015, ROOM, ev(12, 5, 4)) + finger(0) + queries(2) + req(0x1015, ROOM, ev(10, 11, 4)),
    # the session cut short: a second initialisation, a teardown mid-capture
    "road_reinit_destroy": session(0x5781, short) + req(0x2000, 4) + req(0x2001, 8) + finger(1, 30, 30)
    + queries() + req(0x1006, ROOM, struct.pack("<H", 0x5781)) + req(0x1015, ROOM, ev(3, 5, 2))
    + req(0x1005, 0) + req(0x1014, 96) + req(0x1015, ROOM, ev(3, 5, 2)),
}
for name, body in road.items():
    put("ta_message", name, b"\x00" + body)
# The other chips of the family: an enrolment and a verification.
for bits, chip in ((1, 0x5771), (2, 0x5773), (3, 0x5733)):
    put("ta_message", "road_enrol_verify_%04x" % chip, bytes([bits << 1]) + session(chip, road_config()) + enrol(15)
        + verify(3, 30, 60, 0x2122232425262728))
# Segmented, with the TA assembling in place.
put("ta_message", "road_in_place_enrol", b"\x01" + session(0x5781, short) + enrol(1))


# ---- the server loop's stream: frames of descriptor, u32 length, message
def frame(head1, head2, msg, head3=0, ln=0, n=None):
    return struct.pack("<IIIII", head1, head2, head3, ln, len(msg) if n is None else n) + bytes(msg)


def fp_msg(cmd, dlen, chunk, data=b""):
    return struct.pack("<Iiii", cmd, dlen, chunk, 0) + bytes(data)


create = frame(0, 0, fp_msg(0x1004, 0, 0))
sync = frame(0, 0, fp_msg(0x1007, 459, 459, config))
logcat = frame(0, 0, fp_msg(0x1000, 32752, 0))
inner = fp_msg(0x1008, 128, 0, stats)
segmented = (frame(0, 0, fp_msg(0x1003, 0, 0)) + frame(0, 0, fp_msg(0x1001, len(inner) - 64, 64, inner[:64]))
             + frame(0, 0, fp_msg(0x1001, 0, len(inner) - 64, inner[64:]))
             + frame(0, 0, fp_msg(0x1002, 0, 100)))
streams = {
    "empty": b"",
    "session": create + sync + frame(0, 0, fp_msg(0x1008, 128, 128, stats)) + logcat,
    "payment_queries": frame(2, 131, b"") + frame(2, 130, bytes(64)) + frame(2, 150, b"") + frame(1, 132, b"")
    + frame(1, 133, b"") + frame(7, 7, b""),
    "segmented": segmented,
    "oversized_request_skipped": frame(0, 0, bytes(0x8001)) + create,
    "ends_in_descriptor": create + frame(0, 0, b"")[:10],
    "ends_in_length": create + frame(0, 0, b"")[:18],
    "ends_in_message": create + frame(0, 0, fp_msg(0x1007, 459, 459, config))[:200],
    "length_past_end": frame(0, 0, b"", n=0xFFFFFFFF),
    "short_message": frame(0, 0, b"\x07\x10"),
}
for name, body in streams.items():
    put("server_stream", name, body)


# ---- requests to an initialised TA (see ta_commands_fuzz.cc): byte 0 sets
# the TA up, then requests {u8 kind, u8 command index, i32 dlen, u16 n, n
# bytes[, u16 piece]}
CMDS = [0x1006, 0x1007, 0x1009, 0x100a, 0x100b, 0x100c, 0x100d, 0x100f, 0x1010, 0x1012,
        0x1013, 0x1016, 0x1017, 0x1018, 0x1019, 0x101a, 0x101b, 0x101c, 0x101d, 0x101e,
        0x101f, 0x1020, 0x1021, 0x1022, 0x1023, 0x1024, 0x2000, 0x2001, 0x2004, 0x2006,
        0x2007, 0x2008, 0x2009, 0x1005, 0x1004, 0x1014, 0x1015, 0x1025, 0x2010, 0x2011]


def rq(cmd, dlen, data=b"", piece=None):
    idx = CMDS.index(cmd)
    out = bytes([0 if piece is None else 1, idx]) + i32(dlen) + u16(len(data)) + bytes(data)
    if piece is not None:
        out += u16(piece)
    return out


def pseudo(cols, rows, short=0):
    d = struct.pack("<HH", cols, rows) + bytes((i * 5) & 0xFF for i in range(cols * rows * 2)) + bytes(range(14))
    return d[:len(d) - short]


t24 = transport(24, 16, [(i * 7) & 0xFF for i in range(384)])
u32 = lambda v: struct.pack("<I", v & 0xFFFFFFFF)
requests = {
    "initialize": [rq(0x1006, 396, b"\x02\x57"), rq(0x1006, 1, b"\x02")],
    "initialize_with_calibration": [rq(0x1006, 398 + len(t24), b"\x02\x57" + t24)],
    "sync_config": [rq(0x1007, 459, config), rq(0x1007, 458, config[:458])],
    "spi_speed": [rq(0x1009, 4, u32(2000000)), rq(0x1009, 3, b"\x01\x02\x03"), rq(0x100a, 4), rq(0x100a, 0)],
    "spi_read_write": [rq(0x100b, 13, u32(2) + u32(3) + b"\x10\x20"), rq(0x100b, 12, u32(2) + u32(3) + b"\x10\x20"),
                       rq(0x100b, 8, u32(0xFFFFFFFF) + u32(0)), rq(0x100c, 6, u32(2) + b"\xAB\xCD"),
                       rq(0x100c, 6, u32(3) + b"\xAB\xCD")],
    "device_commands": [rq(0x100d, 0), rq(0x1016, 2), rq(0x101d, 0), rq(0x101e, 0), rq(0x101f, 4), rq(0x101f, 3),
                        rq(0x1020, 1, b"\x00"), rq(0x1020, 0), rq(0x1021, 0), rq(0x1022, 2), rq(0x1022, 0)],
    "screen_and_charging": [rq(0x1018, 96, b"\x00"), rq(0x1018, 96, b"\x01"), rq(0x1018, 0),
                            rq(0x1019, 1, b"\x01"), rq(0x1019, 0)],
    "scan_raw_data": [rq(0x1010, 13, bytes(13)), rq(0x1010, 14, bytes(range(14)))],
    "pseudo_image": [rq(0x1012, 4 + 768 * 2 + 14, pseudo(24, 32)), rq(0x1012, 4 + 784 * 2 + 14, pseudo(28, 28)),
                     rq(0x1012, 3, b"\x18\x00\x10"), rq(0x1012, 4 + 100 * 2 + 13, pseudo(10, 10, 1)),
                     rq(0x2001, 8)],
    "badpoint_test": [rq(0x1013, 4), rq(0x1013, 3), rq(0x1013, 4 + 2 * (384 + 9) * 2)],
    "calibration": [rq(0x101c, 1000), rq(0x101c, 0), rq(0x1023, len(t24), t24), rq(0x1023, 12, bytes([0x22] * 12))],
    "enrol_cancel": [rq(0x2000, 4), rq(0x2001, 8), rq(0x2004, 96), rq(0x2001, 7), rq(0x2000, 3)],
    "enrol_save": [rq(0x2001, 8), rq(0x100f, 0), rq(0x2009, 40), rq(0x2006, 4, u32(0)), rq(0x2006, 3, b"\x00\x00\x00")],
    "groups": [rq(0x2007, 4, u32(3)), rq(0x2007, 4, u32(1000)), rq(0x2007, 4, u32(0)), rq(0x2007, 3, b"\x00\x00\x00")],
    "authenticate": [rq(0x2008, 96, bytes(range(69))), rq(0x101a, 96, bytes(96)), rq(0x101b, 0), rq(0x2008, 10, bytes(10))],
    "lifecycle": [rq(0x1005, 0), rq(0x1005, 0), rq(0x1004, 0), rq(0x1006, 396, b"\x02\x57"), rq(0x1017, 2, b"\x02\x57")],
    "unserved": [rq(c, 96, bytes(96)) for c in (0x1014, 0x1015, 0x1025, 0x2010, 0x2011, 0x1024)]
    + [bytes([0, 0xFF]) + u32(0x7FFF) + i32(0) + u16(0), bytes([0, 0xFF]) + u32(0x2005) + i32(8) + u16(0)],
    "segmented": [rq(0x1006, 398 + len(t24), b"\x02\x57" + t24, piece=100), rq(0x2009, 40, b"", piece=8),
                  rq(0x1013, 4 + 2 * (384 + 9) * 2, b"", piece=16)],
    "negative_room": [rq(0x2001, -8), rq(0x1013, -1), rq(0x1009, -4, u32(5))],
}
setups = {"": 1, "_577x": 0, "_self_calibrating": 2, "_5701": 3}
for name, reqs in requests.items():
    body = b"".join(reqs)
    for suffix, chip in setups.items():
        if suffix and name not in ("initialize", "initialize_with_calibration", "calibration", "badpoint_test",
                                   "enrol_cancel", "authenticate"):
            continue
        put("ta_commands", name + suffix, bytes([chip]) + body)
put("ta_commands", "dumps", bytes([1 | 4 | 8]) + b"".join(requests["badpoint_test"] + requests["pseudo_image"]))
put("ta_commands", "follow_check_slide_key", bytes([1 | 0x10 | 0x20 | 0x40 | 0x80])
    + b"".join(requests["authenticate"] + requests["enrol_cancel"] + requests["screen_and_charging"]))
put("ta_commands", "empty", b"")


# ---- interrupts: the status event of a query handed back for processing
def status(state, irq, work):
    return struct.pack("<IhhI", 6, state, irq, work) + bytes(84)


irqs = {
    "irq_enrol": [rq(0x2001, 8), rq(0x1014, 96), rq(0x1015, 96, status(3, 5, 2)), rq(0x1015, 96, status(10, 11, 2)),
                  rq(0x1015, 96, status(3, 5, 2)), rq(0x1025, 96), rq(0x100f, 0)],
    "irq_authenticate": [rq(0x2008, 96, bytes(range(69))), rq(0x1014, 96), rq(0x1015, 96, status(3, 5, 1)),
                         rq(0x101a, 96, bytes(96)), rq(0x1015, 96, status(10, 11, 1))],
    "irq_states": [rq(0x1015, 96, status(s, i, w)) for s, i, w in
                   ((3, 9, 1), (8, 9, 3), (8, 9, 6), (8, 5, 3), (10, 7, 1), (10, 11, 3), (10, 11, 4), (10, 11, 5),
                    (12, 5, 4), (12, 11, 4), (1, 2, 2), (1, 2, 0), (1, 5, 0), (3, 0, 1), (3, 20, 1))]
    + [rq(0x1015, 7, bytes(7)), rq(0x1015, 0)],
    "irq_touch_and_key": [rq(0x2010, 0), rq(0x1015, 96, status(8, 9, 6)), rq(0x2011, 96), rq(0x1015, 96, status(8, 9, 3)),
                          rq(0x1015, 96, status(10, 11, 3))],
    "irq_navigation": [rq(0x1015, 96, status(12, 5, 4)), rq(0x1015, 4096, status(12, 5, 4))],
    "irq_scan_raw_data": [rq(0x1010, 13, bytes(13)), rq(0x1015, 4000, status(3, 5, 5)), rq(0x1015, 200, status(3, 5, 5)),
                          rq(0x1015, 96, status(10, 11, 5))],
    "irq_pseudo": [rq(0x1012, 4 + 768 * 2 + 14, pseudo(24, 32)), rq(0x2001, 8), rq(0x1014, 96),
                   rq(0x1015, 96, status(3, 0, 2)), rq(0x2008, 96, bytes(69)), rq(0x1015, 96, status(3, 0, 1))],
}
for name, reqs in irqs.items():
    put("ta_commands", name, bytes([1]) + b"".join(reqs))
    put("ta_commands", name + "_dumps_slide", bytes([1 | 4 | 8 | 0x40]) + b"".join(reqs))
