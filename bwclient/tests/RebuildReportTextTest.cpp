// `bwclient rebuild` shows the report in words and saves it: a damaged volume's report is
// printed as its summary and every details entry, each line the sentence of its template (the
// expected sentences are built through the templates), with names the server resolved;
// --report-text writes the same text over an older, longer file; --report-pdf writes the report
// on numbered PDF pages that pdfinfo and pdftotext read; a path that cannot be written makes the
// command fail in words while the rebuild itself runs as before.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QGuiApplication>
#include <QTextDocument>
#include <cctype>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "HfsFixtureTool.h"
#include "HurriedRunLoopClock.h"
#include "LoopDevice.h"
#include "ReportItemFile.h"
#include "RebuildReportText.h"
#include "SkipReasons.h"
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

// The text with the typographic ligatures a PDF's text gives back (fi, fl, ff, ffi, ffl) spelt
// out in their letters.
std::string WithoutLigatures(std::string text) {
  const std::pair<const char*, const char*> ligatures[] = {
      {"\uFB00", "ff"}, {"\uFB01", "fi"}, {"\uFB02", "fl"}, {"\uFB03", "ffi"}, {"\uFB04", "ffl"}};
  for (const auto& [ligature, letters] : ligatures)
    for (size_t at = text.find(ligature); at != std::string::npos; at = text.find(ligature, at))
      text.replace(at, std::strlen(ligature), letters);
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
  // The summary closes with the drive information and the time it was put together.
  const size_t format = report.find("\n  Format: Mac OS Extended");
  const size_t time = report.find("\n  Time: ");
  EXPECT_NE(format, std::string::npos) << report;
  EXPECT_NE(time, std::string::npos) << report;
  EXPECT_LT(format, time) << report;
  EXPECT_LT(time, report.find("Details:")) << report;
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

TEST_F(RebuildReportText, TheReportIsSavedAsNumberedPDFPages) {
  if (!bwtest::HaveProgram("pdfinfo") || !bwtest::HaveProgram("pdftotext"))
    GTEST_SKIP() << bwtest::kSkipNeedsProgram << ": pdfinfo and pdftotext (poppler-utils) are missing";
  const std::string saved = dir / "report.pdf";
  std::ofstream(saved) << std::string(100000, 'x');
  const bwtest::CommandResult r = Client("--report-pdf '" + saved + "'");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("The report was saved as PDF to " + saved), std::string::npos) << r.out;
  const bwtest::CommandResult info = bwtest::RunCommand({"pdfinfo", saved});
  ASSERT_EQ(info.exitCode, 0) << info.err << "the older file is replaced whole";
  std::smatch pages;
  ASSERT_TRUE(std::regex_search(info.out, pages, std::regex("Pages:\\s+([0-9]+)"))) << info.out;
  const int count = std::stoi(pages[1]);
  EXPECT_GE(count, 2) << "the summary and the details start pages of their own";
  std::string all;
  for (int page = 1; page <= count; ++page) {
    std::string text = bwtest::RunCommand({"pdftotext", "-layout", "-f", std::to_string(page), "-l",
                                           std::to_string(page), saved, "-"})
                           .out;
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    const std::string last = text.substr(text.find_last_of('\n') + 1);
    EXPECT_EQ(last.substr(last.find_first_not_of(' ')), std::to_string(page)) << "the number of page " << page;
    all += WithoutLigatures(text) + "\n";
  }
  for (const std::string& line : {Sentence(reportcatalog::kEntryHeadingFile, {"top.txt"}),
                                  Sentence(reportitem::kFileGeneric.number, {"top.txt"}),
                                  Sentence(reportcatalog::kEntryHeadingFolder, {"Docs"}),
                                  Sentence(reportcatalog::kEntryHeadingVolume, {"Shown"})})
    EXPECT_NE(all.find(line), std::string::npos) << line << "\n" << all;
  EXPECT_EQ(bwtest::ReadFileBytes(image), before) << "examined only: nothing written";
}

TEST_F(RebuildReportText, AReportThatCannotBeSavedFailsTheCommandInWords) {
  const struct {
    const char* option;
    const char* file;
    const char* said;
  } cases[] = {
      {"--report-text", "report.txt", "the report could not be saved to"},
      {"--report-pdf", "report.pdf", "the report could not be saved as PDF to"},
  };
  for (const auto& c : cases) {
    const bwtest::CommandResult r =
        Client(std::string(c.option) + " '" + (dir / "no/such/folder") + "/" + c.file + "'");
    EXPECT_EQ(r.exitCode, 1) << c.option << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << c.option << "\n" << r.err;
    EXPECT_NE(r.out.find("Report:"), std::string::npos) << c.option << ": the rebuild and its report go on";
    EXPECT_EQ(bwtest::ReadFileBytes(image), before) << c.option;
  }
}

}  // namespace
