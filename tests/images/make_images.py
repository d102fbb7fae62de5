#!/usr/bin/python3
"""Writes the small PNG and PPM images the image reader tests decode.

The PNG files are put together chunk by chunk with zlib and struct, so that
every colour type, bit depth and the interlaced form appear exactly as the
tests expect them. Run it from anywhere:
    /usr/bin/python3 tests/images/make_images.py
The images are committed; the tests do not run this script.

codes8.png and codes16.png hold every code in each channel: pixel p
(row-major, 16 wide) is (p, 255 - p, (7 p + 3) mod 256), in 16-bit samples
as their high byte.

Pixel tables (3 wide, 2 high; the tests hold the same tables):
    RGB   row 0: (255,0,0) (0,255,0) (0,0,255)
          row 1: (10,20,30) (40,50,60) (70,80,90)
    GREY  row 0: 0 51 102
          row 1: 153 204 255
"""

import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

RGB = [[(255, 0, 0), (0, 255, 0), (0, 0, 255)],
       [(10, 20, 30), (40, 50, 60), (70, 80, 90)]]
GREY = [[0, 51, 102], [153, 204, 255]]
ALPHA = [[0, 128, 255], [1, 2, 3]]

# Adam7 passes: first column, first row, column step, row step.
ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4),
         (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]


def chunk(kind, data):
    body = kind + data
    return (struct.pack(">I", len(data)) + body +
            struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF))


def pack_row(samples, depth):
    """Samples of one row as bytes: 8 or 16 bits each, or packed MSB first."""
    if depth == 8:
        return bytes(samples)
    if depth == 16:
        return b"".join(struct.pack(">H", s) for s in samples)
    out, acc, bits = bytearray(), 0, 0
    for s in samples:
        acc = (acc << depth) | s
        bits += depth
        if bits == 8:
            out.append(acc)
            acc, bits = 0, 0
    if bits:
        out.append(acc << (8 - bits))
    return bytes(out)


def png(pixels, color_type, depth, extra=b"", interlace=False):
    """pixels[y][x] is a tuple of samples (one per channel)."""
    height, width = len(pixels), len(pixels[0])
    raw = bytearray()
    passes = ADAM7 if interlace else [(0, 0, 1, 1)]
    for x0, y0, dx, dy in passes:
        cols = range(x0, width, dx)
        rows = range(y0, height, dy)
        if not cols or not rows:
            continue
        for y in rows:
            samples = [s for x in cols for s in pixels[y][x]]
            raw += b"\x00" + pack_row(samples, depth)
    ihdr = struct.pack(">IIBBBBB", width, height, depth, color_type, 0, 0,
                       1 if interlace else 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + extra +
            chunk(b"IDAT", zlib.compress(bytes(raw), 9)) +
            chunk(b"IEND", b""))


def grid(fn):
    return [[fn(x, y) for x in range(3)] for y in range(2)]


def pattern9(x, y):
    return ((x * 28 + y * 3) % 256, (y * 28 + x * 5) % 256, (x * y * 7) % 256)


def codes_pixel(p):
    return (p, 255 - p, (p * 7 + 3) % 256)


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


def main():
    palette = b"".join(bytes(c) for row in RGB for c in row)
    index = grid(lambda x, y: (y * 3 + x,))
    write("rgb8.png", png(grid(lambda x, y: RGB[y][x]), 2, 8))
    write("rgba8.png",
          png(grid(lambda x, y: RGB[y][x] + (ALPHA[y][x],)), 6, 8))
    write("grey8.png", png(grid(lambda x, y: (GREY[y][x],)), 0, 8))
    write("greya8.png",
          png(grid(lambda x, y: (GREY[y][x], ALPHA[y][x])), 4, 8))
    # 16-bit samples whose high byte is the table value.
    write("grey16.png", png(grid(lambda x, y: (GREY[y][x] * 256 + 0x5A,)),
                            0, 16))
    write("rgb16.png",
          png(grid(lambda x, y: tuple(v * 256 + 0xA5 for v in RGB[y][x])),
              2, 16))
    write("rgba16.png",
          png(grid(lambda x, y: tuple(v * 256 + 0x33 for v in RGB[y][x]) +
                   (ALPHA[y][x] * 257,)), 6, 16))
    # 4-bit grey 0, 3, ... 15 expands to 0, 51, ... 255.
    write("grey4.png", png(grid(lambda x, y: (GREY[y][x] // 17,)), 0, 4))
    write("palette8.png", png(index, 3, 8, chunk(b"PLTE", palette)))
    write("palette4.png", png(index, 3, 4, chunk(b"PLTE", palette)))
    write("palette_trns.png",
          png(index, 3, 8, chunk(b"PLTE", palette) +
              chunk(b"tRNS", bytes([0, 64, 128, 192, 255, 7]))))
    # Grey 153 is the transparent value: libpng adds alpha, which is dropped.
    write("grey_trns.png", png(grid(lambda x, y: (GREY[y][x],)), 0, 8,
                               chunk(b"tRNS", struct.pack(">H", 153))))

    # Every code in each channel (16 x 16 pixels, code p at pixel p, the
    # channels in other orders), and the same codes as the high bytes of
    # 16-bit samples whose low bytes vary.
    codes = [[codes_pixel(y * 16 + x) for x in range(16)] for y in range(16)]
    write("codes8.png", png(codes, 2, 8))
    write("codes16.png",
          png([[tuple(v * 256 + (v * 37 + 11) % 256 for v in px)
                for px in row] for row in codes], 2, 16))

    big = [[pattern9(x, y) for x in range(9)] for y in range(9)]
    write("rgb9.png", png(big, 2, 8))
    write("rgb9_adam7.png", png(big, 2, 8, interlace=True))

    good = png(grid(lambda x, y: RGB[y][x]), 2, 8)
    # Cut inside the IDAT chunk.
    idat = good.index(b"IDAT")
    write("truncated.png", good[:idat + 10])
    # The last byte of the IDAT CRC flipped.
    iend = good.index(b"IEND") - 4
    write("badcrc.png", good[:iend - 1] + bytes([good[iend - 1] ^ 0xFF]) +
          good[iend:])

    # Headers a reader must refuse before it allocates or decodes rows.
    def header_only(width, height, color_type, rows=b""):
        ihdr = struct.pack(">IIBBBBB", width, height, 8, color_type, 0, 0, 0)
        return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) +
                chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
    write("huge_header.png", header_only(60000, 60000, 2, b"\x00" * 64))
    write("zero_width.png", header_only(0, 2, 2))
    write("bad_colour_type.png", header_only(3, 2, 5, b"\x00" * 8))

    rgb_bytes = bytes(v for row in RGB for px in row for v in px)
    write("rgb.ppm", b"P6\n# a comment line\n3 2\n255\n" + rgb_bytes)
    grey_bytes = bytes(v for row in GREY for v in row)
    write("grey.ppm", b"P5 3 2 255\n" + grey_bytes)


if __name__ == "__main__":
    main()
