#!/usr/bin/env python3
"""Writes the seed corpus of fp_server_message: the road's requests (enrol,
save, token, recognise, learn, payment queries, delete), then a valid and a
boundary request for every command code and payment query, and the requests
the entry point leaves untouched.  Run from the project root."""
import os
import struct

OUT = "tests/fuzz/corpus/fp_server_message"
REQ = 2052


def request(code, words=(), data=b"", data_length=REQ, head3=0):
    """A fingerprint request (class 0): the code, its words, then raw bytes."""
    body = struct.pack("<I", code) + b"".join(struct.pack("<I", w & 0xFFFFFFFF) for w in words)
    body += data
    return frame(0, 0, head3, 0, data_length, body)


def frame(h1, h2, h3, length, data_length, body):
    return struct.pack("<IIIIIH", h1, h2, h3, length, data_length, len(body)) + body


def write(name, finger, *requests):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(bytes([finger]) + b"".join(requests))


def token(challenge):
    return bytes([0]) + struct.pack("<Q", challenge) + bytes(60)


def main():
    os.makedirs(OUT, exist_ok=True)
    for name in os.listdir(OUT):
        os.remove(os.path.join(OUT, name))

    # The road: user, init, three enrolment captures and steps, save; a token,
    # a capture and a recognition, the update, the three queries, delete.
    road = [request(49, [3 << 4]), request(1, [0])]
    for _ in range(3):
        road += [request(58, [1]), request(5)]
    road += [request(7, [6, 5]), request(50, data=token(0x1122334455667788)),
             request(58, [0]), request(10), request(39, data=bytes([1])),
             frame(1, 132, 0, 0, REQ, b""), frame(2, 130, 0, 0, REQ, b""),
             frame(2, 150, 0, 0, REQ, b""), request(13), request(12, [0, 0])]
    write("road", 0x44, *road)
    write("road-no-finger", 0, *road)

    # A valid and a boundary request per command.
    valid_and_boundary = {
        1: ([0], [1]),                       # init; gain only
        3: ([0, 1], [4, 0]),                 # interrupt mode, log on; mode 4, log off
        4: ([], []),
        5: ([], []),
        6: ([], []),
        7: ([6, 5], [0xFFFFFFFF, 0xFFFFFFFF]),
        8: ([], []),
        9: ([], []),
        10: ([], []),
        12: ([0, 0], [0, 0xFFFFFFFF]),       # first used; an unknown id
        13: ([], []),
        17: ([], []),
        39: ([1], [255]),                    # byte 0: slot number
        42: ([], []),
        43: ([10], [31]),
        44: ([], []),
        47: ([0], [7]),                      # flags 0..3; an unknown flag
        48: ([], []),
        49: ([0x10], [0xFFFFFFFF]),
        50: ([], []),
        51: ([], []),
        52: ([], []),
        53: ([0], [0x80000000]),
        54: ([], []),
        55: ([], []),
        56: ([], []),
        57: ([], []),
        58: ([1], [0xFFFFFFFF]),
        200: ([], []),
    }
    for code, (valid, boundary) in valid_and_boundary.items():
        write("cmd-%03d-valid" % code, 0x44, request(code, valid))
        write("cmd-%03d-boundary" % code, 0x44, request(code, boundary, data_length=REQ - 1))
        if boundary != valid:
            write("cmd-%03d-edge" % code, 0x44, request(code, boundary))
    # Arguments of their own: the token, the key block, the capture path.
    write("cmd-050-token", 0, request(50, data=token(1) + bytes([0xFF]) * 8))
    write("cmd-057-key", 0, request(57, data=bytes(range(256)) * 4))
    write("cmd-055-template", 0x44, request(55, data=b"/data/template/0.bmp\0"))
    write("cmd-055-check", 0x44, request(55, data=b"/data/check/1.bmp\0"))
    write("cmd-055-no-zero", 0x44, request(55, data=b"t" * 300))
    for flag in (1, 2, 3):
        write("cmd-047-flag%d" % flag, 0x44, request(47, [flag]))
    # Codes of the default, and the whole buffer.
    for code in (0, 199, 201, 0xFFFFFFFF):
        write("cmd-default-%08x" % code, 0, request(code))
    write("cmd-whole-buffer", 0, request(200, data_length=0x8000))
    write("cmd-huge-length", 0, request(200, data_length=0xFFFFFFFF))
    write("cmd-empty", 0, request(200, data_length=0))

    # Payment queries: answered with room, refused without.
    for (h1, h2, short) in ((1, 132, 3), (2, 130, 7), (2, 150, 289)):
        write("pay-%d-%d-valid" % (h1, h2), 0, frame(h1, h2, 0, 0, REQ, b""))
        write("pay-%d-%d-short" % (h1, h2), 0, frame(h1, h2, 0, 0, short, b""))
    write("pay-after-match", 0x44, request(49, [0]), request(1, [0]), request(58, [1]),
          request(5), request(7, [1, 0]), request(58, [0]), request(10),
          frame(1, 132, 0, 0, 4, b""), frame(2, 130, 0, 0, 8, b""),
          frame(2, 150, 0, 0, 290, b""))
    # Untouched: class 0 with head3 set, other sub-commands and classes.
    write("unserved", 0, request(200, head3=1), frame(1, 133, 0, 7, REQ, b"\x01" * 16),
          frame(2, 131, 0, 7, REQ, b""), frame(9, 9, 9, 9, REQ, b""))


if __name__ == "__main__":
    main()
