#!/usr/bin/env python3
"""Writes the bundle resource "WrapperSystemData": the resource fork of the System file that a
rebuilt HFS wrapper gets. It holds the resources a wrapper's System file must have: ('boot', 2),
('itlb', 0), ('itlc', 0), ('KCHR', 0) and ('vers', 1) for version 7.5.5, each with placeholder
content (the embedded volume is what a computer starts from).

    make-wrapper-system-data.py OUTPUT
"""
import struct
import sys


def resource_fork(resources):
    data = b""
    offsets = {}
    for key, body in resources:
        offsets[key] = len(data)
        data += struct.pack(">I", len(body)) + body
    types = []
    for (rtype, rid), _ in resources:
        if rtype not in types:
            types.append(rtype)
    type_list = struct.pack(">H", len(types) - 1)
    ref_lists = b""
    ref_base = 2 + 8 * len(types)
    for rtype in types:
        refs = [(rid, offsets[(t, rid)]) for (t, rid), _ in resources if t == rtype]
        type_list += rtype + struct.pack(">HH", len(refs) - 1, ref_base + len(ref_lists))
        for rid, offset in refs:
            ref_lists += struct.pack(">hHII", rid, 0xFFFF, offset & 0xFFFFFF, 0)
    data_offset = 256
    map_offset = data_offset + len(data)
    type_list_offset = 28
    body = type_list + ref_lists
    map_length = type_list_offset + len(body)
    header = struct.pack(">IIII", data_offset, map_offset, len(data), map_length)
    resource_map = header + struct.pack(">IHHHH", 0, 0, 0, type_list_offset, map_length) + body
    return header + bytes(data_offset - 16) + data + resource_map


def main():
    vers = bytes([0x07, 0x55, 0x80, 0x00]) + struct.pack(">H", 0) + b"\x055.5.5" + b"\x0cWrapper 7.5.5"
    resources = [
        ((b"boot", 2), b"\x00" * 64),
        ((b"itlb", 0), b"\x00" * 16),
        ((b"itlc", 0), b"\x00" * 16),
        ((b"KCHR", 0), b"\x00" * 16),
        ((b"vers", 1), vers),
    ]
    with open(sys.argv[1], "wb") as out:
        out.write(resource_fork(resources))


if __name__ == "__main__":
    main()
