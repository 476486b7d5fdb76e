// Names in the report come from the rebuilt catalog through the rebuild server: in a real
// session (the hurried server, a damaged volume on a loop device), while the report is shown,
// the items of the rebuilt catalog are named through 'BthC'; once the rebuilt directory is
// written, The Sleuth Kit lists the same items with the same names and folder paths, and a
// report row about each shows that name and location. An ID the rebuilt catalog does not hold
// shows "bad name" with the disk's name as its location.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QTextDocument>
#include <fstream>
#include <map>

#include "../../app/operations/tests/RebuildThreadRun.h"
#include "HeadlessRebuildHost.h"
#include "HfsFixtureTool.h"
#include "HurriedRunLoopClock.h"
#include "Judges.h"
#include "LoopDevice.h"
#include "MessageLogClass.h"
#include "PlainTextReport.h"
#include "PlixServerComm.h"
#include "RebuildReport.h"
#include "RebuildReportText.h"
#include "ReportDetailIndexClass.h"
#include "ReportItemFile.h"
#include "SkipReasons.h"
#include "TempDir.h"
#include "VolumeImages.h"
#include "protocol/BuilderReportItems.h"
#include "protocol/ReportItemCatalog.h"

namespace {

constexpr const char* kVolumeName = "Named";
constexpr uint32_t kNotInTheCatalog = 900000;
// The first catalog ID of an item the user made.
constexpr uint32_t kFirstUserID = 16;

QString Sentence(uint32_t item, const QString& argument) {
  ReportArguments a;
  a[0] = ReportArgument{argument, true};
  std::unique_ptr<QTextDocument> document = ReportItemFile::LoadNumber(int32_t(item), a);
  QString text = document ? document->toPlainText() : QStringLiteral("(no template %1)").arg(item);
  while (text.endsWith(u'\n')) text.chop(1);
  return text;
}

// The closing line of a row: its location.
QString Closing(const QString& location) {
  ReportArguments a;
  a[8] = ReportArgument{location, true};
  std::unique_ptr<QTextDocument> document = ReportItemFile::LoadNumber(int32_t(reportcatalog::kEntryClosing), a);
  QString text = document ? document->toPlainText() : QStringLiteral("(no closing template)");
  while (text.endsWith(u'\n')) text.chop(1);
  return text;
}

// What the test saw while the report was up.
struct Seen {
  bool asked = false;
  std::map<uint32_t, ReportCatalogNode> nodes;  // the IDs 'BthC' answered
  std::map<uint32_t, QString> rows;             // by ID: the row's text
};

// Rows about the given IDs, each a record of the salvaged-file item naming its ID, rendered
// with names from the session.
void RenderRows(const std::vector<uint32_t>& ids, ReportNameSource* names, Seen* seen) {
  std::unique_ptr<MessageLogClass> log;
  std::unique_ptr<ReportDetailIndexClass> index;
  ASSERT_EQ(ResetReportLog(&log, &index), 0);
  for (uint32_t id : ids) {
    log->BeginRecord(reportcatalog::CodeFor(reportitem::kFileGeneric.number), 0);
    log->AppendCatalogIDParam10(id);
    ASSERT_EQ(log->EndRecord(), 0);
  }
  uint32_t indexed = 0;
  ASSERT_EQ(IndexReportLog(log.get(), index.get(), &indexed), 0);
  ASSERT_EQ(indexed, ids.size());
  for (const ReportEntryRef& row : ReportEntryRows(index.get()))
    seen->rows[row.cnid] = RenderedRowText(ReportType::kRebuild, log.get(), index.get(), kVolumeName, names, row);
  log->Dispose();
  index->DisposeTree();
}

}  // namespace

TEST(RebuildReportNames, NamesFromTheSessionAreWhatTheSleuthKitListsAndAMissingOneIsABadName) {
  BW_REQUIRE_LOOP_DEVICES();
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  if (!bwtest::HaveProgram("fls")) GTEST_SKIP() << bwtest::kSkipNeedsProgram << ": fls (The Sleuth Kit) is missing";
  ASSERT_TRUE(PrepareReportText(BW_REPORT_TEMPLATES_DIR));
  bwtest::TempDir dir;
  const std::string image = dir / "volume.img";
  bwtest::MakeVolume(image, {.kind = bwtest::VolumeKind::Plain, .sizeBytes = 8ull << 20, .name = kVolumeName});
  const std::string tree = dir / "tree";
  for (const std::string& folder : {tree, tree + "/Docs", tree + "/Docs/Deep er", tree + "/Other"})
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  for (const char* file : {"/top.txt", "/Docs/letter", "/Docs/Deep er/x y.txt", "/Other/b.txt"})
    std::ofstream(tree + file) << file;
  ASSERT_EQ(bwtest::RunHfsFixture({"populate", image, tree}).exitCode, 0);
  ASSERT_EQ(bwtest::RunHfsFixture({"damage", image, "bad-record-type"}).exitCode, 0);

  bwtest::HurriedRunLoopClock clock(20);
  SetRunLoopClock(&clock);
  setenv("BRINDLEWICK_RUNTIME_DIR", (dir / "run").c_str(), 1);
  mkdir((dir / "run").c_str(), 0700);
  Seen seen;
  int32_t started = -1;
  bool finished = false;
  {
    bwtest::LoopDevice loop(image);
    HeadlessRebuildHost host;
    ServerCommOptions options;
    options.serverPath = BW_HURRIED_SERVER_PATH;
    options.bundlePath = BW_TEST_BUNDLE_DIR;
    options.inheritEnvironment = true;
    PlixServerComm link;
    ServerCommInit(&link, &host, options);
    started = ServerCommStart(&link, nullptr);
    if (started == 0) {
      DriveInfoClass drive;
      drive.SetBSDName(loop.Name());
      drive.mBlockSize = 512;
      drive.mBlockCount = (8ull << 20) / 512;
      drive.mMaxReadBlockCount = drive.mMaxWriteBlockCount = 2048;
      drive.mFlags = kDriveHFSPlus | kDriveHFSPlusStandalone;
      RebuildOperationClass op(&host, &link, RebuildOpOptions{});
      host.SetOperation(&op);
      host.SetAlertAnswer(2508, 1000);
      host.SetReportAnswer({false, true});  // Replace once the names are seen
      host.SetDecisionSink(
          [&](uint32_t id, const std::vector<uint8_t>& refCon) { return op.PostStep(id, refCon.data(), refCon.size()); });
      // The report is up: the session's rebuilt catalog answers the look-ups.
      host.SetEventListener([&](const std::string& event) {
        if (event != "report 1" || seen.asked) return;
        seen.asked = true;
        LinkNameSource names(&link);
        std::vector<uint32_t> ids;
        for (uint32_t cnid = kFirstUserID; cnid < kFirstUserID + 64; ++cnid) {
          ReportCatalogNode node;
          if (!names.NodeWithPath(cnid, &node)) continue;
          seen.nodes[cnid] = node;
          ids.push_back(cnid);
        }
        ids.push_back(kNotInTheCatalog);
        RenderRows(ids, &names, &seen);
      });
      bwtest::RunRebuildOnItsThread(op, drive, {}, [&](bool threadDone) { return !threadDone || !host.OpFinished(); });
      finished = op.Finished() && op.Error() == RebuildError{} && op.Result() == 0;
      host.SetEventListener({});
      host.SetOperation(nullptr);
    }
    ServerCommDispose(&link);
  }
  SetRunLoopClock(nullptr);
  ASSERT_EQ(started, 0);
  ASSERT_TRUE(seen.asked) << "the report was never shown";
  ASSERT_TRUE(finished) << "the rebuilt directory was not written";

  // What The Sleuth Kit lists on the volume as the rebuilt directory was written.
  std::map<uint32_t, bwtest::FlsEntry> listed;
  for (const bwtest::FlsEntry& e : bwtest::Fls(image)) {
    if (e.deleted || e.inode < kFirstUserID || e.path.find("HFS+ Private") != std::string::npos ||
        e.path.find(".HFS+") != std::string::npos)
      continue;
    listed[uint32_t(e.inode)] = e;
  }
  ASSERT_GE(listed.size(), 8u);
  EXPECT_EQ(listed.size(), seen.nodes.size()) << "every item of the rebuilt catalog, and no other";
  for (const auto& [cnid, entry] : listed) {
    SCOPED_TRACE(entry.path);
    const size_t slash = entry.path.rfind('/');
    const QString name = QString::fromStdString(slash == std::string::npos ? entry.path : entry.path.substr(slash + 1));
    const std::string folder = slash == std::string::npos ? std::string() : entry.path.substr(0, slash);
    ASSERT_EQ(seen.nodes.count(cnid), 1u) << "'BthC' did not answer for it";
    const ReportCatalogNode& node = seen.nodes[cnid];
    EXPECT_EQ(node.name, name);
    // 'BthC' gives the path of an item's folder from the volume's name, and none for an item at
    // the top level, whose location is the disk.
    const QString folderPath =
        folder.empty() ? QString() : QString::fromStdString(std::string(kVolumeName) + "/" + folder + "/");
    EXPECT_EQ(node.path, folderPath);
    const QString row = seen.rows[cnid];
    EXPECT_TRUE(row.startsWith(Sentence(reportcatalog::kEntryHeadingFile, name) + "\n")) << row.toStdString();
    EXPECT_NE(row.indexOf(Sentence(reportitem::kFileGeneric.number, name)), -1) << row.toStdString();
    EXPECT_TRUE(row.endsWith(Closing(folder.empty() ? QString(kVolumeName) : folderPath))) << row.toStdString();
  }
  // An ID that is not in the rebuilt catalog: a bad name, found on the disk.
  const QString missing = seen.rows[kNotInTheCatalog];
  EXPECT_TRUE(missing.startsWith(Sentence(reportcatalog::kEntryHeadingFile, "bad name") + "\n")) << missing.toStdString();
  EXPECT_NE(missing.indexOf(Sentence(reportitem::kFileGeneric.number, "bad name")), -1) << missing.toStdString();
  EXPECT_TRUE(missing.endsWith(Closing(kVolumeName))) << missing.toStdString();
}
