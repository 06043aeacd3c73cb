#!/usr/bin/env python3
"""Makes the spreadsheet's thumbnail: a 190 x 256 8-bit RGB PNG of a plain
light sheet with a few grid lines, padded with a comment chunk to exactly
1169 bytes, and prints it in the "begin-base64" form the writer keeps."""
import base64
import struct
import sys
import zlib

WIDTH, HEIGHT, SIZE = 190, 256, 1169


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def pixels():
    rows = []
    for y in range(HEIGHT):
        row = bytearray([0])  # filter type: none
        for x in range(WIDTH):
            if y < 14:
                rgb = (0xE4, 0xE8, 0xEE)  # a header band
            elif x % 38 == 0 or y % 14 == 0:
                rgb = (0xC8, 0xCC, 0xD2)  # grid lines
            else:
                rgb = (0xFC, 0xFC, 0xFC)
            row += bytes(rgb)
        rows.append(bytes(row))
    return b"".join(rows)


def png():
    ihdr = struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 2, 0, 0, 0)
    idat = zlib.compress(pixels(), 9)
    head = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr)
    tail = chunk(b"IDAT", idat) + chunk(b"IEND", b"")
    pad = SIZE - len(head) - len(tail) - 12 - len(b"Comment\0")
    if pad < 0:
        sys.exit("picture too large")
    return head + chunk(b"tEXt", b"Comment\0" + b" " * pad) + tail


def main():
    data = png()
    assert len(data) == SIZE
    text = base64.b64encode(data).decode()
    print("begin-base64 640 Thumbnail.png")
    for i in range(0, len(text), 60):
        print(text[i:i + 60])
    print("====")


if __name__ == "__main__":
    main()
