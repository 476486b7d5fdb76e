// The ID set: keys {u16 key length 6; u32 ID; two bytes the order ignores}, ordered by the ID,
// each with two bytes of data, in a tree of 16 KB nodes stored in separate page blocks.
#include "volume/CNIDSet.h"

#include <array>

#include "btree/IDKeys.h"
#include "hfs/BTreeStatus.h"
#include "core/ByteOrder.h"
#include "core/Log.h"

namespace {

constexpr uint16_t kKeyLength = 6;
constexpr size_t kKeySize = 2 + kKeyLength;
constexpr uint32_t kNodeSize = 16384;
constexpr uint32_t kClumpSize = 65536;
constexpr uint32_t kInitialNodes = 4;
constexpr uint64_t kStorageStep = 16384;  // initial storage and growth step
constexpr uint16_t kPresentMark = 0xFFFF;

using Key = std::array<uint8_t, kKeySize>;

Key MakeKey(uint32_t id) {
  Key key{};
  StoreU16(key.data(), kKeyLength);
  StoreU32(key.data() + kIDKeyOffset, id);
  return key;
}

}  // namespace

CNIDSet::~CNIDSet() {
  mTree.Close();
  mOpen = false;
}

StatusCode CNIDSet::Create() {
  mOpen = false;
  const StatusCode err =
      mTree.CreateInMemory(kNodeSize, kKeyLength, kBTBigKeysMask, kClumpSize, kInitialNodes, 0, 0, CompareIDKeys,
                           kStorageStep, kStorageStep, true, true, false, 0, nullptr);
  mOpen = err == kNoErr;
  return err;
}

StatusCode CNIDSet::Add(uint32_t id) {
  if (!mOpen) return kParamErr;
  const Key key = MakeKey(id);
  uint8_t data[2];
  StoreU16(data, kPresentMark);
  const StatusCode err = mTree.InsertRecord(key.data(), data, sizeof data, nullptr);
  return err == kBTDuplicateRecordErr ? kNoErr : err;
}

StatusCode CNIDSet::Contains(uint32_t id, bool* present) {
  if (present != nullptr) *present = false;
  if (!mOpen || present == nullptr) return kParamErr;
  const Key key = MakeKey(id);
  const StatusCode err = mTree.SearchRecord(key.data(), 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr);
  if (err == kNoErr) {
    *present = true;
    return kNoErr;
  }
  if (err == kBTRecordNotFoundErr) return kNoErr;
  WriteLogMessage("Unexpected CNID DB error %d\n", err);
  return err;
}
