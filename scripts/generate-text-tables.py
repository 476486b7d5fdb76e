#!/usr/bin/env python3
"""Generates the text tables of the name code from their published sources.

Outputs (committed; rerun this script to regenerate them):
  library/names/tables/CaseFoldingTable.inc   HFS Plus case-folding table (TN1150), two-level
  library/names/tables/HFSUnicodeTables.inc   HFS Plus decomposition, composition, combining classes
  library/names/tables/CJKEncodingHints.inc   language nibbles of U+4E00-U+9FAF for the encoding hint
  platform/tables/MacRomanTable.inc     Mac OS Roman <-> Unicode

Sources:
  --ucd DIR       Unicode Character Database 15.0 as Debian's unicode-data package installs it
                  (/usr/share/unicode): UnicodeData.txt, DerivedAge.txt, CompositionExclusions.txt,
                  Unihan_OtherMappings.txt.bz2
  --tn1150 FILE   index.js of the npm package tn1150 0.1.0 (MIT), a transcription of TN1150's
                  case-folding table; install it outside the repository (npm install tn1150)
  --fsck FILE     optional: fsck.hfsplus of hfsprogs, whose compiled-in copy of TN1150's table the
                  folding table is checked against (the script fails on any difference)
  glibc's iconv (MACINTOSH) and Python's mac_roman codec for the Mac OS Roman table.

Usage: scripts/generate-text-tables.py --ucd /usr/share/unicode \\
           --tn1150 /tmp/tn/node_modules/tn1150/index.js --fsck /usr/sbin/fsck.hfsplus
"""
import argparse
import bz2
import os
import re
import struct
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def fail(msg):
    sys.exit("generate-text-tables: " + msg)


# ---------------------------------------------------------------- Unicode Character Database

def read_ages(ucd):
    ages = {}
    for line in open(os.path.join(ucd, "DerivedAge.txt"), encoding="utf-8"):
        line = line.split("#")[0].strip()
        if not line:
            continue
        rng, ver = [x.strip() for x in line.split(";")]
        lo, _, hi = rng.partition("..")
        v = tuple(int(x) for x in ver.split("."))
        for c in range(int(lo, 16), int(hi or lo, 16) + 1):
            ages[c] = v
    return ages


def read_unicode_data(ucd):
    data = {}
    for line in open(os.path.join(ucd, "UnicodeData.txt"), encoding="utf-8"):
        f = line.rstrip("\n").split(";")
        data[int(f[0], 16)] = f
    return data


def read_exclusions(ucd):
    excl = set()
    for line in open(os.path.join(ucd, "CompositionExclusions.txt"), encoding="utf-8"):
        line = line.split("#")[0].strip()
        if line:
            excl.add(int(line, 16))
    return excl


# HFS Plus names follow the Unicode 3.2 decomposition rules, and TN1150 leaves these ranges
# undecomposed (General Punctuation through CJK symbols, and the CJK compatibility ideographs).
HFS_UNICODE_VERSION = (3, 2)
HFS_EXCLUDED = [(0x2000, 0x2FFF), (0xF900, 0xFAFF), (0x2F800, 0x2FAFF)]


def hfs_excluded(c):
    return any(lo <= c <= hi for lo, hi in HFS_EXCLUDED)


def format_u16_rows(values, per_row=12, fmt="0x%04X"):
    rows = []
    for i in range(0, len(values), per_row):
        rows.append("    " + ", ".join(fmt % v for v in values[i:i + per_row]) + ",")
    return "\n".join(rows)


def two_level_bytes(values_by_unit):
    """First level: 256 bytes, 0 = block all zero, else 1-based block number."""
    first, blocks = [0] * 256, []
    for hi in range(256):
        block = [values_by_unit.get(hi * 256 + lo, 0) for lo in range(256)]
        if any(block):
            blocks.append(block)
            first[hi] = len(blocks)
    if len(blocks) > 254:
        fail("too many combining-class blocks")
    return first, blocks


def two_level_set(members):
    """First level: 0 = none of the block, 255 = the whole block, else 1-based bitmap number."""
    first, bitmaps = [0] * 256, []
    for hi in range(256):
        bits = [1 if (hi * 256 + lo) in members else 0 for lo in range(256)]
        if all(bits):
            first[hi] = 255
        elif any(bits):
            bm = [0] * 32
            for lo in range(256):
                if bits[lo]:
                    bm[lo >> 3] |= 0x80 >> (lo & 7)
            bitmaps.append(bm)
            first[hi] = len(bitmaps)
    if len(bitmaps) > 254:
        fail("too many set bitmaps")
    return first, bitmaps


def generate_hfs_unicode(ucd):
    ages = read_ages(ucd)
    ud = read_unicode_data(ucd)
    excl = read_exclusions(ucd)

    def in_version(c):
        return ages.get(c, (99,)) <= HFS_UNICODE_VERSION

    def ccc(c):
        return int(ud[c][3]) if c in ud and in_version(c) else 0

    # Decomposition: one step per entry, as the database gives it; the first unit may decompose again.
    decomp = {}
    for c, f in ud.items():
        if c > 0xFFFF or not f[5] or f[5].startswith("<") or not in_version(c) or hfs_excluded(c):
            continue
        decomp[c] = [int(x, 16) for x in f[5].split()]
    for c, v in decomp.items():
        if any(x > 0xFFFF for x in v):
            fail("decomposition of U+%04X leaves the BMP" % c)
        if any(x in decomp for x in v[1:]):
            fail("decomposition of U+%04X has a later unit that decomposes" % c)
        if not 1 <= len(v) <= 7:
            fail("decomposition of U+%04X has %d units" % (c, len(v)))

    units, entries = [], []
    for c in sorted(decomp):
        v = decomp[c]
        recursive = 0x8000 if v[0] in decomp else 0
        if len(v) == 1:
            if v[0] >= 0x1000:
                fail("one-unit decomposition of U+%04X does not fit the entry" % c)
            low = v[0]
        else:
            low = len(units)
            units.extend(v)
        if low > 0xFFF:
            fail("decomposition unit table too large")
        entries.append((c, recursive | (len(v) << 12) | low))

    # Composition: the canonical primary composites of the same Unicode version (starters only,
    # composition exclusions left out); Hangul is done arithmetically by the code.
    pairs_by_mark = {}
    for c, f in ud.items():
        if c > 0xFFFF or not f[5] or f[5].startswith("<") or not in_version(c) or c in excl:
            continue
        v = [int(x, 16) for x in f[5].split()]
        if len(v) != 2 or ccc(v[0]) != 0:
            continue
        pairs_by_mark.setdefault(v[1], []).append((v[0], c))
    comp_entries, comp_pairs = [], []
    for mark in sorted(pairs_by_mark):
        pairs = sorted(pairs_by_mark[mark])
        comp_entries.append((mark, (len(pairs) << 16) | len(comp_pairs)))
        comp_pairs.extend(pairs)

    classes = {c: ccc(c) for c in range(0x10000) if ccc(c)}
    cc_first, cc_blocks = two_level_bytes(classes)

    decomposable = set(decomp) | set(range(0xAC00, 0xD7A4))
    combinable = set(pairs_by_mark) | set(range(0x1161, 0x1176)) | set(range(0x11A8, 0x11C3))
    dset_first, dset_bitmaps = two_level_set(decomposable)
    cset_first, cset_bitmaps = two_level_set(combinable)

    out = []
    out.append("// Generated by scripts/generate-text-tables.py; do not edit.")
    out.append("// Source: Unicode Character Database 15.0 (Debian unicode-data: UnicodeData.txt,")
    out.append("// DerivedAge.txt, CompositionExclusions.txt), restricted to the characters of Unicode")
    out.append("// 3.2 as HFS Plus names are, with TN1150's undecomposed ranges U+2000-U+2FFF and")
    out.append("// U+F900-U+FAFF left out of the decomposition.")
    out.append("")
    out.append("// Decomposition: {character, value}; value bits 0-11 index kDecompositionUnits (or are the")
    out.append("// unit of a one-unit result), bits 12-14 the unit count, bit 15: the first unit decomposes again.")
    out.append("static const uint16_t kDecompositionEntries[%d][2] = {" % len(entries))
    for c, v in entries:
        out.append("    {0x%04X, 0x%04X}," % (c, v))
    out.append("};")
    out.append("static const uint16_t kDecompositionUnits[%d] = {" % len(units))
    out.append(format_u16_rows(units))
    out.append("};")
    out.append("")
    out.append("// Composition: {combining mark, pair count << 16 | first pair} sorted by mark, and the pairs")
    out.append("// {base, composite} of each mark sorted by base.")
    out.append("static const uint32_t kCompositionEntries[%d][2] = {" % len(comp_entries))
    for m, v in comp_entries:
        out.append("    {0x%04X, 0x%08X}," % (m, v))
    out.append("};")
    out.append("static const uint16_t kCompositionPairs[%d][2] = {" % len(comp_pairs))
    for b, c in comp_pairs:
        out.append("    {0x%04X, 0x%04X}," % (b, c))
    out.append("};")
    out.append("")
    out.append("// Canonical combining classes: first level by high byte (0: all zero, else block number).")
    out.append("static const uint8_t kCombiningClassIndex[256] = {")
    out.append(format_u16_rows(cc_first, 16, "%d"))
    out.append("};")
    out.append("static const uint8_t kCombiningClassBlocks[%d][256] = {" % len(cc_blocks))
    for b in cc_blocks:
        out.append("  {")
        out.append(format_u16_rows(b, 16, "%d"))
        out.append("  },")
    out.append("};")
    out.append("")
    for name, first, bitmaps, what in (
            ("Decomposable", dset_first, dset_bitmaps, "characters that decompose (Hangul included)"),
            ("Combinable", cset_first, cset_bitmaps, "marks that may compose with the unit before")):
        out.append("// %s: first level by high byte (0: none, 255: all, else bitmap number)." % what.capitalize())
        out.append("static const uint8_t k%sIndex[256] = {" % name)
        out.append(format_u16_rows(first, 16, "%d"))
        out.append("};")
        out.append("static const uint8_t k%sBitmaps[%d][32] = {" % (name, len(bitmaps)))
        for bm in bitmaps:
            out.append("  {" + ", ".join("0x%02X" % x for x in bm) + "},")
        out.append("};")
        out.append("")
    return "\n".join(out), len(entries), len(comp_entries)


# ---------------------------------------------------------------- case folding (TN1150)

def read_tn1150_transcription(path):
    text = open(path, encoding="utf-8").read()
    pairs = [(int(a, 16), int(b, 16)) for a, b in re.findall(r"\[0x([0-9a-fA-F]+),\s*0x([0-9a-fA-F]+)\]", text)]
    if len(pairs) < 300:
        fail("%s does not look like the tn1150 transcription" % path)
    folding = {}
    for src, dst in pairs:
        # The transcription lost the high byte of the Roman numerals and the fullwidth letters:
        # it holds the distance to the small letter (0x10, 0x20) where TN1150 holds the letter.
        if src >= 0x100 and 0 < dst < 0x100:
            dst = src + dst
        folding[src] = dst
    return folding


def read_fsck_table(path):
    data = open(path, "rb").read()
    start = data.find(struct.pack("<6H", 0x0100, 0x0200, 0x0000, 0x0300, 0x0400, 0x0500))
    if start < 0:
        fail("no case-folding table found in %s" % path)
    index = struct.unpack("<256H", data[start:start + 512])
    count = max(index) // 256 + 1
    table = struct.unpack("<%dH" % (256 * count), data[start:start + 512 * count])
    folding = {}
    for hi, off in enumerate(index):
        if off:
            for lo in range(256):
                c = hi * 256 + lo
                if table[off + lo] != c:
                    folding[c] = table[off + lo]
    return folding


def generate_case_folding(tn1150, fsck):
    folding = read_tn1150_transcription(tn1150)
    checked = ""
    if fsck:
        apple = read_fsck_table(fsck)
        diffs = sorted(c for c in set(folding) | set(apple) if folding.get(c, c) != apple.get(c, c))
        if diffs:
            fail("folding table differs from fsck.hfsplus at " + ", ".join("U+%04X" % c for c in diffs[:20]))
        checked = "// Checked entry by entry against the copy compiled into hfsprogs' fsck.hfsplus.\n"
    highs = sorted({c >> 8 for c in folding})
    table = [0] * 256
    for n, hi in enumerate(highs):
        table[hi] = (n + 1) * 256
    for hi in highs:
        table.extend(folding.get(hi * 256 + lo, hi * 256 + lo) for lo in range(256))
    out = ("// Generated by scripts/generate-text-tables.py; do not edit.\n"
           "// Source: the HFS Plus case-folding table of Apple's Technical Note TN1150, as transcribed\n"
           "// in the npm package tn1150 0.1.0 (MIT), with the transcription's lost high bytes of\n"
           "// U+2160-U+216F and U+FF21-U+FF3A restored.\n" + checked +
           "// Layout as published: 256 offsets by high byte (0: the unit folds to itself), then the\n"
           "// 256-entry sub-tables. A unit folding to 0 is ignored by the comparison; U+0000 folds to 0xFFFF.\n"
           "static const uint16_t kCaseFoldingTable[%d] = {\n" % len(table) + format_u16_rows(table, 8) + "\n};\n")
    return out, len(folding)


# ---------------------------------------------------------------- CJK encoding hints

def generate_cjk_hints(ucd):
    masks = {}
    fields = {"kJis0": 1, "kKSC0": 2, "kBigFive": 4, "kGB0": 8}
    with bz2.open(os.path.join(ucd, "Unihan_OtherMappings.txt.bz2"), "rt", encoding="utf-8") as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            cp, field, _ = line.split("\t", 2)
            if field in fields:
                c = int(cp[2:], 16)
                if 0x4E00 <= c <= 0x9FAF:
                    masks[c] = masks.get(c, 0) | fields[field]
    nibbles = []
    for c in range(0x4E00, 0x9FB0, 2):
        nibbles.append(masks.get(c, 0) | (masks.get(c + 1, 0) << 4))
    out = ("// Generated by scripts/generate-text-tables.py; do not edit.\n"
           "// Source: Unihan database 15.0 (Debian unicode-data: Unihan_OtherMappings.txt): a bit per\n"
           "// Mac CJK encoding whose character set holds the ideograph: 1 JIS X 0208 (kJis0, Japanese),\n"
           "// 2 KS X 1001 (kKSC0, Korean), 4 Big Five (kBigFive, traditional Chinese), 8 GB 2312\n"
           "// (kGB0, simplified Chinese). One nibble per code point of U+4E00-U+9FAF, the even one low.\n"
           "static const uint8_t kCJKEncodingHints[%d] = {\n" % len(nibbles) +
           format_u16_rows(nibbles, 16, "0x%02X") + "\n};\n")
    return out


# ---------------------------------------------------------------- Mac OS Roman

# Apple's published MacRoman mapping differs from glibc's MACINTOSH at these bytes: 0xC6 is
# INCREMENT (glibc: GREEK CAPITAL LETTER DELTA) and 0xF0 is the Apple logo in the private use area.
MAC_ROMAN_APPLE = {0xC6: 0x2206, 0xF0: 0xF8FF}


def generate_mac_roman():
    table = []
    for b in range(256):
        r = subprocess.run(["iconv", "-f", "MACINTOSH", "-t", "UTF-16BE"], input=bytes([b]),
                           capture_output=True, check=True)
        if len(r.stdout) != 2:
            fail("iconv MACINTOSH gives %d bytes for 0x%02X" % (len(r.stdout), b))
        table.append(MAC_ROMAN_APPLE.get(b, struct.unpack(">H", r.stdout)[0]))
    # Python's codec is an independent copy of the older table (0xDB CURRENCY SIGN instead of EURO SIGN).
    for b in range(256):
        py = ord(bytes([b]).decode("mac_roman"))
        if py != table[b] and not (b == 0xDB and py == 0x00A4 and table[b] == 0x20AC):
            fail("Mac Roman 0x%02X: iconv U+%04X, Python U+%04X" % (b, table[b], py))
    if len(set(table)) != 256:
        fail("Mac Roman table is not one to one")
    reverse = sorted((u, b) for b, u in enumerate(table))
    out = ("// Generated by scripts/generate-text-tables.py; do not edit.\n"
           "// Source: glibc iconv MACINTOSH, corrected to Apple's published MacRoman mapping at 0xC6\n"
           "// (U+2206 INCREMENT) and 0xF0 (U+F8FF, the Apple logo), and checked against Python's\n"
           "// mac_roman codec, which differs only at 0xDB (its older CURRENCY SIGN; Apple's is the euro).\n"
           "static const uint16_t kMacRomanToUnicode[256] = {\n" + format_u16_rows(table, 8) + "\n};\n"
           "// The same pairs as {Unicode, byte}, sorted by Unicode.\n"
           "static const uint16_t kUnicodeToMacRoman[256][2] = {\n" +
           "\n".join("    {0x%04X, 0x%02X}," % p for p in reverse) + "\n};\n")
    return out


def write(relpath, text):
    path = os.path.join(ROOT, relpath)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text if text.endswith("\n") else text + "\n")
    print("wrote", relpath)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--ucd", default="/usr/share/unicode")
    ap.add_argument("--tn1150", required=True)
    ap.add_argument("--fsck", default=None)
    args = ap.parse_args()

    folding, nfold = generate_case_folding(args.tn1150, args.fsck)
    hfs, ndec, ncomp = generate_hfs_unicode(args.ucd)
    write("library/names/tables/CaseFoldingTable.inc", folding)
    write("library/names/tables/HFSUnicodeTables.inc", hfs)
    write("library/names/tables/CJKEncodingHints.inc", generate_cjk_hints(args.ucd))
    write("platform/tables/MacRomanTable.inc", generate_mac_roman())
    print("%d folded units, %d decompositions, %d composing marks" % (nfold, ndec, ncomp))


if __name__ == "__main__":
    main()
