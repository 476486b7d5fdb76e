// The finishing step on image sessions: journaling switched back on over the journal files
// the volume kept (judged by fsck.hfsplus and the library's journal reader), a volume without
// journal files left valid and unjournaled, a volume that cannot be mounted reported as not
// mounted with its journal untouched, preview media that remain, and a session that wrote
// nothing.
#include <gtest/gtest.h>

#include <string>

#include "HeaderEdits.h"
#include "Judges.h"
#include "RebuildRunSupport.h"
#include "ServerTestSupport.h"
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

struct FinishCase {
  const char* what;
  bwtest::VolumeKind kind;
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
      {"nothing written (an examination)", bwtest::VolumeKind::Journaled, false, false, false, 0, 0, 0, true},
      {"journaling switched off by the write-back comes back on", bwtest::VolumeKind::Journaled, true, true, false, 1,
       0, 0, true},
      {"no journal files to restore journaling on", bwtest::VolumeKind::Plain, true, true, false, 1, 1, 0, false},
      {"a written volume that cannot be mounted keeps its journal", bwtest::VolumeKind::Journaled, false, true, false,
       1, 0, 0, true},
      {"preview media that will not go", bwtest::VolumeKind::Journaled, true, true, true, 0, 0, 1, false},
  };
  for (const FinishCase& c : cases) {
    SCOPED_TRACE(c.what);
    bwtest::TempDir dir;
    const std::string image = rebuildrun::PopulatedImage(dir, c.kind, 0, FillSome);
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
    ServerMessage finished;
    ASSERT_TRUE(link->WaitForMessage(kMsgROpF, 30, &finished));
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
