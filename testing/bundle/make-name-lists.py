#!/usr/bin/env python3
"""Writes the name lists "UTF16" and "ASCII" of the test bundle Brindlewick.app.

UTF16: u16 entry count, then per entry u32 text encoding, u16 unit count, UTF-16 units;
ASCII: u16 entry count, then Pascal strings. All big-endian. Rerun after changing the names.
"""
import os
import struct
import unicodedata

HERE = os.path.dirname(os.path.abspath(__file__))
RESOURCES = os.path.join(HERE, "Brindlewick.app", "Contents", "Resources")

ENGLISH = [
    "Untitled", "Damaged Items", "Rescued Items", "Icon\r", "\0\0\0\0HFS+ Private Data", "iNode", "temp",
    ".Trashes", "TheVolumeSettingsFolder", "BootX", "boot.efi", ".VolumeIcon.icns",
    "com.apple.system.Security", "system.extendedsecurity", "dot\r", "dotdot\r", "Missing Folder",
    ".HFS+ Private Directory Data\r", "dir_", "com.apple.system.hfs.firstlink", ".com.zarvex.brindlewick",
    ".metadata_never_index", ".DocumentRevisionsDisabled", ".Spotlight-V100", ".DocumentRevisions-V100",
    ".BK-Disabled",
]
# (name, text encoding, Mac Roman bytes for the Pascal list)
FRENCH = [
    ("Sans titre", 0, "Sans titre".encode("mac_roman")),
    ("Éléments endommagés", 0, "Éléments endommagés".encode("mac_roman")),
    ("Éléments récupérés", 0, "Éléments récupérés".encode("mac_roman")),
]
JAPANESE = [("名称未設定", 1, "名称未設定".encode("cp932"))]


def utf16_list(entries):
    out = struct.pack(">H", len(entries))
    for name, encoding in entries:
        # HFS Plus stores names decomposed.
        units = unicodedata.normalize("NFD", name).encode("utf-16-be")
        out += struct.pack(">IH", encoding, len(units) // 2) + units
    return out


def pascal_list(names):
    out = struct.pack(">H", len(names))
    for raw in names:
        out += bytes([len(raw)]) + raw
    return out


def write(localization, utf16, ascii):
    folder = os.path.join(RESOURCES, localization + ".lproj")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "UTF16"), "wb") as f:
        f.write(utf16)
    with open(os.path.join(folder, "ASCII"), "wb") as f:
        f.write(ascii)


write("en", utf16_list([(n, 0) for n in ENGLISH]), pascal_list([n.encode("ascii") for n in ENGLISH]))
write("fr", utf16_list([(n, e) for n, e, _ in FRENCH]), pascal_list([b for _, _, b in FRENCH]))
write("ja", utf16_list([(n, e) for n, e, _ in JAPANESE]), pascal_list([b for _, _, b in JAPANESE]))
