// The details index of a report: an in-memory B-tree whose key names one item (the volume, a
// folder or a file, by catalog node ID or by name) and whose data lists the log keys of every
// report-log record about that item, so that the details list shows each item once with all
// of its findings.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "btree/RAMBTreeClass.h"
#include "core/StatusCodes.h"

inline constexpr StatusCode kIndexTreeErr = 2550;
inline constexpr StatusCode kIndexNotFoundErr = 2551;
inline constexpr StatusCode kIndexExistsErr = 2552;
inline constexpr StatusCode kIndexFullErr = 2553;
inline constexpr StatusCode kIndexNoFreeNodeErr = 2554;
inline constexpr StatusCode kIndexNoTreeErr = 2555;

enum ReportItemKind : uint8_t { kItemVolume = 0, kItemFolder = 1, kItemFile = 2 };
enum ReportKeyForm : uint8_t { kKeyByID = 0, kKeyByPascalName = 1, kKeyByUnicodeName = 2 };

inline constexpr size_t kMaxIndexEntrySize = 4096;
inline constexpr size_t kMaxIndexNameUnits = 255;

// An index key in its stored form (u16 key length first).
struct ReportIndexKey {
  uint8_t bytes[514] = {};
  size_t Size() const;
};
ReportIndexKey MakeIDIndexKey(uint8_t kind, uint32_t id);
// name: Pascal string (length byte, then at most 255 bytes).
ReportIndexKey MakePascalIndexKey(uint8_t kind, const uint8_t* name);
// At most 255 units are kept.
ReportIndexKey MakeUnicodeIndexKey(uint8_t kind, const uint16_t* units, size_t count);

class ReportDetailIndexClass {
 public:
  ReportDetailIndexClass() = default;
  ~ReportDetailIndexClass();
  ReportDetailIndexClass(const ReportDetailIndexClass&) = delete;
  ReportDetailIndexClass& operator=(const ReportDetailIndexClass&) = delete;

  StatusCode Create();
  StatusCode InsertIDKeyEntry(uint8_t kind, uint32_t id, const uint8_t* item, uint16_t length);
  StatusCode InsertPascalKeyEntry(uint8_t kind, const uint8_t* name, const uint8_t* item, uint16_t length);
  StatusCode InsertUnicodeKeyEntry(uint8_t kind, const uint16_t* units, size_t count, const uint8_t* item,
                                   uint16_t length);
  StatusCode AppendToIDKeyEntry(uint8_t kind, uint32_t id, const uint8_t* item, uint16_t length);
  StatusCode AppendToPascalKeyEntry(uint8_t kind, const uint8_t* name, const uint8_t* item, uint16_t length);
  StatusCode AppendToUnicodeKeyEntry(uint8_t kind, const uint16_t* units, size_t count, const uint8_t* item,
                                     uint16_t length);
  int64_t GetEntryCount();
  StatusCode SearchEntry(const ReportIndexKey& key, uint8_t* data, uint16_t maxLength, uint16_t* length);
  // move as for a B-tree step (-0x7FFF first, 1 next). key gets the stored key.
  StatusCode GetEntry(int16_t move, ReportIndexKey* key, uint8_t* data, uint16_t maxLength, uint16_t* length);
  void DisposeTree();

  // The log keys of an entry's data; false when the data is malformed.
  static bool ReadEntryItems(const uint8_t* data, size_t length, std::vector<std::vector<uint8_t>>* items);

 private:
  static int32_t CompareKeys(const void* a, const void* b);
  static StatusCode Translate(StatusCode status);
  StatusCode Insert(const ReportIndexKey& key, const uint8_t* item, uint16_t length);
  StatusCode AppendTo(const ReportIndexKey& key, const uint8_t* item, uint16_t length);

  RAMBTreeClass mTree;
  bool mOpen = false;
  uint8_t mEntry[kMaxIndexEntrySize] = {};
};
