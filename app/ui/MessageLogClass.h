// The report log of a rebuild or a file test: small binary records, each a message code
// (details item in the high 16 bits, summary item in the low 16 bits) and typed parameters,
// kept in an in-memory B-tree ordered by message code and then by sequence number or sub
// code. MessageLogClass builds one record at a time; GroupedInfoDatabaseClass stores them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "btree/RAMBTreeClass.h"
#include "core/StatusCodes.h"

// Statuses of the store.
inline constexpr StatusCode kLogTreeErr = 4000;
inline constexpr StatusCode kLogNotFoundErr = 4001;
inline constexpr StatusCode kLogExistsErr = 4002;
inline constexpr StatusCode kLogFullErr = 4003;
inline constexpr StatusCode kLogNoFreeNodeErr = 4004;
inline constexpr StatusCode kLogNoTreeErr = 4005;

// Parameter types of a record.
enum MessageLogParamType : uint16_t {
  kParamEnd = 0,
  kParamUInt64 = 1,
  kParamSInt64 = 2,
  kParamUInt32 = 3,
  kParamSInt32 = 4,
  kParamReportItem = 9,
  kParamFileID = 10,
  kParamFolderID = 11,
  kParamVolumeID = 12,
  kParamPascalFileName = 13,
  kParamShortCString = 14,
  kParamPascalFileName2 = 15,
  kParamPascalFolderName = 16,
  kParamPascalVolumeName = 17,
  kParamPascalLocation = 18,
  kParamUnicodeFileName = 19,
  kParamUnicodeFileName2 = 20,
  kParamUnicodeFolderName = 21,
  kParamUnicodeVolumeName = 22,
  kParamUnicodeLocation = 23,
  kParamFileName = 24,
  kParamFolderName = 25,
  kParamVolumeName = 26,
  kParamLocation = 27,
  kParamLongText = 29,
};

// A whole record, terminator included, is at most this long.
inline constexpr uint32_t kMaxLogRecordSize = 4060;
// A log key: u16 length (14), u32 code, u32 sub code, u32 sequence, u8 order flags, u8 0.
inline constexpr size_t kLogKeySize = 16;
inline constexpr uint16_t kLogKeyLength = 14;

struct MessageLogKey {
  uint32_t messageCode = 0;
  uint32_t subCode = 0;
  uint32_t sequence = 0;
  uint8_t orderFlags = 0;
};
void EncodeLogKey(const MessageLogKey& key, uint8_t out[kLogKeySize]);
MessageLogKey DecodeLogKey(const uint8_t in[kLogKeySize]);

// One parameter of a stored record, as read back.
struct LogParam {
  uint16_t type = 0;
  const uint8_t* data = nullptr;
  uint16_t length = 0;
};
// The parameters of a record's bytes, at most maxParams, stopping at the terminator and
// never reading past size. False when a parameter runs past the bytes.
bool ReadLogParams(const uint8_t* record, size_t size, size_t maxParams, std::vector<LogParam>* params);

class GroupedInfoDatabaseClass {
 public:
  GroupedInfoDatabaseClass() = default;
  ~GroupedInfoDatabaseClass();
  GroupedInfoDatabaseClass(const GroupedInfoDatabaseClass&) = delete;
  GroupedInfoDatabaseClass& operator=(const GroupedInfoDatabaseClass&) = delete;

  StatusCode Create(bool subCodeFirst, bool useGivenSequence);
  MessageLogKey BuildKey(uint32_t code, uint32_t subCode, uint32_t sequence) const;
  // Without the given-sequence option the store numbers records 1, 2, 3 ... as they come.
  StatusCode AddRecord(uint32_t code, const uint8_t* data, uint16_t length, uint32_t subCode, uint32_t sequence,
                       uint32_t* sequenceUsed = nullptr);
  // The first record of a code, then the ones after it. data gets up to maxLength bytes.
  StatusCode FindFirstRecord(uint32_t code, uint32_t subCode, uint8_t* data, uint16_t maxLength,
                             uint16_t* length, MessageLogKey* key);
  StatusCode FindNextRecord(uint32_t code, uint32_t subCode, uint8_t* data, uint16_t maxLength, uint16_t* length,
                            MessageLogKey* key);
  uint32_t CountRecords(uint32_t code);
  // The first code greater than code; 0 with status 0 when there is none.
  StatusCode GetNextMessageCode(uint32_t code, uint32_t* next);
  int64_t GetRecordCount();
  StatusCode SearchRecord(const MessageLogKey& key, uint8_t* data, uint16_t maxLength, uint16_t* length);
  // Whether a record of code with exactly these bytes is stored, whatever its sub code. Only a
  // store that numbers its records itself keeps what this needs; any other answers false.
  bool HoldsRecord(uint32_t code, const uint8_t* data, size_t length);
  void Close();

 private:
  static int32_t CompareKeys(const void* a, const void* b);
  static StatusCode Translate(StatusCode status);
  StatusCode ReadCurrent(uint32_t code, uint32_t subCode, uint8_t* data, uint16_t maxLength, uint16_t* length,
                         MessageLogKey* key);

  static uint64_t ContentHash(uint32_t code, const uint8_t* data, size_t length);

  RAMBTreeClass mTree;
  // The sub code and sequence of every record by a hash of its code and bytes, so that a
  // repeat is found without reading every record of its code.
  struct StoredAt {
    uint32_t subCode;
    uint32_t sequence;
  };
  std::unordered_multimap<uint64_t, StoredAt> mByContent;
  bool mOpen = false;
  uint32_t mNextSequence = 1;
  bool mSubCodeFirst = false;
  bool mUseGivenSequence = false;
};

class MessageLogClass {
 public:
  MessageLogClass() = default;
  ~MessageLogClass();
  MessageLogClass(const MessageLogClass&) = delete;
  MessageLogClass& operator=(const MessageLogClass&) = delete;

  StatusCode OpenDatabase(bool orderByCatalogID);
  void BeginRecord(uint32_t code, uint32_t subCode);
  void AppendUInt64Param(uint64_t value);
  void AppendUInt32Param(uint32_t value);
  void AppendInt32Param(int32_t value);
  void AppendSubCodeParam(uint32_t item);
  void AppendCatalogIDParam10(uint32_t id);
  void AppendCatalogIDParam11(uint32_t id);
  // Always stores 2, the volume's root folder.
  void AppendCatalogIDParam12(uint32_t ignored);
  void AppendShortCStringParam(const char* text);  // cut at 255 bytes
  void AppendCStringParam24(const char* text);
  void AppendCStringParam25(const char* text);
  void AppendCStringParam26(const char* text);
  // An empty location is stored as the root folder (type 11, value 2).
  void AppendCStringParam27(const char* text);
  // A Pascal string: its length byte and that many bytes (null: the empty string).
  void AppendPascalParam13(const uint8_t* name);
  void AppendPascalParam15(const uint8_t* name);
  void AppendPascalParam16(const uint8_t* name);
  void AppendPascalParam17(const uint8_t* name);
  void AppendPascalParam18(const uint8_t* location);
  // A count of UTF-16 units (host order) and all of them (null units: the empty string).
  void AppendUnicodeParam19(uint16_t count, const uint16_t* units);
  void AppendUnicodeParam20(uint16_t count, const uint16_t* units);
  void AppendUnicodeParam21(uint16_t count, const uint16_t* units);
  void AppendUnicodeParam22(uint16_t count, const uint16_t* units);
  void AppendUnicodeParam23(uint16_t count, const uint16_t* units);
  // A copy of the text kept by the log; the record holds its address.
  void AppendLongText(size_t length, const char* text);
  StatusCode EndRecord();

  GroupedInfoDatabaseClass* GetDatabase() { return mStore.get(); }
  // The text of a type-29 parameter's data (null when the address is not one of this log's).
  const std::string* LongTextOf(const uint8_t* data, uint16_t length) const;
  void ReleaseRecordBuffers();
  void Dispose();

 private:
  bool Append(uint16_t type, const void* data, size_t length);
  void AppendFixed(uint16_t type, const void* data, size_t length);
  void AppendCString(uint16_t type, const char* text, size_t maxBytes);
  void AppendPascal(uint16_t type, const uint8_t* name);
  void AppendUnicode(uint16_t type, uint16_t count, const uint16_t* units);
  bool IsDuplicate();

  std::unique_ptr<GroupedInfoDatabaseClass> mStore;
  uint32_t mCode = 0;
  uint32_t mSubCode = 0;
  std::vector<uint8_t> mRecord;  // capacity doubles from 4096
  size_t mLength = 0;
  bool mHaveBuffers = false;
  std::vector<std::unique_ptr<std::string>> mLongTexts;
  bool mOrderByCatalogID = false;
  uint32_t mSequence = 0;
};
