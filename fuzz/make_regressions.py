#!/usr/bin/env python3
"""Writes the hostile files that the fuzz targets replay under CTest.

Each file is built byte by byte here, small enough to read in a hex dump, and
shows one way a corrupt upload once harmed a host through stb_image. Every
target gets each image followed by its four option bytes (see fuzz/harness.h);
the info target takes the image alone. Run it again after adding a case:

    python3 fuzz/make_regressions.py
"""
import os
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def tga_truncated():
    # 64x64 uncompressed 24-bit colour, top-left origin, and only its first
    # row present: stb ignored the short read and kept the other 63 rows as
    # whatever its fresh buffer held.
    header = struct.pack("<BBBHHBHHHHBB", 0, 0, 2, 0, 0, 0, 0, 0, 64, 64, 24, 0x20)
    return header + bytes((i * 7) & 0xFF for i in range(64 * 3))


def hdr_truncated():
    # 4x2 flat (not run-length) RGBE pixels, one of eight present: stb
    # converted the other seven from a stack array the short read never set.
    return b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 2 +X 4\n" + bytes([200, 100, 50, 129])


def pic_corrupt_rgb():
    # Softimage PIC, 2x2, one uncompressed RGB packet, cut after one byte:
    # stb freed its buffer on the short read and then converted the null
    # pointer from 4 to 3 channels.
    head = b"\x53\x80\xF6\x34" + bytes(84) + b"PICT"
    head += struct.pack(">HH", 2, 2) + bytes(8)  # size, ratio, fields, pad
    packet = bytes([0, 8, 0, 0xE0])  # last packet, 8 bits, uncompressed, R G B
    return head + packet + b"\x11"


def bmp_short_palette():
    # 8-bit BMP, 4x1, whose palette holds one colour while its pixels use
    # indices 0, 200, 255 and 7: stb read the missing entries from a stack
    # array it never filled.
    palette = bytes([30, 20, 10, 0])
    pixels = bytes([0, 200, 255, 7])
    offset = 14 + 40 + len(palette)
    info = struct.pack("<IiiHHIIiiII", 40, 4, 1, 1, 8, 0, len(pixels), 2835, 2835, 0, 0)
    size = offset + len(pixels)
    return b"BM" + struct.pack("<IHHI", size, 0, 0, offset) + info + palette + pixels


class BitWriter:
    def __init__(self):
        self.acc, self.nbits, self.out = 0, 0, bytearray()

    def put(self, code, size):
        self.acc |= code << self.nbits
        self.nbits += size
        while self.nbits >= 8:
            self.out.append(self.acc & 0xFF)
            self.acc >>= 8
            self.nbits -= 8

    def bytes(self):
        if self.nbits:
            self.out.append(self.acc & 0xFF)
        return bytes(self.out)


def gif_lzw_chains(cycles):
    # 1x1 GIF whose one-pixel frame carries LZW codes that each name the
    # longest chain so far: stb walks every chain to its start for every
    # code, long after the single pixel is drawn, about two thousand steps
    # per byte of file.
    clear, end = 256, 257
    w = BitWriter()
    size = 9
    for _ in range(cycles):
        w.put(clear, size)
        avail, size = 258, 9
        w.put(0, size)
        code = 258
        while avail < 8190:
            # each code names the entry being made (the KwKwK case) until the
            # 12-bit codes run out, then the last and longest one again
            w.put(min(code, 4095), size)
            avail += 1
            code += 1
            if (avail & ((1 << size) - 1)) == 0 and avail <= 0x0FFF:
                size += 1
    w.put(clear, 12)
    w.put(end, 9)
    data = w.bytes()
    blocks = b"".join(bytes([len(data[i:i + 255])]) + data[i:i + 255] for i in range(0, len(data), 255))
    screen = b"GIF89a" + struct.pack("<HHBBB", 1, 1, 0x80, 0, 0) + bytes([0, 0, 0, 255, 255, 255])
    image = b"\x2C" + struct.pack("<HHHHB", 0, 0, 1, 1, 0) + b"\x08" + blocks + b"\x00"
    return screen + image + b"\x3B"


def tga_bomb():
    # 18 bytes claiming 20000x20000 RGB pixels, with no pixel data: stb
    # allocated 1.2 GB and "decoded" it.
    return struct.pack("<BBBHHBHHHHBB", 0, 0, 2, 0, 0, 0, 0, 0, 20000, 20000, 24, 0x20)


def gif_bomb():
    # A 20000x20000 screen with a 1x1 frame: stb allocated 3.6 GB for it.
    screen = b"GIF89a" + struct.pack("<HHBBB", 20000, 20000, 0x80, 1, 0) + bytes([0, 0, 0, 9, 9, 9])
    image = b"\x2C" + struct.pack("<HHHHB", 0, 0, 1, 1, 0) + bytes([2, 2, 0x44, 0x01, 0])
    return screen + image + b"\x3B"


def pic_bomb():
    # A PIC header claiming 20000x20000 pixels, more than stb's header reader
    # accepts (so stbi_info fails) but not more than its decoder allocates
    # for: it filled 1.6 GB before finding no data.
    head = b"\x53\x80\xF6\x34" + bytes(84) + b"PICT" + struct.pack(">HH", 20000, 20000) + bytes(8)
    return head + bytes([0, 8, 0, 0xE0]) + b"\x11"


def jpeg_many_scans():
    # A progressive greyscale JPEG claiming 8192x8192 pixels whose body is 200
    # empty DC scans: stb decodes every scan over the whole image, seconds
    # per kilobyte of file.
    def segment(marker, payload):
        return bytes([0xFF, marker]) + struct.pack(">H", len(payload) + 2) + payload
    dqt = segment(0xDB, bytes([0]) + bytes([1] * 64))
    sof2 = segment(0xC2, bytes([8]) + struct.pack(">HH", 8192, 8192) + bytes([1, 1, 0x11, 0]))
    dht = segment(0xC4, bytes([0x00, 1] + [0] * 15 + [0]))  # DC table 0: one code, category 0
    sos = segment(0xDA, bytes([1, 1, 0x00, 0, 0, 0]))  # component 1, tables 0/0, Ss=Se=0, Ah=Al=0
    return b"\xFF\xD8" + dqt + sof2 + dht + sos * 200 + b"\xFF\xD9"


def jpeg_cut_in_a_length():
    # The start of image, then a segment's marker and the end of the file
    # where its length should be: the scan counter once shifted the
    # end-of-file value -1 into the length (found by the percent target).
    return b"\xFF\xD8\xFF\xE0"


def jpeg_cut_in_a_frame_header():
    # A frame header (SOF0, 17 bytes long) that the file ends inside, one
    # byte into its height: the walk that bounds the scan data shifted the
    # end-of-file value -1 into the height (found by the info target).
    return b"\xFF\xD8\xFF\xC0\x00\x11\x08\x00"


def jpeg_segment(marker, payload):
    return bytes([0xFF, marker]) + struct.pack(">H", len(payload) + 2) + payload


# The pieces of a tiny greyscale JPEG whose every 8x8 block is one bit of DC
# code (difference 0) and one bit of AC code (end of block): mid grey where
# stb decodes a block, black (zero) where it never gets to one.
JPEG_DQT = jpeg_segment(0xDB, bytes([0]) + bytes([1] * 64))
JPEG_DC_TABLE = jpeg_segment(0xC4, bytes([0x00, 1] + [0] * 15 + [0]))  # one code: category 0
JPEG_AC_TABLE = jpeg_segment(0xC4, bytes([0x10, 1] + [0] * 15 + [0]))  # one code: end of block


def jpeg_grey_frame(marker, side):
    return jpeg_segment(marker, bytes([8]) + struct.pack(">HH", side, side) + bytes([1, 1, 0x11, 0]))


def jpeg_restart_missing():
    # A 32x32 baseline JPEG with a restart marker after each of its 16
    # blocks, the sixth marker left out: stb ended the scan there with
    # success, and the bottom 10 blocks stayed zero.
    data = b""
    for block in range(16):
        data += b"\x3F"  # the two zero bits, padded with ones
        if block < 15 and block != 5:
            data += bytes([0xFF, 0xD0 + block % 8])
    sos = jpeg_segment(0xDA, bytes([1, 1, 0x00, 0, 63, 0]))
    return (b"\xFF\xD8" + JPEG_DQT + jpeg_grey_frame(0xC0, 32) + JPEG_DC_TABLE + JPEG_AC_TABLE +
            jpeg_segment(0xDD, struct.pack(">H", 1)) + sos + data + b"\xFF\xD9")


def jpeg_stray_byte_between_scans():
    # A 32x32 progressive JPEG of a DC scan and an AC scan, with one byte
    # between the AC table and the second scan's header: stb took it for a
    # missing marker and ended the decode with success, before the
    # progressive image is ever turned into pixels, so all of it was zero.
    dc_scan = jpeg_segment(0xDA, bytes([1, 1, 0x00, 0, 0, 0])) + b"\x00\x00"  # 16 one-bit codes
    ac_scan = jpeg_segment(0xDA, bytes([1, 1, 0x00, 1, 63, 0])) + b"\x00\x00"  # 16 ends of band
    return (b"\xFF\xD8" + JPEG_DQT + jpeg_grey_frame(0xC2, 32) + JPEG_DC_TABLE + dc_scan +
            JPEG_AC_TABLE + b"\x5A" + ac_scan + b"\xFF\xD9")


def jpeg_hundred_bytes():
    # A baseline frame claiming 4096x4096 (262,144 blocks, at least 64 KB of
    # codes) with 100 bytes of scan data and its end marker: stb's bit reader
    # read zeros for the rest and called it decoded, one flat colour.
    sos = jpeg_segment(0xDA, bytes([1, 1, 0x00, 0, 63, 0]))
    return (b"\xFF\xD8" + JPEG_DQT + jpeg_grey_frame(0xC0, 4096) + JPEG_DC_TABLE + JPEG_AC_TABLE +
            sos + bytes(100) + b"\xFF\xD9")


def png_empty_first_idat():
    # A 4x4 RGB PNG whose first IDAT chunk is empty, which PNG allows: stb
    # then reads those 0 bytes to its data buffer before it has made one,
    # adding 0 to a null pointer (found by the percent target).
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    rows = b"".join(b"\0" + bytes((x * 60 + y * 20) & 0xFF for x in range(12)) for y in range(4))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 4, 4, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", b"") + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


CASES = {
    "tga-truncated.tga": tga_truncated(),
    "hdr-truncated.hdr": hdr_truncated(),
    "pic-corrupt-rgb.pic": pic_corrupt_rgb(),
    "bmp-short-palette.bmp": bmp_short_palette(),
    "gif-lzw-chains.gif": gif_lzw_chains(4),
    "tga-bomb.tga": tga_bomb(),
    "gif-bomb.gif": gif_bomb(),
    "jpeg-many-scans.jpg": jpeg_many_scans(),
    "pic-bomb.pic": pic_bomb(),
    "jpeg-cut-in-a-length.jpg": jpeg_cut_in_a_length(),
    "jpeg-cut-in-a-frame-header.jpg": jpeg_cut_in_a_frame_header(),
    "png-empty-first-idat.png": png_empty_first_idat(),
    "jpeg-restart-missing.jpg": jpeg_restart_missing(),
    "jpeg-stray-byte-between-scans.jpg": jpeg_stray_byte_between_scans(),
    "jpeg-hundred-bytes.jpg": jpeg_hundred_bytes(),
}

def png_with_chunk(kind, body):
    # A 4x4 RGB PNG with one chunk before its pixels.
    def chunk(k, data):
        return struct.pack(">I", len(data)) + k + data + struct.pack(">I", zlib.crc32(k + data) & 0xFFFFFFFF)
    rows = b"".join(b"\0" + bytes((x * 40 + y * 10) & 0xFF for x in range(12)) for y in range(4))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 4, 4, 8, 2, 0, 0, 0)) +
            chunk(kind, body) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def png_sides_beyond_limit():
    # A PNG whose IHDR claims 0xFFFFFFFF x 0xFFFFFFFF and whose eXIf turns it:
    # the product of its sides overflowed a signed long in the intake.
    png = png_with_chunk(b"eXIf", exif_orientation(6))
    return png[:16] + b"\xff" * 8 + png[24:]


def exif_orientation(value):
    # IFD0 holding one Orientation (SHORT).
    return b"II*\0" + struct.pack("<I", 8) + struct.pack("<H", 1) + struct.pack("<HHIHH", 0x0112, 3, 1, value, 0) + bytes(4)


def icc_claiming_tags(count):
    # An ICC header (RGB, XYZ connection space) whose tag table claims
    # `count` tags and holds none.
    header = bytearray(128)
    struct.pack_into(">I", header, 0, 132)
    header[12:16], header[16:20], header[20:24], header[36:40] = b"mntr", b"RGB ", b"XYZ ", b"acsp"
    return bytes(header) + struct.pack(">I", count)


def exif_ifd_loop():
    # IFD0 whose next-IFD offset points back at itself, and an orientation
    # typed as a RATIONAL.
    return (b"II*\0" + struct.pack("<I", 8) + struct.pack("<H", 1) +
            struct.pack("<HHII", 0x0112, 5, 1, 26) + struct.pack("<I", 8) + struct.pack("<II", 6, 1))


# The colour target: chunks before a PNG's pixels, and profiles.
COLOUR_CASES = {
    "iccp-tag-count.png": png_with_chunk(b"iCCP", b"icc\0\0" + zlib.compress(icc_claiming_tags(0x7FFFFFFF))),
    "iccp-not-zlib.png": png_with_chunk(b"iCCP", b"icc\0\0not a zlib stream"),
    "iccp-no-name-end.png": png_with_chunk(b"iCCP", b"x" * 90),
    "exif-ifd-loop.png": png_with_chunk(b"eXIf", exif_ifd_loop()),
    "profile-alone.icc": icc_claiming_tags(3),
    "iccp-empty.png": png_with_chunk(b"iCCP", b""),
    "ihdr-sides-beyond-limit.png": png_sides_beyond_limit(),
}

# Options: output format, filter (and quality), then the two size bytes.
OPTIONS = {"exact": bytes([0, 2, 15, 15]), "fit": bytes([0, 2, 15, 15]), "percent": bytes([0, 2, 49, 0])}


def main():
    folder = os.path.join(HERE, "regressions", "colour")
    os.makedirs(folder, exist_ok=True)
    for name, data in COLOUR_CASES.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    for target in ["info"] + list(OPTIONS):
        folder = os.path.join(HERE, "regressions", target)
        os.makedirs(folder, exist_ok=True)
        for name, image in CASES.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(image + OPTIONS.get(target, b""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
