// The write-back into an HFS wrapper goes only where the volume was found when the session
// opened it: a wrapper that has gone from the device, or one that now places the HFS Plus
// volume elsewhere, ends the step with its error and nothing of the volume is written.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "JournalBuilder.h"
#include "RebuildProcessHandler.h"
#include "RebuildRunSupport.h"
#include "VolumeImages.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "protocol/ReplaceStatusCodes.h"
#include "protocol/ServerStatusCodes.h"

namespace {

class ReplaceWrapperTest : public rebuildrun::InProcessRebuild {};

TEST_F(ReplaceWrapperTest, AWrapperChangedSinceTheVolumeWasOpenedIsNotWrittenInto) {
  struct Case {
    const char* what;
    void (*change)(uint8_t* mdbSector);
    const char* logged;
  };
  const Case cases[] = {
      {"the wrapper is gone", [](uint8_t* m) { memset(m, 0, 512); }, "no longer holds the wrapper"},
      {"the embedded volume moved one block on",
       [](uint8_t* m) {
         StoreBE16(m + mdb::kEmbedExtent, uint16_t(LoadBE16(m + mdb::kEmbedExtent) + 1));
         StoreBE16(m + mdb::kEmbedExtent + 2, uint16_t(LoadBE16(m + mdb::kEmbedExtent + 2) - 1));
       },
       "elsewhere than validated"},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = env.dir / ("wrapped" + std::to_string(++run) + ".img");
    bwtest::MakeVolume(image, {.kind = bwtest::VolumeKind::Wrapped, .sizeBytes = 8ull << 20, .name = "Wrapped"});
    std::string changed;
    RSError result{};
    bool replied = false;
    const size_t logged = env.Log().size();
    Rebuild(image, [&](RebuiltDirectory&) {
      RebuildProcessHandlerClass* session = GetRebuildProcessHandler();
      ASSERT_NE(session, nullptr);
      ASSERT_TRUE(session->mVolume.Wrapper().wrapped);
      DiskDevice disk(session->mVolume.Device());
      alignas(8) uint8_t sector[512];
      ASSERT_EQ(disk.ReadSectors(sector, 2, 1, nullptr, false), kNoErr);
      c.change(sector);
      ASSERT_EQ(disk.WriteSectors(sector, 2, 1, nullptr, false), kNoErr);
      changed = bwtest::ReadImageBytes(image, 0, 8ull << 20);
      SendOneWay(kMsgCpyD, EncodeRecord(CopyDirectoryRequest{}));
      ServerCommMessage done;
      ASSERT_TRUE(ServerCommWaitForMessage(link.get(), kMsgCpDD, 120, &done));
      replied = DecodeRecord(done.data, &result);
    });
    ASSERT_TRUE(replied);
    EXPECT_EQ(result.mPrivateErr, kReplaceSafeCopyErr);
    EXPECT_EQ(result.mOSErr, kInvalidArgumentErr);
    EXPECT_NE(env.Log().find(c.logged, logged), std::string::npos) << env.Log();
    EXPECT_TRUE(bwtest::ReadImageBytes(image, 0, 8ull << 20) == changed) << "the device was written";
  }
}

}  // namespace
