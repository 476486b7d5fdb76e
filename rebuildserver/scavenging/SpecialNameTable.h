// The built-in forms of the builder's special names, by index 1..26 (entry 0 is index 1).
// Names hold a carriage return (0x0D) or NUL characters where the volume format expects them.
#pragma once
#include <cstddef>

struct SpecialNameDefault {
  const char* text;
  size_t length;
};

#define BW_SPECIAL_NAME(literal) {literal, sizeof(literal) - 1}
inline constexpr SpecialNameDefault kSpecialNameDefaults[26] = {
    BW_SPECIAL_NAME("Untitled"),                        // 1: replaces an empty or unusable name
    BW_SPECIAL_NAME("Damaged Items"),                   // 2: folder 10
    BW_SPECIAL_NAME("Rescued Items"),                   // 3: folder 11
    BW_SPECIAL_NAME("Icon\r"),                          // 4: a folder's custom icon file
    BW_SPECIAL_NAME("\0\0\0\0HFS+ Private Data"),       // 5: file hard-link folder 12
    BW_SPECIAL_NAME("iNode"),                           // 6: file inode prefix
    BW_SPECIAL_NAME("temp"),                            // 7: temporary file prefix
    BW_SPECIAL_NAME(".Trashes"),                        // 8
    BW_SPECIAL_NAME("TheVolumeSettingsFolder"),         // 9
    BW_SPECIAL_NAME("BootX"),                           // 10
    BW_SPECIAL_NAME("boot.efi"),                        // 11
    BW_SPECIAL_NAME(".VolumeIcon.icns"),                // 12
    BW_SPECIAL_NAME("com.apple.system.Security"),       // 13
    BW_SPECIAL_NAME("system.extendedsecurity"),         // 14
    BW_SPECIAL_NAME("dot\r"),                           // 15: replaces "."
    BW_SPECIAL_NAME("dotdot\r"),                        // 16: replaces ".."
    BW_SPECIAL_NAME("Missing Folder"),                  // 17
    BW_SPECIAL_NAME(".HFS+ Private Directory Data\r"),  // 18: directory hard-link folder 13
    BW_SPECIAL_NAME("dir_"),                            // 19: directory inode prefix
    BW_SPECIAL_NAME("com.apple.system.hfs.firstlink"),  // 20
    BW_SPECIAL_NAME(".com.zarvex.brindlewick"),         // 21
    BW_SPECIAL_NAME(".metadata_never_index"),           // 22
    BW_SPECIAL_NAME(".DocumentRevisionsDisabled"),      // 23
    BW_SPECIAL_NAME(".Spotlight-V100"),                 // 24
    BW_SPECIAL_NAME(".DocumentRevisions-V100"),         // 25
    BW_SPECIAL_NAME(".BK-Disabled"),                    // 26
};
#undef BW_SPECIAL_NAME

// Indexes used by name.
namespace specialname {
constexpr unsigned kUntitled = 1, kDamagedItems = 2, kRescuedItems = 3, kFileLinkFolder = 5, kInodePrefix = 6,
                   kTempPrefix = 7, kTrashes = 8, kVolumeSettings = 9, kSecurityAttr = 13,
                   kExtendedSecurityAttr = 14, kDot = 15, kDotDot = 16, kMissingFolder = 17, kDirLinkFolder = 18,
                   kDirInodePrefix = 19, kFirstLinkAttr = 20, kDisabledSuffix = 26;
}
