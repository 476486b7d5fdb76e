// The report log: record building and the store of records.
#include "MessageLogClass.h"

#include <cstring>

#include "btree/BTreeTypes.h"
#include "core/Log.h"
#include "hfs/BTreeStatus.h"

namespace {

// The engine keeps a record within half a node: 8192-byte nodes hold the largest record.
constexpr uint32_t kStoreNodeSize = 8192;
constexpr uint32_t kStoreClumpSize = 16384;
constexpr uint64_t kStoreStorageStep = 8192;
constexpr size_t kInitialRecordCapacity = 4096;
// Order flags travel inside each key, since CompareKeys is static and cannot ask the store which
// order it uses.
constexpr uint8_t kOrderSubCodeFirst = 1;
constexpr uint8_t kOrderGivenSequence = 2;

// The copy through memcpy allows any alignment: the key's 32-bit fields start at offsets 2, 6 and
// 10. Values are in the host's byte order.
template <typename T>
T Load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <typename T>
void Store(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// Compares rather than subtracts, because an unsigned difference such as 0 - 1 would wrap to a
// large positive value.
template <typename T>
int32_t Order(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace

// Layout: length word at 0, code at 2, subcode at 6, sequence at 10, flags at 14 and a zero byte
// at 15. DecodeLogKey reads the same offsets, so the two must change together.
void EncodeLogKey(const MessageLogKey& key, uint8_t out[kLogKeySize]) {
  Store<uint16_t>(out, kLogKeyLength);
  Store<uint32_t>(out + 2, key.messageCode);
  Store<uint32_t>(out + 6, key.subCode);
  Store<uint32_t>(out + 10, key.sequence);
  out[14] = key.orderFlags;
  out[15] = 0;
}

MessageLogKey DecodeLogKey(const uint8_t in[kLogKeySize]) {
  MessageLogKey key;
  key.messageCode = Load<uint32_t>(in + 2);
  key.subCode = Load<uint32_t>(in + 6);
  key.sequence = Load<uint32_t>(in + 10);
  key.orderFlags = in[14];
  return key;
}

// Splits a record into parameters whose data points into `record`, so they last only as long as
// its bytes. It returns true at kParamEnd or once maxParams are read, and false when a header or
// its data would run past size; the parameters read before that stay in the list.
bool ReadLogParams(const uint8_t* record, size_t size, size_t maxParams, std::vector<LogParam>* params) {
  params->clear();
  size_t at = 0;
  while (params->size() < maxParams) {
    // The subtraction cannot wrap: `at` moves on only after the header and data were found to fit,
    // so it never passes size.
    if (size - at < 4) return false;
    LogParam p;
    p.type = Load<uint16_t>(record + at);
    p.length = Load<uint16_t>(record + at + 2);
    if (p.type == kParamEnd) return true;
    if (size - at - 4 < p.length) return false;
    p.data = record + at + 4;
    params->push_back(p);
    at += 4 + size_t(p.length);
  }
  return true;
}

// ---- the store ----

GroupedInfoDatabaseClass::~GroupedInfoDatabaseClass() { Close(); }

// The switch runs before the range test, so codes with a meaning of their own keep it. The rest of
// 36 to 855 becomes kLogTreeErr, and other values pass through unchanged.
StatusCode GroupedInfoDatabaseClass::Translate(StatusCode status) {
  switch (status) {
    case kBTRecordNotFoundErr: return kLogNotFoundErr;
    case kBTDuplicateRecordErr: return kLogExistsErr;
    case 34: return kLogNoFreeNodeErr;
    case 35: return kLogFullErr;
    case kBTNoTreeOpenErr: return kLogNoTreeErr;
    default: break;
  }
  if (status >= 36 && status <= 855) return kLogTreeErr;
  return status;
}

// Orders by code first, then by subcode and sequence as the flags say. Only the first key's flags
// are read, so both keys need the same ones, which BuildKey gives within a store.
int32_t GroupedInfoDatabaseClass::CompareKeys(const void* aKey, const void* bKey) {
  const auto* a = static_cast<const uint8_t*>(aKey);
  const auto* b = static_cast<const uint8_t*>(bKey);
  const MessageLogKey ka = DecodeLogKey(a), kb = DecodeLogKey(b);
  if (int32_t r = Order(ka.messageCode, kb.messageCode)) return r;
  if (ka.orderFlags & kOrderSubCodeFirst) {
    if (int32_t r = Order(ka.subCode, kb.subCode)) return r;
    return Order(ka.sequence, kb.sequence);
  }
  if (int32_t r = Order(ka.sequence, kb.sequence)) return r;
  // Without this flag the subcode does not count: (5, 1, 7) and (5, 2, 7) are equal keys. The
  // store then numbers its records itself, so sequences do not repeat.
  if (ka.orderFlags & kOrderGivenSequence) return Order(ka.subCode, kb.subCode);
  return 0;
}

// Starts an empty store, closing the one already open. The two choices hold for the store's life,
// because they are written into the flags of its keys.
StatusCode GroupedInfoDatabaseClass::Create(bool subCodeFirst, bool useGivenSequence) {
  Close();
  mSubCodeFirst = subCodeFirst;
  mUseGivenSequence = useGivenSequence;
  mNextSequence = 1;
  StatusCode err = mTree.CreateInMemory(kStoreNodeSize, kLogKeyLength, kBTBigKeysMask, kStoreClumpSize, 1, 0, 0,
                                        CompareKeys, kStoreStorageStep, kStoreStorageStep, true, true, false, 0,
                                        nullptr);
  // Set only on success, so Close does not close a tree that was never made.
  mOpen = err == kNoErr;
  return Translate(err);
}

// Can be called repeatedly. The content index goes with the tree, since its entries name records
// that no longer exist.
void GroupedInfoDatabaseClass::Close() {
  if (mOpen) mTree.Close();
  mOpen = false;
  mByContent.clear();
}

MessageLogKey GroupedInfoDatabaseClass::BuildKey(uint32_t code, uint32_t subCode, uint32_t sequence) const {
  MessageLogKey key{code, subCode, sequence, 0};
  if (mSubCodeFirst) key.orderFlags |= kOrderSubCodeFirst;
  if (mUseGivenSequence) key.orderFlags |= kOrderGivenSequence;
  return key;
}

// The caller's sequence counts only in a store made with useGivenSequence; otherwise the store
// puts in its own number, reported through sequenceUsed.
StatusCode GroupedInfoDatabaseClass::AddRecord(uint32_t code, const uint8_t* data, uint16_t length, uint32_t subCode,
                                               uint32_t sequence, uint32_t* sequenceUsed) {
  if (!mOpen) return kLogNoTreeErr;
  if (!mUseGivenSequence) sequence = mNextSequence;
  uint8_t key[kLogKeySize];
  EncodeLogKey(BuildKey(code, subCode, sequence), key);
  StatusCode err = mTree.InsertRecord(key, data, length, nullptr);
  if (err == kNoErr && !mUseGivenSequence) {
    // The index keeps subcode and sequence because HoldsRecord needs both to rebuild the key. The
    // number advances only after a successful insert, so a failed one leaves no gap.
    mByContent.emplace(ContentHash(code, data, length), StoredAt{subCode, sequence});
    ++mNextSequence;
  }
  if (err == kNoErr && sequenceUsed) *sequenceUsed = sequence;
  return Translate(err);
}

// Reads the record at the tree's current position and checks that it still belongs to the group
// asked for. This check ends a FindFirstRecord and FindNextRecord walk. The length and key are set
// only on success, but data is handed to the tree before the check.
StatusCode GroupedInfoDatabaseClass::ReadCurrent(uint32_t code, uint32_t subCode, uint8_t* data, uint16_t maxLength,
                                                 uint16_t* length, MessageLogKey* key) {
  uint8_t found[kLogKeySize + 16] = {};
  uint16_t size = 0;
  StatusCode err = mTree.GetRecord(0, found, data, maxLength, &size, nullptr, nullptr);
  if (err != kNoErr) return Translate(err);
  const MessageLogKey k = DecodeLogKey(found);
  if (k.messageCode != code || (mSubCodeFirst && k.subCode != subCode)) return kLogNotFoundErr;
  if (length) *length = size;
  if (key) *key = k;
  return kNoErr;
}

// Searches with sequence 0. A store that numbers its own records starts at 1, so there the search
// finds no exact match and the code below settles on the following record.
StatusCode GroupedInfoDatabaseClass::FindFirstRecord(uint32_t code, uint32_t subCode, uint8_t* data,
                                                     uint16_t maxLength, uint16_t* length, MessageLogKey* key) {
  if (!mOpen) return kLogNoTreeErr;
  uint8_t search[kLogKeySize];
  EncodeLogKey(BuildKey(code, subCode, 0), search);
  StatusCode err = mTree.SearchRecord(search, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr);
  if (err == kBTRecordNotFoundErr) {
    // The search left the position where the key would go: the record there is the next one.
    uint8_t found[kLogKeySize + 16];
    err = mTree.GetRecord(0, found, nullptr, 0, nullptr, nullptr, nullptr);
    // No record at the position itself, so the next one is tried.
    if (err != kNoErr) err = mTree.GetRecord(1, found, nullptr, 0, nullptr, nullptr, nullptr);
    // The position may rest on the record before the gap. With codes 5 and 9 stored, a search for
    // 9 may stop on 5, which sorts lower, so one step reaches the first 9.
    if (err == kNoErr && CompareKeys(found, search) < 0) err = mTree.GetRecord(1, found, nullptr, 0, nullptr, nullptr, nullptr);
  }
  if (err != kNoErr) return Translate(err);
  return ReadCurrent(code, subCode, data, maxLength, length, key);
}

// Goes on from the position left by the last call. SearchRecord, HoldsRecord, CountRecords and the
// like move that same position, so they must not run in the middle of a walk.
StatusCode GroupedInfoDatabaseClass::FindNextRecord(uint32_t code, uint32_t subCode, uint8_t* data,
                                                    uint16_t maxLength, uint16_t* length, MessageLogKey* key) {
  if (!mOpen) return kLogNoTreeErr;
  uint8_t found[kLogKeySize + 16];
  StatusCode err = mTree.GetRecord(1, found, nullptr, 0, nullptr, nullptr, nullptr);
  if (err != kNoErr) return Translate(err);
  return ReadCurrent(code, subCode, data, maxLength, length, key);
}

// Moves the tree's position. Any status but kNoErr ends the count, and a closed store gives 0.
uint32_t GroupedInfoDatabaseClass::CountRecords(uint32_t code) {
  uint32_t count = 0;
  StatusCode err = FindFirstRecord(code, 0, nullptr, 0, nullptr, nullptr);
  while (err == kNoErr) {
    ++count;
    err = FindNextRecord(code, 0, nullptr, 0, nullptr, nullptr);
  }
  return count;
}

// Finds the smallest stored code greater than `code`. With codes 5, 5 and 9, asking for 5 gives 9,
// and asking for 9 gives 0 with kNoErr, which means there are no more.
StatusCode GroupedInfoDatabaseClass::GetNextMessageCode(uint32_t code, uint32_t* next) {
  *next = 0;
  if (!mOpen) return kLogNoTreeErr;
  // Past every record of code: the key (code, max, max) sorts after all of them.
  uint8_t search[kLogKeySize];
  MessageLogKey last = BuildKey(code, 0xFFFFFFFFu, 0xFFFFFFFFu);
  EncodeLogKey(last, search);
  StatusCode err = mTree.SearchRecord(search, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr);
  uint8_t found[kLogKeySize + 16];
  if (err == kNoErr) err = mTree.GetRecord(1, found, nullptr, 0, nullptr, nullptr, nullptr);
  else if (err == kBTRecordNotFoundErr) {
    // No exact match: the record at the position may already be the one wanted, so it is read
    // before stepping. The loop below passes over it if its code is not greater.
    err = mTree.GetRecord(0, found, nullptr, 0, nullptr, nullptr, nullptr);
    if (err != kNoErr) err = mTree.GetRecord(1, found, nullptr, 0, nullptr, nullptr, nullptr);
  }
  // Step on until a greater code shows (the comparison may treat keys of one code as equal).
  for (int guard = 0; err == kNoErr && DecodeLogKey(found).messageCode <= code; ++guard) {
    err = mTree.GetRecord(1, found, nullptr, 0, nullptr, nullptr, nullptr);
    if (guard > 1 << 30) break;
  }
  // Running off the end of the tree is a normal result here, and *next is still 0.
  if (err == kBTRecordNotFoundErr || err == kBTEndOfIterationErr) return kNoErr;
  if (err != kNoErr) return Translate(err);
  *next = DecodeLogKey(found).messageCode;
  return kNoErr;
}

// Counts by walking the whole tree, so the cost grows with the store and the position moves. A
// store that is not open gives -1, which tells it from an empty one.
int64_t GroupedInfoDatabaseClass::GetRecordCount() {
  if (!mOpen) return -1;
  FileControlBlock* fcb = mTree.GetFCB();
  if (fcb == nullptr) return -1;
  int64_t count = 0;
  uint8_t found[kLogKeySize + 16];
  StatusCode err = mTree.GetRecord(-0x7FFF, found, nullptr, 0, nullptr, nullptr, nullptr);
  while (err == kNoErr) {
    ++count;
    err = mTree.GetRecord(1, found, nullptr, 0, nullptr, nullptr, nullptr);
  }
  return count;
}

// Looks up one exact key, whose flags must be those of this store. Null data with maxLength 0 only
// asks whether the key exists; *length is written only on success.
StatusCode GroupedInfoDatabaseClass::SearchRecord(const MessageLogKey& key, uint8_t* data, uint16_t maxLength,
                                                  uint16_t* length) {
  if (!mOpen) return kLogNoTreeErr;
  uint8_t search[kLogKeySize];
  EncodeLogKey(key, search);
  uint16_t size = 0;
  StatusCode err = mTree.SearchRecord(search, 0, nullptr, data, maxLength, &size, nullptr, nullptr);
  if (err == kNoErr && length) *length = size;
  return Translate(err);
}

uint64_t GroupedInfoDatabaseClass::ContentHash(uint32_t code, const uint8_t* data, size_t length) {
  // FNV-1a over the code and the bytes.
  uint64_t hash = 0xcbf29ce484222325ull;
  const auto mix = [&hash](uint8_t byte) {
    hash ^= byte;
    hash *= 0x100000001b3ull;
  };
  // The code goes in low byte first: 0x0102 is mixed as 02, 01, 00, 00.
  for (int shift = 0; shift < 32; shift += 8) mix(uint8_t(code >> shift));
  for (size_t i = 0; i < length; ++i) mix(data[i]);
  return hash;
}

// Tells whether the same code and bytes are stored already, whatever their subcode. The hash only
// narrows the candidates; the byte comparison decides. A store with given sequences has no content
// index, so the answer there is false.
bool GroupedInfoDatabaseClass::HoldsRecord(uint32_t code, const uint8_t* data, size_t length) {
  if (!mOpen || mUseGivenSequence) return false;
  std::vector<uint8_t> stored;
  const auto [first, last] = mByContent.equal_range(ContentHash(code, data, length));
  for (auto at = first; at != last; ++at) {
    // Records of one hash are few: each is read back and compared whole.
    if (stored.empty()) stored.resize(kStoreNodeSize);
    uint16_t size = 0;
    // A candidate that cannot be read back is passed over, not taken as a match.
    if (SearchRecord(BuildKey(code, at->second.subCode, at->second.sequence), stored.data(),
                     uint16_t(stored.size()), &size) != kNoErr)
      continue;
    if (size == length && std::memcmp(stored.data(), data, length) == 0) return true;
  }
  return false;
}

// ---- the record builder ----

MessageLogClass::~MessageLogClass() { Dispose(); }

// Records of one code are ordered by sequence: the catalog ID when orderByCatalogID is set, else
// the order of arrival. If Create fails, mStore still exists, and AddRecord then returns
// kLogNoTreeErr.
StatusCode MessageLogClass::OpenDatabase(bool orderByCatalogID) {
  mOrderByCatalogID = orderByCatalogID;
  mStore = std::make_unique<GroupedInfoDatabaseClass>();
  return mStore->Create(false, orderByCatalogID);
}

// Must come before the Append calls and EndRecord. An unfinished record is discarded, while the
// buffer is kept from record to record with its old bytes.
void MessageLogClass::BeginRecord(uint32_t code, uint32_t subCode) {
  mCode = 0;
  mSubCode = 0;
  if (!mHaveBuffers) {
    mRecord.assign(kInitialRecordCapacity, 0);
    mHaveBuffers = true;
  }
  mLength = 0;
  mSequence = 0;
  mCode = code;
  mSubCode = subCode;
}

// Adds one parameter: type word, length word, then data padded to an even size. On false the
// record is unchanged.
bool MessageLogClass::Append(uint16_t type, const void* data, size_t length) {
  if (!mHaveBuffers) {
    WriteLogMessage("Error, no memory for building report.\n");
    return false;
  }
  // Rounds up to even: 5 bytes become 6 and take 10 with the header. The stored length is the
  // padded 6, so readers do not see the original size.
  const size_t padded = (length + 1) & ~size_t(1);
  // The length field has 16 bits: 65534 bytes still fit, but 65535 would pad to 65536.
  if (padded > 0xFFFF) return false;
  const size_t needed = 4 + padded;
  while (mLength + needed > mRecord.size()) {
    if (mRecord.size() > (size_t(1) << 24)) return false;
    mRecord.resize(mRecord.size() * 2, 0);
  }
  // Taken after the growth loop, since resize may move the buffer.
  uint8_t* at = mRecord.data() + mLength;
  Store<uint16_t>(at, type);
  Store<uint16_t>(at + 2, static_cast<uint16_t>(padded));
  if (length) std::memcpy(at + 4, data, length);
  // The buffer is reused, so an old byte left here would make equal records differ in HoldsRecord.
  if (padded != length) at[4 + length] = 0;  // the padding byte is always 0
  mLength += needed;
  return true;
}

void MessageLogClass::AppendFixed(uint16_t type, const void* data, size_t length) { Append(type, data, length); }

void MessageLogClass::AppendUInt64Param(uint64_t value) { AppendFixed(kParamUInt64, &value, 8); }
void MessageLogClass::AppendUInt32Param(uint32_t value) { AppendFixed(kParamUInt32, &value, 4); }
void MessageLogClass::AppendInt32Param(int32_t value) { AppendFixed(kParamSInt32, &value, 4); }

// When ordering by catalog ID, the item also replaces the subcode given to BeginRecord, and so
// becomes part of the key.
void MessageLogClass::AppendSubCodeParam(uint32_t item) {
  if (mHaveBuffers && mOrderByCatalogID) mSubCode = item;
  AppendFixed(kParamReportItem, &item, 4);
}

// When ordering by catalog ID, the ID also becomes the record's sequence. If several ID parameters
// are added, the last one decides the key.
void MessageLogClass::AppendCatalogIDParam10(uint32_t id) {
  if (mHaveBuffers && mOrderByCatalogID) mSequence = id;
  AppendFixed(kParamFileID, &id, 4);
}

void MessageLogClass::AppendCatalogIDParam11(uint32_t id) {
  if (mHaveBuffers && mOrderByCatalogID) mSequence = id;
  AppendFixed(kParamFolderID, &id, 4);
}

// The argument is ignored: a volume is filed under 2, the catalog ID of an HFS root folder.
void MessageLogClass::AppendCatalogIDParam12(uint32_t) {
  const uint32_t root = 2;
  if (mHaveBuffers && mOrderByCatalogID) mSequence = root;
  AppendFixed(kParamVolumeID, &root, 4);
}

// maxBytes does not include the terminator, so a limit of 255 gives up to 256 bytes. Null text is
// stored as an empty string.
void MessageLogClass::AppendCString(uint16_t type, const char* text, size_t maxBytes) {
  if (text == nullptr) text = "";
  size_t n = strnlen(text, maxBytes);
  std::vector<char> copy(text, text + n);
  copy.push_back('\0');
  Append(type, copy.data(), copy.size());
}

void MessageLogClass::AppendShortCStringParam(const char* text) { AppendCString(kParamShortCString, text, 255); }
void MessageLogClass::AppendCStringParam24(const char* text) { AppendCString(kParamFileName, text, SIZE_MAX); }
void MessageLogClass::AppendCStringParam25(const char* text) { AppendCString(kParamFolderName, text, SIZE_MAX); }
void MessageLogClass::AppendCStringParam26(const char* text) { AppendCString(kParamVolumeName, text, SIZE_MAX); }

// With no location text the record names the root folder by ID instead, which also sets the
// sequence when ordering by catalog ID.
void MessageLogClass::AppendCStringParam27(const char* text) {
  if (text == nullptr || text[0] == '\0') {
    AppendCatalogIDParam11(2);
    return;
  }
  AppendCString(kParamLocation, text, SIZE_MAX);
}

// The first byte holds the length, so a 3-character name takes 4 bytes. Null is stored as a single
// zero length byte.
void MessageLogClass::AppendPascal(uint16_t type, const uint8_t* name) {
  static constexpr uint8_t kEmpty = 0;
  if (name == nullptr) name = &kEmpty;
  Append(type, name, size_t(1) + name[0]);
}

void MessageLogClass::AppendPascalParam13(const uint8_t* name) { AppendPascal(kParamPascalFileName, name); }
void MessageLogClass::AppendPascalParam15(const uint8_t* name) { AppendPascal(kParamPascalFileName2, name); }
void MessageLogClass::AppendPascalParam16(const uint8_t* name) { AppendPascal(kParamPascalFolderName, name); }
void MessageLogClass::AppendPascalParam17(const uint8_t* name) { AppendPascal(kParamPascalVolumeName, name); }
void MessageLogClass::AppendPascalParam18(const uint8_t* location) { AppendPascal(kParamPascalLocation, location); }

// Stores the unit count, then the units: 3 units take 8 bytes. Above 32766 units the data passes
// the 16-bit length and Append refuses it.
void MessageLogClass::AppendUnicode(uint16_t type, uint16_t count, const uint16_t* units) {
  if (units == nullptr) count = 0;
  std::vector<uint8_t> data(2 + size_t(count) * 2);
  std::memcpy(data.data(), &count, 2);
  if (count != 0) std::memcpy(data.data() + 2, units, size_t(count) * 2);
  Append(type, data.data(), data.size());
}

void MessageLogClass::AppendUnicodeParam19(uint16_t count, const uint16_t* units) {
  AppendUnicode(kParamUnicodeFileName, count, units);
}
void MessageLogClass::AppendUnicodeParam20(uint16_t count, const uint16_t* units) {
  AppendUnicode(kParamUnicodeFileName2, count, units);
}
void MessageLogClass::AppendUnicodeParam21(uint16_t count, const uint16_t* units) {
  AppendUnicode(kParamUnicodeFolderName, count, units);
}
void MessageLogClass::AppendUnicodeParam22(uint16_t count, const uint16_t* units) {
  AppendUnicode(kParamUnicodeVolumeName, count, units);
}
void MessageLogClass::AppendUnicodeParam23(uint16_t count, const uint16_t* units) {
  AppendUnicode(kParamUnicodeLocation, count, units);
}

// Only the text's address goes into the record, so long text does not count against the record
// size. The text itself must live as long as the records that point to it.
void MessageLogClass::AppendLongText(size_t length, const char* text) {
  if (!mHaveBuffers) {
    WriteLogMessage("Error, no memory for building report.\n");
    return;
  }
  auto copy = std::make_unique<std::string>(text ? std::string(text, length) : std::string());
  const uint64_t address = reinterpret_cast<uintptr_t>(copy->c_str());
  // Each string is held by pointer so that it stays put when the vector grows; a short string may
  // keep its characters inside the object, and moving it would change the address.
  mLongTexts.push_back(std::move(copy));
  Append(kParamLongText, &address, 8);
}

// The address is only compared with those of the texts held here and never followed, so an unknown
// value gives null.
const std::string* MessageLogClass::LongTextOf(const uint8_t* data, uint16_t length) const {
  if (length != 8) return nullptr;
  const uint64_t address = Load<uint64_t>(data);
  for (const auto& text : mLongTexts)
    if (reinterpret_cast<uintptr_t>(text->c_str()) == address) return text.get();
  return nullptr;
}

bool MessageLogClass::IsDuplicate() {
  if (mOrderByCatalogID) {
    MessageLogKey key = mStore->BuildKey(mCode, 0, mSequence);
    return mStore->SearchRecord(key, nullptr, 0, nullptr) == kNoErr;
  }
  // The bytes compared include the kParamEnd that EndRecord has just added, as the stored records
  // do.
  return mStore->HoldsRecord(mCode, mRecord.data(), mLength);
}

// Closes and stores the record. A duplicate is dropped and an oversized record is logged and
// dropped, both with kNoErr, so that result does not prove a record was added. The fields are
// reset on every path.
StatusCode MessageLogClass::EndRecord() {
  StatusCode result = kNoErr;
  if (!mHaveBuffers || !mStore) {
    result = kParamErr;
  } else {
    // The end mark is a 4-byte header with no data. It is added before the size test, so it counts
    // towards the limit.
    Append(kParamEnd, nullptr, 0);
    if (mLength > kMaxLogRecordSize) {
      WriteLogMessage("Record size is too large for log database. (%lu)\n", static_cast<unsigned long>(mLength));
    } else if (!IsDuplicate()) {
      result = mStore->AddRecord(mCode, mRecord.data(), static_cast<uint16_t>(mLength), mSubCode,
                                 mOrderByCatalogID ? mSequence : 0);
      if (result != kNoErr)
        WriteLogMessage("Error logging message to MLC. (%ld) (%ld) (%ld)\n", static_cast<long>(result),
                        static_cast<long>(mCode), static_cast<long>(mSubCode));
    }
  }
  mLength = 0;
  mCode = 0;
  mSubCode = 0;
  mSequence = 0;
  return result;
}

// Append refuses data after this until BeginRecord makes a new buffer. The long texts stay,
// because stored records still hold their addresses.
void MessageLogClass::ReleaseRecordBuffers() {
  mRecord.clear();
  mRecord.shrink_to_fit();
  mHaveBuffers = false;
}

// The store goes before the texts its records point to. Pointers from LongTextOf are invalid
// afterwards.
void MessageLogClass::Dispose() {
  ReleaseRecordBuffers();
  mStore.reset();
  mLongTexts.clear();
}
