// Test-only runs of the catalog scavenger over a catalog file held in an image on a loop
// device, a progress updater that can ask for a cancel, and the record-list entries read back.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CatNodeScavengerClass.h"
#include "CatalogNodes.h"
#include "FaultyDisk.h"
#include "LoopDevice.h"
#include "TempDir.h"
#include "core/ProgressUpdater.h"

namespace scvtest {

// Counts idles; asks for a cancel once cancelAfter idles have passed (never when negative).
class TestProgress : public ProgressUpdaterClass {
 public:
  void SetStepCount(uint32_t) override {}
  void AddSteps(uint32_t) override {}
  void SetDeterminate(uint8_t) override {}
  void Idle() override { ++idles; }
  bool IsCancelRequested() override { return cancelAfter >= 0 && idles >= cancelAfter; }
  int64_t idles = 0;
  int64_t cancelAfter = -1;
};

// A catalog scavenger whose leaf records named by `weakened` fail the record check once the
// nodes are loaded: their leaves were accepted by the scan and then fail the strict leaf test,
// as leaves do when a later decision (the case rule) rejects them.
class TestCatScavenger : public CatNodeScavengerClass {
 public:
  void NodesLoaded() override {
    CatNodeScavengerClass::NodesLoaded();
    loaded = true;
  }
  StatusCode CheckLeafRecord(const uint8_t* node, uint32_t index, const uint8_t** data,
                             uint32_t* dataLength) override;
  // The record check changes its answers once the nodes are loaded.
  int32_t LeafRecordRules() override { return loaded && weakened ? 1 : 0; }
  std::function<bool(const uint8_t* key)> weakened;
  bool loaded = false;
};

// One entry of a record list, copied out.
struct Entry {
  Bytes key;    // host order
  Bytes data;   // host order
  uint16_t level = 0;
  uint16_t flags = 0;
  uint16_t Type() const;
  uint32_t KeyParent(bool hfsPlus = true) const;
  // The record's own ID: folder or file ID, or for a thread the key's parent.
  uint32_t OwnID(bool hfsPlus = true) const;
};
std::vector<Entry> Entries(const QFList* list);

// A large image given by the pieces that are not zero (a sparse file).
struct SparseImage {
  uint64_t size = 0;
  std::vector<std::pair<uint64_t, Bytes>> pieces;   // byte offset, bytes
};

// A disk-order file image on a loop device (or on a faulty disk), opened as a file of one
// extent.
class ImageFile {
 public:
  ImageFile(const Bytes& image, bool faulty);
  ImageFile(const SparseImage& image, bool faulty);
  DiskFileIOClass& File() { return mFile; }
  const std::string& Path() const { return mPath; }
  bwtest::FaultyDisk* Faulty() { return mFaulty.get(); }

 private:
  void Attach(uint64_t size, bool faulty);

  bwtest::TempDir mDir;
  std::string mPath;
  std::unique_ptr<bwtest::LoopDevice> mLoop;
  std::unique_ptr<bwtest::FaultyDisk> mFaulty;
  DiskFileIOClass mFile;
};

struct ScavengeOptions {
  bool hfsPlus = true;
  bool hfsx = false;         // the volume header says 'HX'
  bool force = false;
  bool excludeLinkItems = false;
  uint64_t fileSize = 0;     // 0: the image's size
  bool faultyDisk = false;   // serve the image through a faulty disk
  uint64_t cacheBudget = 131072;
};

// One catalog scavenge and what it handed over.
class CatalogScavenge {
 public:
  CatalogScavenge(const Bytes& image, ScavengeOptions options = {});
  CatalogScavenge(const SparseImage& image, ScavengeOptions options = {});
  ~CatalogScavenge();
  StatusCode Run();

  TestCatScavenger scavenger;
  VolumeInfoBlock header{};
  TestProgress progress;
  QFList* files = nullptr;
  QFList* folders = nullptr;
  QFList* salvagedFiles = nullptr;
  QFList* salvagedFolders = nullptr;
  GrowableBuffer* threadIDs = nullptr;
  int32_t nodeCount = 0;
  uint64_t recordCount = 0;
  int32_t nodeSize = 0;
  int32_t privateCode = 0;
  ScavengeOptions options;

  // Every entry of the four lists.
  std::vector<Entry> All() const;
  bwtest::FaultyDisk* Faulty() { return mImage.Faulty(); }

 private:
  void SetUp(uint64_t imageSize);

  ImageFile mImage;
};

}  // namespace scvtest
