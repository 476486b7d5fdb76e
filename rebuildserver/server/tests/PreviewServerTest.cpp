// The server's side of the preview disk.
// - The sector map of a rebuilt directory: the preview composed from it, sector by sector,
//   from the original, zeros and this process's memory, is a volume fsck.hfsplus finds OK and
//   whose listing equals the original's; the map covers the device exactly, HFS Plus sectors 0
//   and 1 read as zeros and the header lies at sector 2 and N - 2. A volume inside an HFS
//   wrapper is previewed where the session's volume handle found it.
// - The flags 'STRP' carries for each setting.
// - 'TLKx' and 'PrvD' on a stand-in driver (bwfakepreviewdriver): three late starts report
//   2306; a driver that comes up is asked its version and ended; 'PrvD' for another device
//   than the session's answers 22, and a start the driver refuses leaves no preview standing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "Fixtures.h"
#include "HurriedRunLoopClock.h"
#include "JournalBuilder.h"
#include "Judges.h"
#include "PreviewController.h"
#include "PreviewDriverLink.h"
#include "PreviewSectorMap.h"
#include "PreviewServices.h"
#include "RebuildRunSupport.h"
#include "RebuiltDirectory.h"
#include "Subprocess.h"
#include "VolumeImages.h"
#include "core/ByteOrder.h"
#include "host/PreviewMediaRegistry.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSSwap.h"
#include "hfs/VolumeHeaderSwap.h"
#include "protocol/ServerStatusCodes.h"

namespace {

// The preview device as the driver would serve it, written to a file: every record's sectors
// from the original image, zeros or the memory of this process.
void ComposePreview(const std::string& original, const std::vector<PreviewExtentRecord64>& records,
                    const std::string& out) {
  std::ifstream in(original, std::ios::binary);
  std::ofstream o(out, std::ios::binary | std::ios::trunc);
  std::vector<char> buffer;
  for (const auto& r : records) {
    buffer.assign(r.sectorCount * 512, 0);
    if (r.source == kPreviewSourceOriginal) {
      in.seekg(std::streamoff(r.startSector * 512));
      in.read(buffer.data(), std::streamsize(buffer.size()));
    } else if (r.source != kPreviewSourceZeros) {
      memcpy(buffer.data(), reinterpret_cast<const void*>(uintptr_t(r.source)), buffer.size());
    }
    o.write(buffer.data(), std::streamsize(buffer.size()));
  }
}

std::vector<std::string> Sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

struct MapCase {
  std::string name;
  std::function<std::string(const bwtest::TempDir&)> make;
  bool classic = false;
  bool journaled = false;
};

void PrintTo(const MapCase& c, std::ostream* os) { *os << c.name; }

std::vector<MapCase> MapCases() {
  auto populated = [](bwtest::VolumeKind kind, unsigned fragment, void (*fill)(const std::string&)) {
    return [=](const bwtest::TempDir& dir) { return rebuildrun::PopulatedImage(dir, kind, fragment, fill); };
  };
  auto files = [](const std::string& root) { rebuildrun::FoldersOfFiles(root, false); };
  auto mac = [](const char* name) {
    return [name](const bwtest::TempDir& dir) { return bwtest::UnpackImage(bwtest::MacMadeImage(name), dir); };
  };
  return {
      {"MacMadeSmall", mac("hfsp-small.img")},
      {"MacMadeCompressed", mac("hfsplus_zlib.partition4.hfs")},
      {"MacMadeJournaledHFSX", mac("test-disk-image-hfsp-j-c.partition4.hfsx"), false, true},
      {"Plain", populated(bwtest::VolumeKind::Plain, 0, files)},
      {"Journaled", populated(bwtest::VolumeKind::Journaled, 0, files), false, true},
      {"HFSX", populated(bwtest::VolumeKind::CaseSensitive, 0, files)},
      {"FragmentedWithAttributes", populated(bwtest::VolumeKind::Plain, 1, rebuildrun::AttributeTree)},
      {"ClassicHFS",
       [](const bwtest::TempDir& dir) {
         const std::string image = dir / "classic.img";
         std::vector<bwtest::HfsItem> items = {{"Letters", true, ""}};
         for (int i = 0; i < 3; ++i)
           items.push_back({"Letters:note " + std::to_string(i), false, std::string(size_t(i) * 900 + 10, char('a' + i))});
         bwtest::MakeClassicHFSWithFiles(image, 8ull << 20, "Classic", items);
         return image;
       },
       true},
  };
}

class PreviewSectorMapTest : public rebuildrun::InProcessRebuild, public ::testing::WithParamInterface<MapCase> {};

TEST_P(PreviewSectorMapTest, ThePreviewComposedFromTheMapIsTheRebuiltVolume) {
  const MapCase& c = GetParam();
  const std::string image = c.make(env.dir);
  ASSERT_FALSE(HasFailure());
  const uint64_t sectors = std::filesystem::file_size(image) / 512;
  const std::string preview = env.dir / "preview.img";
  bool looked = false;
  Rebuild(image, [&](RebuiltDirectory&) {
    RebuildProcessHandlerClass* session = GetRebuildProcessHandler();
    ASSERT_NE(session, nullptr);
    ASSERT_NE(session->mRebuiltPtr, nullptr);
    looked = true;
    uint8_t header[512];
    memcpy(header, session->mRebuiltPtr->VolumeHeader(), sizeof header);
    RebuiltDirectory::WriteBackParts parts = session->mRebuiltPtr->ForWriteBack();
    PreviewMapInput input;
    input.deviceSectors = sectors;
    input.header = header;
    input.extentsTree = parts.extents;
    input.catalogTree = parts.catalog;
    input.attributesTree = parts.attributes;
    input.bitmap = parts.bitmap;
    ASSERT_EQ(SizePreviewTrees(input), kNoErr);
    PreviewMap map;
    ASSERT_EQ(BuildPreviewMap(input, &map), kNoErr) << env.Log();
    ASSERT_EQ(PreparePreviewTrees(input), kNoErr);
    ASSERT_FALSE(map.records.empty());
    uint64_t next = 0;
    for (const auto& r : map.records) {
      ASSERT_EQ(r.startSector, next);
      ASSERT_GT(r.sectorCount, 0u);
      next += r.sectorCount;
    }
    EXPECT_EQ(next, sectors);
    if (!c.classic) {
      EXPECT_EQ(map.records[0].startSector, 0u);
      EXPECT_GE(map.records[0].sectorCount, 2u);
      EXPECT_EQ(map.records[0].source, kPreviewSourceZeros);
      EXPECT_NE(map.previewPatchOffset, 0u) << env.Log();
    }
    const uintptr_t headerAt = reinterpret_cast<uintptr_t>(map.headerBuffer->data());
    auto sourceOf = [&](uint64_t sector) {
      for (const auto& r : map.records)
        if (sector >= r.startSector && sector < r.startSector + r.sectorCount)
          return r.source == kPreviewSourceOriginal || r.source == kPreviewSourceZeros
                     ? r.source
                     : r.source + (sector - r.startSector) * 512;
      return uint64_t(1);
    };
    EXPECT_EQ(sourceOf(2), headerAt);
    EXPECT_EQ(sourceOf(sectors - 2), headerAt);
    ComposePreview(image, map.records, preview);
    // The patch offset points at the root folder's Finder flags on the device.
    if (map.previewPatchOffset != 0) {
      std::ifstream in(preview, std::ios::binary);
      in.seekg(std::streamoff(map.previewPatchOffset - 8 - (c.classic ? 22 : 48)));
      uint8_t record[2] = {};
      in.read(reinterpret_cast<char*>(record), 2);
      EXPECT_EQ(record[0] << 8 | record[1], c.classic ? 0x0100 : 1) << "folder record before the patch byte";
    }
    // Without a locked original the preview's header is unjournaled and cleanly unmounted.
    if (!c.classic) {
      std::ifstream in(preview, std::ios::binary);
      uint8_t h[512] = {};
      in.seekg(1024);
      in.read(reinterpret_cast<char*>(h), sizeof h);
      const uint32_t attributes = BE32ToHost(LoadU32(h + vhdr::kAttributes));
      EXPECT_EQ(attributes & 0x2000u, 0u);
      EXPECT_NE(attributes & 0x0100u, 0u);
      EXPECT_EQ(attributes & 0x4800u, 0u);
      EXPECT_EQ(LoadU32(h + vhdr::kJournalInfoBlock), 0u);
      if (c.journaled) {
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(h + vhdr::kLastMountedVersion), 4), "10.0");
      }
    }
    EXPECT_EQ(RestorePreviewTrees(input), kNoErr);
  });
  ASSERT_TRUE(looked);
  const bwtest::FsckVerdict verdict = bwtest::Fsck(preview);
  EXPECT_TRUE(verdict.ok) << verdict.output;
  if (c.classic) {
    EXPECT_EQ(Sorted(bwtest::HfsList(preview)), Sorted(bwtest::HfsList(image)));
  } else {
    EXPECT_EQ(Sorted(bwtest::FlsLines(preview)), Sorted(bwtest::FlsLines(image)));
  }
}

INSTANTIATE_TEST_SUITE_P(PreviewSectorMap, PreviewSectorMapTest, ::testing::ValuesIn(MapCases()),
                         [](const auto& info) { return info.param.name; });

class PreviewWrappedMapTest : public rebuildrun::InProcessRebuild {};

// An HFS Plus volume inside an HFS wrapper, previewed where the session's volume handle found
// it: the wrapper's master directory block stays at sectors 2 and N - 2, the rebuilt header
// lies two sectors into the embedded volume, and the embedded volume of the preview is one
// fsck.hfsplus accepts, listing what the original's does.
TEST_F(PreviewWrappedMapTest, TheWrapperTheHandleFoundPlacesTheEmbeddedVolume) {
  const std::string image = env.dir / "wrapped.img";
  bwtest::MakeVolume(image, {.kind = bwtest::VolumeKind::Wrapped, .sizeBytes = 8ull << 20, .name = "Wrapped"});
  const uint64_t sectors = std::filesystem::file_size(image) / 512;
  const std::string preview = env.dir / "preview.img";
  uint64_t volumeStart = 0;
  bool looked = false;
  Rebuild(image, [&](RebuiltDirectory&) {
    RebuildProcessHandlerClass* session = GetRebuildProcessHandler();
    ASSERT_NE(session, nullptr);
    ASSERT_NE(session->mRebuiltPtr, nullptr);
    const EmbeddedVolumeGeometry& wrapper = session->mVolume.Wrapper();
    ASSERT_TRUE(wrapper.wrapped);
    volumeStart = wrapper.embeddedStart;
    looked = true;
    uint8_t header[512];
    memcpy(header, session->mRebuiltPtr->VolumeHeader(), sizeof header);
    const std::string mdbBytes = bwtest::ReadImageBytes(image, 1024, 512);
    uint8_t wrapperMDB[512];
    memcpy(wrapperMDB, mdbBytes.data(), sizeof wrapperMDB);
    ASSERT_EQ(SwapMasterDirectoryBlock(wrapperMDB, kSwapDiskToHost), 0);
    RebuiltDirectory::WriteBackParts parts = session->mRebuiltPtr->ForWriteBack();
    PreviewMapInput input;
    input.deviceSectors = sectors;
    input.header = header;
    input.wrapperMDB = wrapperMDB;
    SetPreviewWrapper(wrapper, &input);
    input.extentsTree = parts.extents;
    input.catalogTree = parts.catalog;
    input.attributesTree = parts.attributes;
    input.bitmap = parts.bitmap;
    EXPECT_EQ(input.embedBlockCount, LoadBE16(reinterpret_cast<const uint8_t*>(mdbBytes.data()) + mdb::kEmbedExtent + 2));
    ASSERT_EQ(SizePreviewTrees(input), kNoErr);
    PreviewMap map;
    ASSERT_EQ(BuildPreviewMap(input, &map), kNoErr) << env.Log();
    ASSERT_EQ(PreparePreviewTrees(input), kNoErr);
    ComposePreview(image, map.records, preview);
    EXPECT_EQ(RestorePreviewTrees(input), kNoErr);
  });
  ASSERT_TRUE(looked);
  ASSERT_GT(volumeStart, 0u);
  for (uint64_t sector : {uint64_t(2), sectors - 2})
    EXPECT_EQ(bwtest::ReadImageBytes(preview, sector * 512, 512), bwtest::ReadImageBytes(image, sector * 512, 512))
        << "the wrapper's block at sector " << sector;
  const std::string embeddedHeader = bwtest::ReadImageBytes(preview, volumeStart * 512 + 1024, 512);
  EXPECT_EQ(LoadBE16(reinterpret_cast<const uint8_t*>(embeddedHeader.data())), vhdr::kHFSPlusSignature);
  const bwtest::FsckVerdict verdict = bwtest::Fsck(preview);
  EXPECT_TRUE(verdict.ok) << verdict.output;
  EXPECT_EQ(Sorted(bwtest::FlsLines(preview, volumeStart)), Sorted(bwtest::FlsLines(image, volumeStart)));
}

TEST(PreviewStartFlagsTest, FlagsFollowTheLockAndThePatchMode) {
  struct Row {
    bool lock, rootPatchMode;
    uint64_t previewOffset, originalOffset;
    uint32_t flags;
  } rows[] = {
      {false, true, 5000, 0, 0x49},   // the preview's root loses its custom icon
      {true, false, 5000, 7000, 0x3B},  // both roots hidden
      {false, false, 0, 0, 0x09},
      {true, false, 0, 0, 0x0B},
      {true, true, 0, 7000, 0x0B},    // patch mode 1 never patches the locked original
      {false, false, 5000, 7000, 0x19},  // no locked original: its offset counts for nothing
  };
  for (const Row& r : rows) {
    EXPECT_EQ(PreviewControllerClass::StartFlags(r.lock, r.rootPatchMode, r.previewOffset, r.originalOffset), r.flags)
        << r.lock << r.rootPatchMode << " " << r.previewOffset << " " << r.originalOffset;
  }
}

// A server of this process whose preview driver is the stand-in, behaving as told. The
// stand-in answers in real time, so the run loop keeps a hurried clock instead of the manual
// one (a manual clock would jump past every wait for the other process).
class FakeDriverTest : public rebuildrun::InProcessRebuild {
 protected:
  void SetUp() override {
    InProcessRebuild::SetUp();
    SetRunLoopClock(&hurried);
    logPath = env.dir / "driver.log";
    setenv("BW_FAKE_PREVIEW_DRIVER_LOG", logPath.c_str(), 1);
    UsePreviewDriverProgram(BW_FAKE_PREVIEW_DRIVER_PATH);
  }
  void TearDown() override {
    // The stand-in of this test ends here, not with the test program.
    TerminatePreviewDriver(5);
    UsePreviewDriverProgram("");
    unsetenv("BW_FAKE_PREVIEW_DRIVER");
    unsetenv("BW_FAKE_PREVIEW_DRIVER_LOG");
    SetRunLoopClock(&env.clock);
    InProcessRebuild::TearDown();
  }
  void Behave(const char* words) { setenv("BW_FAKE_PREVIEW_DRIVER", words, 1); }
  std::vector<std::string> DriverLog() const {
    std::vector<std::string> lines;
    std::ifstream in(logPath);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Waits (real time) until the stand-in has ended its port.
  void WaitForDriverEnd() {
    for (int i = 0; i < 300; ++i) {
      bool found = false, bad = false;
      FindPreviewDriver(&found, &bad);
      if (!found && !bad) return;
      usleep(10000);
    }
  }
  // A request whose handling turns the manual clock far on (the driver's waits).
  int32_t LongRequestStatus(uint32_t code, const MessageBytes& payload) {
    MessageBytes reply;
    if (ServerCommSendAndWait(link.get(), code, payload, 100000, &reply) != kMessagePortSuccess) return INT32_MIN;
    int32_t status = 0;
    return DecodeStatus(reply, &status) ? status : INT32_MIN + 1;
  }
  std::string logPath;
  bwtest::HurriedRunLoopClock hurried{100};
};

TEST_F(FakeDriverTest, TestLoadReportsLateAfterThreeAttempts) {
  Behave("noport");
  EXPECT_EQ(LongRequestStatus(kMsgTLKx, MessageBytes{'/', 'k'}), kPreviewDriverLateErr) << env.Log();
  EXPECT_EQ(DriverLog(), (std::vector<std::string>{"start", "start", "start"}));
}

TEST_F(FakeDriverTest, TestLoadStartsTheDriverAsksItsVersionAndEndsIt) {
  Behave("");
  EXPECT_EQ(LongRequestStatus(kMsgTLKx, MessageBytes{'/', 'k'}), 0) << env.Log();
  WaitForDriverEnd();
  const std::vector<std::string> log = DriverLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "TERM");
  EXPECT_NE(std::find(log.begin(), log.end(), "VERS"), log.end());
  EXPECT_EQ(LongRequestStatus(kMsgTLKx, {}), kInvalidArgumentErr);
}

TEST_F(FakeDriverTest, TestLoadRefusesAnUnprotectedDriverProgram) {
  const std::string copy = env.dir / "driver-copy";
  ASSERT_EQ(system(("cp " + std::string(BW_FAKE_PREVIEW_DRIVER_PATH) + " " + copy + " && chmod 0777 " + copy).c_str()), 0);
  UsePreviewDriverProgram(copy);
  EXPECT_EQ(LongRequestStatus(kMsgTLKx, MessageBytes{'/', 'k'}), kPreviewNoDriverErr);
  EXPECT_TRUE(DriverLog().empty());
}

// A driver of another version is found as such (2310), is not used, and gets 'TERM' from the
// standard preview services; the test load reports the version error.
TEST_F(FakeDriverTest, ADriverOfAnotherVersionIsRefusedAndTerminated) {
  Behave("version=499");
  EXPECT_EQ(LoadPreviewDriver(30), kPreviewControllerVersionErr);
  PreviewServicesClass services;
  bool found = true, badVersion = false;
  EXPECT_EQ(services.FindPreviewController(&found, &badVersion), kPreviewControllerVersionErr);
  EXPECT_FALSE(found);
  EXPECT_TRUE(badVersion);
  EXPECT_EQ(LongRequestStatus(kMsgTLKx, MessageBytes{'/', 'k'}), kPreviewControllerVersionErr);
  EXPECT_EQ(services.TerminatePreviewController(), 0);
  WaitForDriverEnd();
  const std::vector<std::string> log = DriverLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "TERM");
  EXPECT_EQ(std::count(log.begin(), log.end(), "start"), 1);
  EXPECT_FALSE(services.PreviewMediaExist());
}

// 'PrvD' after the build: another device answers 22; a start the driver refuses answers
// 2304 with nothing left standing, so 'PrvS' has nothing to stop and the write may go on.
TEST_F(FakeDriverTest, PreviewStartRefusalsLeaveNothingStanding) {
  Behave("strp=0xE00002BC");
  const std::string image = rebuildrun::PopulatedImage(env.dir, bwtest::VolumeKind::Plain, 0,
                                                       [](const std::string& root) { rebuildrun::FoldersOfFiles(root, true); });
  ASSERT_FALSE(HasFailure());
  bool looked = false;
  Rebuild(image, [&](RebuiltDirectory&) {
    RebuildProcessHandlerClass* session = GetRebuildProcessHandler();
    ASSERT_NE(session, nullptr);
    looked = true;
    auto request = [&](const std::string& device) {
      StartPreviewRequest r{};
      SetRecordText(r.mDeviceName, device.c_str());
      r.mRootPatchMode = 1;
      r.mMediaWaitSeconds = 1;
      return EncodeRecord(r);
    };
    for (const char* other : {"loop999", "", "sda"}) {
      SCOPED_TRACE(other);
      EXPECT_EQ(RequestStatus(kMsgPrvD, request(other)), kInvalidArgumentErr);
    }
    EXPECT_EQ(RequestStatus(kMsgPrvD, MessageBytes(10)), kRequestSizeErr);
    StartPreviewResponse response{};
    MessageBytes reply;
    ASSERT_EQ(ServerCommSendAndWait(link.get(), kMsgPrvD, request(session->mVolume.DeviceName()), 100000, &reply),
              kMessagePortSuccess);
    ASSERT_TRUE(DecodeRecord(reply, &response));
    EXPECT_EQ(response.mResult.mPrivateErr, kPreviewStartErr) << env.Log();
    EXPECT_EQ(session->mPreviewPtr, nullptr);
    EXPECT_EQ(CurrentPreviewController(), nullptr);
    const std::vector<std::string> log = DriverLog();
    const bool sent = std::any_of(log.begin(), log.end(), [&](const std::string& line) {
      return line.rfind("STRP flags=0x49 name=" + std::string(session->mVolume.DeviceName()) + " ", 0) == 0;
    });
    EXPECT_TRUE(sent) << ::testing::PrintToString(log);
    // Every refused write is written again, eight writes in all.
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& line) { return line.rfind("STRP ", 0) == 0; }),
              8);
    // The failed start was taken down with 'STOP' before its memory was let go.
    EXPECT_EQ(log.back(), "STOP name=" + std::string(session->mVolume.DeviceName()));
    ASSERT_EQ(ServerCommSendAndWait(link.get(), kMsgPrvS, {}, 30, &reply), kMessagePortSuccess);
    RSError stopped{};
    ASSERT_TRUE(DecodeRecord(reply, &stopped));
    EXPECT_EQ(stopped.mPrivateErr, 0);
  });
  EXPECT_TRUE(looked);
}

// A preview that stands: the media are mounted read-only, a second 'PrvD' and the steps that
// would change what it reads ('CpyD', 'FxOv', 'FxDA') answer 22; a 'STOP' the driver refuses keeps the preview (and
// its controller) and the next 'PrvS' unmounts nothing more but sends 'STOP' again.
TEST_F(FakeDriverTest, AFailedStopKeepsThePreviewAndTheNextStopSendsItAgain) {
  Behave("publish,stopfail=1");
  const std::string image = rebuildrun::PopulatedImage(env.dir, bwtest::VolumeKind::Plain, 0,
                                                       [](const std::string& root) { rebuildrun::FoldersOfFiles(root, true); });
  ASSERT_FALSE(HasFailure());
  bool looked = false;
  Rebuild(image, [&](RebuiltDirectory&) {
    RebuildProcessHandlerClass* session = GetRebuildProcessHandler();
    ASSERT_NE(session, nullptr);
    looked = true;
    const std::string original = session->mVolume.DeviceName();
    StartPreviewRequest r{};
    SetRecordText(r.mDeviceName, original.c_str());
    r.mRootPatchMode = 1;
    r.mMediaWaitSeconds = 30;
    MessageBytes reply;
    ASSERT_EQ(ServerCommSendAndWait(link.get(), kMsgPrvD, EncodeRecord(r), 100000, &reply), kMessagePortSuccess);
    StartPreviewResponse response{};
    ASSERT_TRUE(DecodeRecord(reply, &response));
    ASSERT_EQ(response.mResult.mPrivateErr, 0) << env.Log();
    const std::string previewName = response.mPreviewName;
    EXPECT_EQ(previewName, session->mPreviewDeviceName);
    EXPECT_EQ(previewName.rfind("loop", 0), 0u) << previewName;
    ASSERT_FALSE(session->mPreviewMountFolder.empty());
    EXPECT_TRUE(std::filesystem::exists(session->mPreviewMountFolder + "/folder 0")) << session->mPreviewMountFolder;
    EXPECT_EQ(response.mLockedOriginalPublished, 0);

    EXPECT_EQ(LongRequestStatus(kMsgPrvD, EncodeRecord(r)), kInvalidArgumentErr);
    struct Changer {
      uint32_t code;
      MessageBytes payload;
      uint32_t result;
    } changers[] = {
        {kMsgCpyD, EncodeRecord(CopyDirectoryRequest{}), kMsgCpDD},
        {kMsgFxOv, EncodeRecord(FixOverlapsRequest{}), kMsgOvDn},
        {kMsgFxDA, EncodeRecord(FixDHLAliasesRequest{}), kMsgOvDA},
    };
    for (const Changer& changer : changers) {
      SCOPED_TRACE(CodeToString(changer.code));
      SendOneWay(changer.code, changer.payload);
      ServerCommMessage done;
      ASSERT_TRUE(ServerCommWaitForMessage(link.get(), changer.result, 60, &done));
      RSError refused{};
      ASSERT_TRUE(DecodeRecord(done.data, &refused));
      EXPECT_EQ(refused.mPrivateErr, kInvalidArgumentErr);
      EXPECT_EQ(refused.mOSErr, kInvalidArgumentErr);
    }
    EXPECT_TRUE(std::filesystem::exists(session->mPreviewMountFolder + "/folder 0"));

    auto stop = [&]() {
      MessageBytes stopReply;
      EXPECT_EQ(ServerCommSendAndWait(link.get(), kMsgPrvS, {}, 100000, &stopReply), kMessagePortSuccess);
      RSError stopped{};
      EXPECT_TRUE(DecodeRecord(stopReply, &stopped));
      return stopped.mPrivateErr;
    };
    EXPECT_EQ(stop(), StatusCode(kIOReturnError));
    EXPECT_NE(session->mPreviewPtr, nullptr);
    EXPECT_TRUE(session->PreviewStands());
    EXPECT_EQ(stop(), 0) << env.Log();
    EXPECT_EQ(session->mPreviewPtr, nullptr);
    EXPECT_EQ(CurrentPreviewController(), nullptr);
    const std::vector<std::string> log = DriverLog();
    EXPECT_EQ(std::count(log.begin(), log.end(), "STOP name=" + original), 2) << ::testing::PrintToString(log);
    std::vector<PreviewMediumEntry> media;
    EXPECT_EQ(ListPreviewMedia(&media), 0);
    EXPECT_TRUE(media.empty());
    EXPECT_FALSE(std::filesystem::exists(session->mPreviewMountFolder + "/folder 0"));
  });
  EXPECT_TRUE(looked);
}

// `bwclient rebuild --preview` with the test server and the stand-in driver: while the client
// waits for Enter the preview device it names is read (fls -r -p); a refused 'PrvD' or 'PrvS'
// ends the run with 1 and writes nothing.
std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

class PreviewClientTest : public bwtest::ServerProgramTest {};

TEST_F(PreviewClientTest, ThePreviewIsReadWhileTheClientWaitsAndAFailureWritesNothing) {
  struct Row {
    const char* description;
    const char* behaviour;
    bool examine;
    int exitCode;
    bool published;
  } rows[] = {
      {"published, examining", "publish", true, 0, true},
      {"start refused", "strp=0xE00002BC", false, 1, false},
      // The verification's own preview is the first one stopped: the report's Preview then
      // finds it still standing and publishes nothing.
      {"stop refused", "publish,stopfail=1", false, 1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.description);
    bwtest::TempDir here;
    const std::string image = rebuildrun::PopulatedImage(here, bwtest::VolumeKind::Plain, 0,
                                                         [](const std::string& root) { rebuildrun::FoldersOfFiles(root, true); });
    ASSERT_FALSE(HasFailure());
    const std::string before = FileBytes(image);
    const std::string out = here / "out.txt", listing = here / "preview-fls.txt";
    std::vector<std::string> client = bwtest::HurriedClient(
        bwtest::ClientMode::Rebuild,
        {std::string("BW_TEST_PREVIEW_DRIVER=") + BW_FAKE_PREVIEW_DRIVER_PATH,
         std::string("BW_FAKE_PREVIEW_DRIVER=") + row.behaviour,
         "BW_FAKE_PREVIEW_DRIVER_LOG=" + std::string(here / "driver.log")});
    client.push_back(image);
    client.push_back("--preview");
    if (row.examine) client.push_back("--examine");
    // Enter is pressed once the client waits for it, after the preview device was read; a
    // client that ends first gets it too late to matter.
    const bwtest::CommandResult run =
        bwtest::RunPreviewClient(client, out, "[ -n \"$dev\" ] && fls -r -p \"$dev\" > '" + listing + "'", 600);
    const std::string printed = FileBytes(out);
    EXPECT_EQ(run.exitCode, row.exitCode) << printed;
    EXPECT_EQ(printed.find("Preview disk: /dev/loop") != std::string::npos, row.published) << printed;
    if (row.published) {
      EXPECT_NE(printed.find("mounted read-only at "), std::string::npos) << printed;
      auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
      };
      EXPECT_EQ(sorted(Lines(FileBytes(listing))), sorted(bwtest::FlsLines(image)));
    }
    if (!row.examine) {
      EXPECT_TRUE(FileBytes(image) == before) << "the image was written";
    }
  }
}

}  // namespace
