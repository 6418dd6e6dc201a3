#!/usr/bin/env python3
"""Writes setup/dllicon.ico, the library's icon "DLLICON": one 32x32 image, 16 colours.

The picture is a network card seen from above: a green board, a dark chip, a label, gold
contacts along the bottom edge and a blue connector on top. Run it from the repository root
after changing the drawing; the .ico it writes is committed.
"""
import struct

W = H = 32
PALETTE = [(0, 0, 0), (0, 100, 0), (0, 170, 60), (200, 170, 40), (40, 40, 40), (200, 200, 200),
           (255, 255, 255), (0, 0, 160)] + [(0, 0, 0)] * 8


def colour_at(x, y):
    """Palette index of a pixel, None where the icon is transparent."""
    colour = None
    if 6 <= y <= 23 and 2 <= x <= 29:
        colour = 1 if y in (6, 23) or x in (2, 29) else 2
    if 10 <= y <= 17 and 8 <= x <= 17:
        colour = 4
    if 11 <= y <= 16 and 20 <= x <= 26:
        colour = 5
    if 24 <= y <= 27 and 6 <= x <= 25 and x % 2 == 0:
        colour = 3
    if 2 <= y <= 5 and 20 <= x <= 26:
        colour = 7
    return colour


def main():
    pixels = b""
    mask = b""
    for y in reversed(range(H)):  # bitmaps are stored bottom-up
        row = bytearray()
        for x in range(0, W, 2):
            row.append(((colour_at(x, y) or 0) << 4) | (colour_at(x + 1, y) or 0))
        pixels += bytes(row)
        bits = 0
        for x in range(W):
            bits = (bits << 1) | (1 if colour_at(x, y) is None else 0)
        mask += struct.pack(">I", bits)
    palette = b"".join(struct.pack("BBBB", b, g, r, 0) for (r, g, b) in PALETTE)
    header = struct.pack("<IiiHHIIiiII", 40, W, H * 2, 1, 4, 0, len(pixels) + len(mask), 0, 0,
                         16, 0)
    image = header + palette + pixels + mask
    directory = struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", W, H, 16, 0, 1, 4,
                                                           len(image), 22)
    with open("setup/dllicon.ico", "wb") as out:
        out.write(directory + image)


if __name__ == "__main__":
    main()
