#!/usr/bin/env python3
"""Seed corpora of the fuzz targets, made from the Mac-made test volumes.

usage: fuzz-seeds.py FIXTURES_DIR OUT_DIR [CATALOG_BYTES [EXTENTS_BYTES]]

OUT_DIR/swap gets single nodes of every B-tree special file (prefixed with the selector bytes
of the node swap target: file, options, node size, height limit, node count); OUT_DIR/tree gets
whole node files of up to 1 MiB (prefixed with the node check selector and operation bytes of
the tree target); OUT_DIR/catalog gets catalog files of up to CATALOG_BYTES (the size of the
catalog the catalog walk target overlays), cut after their last node in use. With EXTENTS_BYTES (the size
of the extents file the rebuild target overlays after the catalog), OUT_DIR/rebuild gets those
catalogs again, each padded to CATALOG_BYTES and followed by its volume's extents file (cut
after its last node in use and to EXTENTS_BYTES).
"""
import lzma
import os
import pathlib
import struct
import sys

FORKS = (("extents", 192, 3, 0, 2), ("catalog", 272, 4, 1, 1), ("attributes", 352, 8, 2, 3))
# node swap target: file selector index of IDs 3, 4, 8; tree target: node check selector.


def special_file(image, header, offset):
    block_size = struct.unpack(">I", header[40:44])[0]
    logical = struct.unpack(">Q", header[offset:offset + 8])[0]
    data = bytearray()
    for i in range(8):
        start, count = struct.unpack(">II", header[offset + 16 + 8 * i:offset + 24 + 8 * i])
        if count == 0:
            break
        data += image[start * block_size:(start + count) * block_size]
    return bytes(data[:logical])


def used_nodes(tree, limit):
    """The tree's bytes up to its last node in use, or None when that exceeds limit."""
    node_size = struct.unpack(">H", tree[32:34])[0]
    total = struct.unpack(">I", tree[36:40])[0]
    used = max([n for n in range(min(total, len(tree) // node_size))
                if any(tree[n * node_size:(n + 1) * node_size])] or [0]) + 1
    return tree[:used * node_size] if used * node_size <= limit else None


def main():
    fixtures, out = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    (out / "swap").mkdir(parents=True, exist_ok=True)
    (out / "tree").mkdir(parents=True, exist_ok=True)
    (out / "catalog").mkdir(parents=True, exist_ok=True)
    catalog_bytes = int(sys.argv[3]) if len(sys.argv) > 3 else 1 << 20
    extents_bytes = int(sys.argv[4]) if len(sys.argv) > 4 else None
    if extents_bytes is not None:
        (out / "rebuild").mkdir(parents=True, exist_ok=True)
    count = 0
    for archive in sorted(fixtures.rglob("*.xz")):
        if "listings" in archive.parts:
            continue
        image = lzma.decompress(archive.read_bytes())
        header = image[1024:1536]
        if header[0:2] not in (b"H+", b"HX"):
            continue
        for name, offset, file_id, swap_sel, check_sel in FORKS:
            tree = special_file(image, header, offset)
            if len(tree) < 512:
                continue
            node_size = struct.unpack(">H", tree[32:34])[0]
            depth = struct.unpack(">H", tree[14:16])[0]
            total = struct.unpack(">I", tree[36:40])[0]
            exponent = node_size.bit_length() - 10  # 512 << exponent
            for n in range(min(total, 48)):
                node = tree[n * node_size:(n + 1) * node_size]
                if not any(node):
                    continue
                prefix = bytes([swap_sel, 0x03, exponent, depth, (total >> 8) & 0xFF, total & 0xFF])
                (out / "swap" / f"{archive.stem}-{name}-{n}").write_bytes(prefix + node)
                count += 1
            if len(tree) <= (1 << 20):
                ops = bytes([0x1B, 0x2E, 0x93, 0x47, 0xC6, 0x55, 0x0F, 0xA1])
                (out / "tree" / f"{archive.stem}-{name}").write_bytes(bytes([check_sel]) + ops + tree)
            if name == "catalog":
                catalog = used_nodes(tree, catalog_bytes)
                if catalog is not None:
                    (out / "catalog" / archive.stem).write_bytes(catalog)
                    if extents_bytes is not None:
                        extents = special_file(image, header, 192)
                        extents = (used_nodes(extents, len(extents)) or b"")[:extents_bytes] if len(extents) >= 512 else b""
                        padded = catalog + bytes(catalog_bytes - len(catalog))
                        (out / "rebuild" / archive.stem).write_bytes(padded + extents)
    print(f"{count} node seeds", file=sys.stderr)


if __name__ == "__main__":
    main()
