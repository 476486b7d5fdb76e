// What the builder's tests share: a builder attached to a fresh host-order header without
// running the pipeline, catalog records and keys made field by field, a report sink that
// records what it is sent, and a clock that lets the pipeline's minimum time pass at once.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "BuilderReportSink.h"
#include "DirectoryBuilderClass.h"
#include "RunLoopClock.h"
#include "ScavengeResults.h"
#include "core/ProgressUpdater.h"

namespace buildertest {

// A header and results bundle of a fresh volume for one builder.
struct TestVolume {
  explicit TestVolume(bool hfsPlus, uint32_t blockSize = 4096, uint32_t totalBlocks = 4096, bool caseSensitive = false);
  ~TestVolume();
  TestVolume(const TestVolume&) = delete;
  TestVolume& operator=(const TestVolume&) = delete;

  // Sets the builder up as BuildDirectory does up to the pipeline (header reset included).
  void Attach(DirectoryBuilderClass& builder);
  // Attach, then the working trees and the bitmap.
  void AttachWithTrees(DirectoryBuilderClass& builder);

  bool hfsPlus;
  alignas(8) std::array<uint8_t, 512> header{};
  ScavengeResults results{};
};

// Catalog keys and records in host order.
std::vector<uint8_t> CatalogKey(bool hfsPlus, uint32_t parent, const std::u16string& name);
std::vector<uint8_t> HFSCatalogKey(uint32_t parent, const std::string& name);
std::vector<uint8_t> FolderRecord(bool hfsPlus, uint32_t cnid);
std::vector<uint8_t> FileRecord(bool hfsPlus, uint32_t cnid);
std::vector<uint8_t> ThreadRecord(bool hfsPlus, bool folder, uint32_t parent, const std::u16string& name,
                                  const std::string& hfsName = "");
// Inserts an HFS Plus item with its thread into the builder's working catalog.
void InsertItem(DirectoryBuilderClass& builder, bool folder, uint32_t parent, uint32_t cnid,
                const std::u16string& name, std::vector<uint8_t> record = {});
// The name of a key (HFS Plus).
std::u16string KeyName(const uint8_t* key);
std::u16string UnicodeName(const uint16_t* countFirst);
// Every leaf record's key and data, in order.
struct Leaf {
  std::vector<uint8_t> key;
  std::vector<uint8_t> data;
};
std::vector<Leaf> Leaves(RAMBTreeClass& tree);

// Records every report entry as a line: "start <code>", "file <id>", "folder <id>", "disk",
// "sub <code>", "end". failStatus, when set, is what every send answers.
class RecordingSink : public BuilderReportSink {
 public:
  RecordingSink() { SetBuilderReportSink(this); }
  ~RecordingSink() override { SetBuilderReportSink(nullptr); }
  int32_t SendReportStart(uint32_t messageCode, uint32_t subCode) override;
  int32_t SendReportDisk() override;
  int32_t SendReportFolderID(uint32_t folderID) override;
  int32_t SendReportFileID(uint32_t fileID) override;
  int32_t SendReportSubCode(uint32_t value) override;
  int32_t SendReportEnd() override;
  std::vector<std::string> lines;
  int32_t failStatus = 0;
};

// Replaces the run loop's clock with a manual one for the object's lifetime.
class ManualClockScope {
 public:
  ManualClockScope() { SetRunLoopClock(&clock); }
  ~ManualClockScope() { SetRunLoopClock(nullptr); }
  ManualRunLoopClock clock;
};

// A progress receiver that never cancels and counts phases.
class QuietProgress : public ProgressUpdaterClass {
 public:
  void SetStepCount(uint32_t) override {}
  void AddSteps(uint32_t) override {}
  void SetDeterminate(uint8_t) override {}
  void Idle() override {}
  void CompletePhase(uint8_t) override { ++phasesCompleted; }
  int phasesCompleted = 0;
};

}  // namespace buildertest
