// `bwclient rebuild` shows the report in words and saves it: a damaged volume's report is
// printed as its summary and every details entry, each line the sentence of its template (the
// expected sentences are built through the templates), with names the server resolved;
// --report-text writes the same text over an older, longer file; a path that cannot be
// written makes the command fail in words while the rebuild itself runs as before.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QGuiApplication>
#include <QTextDocument>
#include <fstream>
#include <regex>
#include <sstream>

#include "HfsFixtureTool.h"
#include "HurriedRunLoopClock.h"
#include "LoopDevice.h"
#include "ReportItemFile.h"
#include "RebuildReportText.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "VolumeImages.h"
#include "protocol/ReportItemCatalog.h"

namespace {

std::string Sentence(uint32_t item, const std::vector<std::string>& arguments) {
  ReportArguments a;
  for (size_t i = 0; i < arguments.size(); ++i) a[i] = ReportArgument{QString::fromStdString(arguments[i]), true};
  std::unique_ptr<QTextDocument> document = ReportItemFile::LoadNumber(int32_t(item), a);
  if (!document) return "(no template " + std::to_string(item) + ")";
  std::string text = document->toPlainText().toStdString();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

class RebuildReportText : public ::testing::Test {
 protected:
  // The expected sentences come from the templates the build wrote.
  static void SetUpTestSuite() { ASSERT_TRUE(PrepareReportText(BW_REPORT_TEMPLATES_DIR)); }
  // A volume whose damage sends its files to the rescued items folder.
  void SetUp() override {
    BW_REQUIRE_LOOP_DEVICES();
    BW_SKIP_WITHOUT_VOLUME_TOOLS();
    ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
    bwtest::MakeVolume(image, {.kind = bwtest::VolumeKind::Plain, .sizeBytes = 8ull << 20, .name = "Shown"});
    ASSERT_EQ(mkdir((dir / "src").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "src/Docs").c_str(), 0755), 0);
    std::ofstream(dir / "src/top.txt") << "top";
    for (int i = 0; i < 12; ++i) std::ofstream(dir / ("src/Docs/f" + std::to_string(i) + ".txt")) << i;
    ASSERT_EQ(bwtest::RunHfsFixture({"populate", image, dir / "src"}).exitCode, 0);
    ASSERT_EQ(bwtest::RunHfsFixture({"damage", image, "bad-record-type"}).exitCode, 0);
    before = bwtest::ReadFileBytes(image);
  }
  bwtest::CommandResult Client(const std::string& arguments) const {
    const std::string script = "env BRINDLEWICK_RUNTIME_DIR='" + run + "' " +
                               std::string(bwtest::kServerClockFactorVariable) + "=10 '" + BW_CLIENT_PATH +
                               "' rebuild '" + image + "' --examine " + arguments + " --server '" +
                               BW_HURRIED_SERVER_PATH + "' < /dev/null";
    return bwtest::RunCommand({"sh", "-c", script}, {}, 300);
  }

  bwtest::TempDir dir;
  const std::string image = dir / "volume.img", run = dir / "run";
  std::string before;
};

TEST_F(RebuildReportText, TheReportIsPrintedInWordsAndSavedOverALongerFile) {
  const std::string saved = dir / "report.txt";
  std::ofstream(saved) << std::string(100000, 'x');
  const bwtest::CommandResult r = Client("--report-text '" + saved + "'");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  const size_t at = r.out.find("Report:\n");
  ASSERT_NE(at, std::string::npos) << r.out;
  const std::string report = r.out.substr(at);
  EXPECT_FALSE(std::regex_search(report, std::regex("item [0-9]+/[0-9]+"))) << "no item numbers in the report";
  EXPECT_EQ(report.find("::"), std::string::npos) << "no marker left";
  for (const std::string& line : {Sentence(reportcatalog::kEntryHeadingFile, {"top.txt"}),
                                  Sentence(reportitem::kFileGeneric.number, {"top.txt"}),
                                  Sentence(reportcatalog::kEntryHeadingFolder, {"Docs"}),
                                  Sentence(reportcatalog::kEntryHeadingVolume, {"Shown"}), std::string("Details:")})
    EXPECT_NE(report.find("\n  " + line + "\n"), std::string::npos) << line << "\n" << report;
  // The saved text is the printed report without its indent, and nothing of the old file.
  const std::string text = bwtest::ReadFileBytes(saved);
  EXPECT_EQ(text.find(std::string(21, 'x')), std::string::npos);
  std::string unindented;
  std::istringstream lines(report.substr(8, report.find("\n\n  Details:") - 8));
  for (std::string line; std::getline(lines, line);) unindented += line.substr(line.rfind("  ", 0) == 0 ? 2 : 0) + "\n";
  EXPECT_EQ(text.rfind(unindented, 0), 0u) << text;
  EXPECT_NE(text.find("\n\n\nDetails:\n\n"), std::string::npos);
  EXPECT_NE(text.find(Sentence(reportitem::kFileGeneric.number, {"top.txt"}) + "\n"), std::string::npos);
  EXPECT_EQ(bwtest::ReadFileBytes(image), before) << "examined only: nothing written";
}

TEST_F(RebuildReportText, AReportThatCannotBeSavedFailsTheCommandInWords) {
  const bwtest::CommandResult r = Client("--report-text '" + (dir / "no/such/folder/report.txt") + "'");
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("the report could not be saved to"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("Report:"), std::string::npos) << "the rebuild and its report go on";
  EXPECT_EQ(bwtest::ReadFileBytes(image), before);
}

}  // namespace
