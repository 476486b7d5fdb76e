#!/usr/bin/env python3
"""Writes the bundle resource "BootBlocksData" of the test bundle: 1024 bytes that read as boot
blocks ("LK" signature, the System, Finder and start-up application names, the open-file
count) but hold no code. Real boot blocks cannot be shipped; the tests only need blocks that
a volume's check takes for boot blocks.

    make-boot-blocks-data.py OUTPUT
"""
import struct
import sys


def pascal(text, size=16):
    raw = text.encode("ascii")
    return (bytes([len(raw)]) + raw).ljust(size, b"\0")


def boot_blocks():
    block = bytearray(1024)
    block[0:2] = b"LK"
    # Entry point (no code: zero), version, page flags.
    struct.pack_into(">IHH", block, 2, 0, 0x0017, 0)
    block[10:26] = pascal("System")
    block[26:42] = pascal("Finder")
    block[42:58] = pascal("MacsBug")
    block[58:74] = pascal("Disassembler")
    block[74:90] = pascal("StartUpScreen")
    block[90:106] = pascal("Finder")
    block[106:122] = pascal("Clipboard File")
    # Open files, event queue size, then the heap sizes; offset 132 is the high byte of the
    # 128K heap size word.
    struct.pack_into(">HHIII", block, 122, 10, 20, 0x00004300, 0x00008000, 0x00020000)
    return bytes(block)


def main():
    if len(sys.argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    with open(sys.argv[1], "wb") as out:
        out.write(boot_blocks())
    return 0


if __name__ == "__main__":
    sys.exit(main())
