// The builder's findings reach the application through the session's report channel: the
// sink exists while a session does, entries arrive whole, and after the session ends the
// builder sends nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/BuilderReportItems.h"
#include "BuilderReportSink.h"
#include "DirectoryBuilderClass.h"
#include "protocol/ProgressMessages.h"
#include "ServerTestSupport.h"

namespace {

using bwtest::ServerFixture;

// The fixture reads the link's message log as a growing list: a test notes its length, lets the
// builder report, then checks only what came after.
class BuilderReportChannelTest : public ServerFixture {
 protected:
  // The pump runs once before the copy, so messages just sent are in the log. The copy starts at
  // begin() + first, so first must not exceed the log's length.
  std::vector<ServerCommMessage> Since(size_t first) {
    ServerCommPump(0);
    return std::vector<ServerCommMessage>(link->messages.begin() + first, link->messages.end());
  }
  static std::vector<std::string> Codes(const std::vector<ServerCommMessage>& messages) {
    std::vector<std::string> codes;
    for (const auto& m : messages) codes.push_back(CodeToString(m.code));
    return codes;
  }
};

TEST_F(BuilderReportChannelTest, EntriesGoOutWhileASessionExists) {
  ASSERT_EQ(GetBuilderReportSink(), nullptr);
  SendOneWay(kMsgRebS, StartRequest());
  ASSERT_NE(GetBuilderReportSink(), nullptr);
  DirectoryBuilderClass builder;

  // The length is taken before the report, which keeps the replies to the session start out of the
  // comparison.
  size_t first = link->messages.size();
  builder.ReportFolderItem(MessageCodeForItem(12018), 2);
  auto m = Since(first);
  EXPECT_EQ(Codes(m), std::vector<std::string>({"LgSt", "LgDK", "LgEn"}));
  // An ASSERT, because the lines below index into m.
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].data, EncodeU32Values({MessageCodeForItem(12018), 0}));
  EXPECT_EQ(m[1].data, EncodeU32Values({2}));

  first = link->messages.size();
  builder.ReportFileItem(MessageCodeForItem(11000), 77);
  builder.ReportVolumeItem(MessageCodeForItem(13000), 1300004);
  m = Since(first);
  // The two reports stay whole and in call order. In the volume entry the LgES message at index 4
  // carries 1300004, ahead of its LgDK.
  EXPECT_EQ(Codes(m), std::vector<std::string>({"LgSt", "LgFL", "LgEn", "LgSt", "LgES", "LgDK", "LgEn"}));
  ASSERT_EQ(m.size(), 7u);
  EXPECT_EQ(m[1].data, EncodeU32Values({77}));
  EXPECT_EQ(m[4].data, EncodeU32Values({1300004}));

  SendOneWay(kMsgRebF);
  ASSERT_EQ(GetRebuildProcessHandler(), nullptr);
  EXPECT_EQ(GetBuilderReportSink(), nullptr);
  // The same builder object outlives the session, so an empty result shows that it looks at the
  // channel's state when it reports, not when it was made.
  first = link->messages.size();
  builder.ReportFileItem(MessageCodeForItem(11000), 78);
  EXPECT_TRUE(Since(first).empty());
}

}  // namespace
