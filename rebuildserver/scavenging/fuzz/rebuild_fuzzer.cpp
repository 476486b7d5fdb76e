// Fuzz target of scavenging plus building over a damaged volume. The input overlays the catalog
// file of a small Mac-made volume from its start, and what follows the catalog's length
// overlays its extents file (the rest keeps the volume's own bytes); the volume sits on a loop
// device, so the scavenging stage reads it as it reads a disk. The folder lists are sorted as
// the session sorts them, and the directory is built in memory. On any input the build must
// end with 0 or a named failure; after 0 the final catalog and extents trees must read to
// their ends through the library's tree classes, and two files may share a block only when
// the builder recorded them as an overlapped pair.
//
// The volume comes from the environment as FuzzVolumeImage.h says.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "BuilderReportSink.h"
#include "CatalogListing.h"
#include "DirectoryBuilderClass.h"
#include "DirectoryScavengerClass.h"
#include "FuzzVolumeImage.h"
#include "RunLoopClock.h"
#include "ScavengeResults.h"
#include "core/ByteOrder.h"
#include "core/ProgressUpdater.h"
#include "hfs/HFSFormat.h"
#include "volume/VolumeHeaderLocation.h"

namespace {

constexpr const char* kTarget = "rebuild fuzzer";

fuzzimage::FuzzVolume* gVolume = nullptr;

// A broken invariant: abort so that libFuzzer keeps the input.
[[noreturn]] void Broken(const char* what, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0) {
  std::fprintf(stderr, "rebuild fuzzer: %s (%llu %llu %llu)\n", what, static_cast<unsigned long long>(a),
               static_cast<unsigned long long>(b), static_cast<unsigned long long>(c));
  std::abort();
}

class QuietProgress : public ProgressUpdaterClass {
 public:
  void SetStepCount(uint32_t) override {}
  void AddSteps(uint32_t) override {}
  void SetDeterminate(uint8_t) override {}
  void Idle() override {}
};

// The scavenging stage's report entries go nowhere.
class QuietScavengeSender : public ScavengeReportSender {
 public:
  int32_t SendReportStart(uint32_t, uint32_t) override { return 0; }
  int32_t SendReportSubCode(uint32_t) override { return 0; }
  int32_t SendReportDisk(uint32_t) override { return 0; }
  int32_t SendReportEnd() override { return 0; }
};

// The builder's report entries must be well-formed sequences: a start, its items, an end.
class CheckingSink : public BuilderReportSink {
 public:
  int32_t SendReportStart(uint32_t messageCode, uint32_t) override {
    if (mOpen) Broken("report entry started inside another", messageCode, mCode);
    mOpen = true;
    mCode = messageCode;
    return 0;
  }
  int32_t SendReportDisk() override { return Item(); }
  int32_t SendReportFolderID(uint32_t) override { return Item(); }
  int32_t SendReportFileID(uint32_t) override { return Item(); }
  int32_t SendReportSubCode(uint32_t) override { return Item(); }
  int32_t SendReportEnd() override {
    if (!mOpen) Broken("report entry ended without a start");
    mOpen = false;
    return 0;
  }
  bool Open() const { return mOpen; }
  uint32_t Code() const { return mCode; }
  void Reset() { mOpen = false; }

 private:
  int32_t Item() {
    if (!mOpen) Broken("report item outside an entry", mCode);
    return 0;
  }
  bool mOpen = false;
  uint32_t mCode = 0;
};

// A status the build may end with: 0, a builder failure, or a named system or tree status.
bool NamedBuildStatus(StatusCode status) {
  if (status == kNoErr) return true;
  if (status >= kBuilderMalformedEntry && status <= kBuilderNameClashUnresolved) return true;
  if (status < 0 && status >= -32768) return true;  // memory, I/O, tree and cancel statuses
  return status > 0 && status < 256;                 // errno values of the host
}

// The checks of a build that ended with 0.
void CheckFinalTrees(DirectoryBuilderClass& builder) {
  BuildState& state = builder.StateForTests();
  bwtest::CatalogListing listing;
  const StatusCode listed = bwtest::ListCatalog(&state.mFinalCatalogTree, state.mIsHFSPlus, &listing);
  if (listed != kNoErr) Broken("final catalog does not read to its end", uint64_t(int64_t(listed)));
  std::map<uint32_t, bwtest::FileForkExtents> forks;
  const StatusCode forked =
      bwtest::ListForkExtents(&state.mFinalCatalogTree, &state.mFinalExtentsTree, state.mIsHFSPlus, &forks);
  if (forked != kNoErr) Broken("final fork extents do not read to their end", uint64_t(int64_t(forked)));

  std::set<std::pair<uint32_t, uint32_t>> pairs;
  if (state.mOverlapMapPtr && state.mOverlapMapPtr->created) {
    OverlapPair pair;
    for (StatusCode s = builder.GetPairAt(-0x7FFF, &pair); s == kNoErr; s = builder.GetPairAt(1, &pair))
      pairs.emplace(std::min(pair.keptCNID, pair.duplicateCNID), std::max(pair.keptCNID, pair.duplicateCNID));
  }
  // Every extent of every fork, as [start, end) with its file; sorted, any overlap between
  // neighbours of different files shows.
  struct Run {
    uint64_t start, end;
    uint32_t cnid;
  };
  std::vector<Run> runs;
  for (const auto& [cnid, fileForks] : forks) {
    if (!fileForks.hasRecord) continue;
    for (const std::vector<bwtest::ForkExtent>* fork : {&fileForks.data, &fileForks.resource})
      for (const bwtest::ForkExtent& e : *fork)
        if (e.count != 0) runs.push_back({e.start, uint64_t(e.start) + e.count, cnid});
  }
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.start < b.start; });
  for (size_t i = 0; i < runs.size(); ++i) {
    for (size_t j = i + 1; j < runs.size() && runs[j].start < runs[i].end; ++j) {
      const uint32_t a = runs[i].cnid, b = runs[j].cnid;
      if (a == b) continue;
      if (!pairs.count({std::min(a, b), std::max(a, b)}))
        Broken("two files share a block without an overlap pair", a, b, runs[j].start);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gVolume = new fuzzimage::FuzzVolume(kTarget);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static QuietProgress progress;
  static ManualRunLoopClock clock;
  static CheckingSink sink;
  if (size < 512) return 0;
  const size_t catalogBytes = gVolume->catalog.bytes.size();
  fuzzimage::OverlaySpecialFile(gVolume->image, gVolume->catalog, data, size);
  fuzzimage::OverlaySpecialFile(gVolume->image, gVolume->extents, data + std::min(size, catalogBytes),
                                size > catalogBytes ? size - catalogBytes : 0);

  // The volume is opened for each input, as a session opens it: the overlay may have changed
  // what its header says.
  VolumeHandle volume;
  if (volume.OpenDevice(gVolume->device.c_str()) != kNoErr) return 0;
  VolumeInfoBlock header{};
  uint64_t primarySector = 0;
  if (ReadVolumeHeaderAndLocations(volume.Device(), &header, nullptr, &primarySector, nullptr) != kNoErr) return 0;
  const uint64_t baseSector = primarySector - kPrimaryHeaderSector;

  ScavengeResults results;
  ClearScavengeResults(&results);
  DirectoryScavengerClass scavenger;
  QuietScavengeSender sender;
  scavenger.SetReportSender(&sender);
  int32_t privateCode = 0;
  if (scavenger.ScavengeDirectory(false, volume, &header, baseSector, 1 << 20, &results, &privateCode, true, false) !=
      kNoErr)
    return 0;  // the stage released the bundle
  for (QFList* list : {results.mCatalogFolderRecords, results.mSalvagedCatalogFolderRecords}) {
    if (list && list->Sort(DirectoryScavengerClass::CompareFolderEntries) != kNoErr) {
      ReleaseScavengeResults(&results);
      return 0;
    }
  }

  SetRunLoopClock(&clock);
  SetBuilderReportSink(&sink);
  sink.Reset();
  const uint8_t name[] = {4, 'F', 'u', 'z', 'z'};
  const uint16_t unicodeName[] = {4, u'F', u'u', u'z', u'z'};
  {
    DirectoryBuilderClass builder;
    BuildOptions options;
    options.pascalVolumeName = name;
    options.unicodeVolumeName = unicodeName;
    options.volume = &volume;
    options.volumeSectors = gVolume->sectors;
    options.collectSystemFileCandidates = true;
    const StatusCode built = builder.BuildDirectory(header.bytes, &results, options);
    if (!NamedBuildStatus(built)) Broken("build ended with an unnamed status", uint64_t(int64_t(built)));
    if (built == kNoErr && sink.Open()) Broken("build ended inside a report entry", sink.Code());
    if (built == kNoErr) CheckFinalTrees(builder);
    ReleaseScavengeResults(&results);
    builder.ForgetScavengeResults();
  }
  SetBuilderReportSink(nullptr);
  SetRunLoopClock(nullptr);
  return 0;
}
