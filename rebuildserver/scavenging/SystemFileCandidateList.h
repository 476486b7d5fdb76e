// The file records that may make a System folder, collected during the build for the session:
// packed entries {u16 entry length, u16 Finder flags, u32 type, u32 CNID, u32 parent, name}
// with the name as UTF-16 (count then units) on HFS Plus or as a Pascal string on HFS, each
// entry padded to an even length.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/GrowableBuffer.h"
#include "core/StatusCodes.h"

struct SystemFileCandidate {
  uint16_t finderFlags = 0;
  uint32_t fileType = 0;
  uint32_t cnid = 0;
  uint32_t parent = 0;
  uint16_t unicodeName[256] = {};  // count first (HFS Plus lists)
  uint8_t pascalName[32] = {};     // HFS lists
};

class SystemFileCandidateList {
 public:
  explicit SystemFileCandidateList(bool unicodeNames) : mUnicodeNames(unicodeNames) {}

  // name is a UTF-16 name (count first) for a Unicode list, a Pascal name otherwise.
  StatusCode Add(uint16_t finderFlags, uint32_t fileType, uint32_t cnid, uint32_t parent, const void* name);
  // Takes the values from an HFS Plus or HFS file record (host order) and its catalog key.
  StatusCode AddRecord(const uint8_t* catalogKey, const uint8_t* fileRecord);
  void Rewind() { mReadCursor = 0; }
  bool Next(SystemFileCandidate* entry);
  void ReplaceParent(uint32_t oldCNID, uint32_t newCNID);

  uint64_t Count() const { return mEntryCount; }
  uint64_t BytesUsed() const { return mBytesUsed; }
  bool UnicodeNames() const { return mUnicodeNames; }

 private:
  GrowableBuffer mEntries;
  uint64_t mEntryCount = 0;
  bool mUnicodeNames = false;
  uint64_t mReadCursor = 0;
  uint64_t mBytesUsed = 0;
};
