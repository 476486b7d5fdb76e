// The common attribute block of an item (text encoding, the five times, Finder information,
// owner, group, mode and flags) read and written as one record, the Finder information alone
// written, and a bounded byte copy. Finder information is in host order in memory, as file or
// folder information by the caller's flag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "core/StatusCodes.h"

struct CommonAttributeBlock {
  uint32_t length = 0;           // 136 once read
  uint32_t textEncoding = 0;
  timespec creationTime{};       // zero where the file system keeps none
  timespec modificationTime{};
  timespec changeTime{};
  timespec accessTime{};
  timespec backupTime{};         // Linux keeps none: always zero
  uint8_t finderInfo[32] = {};
  uint32_t owner = 0;
  uint32_t group = 0;
  uint32_t accessMode = 0;       // permission bits (and set-ID bits)
  uint32_t flags = 0;            // BSD flags in the Mac's numbering
};

inline constexpr uint32_t kCommonAttributeBlockSize = 136;

// A final link is not followed. 0, the errno value, or kParamErr for a null path or block.
StatusCode GetCommonAttributeBlock(const char* path, CommonAttributeBlock* block, bool isFile);
// Writes the Finder information, owner, group, mode, access and modification times and the
// flags (last: a lock flag would refuse what follows). The creation, change and backup times
// cannot be set on Linux and stay as they are. kParamErr for null arguments.
StatusCode SetCommonAttributeBlock(const char* path, const CommonAttributeBlock* block, bool isFile);

// The Finder-information reply: its length and the 32 bytes in host order.
struct FinderInfoReply {
  uint32_t length = 0;
  uint8_t finderInfo[32] = {};
};
// Writes only the Finder information (turned to disk order). kParamErr for null arguments.
StatusCode SetFinderInfoAttribute(const char* path, const FinderInfoReply* reply, bool isFile);

// Copies min(sourceLength, destinationSize) bytes and adds no terminator; nothing when a
// pointer is null or a size is 0.
void CopyBoundedBytes(const void* source, size_t sourceLength, void* destination, size_t destinationSize);
