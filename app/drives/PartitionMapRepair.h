// Repairs of a whole disk whose partition map was not recognised: a fresh protective MBR in
// block 0, and the main GUID partition map rebuilt from a sound backup map at the end of the
// disk; with the tests that decide when they apply. Every sector is read and written through
// the rebuild server (the global link). An I/O error is status 5 (a failed read through the
// link counts as one) or -36.
#pragma once
#include <cstdint>

#include "DriveInfoClass.h"
#include "core/StatusCodes.h"

// The first record of the drive list whose main GUID map is damaged and backup sound.
DriveInfoClass* FindDriveNeedingGPTRepair();

// Writes the protective MBR over bytes 0-511 of block 0 (the rest of a larger block kept).
// 22 unless the record is flagged "[Unrecognizable Format]"; 2 when no medium has its name;
// the geometry, read or write status.
StatusCode WriteNewMBR(const DriveInfoClass& record);

// Rebuilds the MBR and the main GUID map (header at block 1, entries from block 2) from the
// backup map in one write at block 0. 22 unless the record is flagged, when the backup is not
// sound, or when the blocks written would reach a partition or the first usable block; 2 when
// no medium has the name; 12 no memory; the geometry, read or write status.
StatusCode RepairGPTFromBackup(const DriveInfoClass& record);

// Whether the main map area is blank (or block 0 is blank and the main header sound) and the
// backup header at the last block is sound; *status the last read's.
bool IsMainGPTDamagedBackupValid(const char* bsdName, uint32_t blockSize, uint64_t blockCount, StatusCode* status);

// Whether the GUID partition table header at block headerBlock (1 for the main map, the last
// block for the backup) is sound, with its entries. mapName ("Main", "Alt") goes into the log.
bool CheckGPTHeader(const char* bsdName, uint64_t headerBlock, uint32_t blockSize, uint64_t blockCount,
                    const char* mapName, StatusCode* status);

// Whether every byte of count 512-byte sectors from firstSector is zero.
bool IsGPTAreaBlank(const char* bsdName, uint64_t firstSector, uint64_t sectorCount, StatusCode* status);
bool IsBlockZeroBlank(const char* bsdName, uint32_t blockSize, StatusCode* status);
// Sector 0 and those after it covering two blocks and 16 KiB rounded up to whole blocks
// (34 sectors with 512-byte blocks, 48 with 4096-byte blocks).
bool IsMainGPTAreaBlank(const char* bsdName, uint32_t blockSize, StatusCode* status);

// The protective MBR's 512 bytes for a disk of blockCount blocks.
void BuildProtectiveMBR(uint64_t blockCount, uint8_t* sector);
