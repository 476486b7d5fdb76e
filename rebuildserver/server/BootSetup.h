// A rebuilt volume that starts a computer must still start it: the System folders found in the
// rebuilt catalog, the boot sectors checked, the boot actions the write-back must take decided
// while the directory is verified, and after the write-back the blessed folder set in the
// volume header and boot blocks installed.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/StatusCodes.h"

class DiskDevice;
class RebuildProcessHandlerClass;
class SystemFileCandidateList;
class BTreeAbstractClass;

// Boot action flags.
constexpr uint16_t kBootActionInstallBootBlocks = 0x2;
constexpr uint16_t kBootActionBless = 0x8;

// A System folder found in the rebuilt catalog.
struct SystemFolderEntry {
  uint32_t folderID = 0;
  uint8_t kind = 0;          // 1 a Mac OS X folder found by its boot file, 0 a classic System folder
  uint8_t record[32] = {};   // the start of the folder's catalog record
  std::u16string path;       // the folder's path (volume name first)
  uint16_t version = 0;      // the System file's 'vers' (classic folders)
};

// The session's boot state: what the write-back must do and for which folder.
struct BootState {
  uint16_t flags = 0;
  uint32_t key = 0;
  uint32_t bootFolder = 0;   // the folder of the Mac OS X boot file, when found
  std::vector<SystemFolderEntry> folders;
};

// The blessed folder of a header in host order: word 0 of the master directory block's or the
// HFS Plus header's Finder information; 0 for anything else.
uint32_t GetBlessedFolderID(const uint8_t* header);

// Sector 0: *hasBootBlocks when it holds boot blocks ("LK", name lengths 1-15 at 10, 26 and 90,
// byte 132 between 1 and 254) or a PC partition table whose first entry is of a FAT or HFS
// kind (then *hasMBR too, logged). The read's status.
StatusCode CheckBootSector(DiskDevice& device, bool* hasBootBlocks, bool* hasMBR);
// Whether sectors 0 and 1 are all zeros; a failing read answers empty with its status.
StatusCode BootBlocksEmpty(DiskDevice& device, bool* empty);

// Writes the blessed folder into both copies of the volume header's Finder information (word 0,
// and word 5 for a Mac OS X folder or word 3 for a classic one), on the unmounted volume. A
// volume that cannot be unmounted is not written: the unmount's status. -60 for a volume
// without an HFS or HFS Plus header.
StatusCode SetBlessedFolderID(DiskDevice& device, uint32_t folderID, uint8_t kind);
// Writes the 1024 bytes of the boot-block file to sectors 0 and 1 of the unmounted volume:
// 2 when the file cannot be opened, 5 when it is shorter, the unmount's or the write's status.
StatusCode InstallBootBlocks(DiskDevice& device, const char* bootBlockPath);

// The verify step's check: finds the System folders among the builder's candidates, checks the
// boot sectors and sets the session's boot state and its report entries.
StatusCode CheckBootSetup(RebuildProcessHandlerClass& session);
// The write-back's boot actions; the first failure.
StatusCode PerformBootActions(RebuildProcessHandlerClass& session);
