// The header validator run in this process on a loop device inside a rebuild session, with the
// report entries it sent collected from the application's side of the link.
#pragma once
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "HeaderEdits.h"
#include "JournalBuilder.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSSwap.h"
#include "LoopDevice.h"
#include "protocol/ProgressMessages.h"
#include "ServerTestSupport.h"
#include "VolumeImages.h"
#include "VolumeInfoValidatorClass.h"

namespace bwtest {

// The assembled HFS Plus header against the image's own primary copy: equal but for the
// attribute bits the assembly masks.
inline void ExpectOwnPlusHeader(const std::string& image, const VolumeInfoBlock& header, uint64_t volumeOffset = 0) {
  VolumeInfoBlock disk{};
  const std::string raw = ReadImageBytes(image, volumeOffset + 1024, 512);
  memcpy(disk.bytes, raw.data(), 512);
  ASSERT_EQ(SwapVolumeHeader(disk.bytes, kSwapDiskToHost), 0);
  StoreU32(disk.bytes + vhdr::kAttributes, LoadU32(disk.bytes + vhdr::kAttributes) & 0xC000FF60);
  for (size_t i = 0; i < 512; i += 4)
    EXPECT_EQ(LoadU32(header.bytes + i), LoadU32(disk.bytes + i)) << "header word at " << i;
}

inline void ExpectOwnMasterDirectoryBlock(const std::string& image, const VolumeInfoBlock& header, bool wrapper) {
  VolumeInfoBlock disk{};
  const std::string raw = ReadImageBytes(image, 1024, 512);
  memcpy(disk.bytes, raw.data(), 512);
  ASSERT_EQ(SwapMasterDirectoryBlock(disk.bytes, kSwapDiskToHost), 0);
  uint16_t atrb = LoadU16(disk.bytes + mdb::kAtrb);
  atrb = wrapper ? atrb : (atrb & 0xFF7F);
  StoreU16(disk.bytes + mdb::kAtrb, uint16_t(atrb & ~0x1F));
  // A write count of 0 (a volume never mounted) is not a count: it becomes 1.
  if (LoadU32(disk.bytes + mdb::kWrCnt) == 0) StoreU32(disk.bytes + mdb::kWrCnt, 1);
  for (size_t i = 0; i < mdb::kSize; i += 2)
    EXPECT_EQ(LoadU16(header.bytes + i), LoadU16(disk.bytes + i)) << "block word at " << i;
}

// Classic HFS volumes of the tests: 20 MiB, whose 512-byte allocation blocks fsck.hfsplus
// accepts (at 32 MiB it wants 1024-byte blocks, which hformat does not make).
constexpr unsigned long long kClassicSize = 20ull << 20;

struct ValidatorOptions {
  bool embeddedMode = false;
  bool ignorePrimary = false;
  bool ignoreAlternate = false;
  bool scanJournal = false;
  bool dropOptionalForks = false;
  bool clearJournaling = false;
  bool force = false;
  bool headerFromJournal = false;
  uint64_t embeddedStart = 0;
  uint64_t embeddedCount = 0;
};

struct ValidatorOutcome {
  StatusCode returned = 0;
  StatusCode status = 0;  // what the step answers
  VolumeInfoBlock header{};
  std::vector<std::pair<uint32_t, uint32_t>> reports;  // message code, sub code (0: none)
  int changed = 0, repaired = 0, ioError = 0, fromJournal = 0, wrapperFound = 0;
  StatusCode primaryStatus = 0, alternateStatus = 0;
  uint32_t embeddedBlockSize = 0;

  // Field numbers reported with the field message codes.
  std::set<uint32_t> Fields() const {
    std::set<uint32_t> fields;
    for (const auto& [code, sub] : reports)
      if ((code == kReportHeaderField || code == kReportWrapperField) && sub > kFieldSubCodeBase)
        fields.insert(sub - kFieldSubCodeBase);
    return fields;
  }
  bool Sent(uint32_t code) const {
    for (const auto& r : reports)
      if (r.first == code) return true;
    return false;
  }
  uint32_t U32(size_t offset) const { return LoadU32(header.bytes + offset); }
  uint16_t U16(size_t offset) const { return LoadU16(header.bytes + offset); }
};

// A session on the server in this process; Validate runs the validator on an image.
class ValidatorFixture : public ServerFixture {
 protected:
  void SetUp() override {
    BW_REQUIRE_LOOP_DEVICES();
    BW_SKIP_WITHOUT_VOLUME_TOOLS();
    ServerFixture::SetUp();
    SendOneWay(kMsgRebS, StartRequest());
    ASSERT_NE(GetRebuildProcessHandler(), nullptr);
  }
  void TearDown() override {
    if (link && GetRebuildProcessHandler()) SendOneWay(kMsgRebF);
    ServerFixture::TearDown();
  }

  // The image opened directly: what the validator judges is the volume, not the device.
  ValidatorOutcome Validate(const std::string& image, const ValidatorOptions& o = {}) {
    VolumeHandle volume;
    EXPECT_EQ(volume.OpenImage(image.c_str()), kNoErr) << image;
    return ValidateVolume(volume, o);
  }

  ValidatorOutcome ValidateDevice(const std::string& device, const ValidatorOptions& o = {}) {
    VolumeHandle volume;
    volume.OpenDevice(device.c_str());
    return ValidateVolume(volume, o);
  }

  ValidatorOutcome ValidateVolume(VolumeHandle& volume, const ValidatorOptions& o) {
    volume.SetReportSink(GetRebuildProcessHandler()->mReportSinkPtr.get());
    ServerCommPump(0);
    const size_t first = link->messages.size();
    ValidatorOutcome out;
    {
      VolumeInfoValidatorClass validator(false, false, [](const char* key, char* output, size_t size) {
        return GetRebuildProcessHandler()->CopyLocalizedString(key, output, size);
      });
      const uint32_t embeddedBlockSize = 0;
      const uint64_t geometry[2] = {o.embeddedStart, o.embeddedCount};
      out.returned = validator.Validate(&out.header, volume, o.embeddedMode, o.ignorePrimary,
                                        o.ignoreAlternate, &embeddedBlockSize, geometry, o.scanJournal,
                                        o.dropOptionalForks, o.clearJournaling, o.force, o.headerFromJournal);
      out.status = validator.ResultStatus(out.returned);
      out.changed = validator.mChanged;
      out.repaired = validator.mRepaired;
      out.ioError = validator.mIOErrorSeen;
      out.fromJournal = validator.mRebuiltFromJournal;
      out.wrapperFound = validator.mWrapperFound;
      out.primaryStatus = validator.mPrimaryStatus;
      out.alternateStatus = validator.mAlternateStatus;
      out.embeddedBlockSize = validator.mEmbeddedBlockSize;
    }
    out.reports = ReportsSince(first);
    return out;
  }

  // Where the messages received so far end.
  size_t MessageMark() {
    ServerCommPump(0);
    return link->messages.size();
  }
  // The report entries (message code, sub code) received since a mark.
  std::vector<std::pair<uint32_t, uint32_t>> ReportsSince(size_t first) {
    ServerCommPump(0);
    std::vector<std::pair<uint32_t, uint32_t>> reports;
    const auto& messages = link->messages;
    for (size_t i = first; i < messages.size(); ++i) {
      uint32_t v = 0;
      if (messages[i].code == kMsgLgSt && DecodeU32Value(messages[i].data, 0, &v)) reports.push_back({v, 0});
      if (messages[i].code == kMsgLgES && DecodeU32Value(messages[i].data, 0, &v) && !reports.empty())
        reports.back().second = v;
    }
    return reports;
  }

  // A fresh volume of the kind in the fixture's folder.
  std::string MakeImage(VolumeKind kind, const std::string& name, unsigned long long size = 32ull << 20) {
    const std::string path = dir / name;
    if (kind == VolumeKind::ClassicHFS) {
      MakeClassicHFSWithFiles(path, size == (32ull << 20) ? kClassicSize : size, "Classic", {});
    } else {
      VolumeSpec spec;
      spec.kind = kind;
      spec.sizeBytes = size;
      MakeVolume(path, spec);
    }
    return path;
  }

  TempDir dir;
};

}  // namespace bwtest
