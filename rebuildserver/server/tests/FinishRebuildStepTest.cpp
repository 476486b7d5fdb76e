// The finishing step on image sessions: journaling switched back on over the journal files
// the volume kept, or over new ones where it has none (judged by fsck.hfsplus and the library's
// journal reader), a volume without room for new journal files left valid and unjournaled, a
// volume that cannot be mounted reported as not mounted with its journal untouched, preview
// media that remain, and a session that wrote nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <stdexcept>
#include <string>

#include "HeaderEdits.h"
#include "Judges.h"
#include "RebuildRunSupport.h"
#include "ServerTestSupport.h"
#include "WriteBackSupport.h"
#include "volume/FolderReader.h"
#include "hfs/HFSFormat.h"
#include "volume/JournalAccess.h"
#include "volume/VolumeHandle.h"
#include "volume/VolumeHeaderLocation.h"

namespace {

constexpr uint32_t kJournaledBit = 0x2000;

void FillSome(const std::string& root) {
  rebuildrun::DatedFile(root + "/kept.txt", 3000, 1);
  rebuildrun::DatedFile(root + "/also.bin", 9000, 2);
}

// A volume of 4096-byte blocks whose free space is a few blocks: a filler file takes the rest.
std::string NearlyFullImage(const std::string& folder) {
  const std::string probe = folder + "/probe";
  EXPECT_EQ(mkdir(probe.c_str(), 0755), 0);
  const std::string empty = bwtest::MakePopulatedImage(probe, bwtest::VolumeKind::Plain, 4ull << 20, 4096, 1, 3);
  const uint32_t free = bwtest::ImageFreeBlocks(empty);
  for (uint32_t spare = 4; spare < 16 && free > spare; ++spare) {
    const std::string attempt = folder + "/full" + std::to_string(spare);
    EXPECT_EQ(mkdir(attempt.c_str(), 0755), 0);
    try {
      const std::string image =
          bwtest::MakePopulatedImage(attempt, bwtest::VolumeKind::Plain, 4ull << 20, 4096, 1, 3, 0, free - spare);
      if (bwtest::ImageFreeBlocks(image) < 16) return image;
    } catch (const std::exception&) {
      // no room for the filler: leave a block more
    }
  }
  ADD_FAILURE() << "no nearly full volume could be made";
  return "";
}

// Whether the root holds both journal files, hidden, as the folder reader finds them.
bool HasJournalFiles(const std::string& image) {
  FolderReader reader;
  if (reader.OpenImage(image.c_str()) != kNoErr) return false;
  for (const char* name : {".journal", ".journal_info_block"}) {
    FolderReaderItem item;
    if (reader.LookUp(kFolderReaderRootCNID, name, &item) != kNoErr || item.kind != FolderReaderItemKind::File)
      return false;
  }
  return true;
}

struct FinishCase {
  const char* what;
  bwtest::VolumeKind kind;
  bool nearlyFull;        // a volume without room for new journal files
  bool switchJournalOff;  // the write-back switched journaling off (on the disk and in the session)
  bool volumeChanged;
  bool mediaStay;
  // What 'ROpF' says and what the volume is afterwards.
  uint8_t notMounted, journalNotRestored, mediaRemain;
  bool journaledAfter;
};

class FinishRebuildStepTest : public bwtest::ServerFixture {
 protected:
  void SetUp() override {
    BW_SKIP_WITHOUT_VOLUME_TOOLS();
    ServerFixture::SetUp();
  }
};

bool ValidEmptyJournal(const std::string& image) {
  VolumeHandle volume;
  if (volume.OpenImage(image.c_str()) != kNoErr) return false;
  JournalAccess journal(volume.Device());
  uint64_t infoBlock = 0, infoSector = 0, offset = 0;
  bool external = true;
  return journal.GetJournalInfo(&infoBlock, &infoSector, &offset) && journal.ReadJournalHeader(&external) &&
         !external && !journal.HasTransactions() && journal.Start() == journal.End();
}

TEST_F(FinishRebuildStepTest, TheFinishRestoresTheJournalAndReportsTheMountState) {
  const FinishCase cases[] = {
      {"nothing written (an examination)", bwtest::VolumeKind::Journaled, false, false, false, false, 0, 0, 0, true},
      {"journaling switched off by the write-back comes back on", bwtest::VolumeKind::Journaled, false, true, true,
       false, 1, 0, 0, true},
      {"no journal files left: new ones are made", bwtest::VolumeKind::Plain, false, true, true, false, 1, 0, 0, true},
      {"no journal files and no room for new ones", bwtest::VolumeKind::Plain, true, true, true, false, 1, 1, 0, false},
      {"a written volume that cannot be mounted keeps its journal", bwtest::VolumeKind::Journaled, false, false, true,
       false, 1, 0, 0, true},
      {"preview media that will not go", bwtest::VolumeKind::Journaled, false, true, true, true, 0, 1, 1, false},
  };
  for (const FinishCase& c : cases) {
    SCOPED_TRACE(c.what);
    bwtest::TempDir dir;
    const std::string image =
        c.nearlyFull ? NearlyFullImage(dir.Path()) : rebuildrun::PopulatedImage(dir, c.kind, 0, FillSome);
    ASSERT_FALSE(image.empty());
    if (c.switchJournalOff) {
      VolumeHandle volume;
      ASSERT_EQ(volume.OpenImage(image.c_str()), kNoErr);
      ASSERT_EQ(DisableDamagedJournal(volume.Device()), kNoErr);
    }
    const std::string before = bwtest::ReadFileBytes(image);
    server->mSessionVolumeImage = image;
    previews->mediaExist = c.mediaStay;
    previews->resolveClearsMedia = false;
    SendOneWay(kMsgRebS, StartRequest());
    RebuildProcessHandlerClass* session = server->mSessionPtr;
    ASSERT_NE(session, nullptr);
    session->mJournalingDisabled = c.switchJournalOff ? 1 : 0;
    session->mVolumeChanged = c.volumeChanged ? 1 : 0;
    SendOneWay(kMsgRebC, MessageBytes(652));
    ServerCommMessage finished;
    ASSERT_TRUE(ServerCommWaitForMessage(link.get(), kMsgROpF, 30, &finished));
    RebuildFinishedMessage message{};
    ASSERT_TRUE(DecodeRecord(finished.data, &message));
    EXPECT_EQ(message.mMountFailed, c.notMounted) << env.Log();
    EXPECT_EQ(message.mJournalNotRestored, c.journalNotRestored) << env.Log();
    EXPECT_EQ(message.mPreviewMediaExist, c.mediaRemain);
    previews->mediaExist = false;
    SendOneWay(kMsgRebF);

    const uint32_t attributes = bwtest::HeaderField(image, bwtest::Copy::Primary, vhdr::kAttributes, 4);
    EXPECT_EQ((attributes & kJournaledBit) != 0, c.journaledAfter);
    const bool restored = c.switchJournalOff && !c.journalNotRestored && !c.mediaStay;
    if (restored) {
      // Both copies name the journal again, and it is a valid empty one.
      for (bwtest::Copy copy : {bwtest::Copy::Primary, bwtest::Copy::Alternate}) {
        EXPECT_NE(bwtest::HeaderField(image, copy, vhdr::kAttributes, 4) & kJournaledBit, 0u);
        EXPECT_NE(bwtest::HeaderField(image, copy, vhdr::kJournalInfoBlock, 4), 0u);
      }
      EXPECT_TRUE(ValidEmptyJournal(image));
      EXPECT_TRUE(HasJournalFiles(image));
    } else {
      EXPECT_TRUE(bwtest::ReadFileBytes(image) == before) << "the volume is left as it was";
    }
    const bwtest::FsckVerdict verdict = bwtest::Fsck(image);
    EXPECT_TRUE(verdict.ok) << verdict.output;
    if (c.journaledAfter) {
      EXPECT_NE(verdict.output.find("Journaled HFS Plus"), std::string::npos) << verdict.output;
    }
  }
}

}  // namespace
