#!/usr/bin/env python3
"""Writes N random keymap files into a directory, for comparing two config
readers: records built from real and near-miss key names, options and
numbers of every kind, repeated action names, comments, blank lines, CR LF
and bare CR, tabs, NUL and control bytes, byte-order marks, non-ASCII bytes
and over-long lines and names. The same seed gives the same files.

usage: random_files.py DIR [N] [SEED]
"""

import pathlib
import random
import sys

KEYS = ["LEFT", "left", "Esc", "ESCAPE", "DEL", "delete", "KP_8", "kp_multiply", "F12", "f1", "PGDN",
        "CAPSLOCK", "a", "Z", "7", "?", "", "KP8", "INS", "LEFTX", "LEF", "#", "\u00e9", "-", "ab"]
NUMBERS = ["0x10", "0X1f", "16", "017", "0x", "0xFFFF", "0x10000", "65535", "65536", "-1", "-0", "+16",
           "0x8000zz", "", "zz", "99999999999999999999999", "-18446744073709551615", " ", "0"]


def token(rng):
    choice = rng.random()
    if choice < 0.6:
        return rng.choice(["JUMP", "FIRE", "LEFT", "A", "x", "KP8", "ACTION_%d" % rng.randrange(50)])
    if choice < 0.8:
        return "".join(rng.choice("abcXYZ_019#=\t\x01\x7f\u00e9") for _ in range(rng.randrange(1, 8)))
    if choice < 0.9:
        return "N" * rng.choice([15, 16, 255, 4095, 4096, 4097, 9000])
    return ""


def option(rng):
    choice = rng.random()
    if choice < 0.4:
        return "key=" + rng.choice(NUMBERS)
    if choice < 0.8:
        return "spec=" + rng.choice(NUMBERS)
    return rng.choice(["Key=1", "spec", "key", "=1", "keys=1", "#key=1", "x"])


def line(rng):
    choice = rng.random()
    if choice < 0.05:
        return ""
    if choice < 0.1:
        return rng.choice(["# comment", "   # c", "\t", "#"])
    if choice < 0.12:
        return "A" * rng.choice([254, 255, 256, 8191, 8192, 8193, 9000]) + " LEFT"
    parts = [token(rng), rng.choice(KEYS)] + [option(rng) for _ in range(rng.randrange(4))]
    sep = lambda: rng.choice([" ", "  ", "\t", " \t "])
    text = rng.choice(["", "", " ", "\t"]) + sep().join(parts)
    if rng.random() < 0.1:
        text += rng.choice([" # trailing", "#x", " \r", "\x00", "\r"])
    return text


def file_bytes(rng):
    ends = rng.choice(["\n", "\r\n", "\n"])
    lines = [line(rng) for _ in range(rng.randrange(0, 200))]
    text = ends.join(lines) + rng.choice([ends, ""])
    data = text.encode("utf-8")
    if rng.random() < 0.1:
        data = b"\xef\xbb\xbf" + data
    if rng.random() < 0.05:
        data = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 3000)))
    return data


def main():
    out = pathlib.Path(sys.argv[1])
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 10)
    out.mkdir(parents=True, exist_ok=True)
    for i in range(count):
        (out / f"random_{i:04d}.cfg").write_bytes(file_bytes(rng))


if __name__ == "__main__":
    main()
