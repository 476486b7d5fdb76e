// The boot setup of a rebuilt volume: the boot sector check (a table of sector 0 contents), the
// System folders found in the rebuilt catalog and the boot actions decided for them (a table of
// volumes), and the actions themselves on an image: the blessed folder written into both header
// copies and boot blocks from the bundle, judged by fsck.hfsplus and fsstat.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <fstream>
#include <string>
#include <vector>

#include "BootSetup.h"
#include "HeaderEdits.h"
#include "Judges.h"
#include "MountSupport.h"
#include "RebuildRunSupport.h"
#include "ResourceForks.h"
#include "ServerTestSupport.h"
#include "Subprocess.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "io/DiskDevice.h"
#include "volume/FolderReader.h"
#include "volume/VolumeHandle.h"

namespace {

// Packs a number into the high half and its successor into the low half: Item(19500) is 19500 <<
// 16 | 19501, or 0x4C2C4C2D. Shifting right by 16 gives the first number back, as the table test
// does.
constexpr uint32_t Item(uint32_t first) { return (first << 16) | (first + 1); }

std::string BootBlocksFile() {
  static const std::string path = [] {
    std::string p = BW_TEST_BUNDLE_DIR;
    p.append("/Contents/Resources/BootBlocksData");
    return p;
  }();
  return path;
}

// Sector 0 as a test writes it.
std::string ValidBootSector() { return bwtest::ReadFileBytes(BootBlocksFile()).substr(0, 512); }
// Zeros but for three bytes: 450 is the type of the first partition entry (the table begins at
// 446, the type is its fifth byte), and 510 and 511 hold the 0x55 0xAA signature.
std::string MBRSector(uint8_t type) {
  std::string sector(512, '\0');
  sector[450] = char(type);
  sector[510] = char(0x55);
  sector[511] = char(0xAA);
  return sector;
}
// Takes the sector by value, so the caller's string stays as it was and calls can be nested to
// change several bytes.
std::string Changed(std::string sector, size_t at, uint8_t value) {
  sector[at] = char(value);
  return sector;
}

// Opening for both reading and writing keeps the rest of the image; opening for output alone would
// truncate it. The image must already exist, since this mode does not create a file. The stream
// closes on return, before a caller opens the volume.
void WriteAt(const std::string& image, uint64_t offset, const std::string& bytes) {
  std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(std::streamoff(offset));
  file.write(bytes.data(), std::streamsize(bytes.size()));
}

class BootSectorTest : public ::testing::Test {
 protected:
  void SetUp() override { BW_SKIP_WITHOUT_VOLUME_TOOLS(); }
  bwtest::TempDir dir;
};

TEST_F(BootSectorTest, SectorZeroIsJudgedByItsFields) {
  struct Case {
    const char* what;
    std::string sector0;
    std::string sector1;
    bool bootBlocks, mbr, empty;
  };
  const std::string zeros(512, '\0');
  // The rows below that start from this sector and expect false each change one byte, so their
  // answer rests on that byte alone.
  const std::string valid = ValidBootSector();
  // The rows set the limits from both sides: a System name length of 0 or 16 is refused and 15
  // accepted; byte 132 is refused at 0 and 255 and accepted at 254. An accepted MBR type sets both
  // flags, bootBlocks and mbr. The last row shows that emptiness depends on sector 1 too.
  const Case cases[] = {
      {"valid boot blocks", valid, zeros, true, false, false},
      {"no LK signature", Changed(valid, 1, 'J'), zeros, false, false, false},
      {"System name empty", Changed(valid, 10, 0), zeros, false, false, false},
      {"System name of 16", Changed(valid, 10, 16), zeros, false, false, false},
      {"Finder name empty", Changed(valid, 26, 0), zeros, false, false, false},
      {"start-up name of 16", Changed(valid, 90, 16), zeros, false, false, false},
      {"byte 132 zero", Changed(valid, 132, 0), zeros, false, false, false},
      {"byte 132 255", Changed(valid, 132, 255), zeros, false, false, false},
      {"longest names and byte 132 of 254", Changed(Changed(Changed(Changed(valid, 10, 15), 26, 15), 90, 15), 132, 254),
       zeros, true, false, false},
      {"MBR of type 0x07", MBRSector(0x07), zeros, true, true, false},
      {"MBR of type 0x0B", MBRSector(0x0B), zeros, true, true, false},
      {"MBR of type 0x0C", MBRSector(0x0C), zeros, true, true, false},
      {"MBR of type 0xAF", MBRSector(0xAF), zeros, true, true, false},
      {"MBR of a Linux type", MBRSector(0x83), zeros, false, false, false},
      {"MBR type without the signature", Changed(MBRSector(0x0B), 510, 0), zeros, false, false, false},
      {"zeros", zeros, zeros, false, false, true},
      {"zeros, sector 1 not", zeros, Changed(zeros, 7, 1), false, false, false},
  };
  const std::string image = dir / "volume.img";
  bwtest::MakeVolume(image, {.kind = bwtest::VolumeKind::Plain, .sizeBytes = 2ull << 20});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The two sectors make exactly 1024 bytes, so each row replaces all that the row before wrote,
    // and the write ends just where the volume header begins. That is why one image serves the
    // whole table.
    WriteAt(image, 0, c.sector0 + c.sector1);
    VolumeHandle volume;
    ASSERT_EQ(volume.OpenImage(image.c_str()), kNoErr);
    bool bootBlocks = false, mbr = false, empty = false;
    // A sector that is not accepted is an answer, not a failure: the status is kNoErr in every row
    // and only the flags differ.
    EXPECT_EQ(CheckBootSector(volume.Device(), &bootBlocks, &mbr), kNoErr);
    EXPECT_EQ(bootBlocks, c.bootBlocks);
    EXPECT_EQ(mbr, c.mbr);
    EXPECT_EQ(BootBlocksEmpty(volume.Device(), &empty), kNoErr);
    EXPECT_EQ(empty, c.empty);
  }
}

TEST_F(BootSectorTest, BlessingWritesBothHeaderCopiesAndBootBlocksComeFromTheFile) {
  const std::string image = dir / "volume.img";
  bwtest::MakeVolume(image, {.kind = bwtest::VolumeKind::Plain, .sizeBytes = 4ull << 20, .name = "Boot"});
  // The folder ID is expected in word 0 of the header's Finder info and in one more 32-bit word
  // that depends on the kind: word 5 (byte 20) for kind 1, word 3 (byte 12) for kind 0.
  struct Case {
    uint8_t kind;
    uint32_t folder;
    size_t otherWord;
  };
  for (const Case& c : {Case{1, 77, 5}, Case{0, 78, 3}}) {
    SCOPED_TRACE(int(c.kind));
    VolumeHandle volume;
    ASSERT_EQ(volume.OpenImage(image.c_str()), kNoErr);
    EXPECT_EQ(SetBlessedFolderID(volume.Device(), c.folder, c.kind), kNoErr);
    // The fields are read from the image while the volume is still open, so the new values must
    // have reached the file by the time SetBlessedFolderID returns.
    for (bwtest::Copy copy : {bwtest::Copy::Primary, bwtest::Copy::Alternate}) {
      EXPECT_EQ(bwtest::HeaderField(image, copy, vhdr::kFinderInfo, 4), c.folder);
      EXPECT_EQ(bwtest::HeaderField(image, copy, vhdr::kFinderInfo + 4 * c.otherWord, 4), c.folder);
    }
  }
  // A second reader's view of the header: 78 is the folder of the kind 0 pass, the one that fills
  // word 3.
  const bwtest::CommandResult fsstat = bwtest::RunCommand({"fsstat", image}, {}, 60);
  EXPECT_NE(fsstat.out.find("Mac OS 8/9 Blessed System Folder ID: 78"), std::string::npos) << fsstat.out;

  VolumeHandle volume;
  ASSERT_EQ(volume.OpenImage(image.c_str()), kNoErr);
  // Taken after the blessing, so the comparison below covers just the two failing installs: one
  // with no source file, one with a source a single byte short of 1024.
  const std::string before = bwtest::ReadFileBytes(image);
  EXPECT_EQ(InstallBootBlocks(volume.Device(), (dir / "none").c_str()), kNoSuchEntryErr);
  bwtest::WriteFileBytes(dir / "short", std::string(1023, 'L'));
  EXPECT_EQ(InstallBootBlocks(volume.Device(), (dir / "short").c_str()), kIOErrno);
  // Compared inside EXPECT_TRUE so that a failure does not print two whole images.
  EXPECT_TRUE(bwtest::ReadFileBytes(image) == before) << "a failed install writes nothing";
  EXPECT_EQ(InstallBootBlocks(volume.Device(), BootBlocksFile().c_str()), kNoErr);
  // The right side is the whole file, so this also requires the bundle's file to be exactly 1024
  // bytes long.
  EXPECT_EQ(bwtest::ReadFileBytes(image).substr(0, 1024), bwtest::ReadFileBytes(BootBlocksFile()));
  bool bootBlocks = false, mbr = false;
  EXPECT_EQ(CheckBootSector(volume.Device(), &bootBlocks, &mbr), kNoErr);
  EXPECT_TRUE(bootBlocks);
  const bwtest::FsckVerdict verdict = bwtest::Fsck(image);
  EXPECT_TRUE(verdict.ok) << verdict.output;
}

// ---- The System folders of rebuilt volumes and the boot actions decided for them.

std::string FinderInfo(const char* type, const char* creator, uint16_t flags) {
  // Type at byte 0, creator at 4 and the flags at 8, high byte first: 0x4000 becomes 0x40 0x00.
  // The other 22 bytes stay zero.
  std::string info(32, '\0');
  memcpy(&info[0], type, 4);
  memcpy(&info[4], creator, 4);
  info[8] = char(flags >> 8);
  info[9] = char(flags & 0xFF);
  return info;
}

// Linux keeps ordinary attributes in the "user." namespace, hence the prefix. The flags value 0
// creates the attribute or replaces it. A failed assertion leaves only this helper; the calling
// test goes on.
void SetXattr(const std::string& path, const std::string& name, const std::string& value) {
  ASSERT_EQ(lsetxattr(path.c_str(), ("user." + name).c_str(), value.data(), value.size(), 0), 0) << path;
}

// A classic System folder: a System file of the version (its 'vers' 1) and a Finder, both with
// valid resource forks.
void ClassicSystemFolder(const std::string& folder, uint16_t version, uint16_t systemFlags = 0) {
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  // The version number comes first, high byte first: 0x0922 gives 0x09 0x22. The final 5 is the
  // length of the text appended next. That text is the same for every version, so two folders
  // built here differ by these first two bytes.
  std::string vers = {char(version >> 8), char(version & 0xFF), char(0x80), 0, 0, 0, 5};
  vers += "9.2.2";
  const std::string systemFork = bwtest::BuildResourceFork({{FourCC("vers"), 1, vers, ""}}).bytes;
  const std::string finderFork = bwtest::BuildResourceFork({{FourCC("CODE"), 0, "code", ""}}).bytes;
  // The files must exist before attributes can be set on them. Their data stays empty: what marks
  // them as System and Finder is in the attributes.
  std::ofstream(folder + "/System") << "";
  std::ofstream(folder + "/Finder") << "";
  SetXattr(folder + "/System", "com.apple.FinderInfo", FinderInfo("zsys", "MACS", systemFlags));
  SetXattr(folder + "/System", "com.apple.ResourceFork", systemFork);
  SetXattr(folder + "/Finder", "com.apple.FinderInfo", FinderInfo("FNDR", "MACS", 0));
  SetXattr(folder + "/Finder", "com.apple.ResourceFork", finderFork);
}

void MacOSXSystemFolder(const std::string& root) {
  // mkdir makes one level at a time, so the parents come first.
  ASSERT_EQ(mkdir((root + "/System").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/System/Library").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/System/Library/CoreServices").c_str(), 0755), 0);
  std::ofstream(root + "/System/Library/CoreServices/boot.efi") << "efi";
}

class BootSetupTest : public bwtest::ServerFixture {
 protected:
  void SetUp() override {
    BW_SKIP_WITHOUT_VOLUME_TOOLS();
    ServerFixture::SetUp();
  }
  // Populates, rebuilds in this process and runs the check; the session stays for the actions.
  RebuildProcessHandlerClass* Check(const bwtest::TempDir& dir, const std::function<void(const std::string&)>& fill,
                                    const std::function<void(const std::string& image)>& edit, uint32_t requestBlessed,
                                    uint8_t sessionFlags, StatusCode* status) {
    image = rebuildrun::PopulatedImage(dir, bwtest::VolumeKind::Plain, 0, fill);
    // Runs before the rebuild, so changes to sector 0 or the header are already in place when the
    // volume is rebuilt and checked.
    edit(image);
    server->mSessionVolumeImage = image;
    SendOneWay(kMsgRebS, StartRequest());
    RebuildProcessHandlerClass* session = server->mSessionPtr;
    if (!session) return nullptr;
    RebuildBTreesRequest request = rebuildrun::RequestForImage("", image);
    request.mCollectSystemFiles = 1;
    SendOneWay(kMsgBtrR, EncodeRecord(request));
    ServerCommMessage result;
    RebuildBTreesResponse response{};
    // EXPECT rather than ASSERT from here on, because ASSERT returns without a value and this
    // method has to return one.
    EXPECT_TRUE(ServerCommWaitForMessage(link.get(), kMsgBtrD, 120, &result));
    EXPECT_TRUE(DecodeRecord(result.data, &response));
    EXPECT_EQ(response.mResult.mPrivateErr, 0) << env.Log();
    // Set after the rebuild and just before the check, so the rebuild does not see them. The flags
    // are added to those the session already has.
    session->mBlessedFolderID = requestBlessed;
    session->mFlags |= sessionFlags;
    // Called to move past the rebuild's own entries; the next call then returns only what the
    // check reported.
    Reports();
    *status = CheckBootSetup(*session);
    return session;
  }
  // The report entries sent so far: message code and the folder ID or 2 for the volume.
  std::vector<std::pair<uint32_t, uint32_t>> Reports() {
    std::vector<std::pair<uint32_t, uint32_t>> reports;
    ServerCommPump(0);
    uint32_t code = 0, subject = 0;
    const std::vector<ServerCommMessage>& messages = link->messages;
    for (; seen < messages.size(); ++seen) {
      const ServerCommMessage& message = messages[seen];
      // An entry is spread over several messages: one gives its code, another may give its
      // subject, and kMsgLgEn closes it. Code and subject start at 0 in each call, so an entry has
      // to lie within one call's messages. The size tests guard the four-byte loads.
      if (message.code == kMsgLgSt && message.data.size() >= 4) code = LoadU32(message.data.data());
      if ((message.code == kMsgLgFD || message.code == kMsgLgDK) && message.data.size() >= 4)
        subject = LoadU32(message.data.data());
      if (message.code == kMsgLgEn) reports.push_back({code, subject});
    }
    return reports;
  }
  // Index of the first message not yet looked at; it persists between calls, so no entry is
  // returned twice.
  size_t seen = 0;
  // Walks an absolute path from the root folder, ID 2, starting at index 1 to skip the leading
  // slash. For "/System/Library/CoreServices" it looks up System in 2, then Library in the ID
  // found, then CoreServices in that one. It reads the member image, which must be set first.
  uint32_t CNIDOf(const std::string& path) {
    FolderReader reader;
    EXPECT_EQ(reader.OpenImage(image.c_str()), kNoErr);
    FolderReaderItem item;
    uint32_t folder = 2;
    size_t at = 1;
    while (at <= path.size()) {
      const size_t end = path.find('/', at);
      EXPECT_EQ(reader.LookUp(folder, path.substr(at, end == std::string::npos ? std::string::npos : end - at), &item),
                kNoErr)
          << path;
      folder = item.cnid;
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return item.cnid;
  }

  std::string image;
};

void BlessInHeader(const std::string& image, uint32_t folder) {
  bwtest::SetHeaderField(image, bwtest::Copy::Both, vhdr::kFinderInfo, 4, folder);
}

struct SetupCase {
  const char* what;
  std::function<void(const std::string&)> fill;
  // Sector 0 (empty: zeros) and the folder blessed in the header ("" none).
  std::string sector0;
  std::string blessedPath;
  // The folder the verify request names as the Mac OS X boot folder ("" none).
  std::string requestPath;
  uint8_t sessionFlags;
  // The expected action bits. In the table 0x8 goes with a chosen folder that is not blessed yet,
  // 0x2 with a classic folder on a volume without boot blocks, and 0xA with both. Report 19500
  // appears in just the rows that have 0x2.
  uint16_t flags;
  std::string keyPath;  // "" no key
  std::vector<uint32_t> reports;
};

TEST_F(BootSetupTest, SystemFoldersDecideTheBootActions) {
  // The older folder is made first and its name sorts first, so taking the first one found would
  // give the wrong key.
  const auto twoClassic = [](const std::string& root) {
    ClassicSystemFolder(root + "/Old System", 0x0860);
    ClassicSystemFolder(root + "/System Folder", 0x0922);
  };
  const auto oneClassic = [](const std::string& root) { ClassicSystemFolder(root + "/System Folder", 0x0922); };
  const SetupCase cases[] = {
      {"two classic folders, none blessed: the newest", twoClassic, "", "", "", 0, 0xA, "/System Folder",
       {19500, 19512}},
      {"the blessed folder is the only one, with boot blocks", oneClassic, ValidBootSector(), "/System Folder", "", 0,
       0, "/System Folder", {}},
      {"the blessed folder is the only one, without boot blocks", oneClassic, "", "/System Folder", "", 0, 0x2,
       "/System Folder", {19500}},
      {"one folder, not blessed, no boot blocks", oneClassic, "", "", "", 0, 0xA, "/System Folder", {19500}},
      {"one folder, not blessed, an MBR of type 0x0B", oneClassic, MBRSector(0x0B), "", "", 0, 0x8,
       "/System Folder", {}},
      {"an invisible System file makes no System folder",
       [](const std::string& root) { ClassicSystemFolder(root + "/System Folder", 0x0922, 0x4000); }, "", "", "", 0, 0,
       "", {}},
      {"a Mac OS X folder named by the request and blessed", MacOSXSystemFolder, "",
       "/System/Library/CoreServices", "/System/Library/CoreServices", 0, 0, "/System/Library/CoreServices", {}},
      {"a Mac OS X folder named by the request, not blessed", MacOSXSystemFolder, "", "",
       "/System/Library/CoreServices", 0, 0x8, "/System/Library/CoreServices", {}},
      {"a session whose volume is severely damaged", twoClassic, "", "", "", 0x02, 0, "", {}},
  };
  for (const SetupCase& c : cases) {
    SCOPED_TRACE(c.what);
    bwtest::TempDir caseDir;
    StatusCode status = -1;
    uint32_t blessed = 0, requested = 0;
    RebuildProcessHandlerClass* session = Check(
        caseDir, c.fill,
        [&](const std::string& img) {
          image = img;
          if (!c.sector0.empty()) WriteAt(img, 0, c.sector0);
          if (!c.blessedPath.empty()) BlessInHeader(img, blessed = CNIDOf(c.blessedPath));
          if (!c.requestPath.empty()) requested = CNIDOf(c.requestPath);
        },
        0, c.sessionFlags, &status);
    ASSERT_NE(session, nullptr);
    (void)blessed;
    // The requested folder's ID is known only once the volume has been populated, too late for the
    // argument of Check. Check therefore ran with 0, and the boot check is repeated here with the
    // real ID.
    if (requested != 0) {
      session->mBlessedFolderID = requested;
      status = CheckBootSetup(*session);
    }
    EXPECT_EQ(status, kNoErr);
    EXPECT_EQ(session->mBootState.flags, c.flags);
    EXPECT_EQ(session->mBootState.key, c.keyPath.empty() ? 0u : CNIDOf(c.keyPath));
    std::vector<uint32_t> reported;
    // Keeps the two kinds of entries the table speaks of, in the order they were sent; others are
    // ignored.
    for (const auto& [code, subject] : Reports())
      if (code == Item(19500) || code == Item(19512)) reported.push_back(code >> 16);
    if (requested != 0) {
      // The check ran twice; one run's entries.
      reported.resize(reported.size() / 2);
    }
    EXPECT_EQ(reported, c.reports);
    // Ends this row's session before the next row starts its own.
    SendOneWay(kMsgRebF);
  }
}

TEST_F(BootSetupTest, TheActionsBlessTheChosenFolderAndInstallTheBundlesBootBlocks) {
  StatusCode status = -1;
  RebuildProcessHandlerClass* session = Check(
      env.dir, [](const std::string& root) {
        ClassicSystemFolder(root + "/Old System", 0x0860);
        ClassicSystemFolder(root + "/System Folder", 0x0922);
      },
      [](const std::string&) {}, 0, 0, &status);
  ASSERT_NE(session, nullptr);
  // Both bits must be set, or the test would not exercise the blessing and the boot blocks
  // together.
  ASSERT_EQ(session->mBootState.flags, 0xA);
  const uint32_t key = CNIDOf("/System Folder");
  EXPECT_EQ(PerformBootActions(*session), kNoErr) << env.Log();
  for (bwtest::Copy copy : {bwtest::Copy::Primary, bwtest::Copy::Alternate}) {
    EXPECT_EQ(bwtest::HeaderField(image, copy, vhdr::kFinderInfo, 4), key);
    EXPECT_EQ(bwtest::HeaderField(image, copy, vhdr::kFinderInfo + 12, 4), key) << "the classic folder's word";
  }
  EXPECT_EQ(bwtest::ReadFileBytes(image).substr(0, 1024), bwtest::ReadFileBytes(BootBlocksFile()));
  const bwtest::CommandResult fsstat = bwtest::RunCommand({"fsstat", image}, {}, 60);
  EXPECT_NE(fsstat.out.find("Mac OS 8/9 Blessed System Folder ID: " + std::to_string(key)), std::string::npos) << fsstat.out;
  const bwtest::FsckVerdict verdict = bwtest::Fsck(image);
  EXPECT_TRUE(verdict.ok) << verdict.output;
  SendOneWay(kMsgRebF);
}

}  // namespace

namespace {

class BusyVolumeTest : public bwtest::ServerFixture {
 protected:
  void SetUp() override {
    BW_REQUIRE_HFS_MOUNT();
    BW_SKIP_WITHOUT_VOLUME_TOOLS();
    ServerFixture::SetUp();
  }
};

TEST_F(BusyVolumeTest, AVolumeThatCannotBeUnmountedIsNotWritten) {
  bwtest::TempDir dir;
  const std::string image = rebuildrun::PopulatedImage(dir, bwtest::VolumeKind::Plain, 0, [](const std::string& root) {
    std::ofstream(root + "/open.txt") << "held open";
  });
  const std::string before = bwtest::ReadFileBytes(image);
  // Declared outside the block so that the results are judged after it ends. Inside, destruction
  // runs in reverse order: the volume handle, the held file, then the mount.
  StatusCode blessed = kNoErr, installed = kNoErr;
  {
    bwtest::HFSMount mount(image, dir, false);
    ASSERT_TRUE(mount.Mounted()) << mount.Result().err;
    // A file open on the volume keeps it from being unmounted.
    std::ifstream held(mount / "open.txt");
    ASSERT_TRUE(held.good());
    VolumeHandle volume;
    // Opens the loop device, not the image file, because it is the device that is mounted; the
    // check after it makes sure the busy case is really being tested.
    ASSERT_EQ(volume.OpenDevice(mount.Loop().Name().c_str()), kNoErr);
    ASSERT_TRUE(IsMountedDevice(volume.Device()));
    blessed = SetBlessedFolderID(volume.Device(), 16, 1);
    installed = InstallBootBlocks(volume.Device(), BootBlocksFile().c_str());
  }
  EXPECT_NE(blessed, kNoErr) << "the unmount's status, not success";
  // Matches "Unmount" as well as "unmount" in the log.
  EXPECT_NE(env.Find("nmount"), std::string::npos) << env.Log();
  EXPECT_NE(installed, kNoErr);
  EXPECT_TRUE(bwtest::ReadFileBytes(image) == before) << "nothing is written";
}

}  // namespace
