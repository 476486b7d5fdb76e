// The maker program started as a real child on the offscreen platform, in a session bus of its
// own, with a preloaded reporter that writes down its alerts and main window and answers the
// alerts as a user would; and the help manual the build puts into the maker's bundle.
#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QPdfDocument>
#include <QUrl>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "LaunchChecks.h"
#include "KernelFileSystems.h"
#include "MakerAppTestSupport.h"
#include "Subprocess.h"
#include "TempDir.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::vector<std::string>> ReadReport(const std::string& path) {
  std::vector<std::vector<std::string>> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::stringstream split(line);
    std::string field;
    while (std::getline(split, field, '\t')) fields.push_back(field);
    lines.push_back(fields);
  }
  return lines;
}

struct ProgramRun {
  int exitCode = -1;
  std::vector<std::vector<std::string>> report;
};

// Runs the program in a session bus with the reporter preloaded; the settings go in as
// environment variables. A program that hangs is killed by the runner's bound.
ProgramRun RunMakerProgram(const bwtest::TempDir& dir, const std::string& program,
                           const std::vector<std::string>& settings) {
  const std::string report = dir / "report.txt";
  fs::remove(report);
  fs::create_directories(dir / "runtime");
  fs::permissions(dir / "runtime", fs::perms::owner_all);
  fs::create_directories(dir / "home");
  // The bus runs without the reporter: only the program is given it.
  std::vector<std::string> argv;
  if (bwtest::HaveProgram("dbus-run-session")) argv = {"dbus-run-session", "--"};
  const std::vector<std::string> common = {"env",
                                           "QT_QPA_PLATFORM=offscreen",
                                           "LD_PRELOAD=" BW_WINDOW_REPORTER,
                                           "BW_TEST_REPORT_FILE=" + report,
                                           "BRINDLEWICK_RUNTIME_DIR=" + (dir / "runtime"),
                                           "HOME=" + (dir / "home"),
                                           "XDG_RUNTIME_DIR=" + (dir / "runtime")};
  argv.insert(argv.end(), common.begin(), common.end());
  argv.insert(argv.end(), settings.begin(), settings.end());
  argv.push_back(program);
  const bwtest::CommandResult result = bwtest::RunCommand(argv, {}, 240);
  EXPECT_EQ(result.err.find("ERROR: AddressSanitizer"), std::string::npos) << result.err;
  return {result.exitCode, ReadReport(report)};
}

std::vector<std::vector<std::string>> LinesOf(const ProgramRun& run, const std::string& kind) {
  std::vector<std::vector<std::string>> found;
  for (const auto& line : run.report)
    if (!line.empty() && line[0] == kind) found.push_back(line);
  return found;
}

// A copy of the built bundle whose program is the test build of the maker.
std::string MakeTestBundle(const bwtest::TempDir& dir) {
  const std::string bundle = dir / "Brindlewick Recovery Maker.app";
  fs::create_directories(bundle + "/Contents/MacOS");
  fs::copy(BW_MAKER_BUNDLE_DIR "/Contents/Resources", bundle + "/Contents/Resources", fs::copy_options::recursive);
  fs::copy_file(BW_MAKER_BUNDLE_DIR "/Contents/Info.plist", bundle + "/Contents/Info.plist");
  fs::copy_file(BW_MAKER_BUNDLE_DIR "/Contents/MacOS/Flashwright", bundle + "/Contents/MacOS/Flashwright");
  const std::string program = bundle + "/Contents/MacOS/Brindlewick Recovery Maker";
  fs::copy_file(BW_TEST_MAKER_PROGRAM_PATH, program);
  return program;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

TEST(MakerProgram, MissingSystemServiceShowsItsAlertAndTheProgramEndsWhenAnswered) {
  bwtest::TempDir dir;
  // This machine's own check decides: the delivered program runs when something is missing here;
  // otherwise the test build, told that the kernel has no HFS Plus driver.
  StatusCode expected = preflightEnvironment(SystemEnvironmentProbe());
  std::string program = BW_MAKER_BUNDLE_DIR "/Contents/MacOS/Brindlewick Recovery Maker";
  std::vector<std::string> settings;
  if (expected == 0) {
    program = MakeTestBundle(dir);
    WriteFile(dir / "filesystems", "nodev\tproc\n\text4\n");
    settings.push_back("BW_TEST_KERNEL_FILESYSTEMS=" + (dir / "filesystems"));
    expected = 5002;
  }
  const ProgramRun run = RunMakerProgram(dir, program, settings);
  EXPECT_EQ(run.exitCode, 0);
  const auto alerts = LinesOf(run, "ALERT");
  ASSERT_EQ(alerts.size(), 1u);
  ASSERT_EQ(alerts[0].size(), 4u);
  const std::string codes = "If you report this, please mention the error codes " + std::to_string(expected);
  EXPECT_EQ(alerts[0][1], "A required system service is not available.");
  EXPECT_EQ(alerts[0][2].compare(0, codes.size(), codes), 0) << alerts[0][2];
  EXPECT_EQ(alerts[0][3], "Quit");
  // The launch stopped before the main window was shown.
  EXPECT_TRUE(LinesOf(run, "WINDOW").empty());
}

TEST(MakerProgram, SatisfiedChecksReachTheMainWindowAndTheProgramEndsOnRequest) {
  bwtest::TempDir dir;
  const std::string program = MakeTestBundle(dir);
  WriteFile(dir / "filesystems", "nodev\tproc\n\text4\n\thfsplus\n");
  // Every program of the tool's table is the scripted stand-in, present whatever this machine has.
  WriteFile(dir / "programs", std::string("bwrestore ") + BW_FAKE_FLASH_PROGRAM + "\ncp " + BW_FAKE_FLASH_PROGRAM +
                                  "\nmkfs.hfsplus " + BW_FAKE_FLASH_PROGRAM + "\n");
  const ProgramRun run = RunMakerProgram(dir, program,
                                         {"BW_TEST_KERNEL_FILESYSTEMS=" + (dir / "filesystems"),
                                          "BW_TEST_FLASHTOOL_PROGRAMS=" + (dir / "programs"),
                                          "BW_TEST_CLOSE_MAIN_WINDOW=1"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(LinesOf(run, "ALERT").empty());
  const auto windows = LinesOf(run, "WINDOW");
  ASSERT_FALSE(windows.empty());
  // First searching, then the lists: the window is the maker's with its Create button.
  ASSERT_EQ(windows.front().size(), 5u);
  EXPECT_EQ(windows.front()[1], "Brindlewick Recovery Maker");
  ASSERT_EQ(windows.back().size(), 5u);
  EXPECT_EQ(windows.back()[2], "Create");
  EXPECT_EQ(windows.back()[4], "0");
}

// The manual is made where the build has the manual's PDF maker (not in the sanitizer build).
#ifdef BW_MAKER_HELP_PDF
TEST(MakerHelp, TheBundlesManualIsAReadablePdfThatShowHelpOpens) {
  const std::string manual = BW_MAKER_HELP_PDF;
  QPdfDocument document;
  ASSERT_EQ(document.load(QString::fromStdString(manual)), QPdfDocument::Error::None);
  ASSERT_GE(document.pageCount(), 1);
  const QString firstPage = document.getAllText(0).text();
  EXPECT_TRUE(firstPage.contains("Brindlewick Recovery Maker Help")) << firstPage.toStdString();
  EXPECT_TRUE(firstPage.contains("Making a Recovery Disk"));

  BKStartupMakerApplication* app = makertest::EnsureApplication();
  SetMainBundlePath(BW_MAKER_BUNDLE_DIR);
  std::vector<QUrl> opened;
  app->SetHelpOpenerForTesting([&](const QUrl& url) {
    opened.push_back(url);
    return true;
  });
  app->ShowHelp();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(fs::canonical(opened[0].toLocalFile().toStdString()), fs::canonical(manual));
  app->SetHelpOpenerForTesting([](const QUrl& url) { return QDesktopServices::openUrl(url); });
  SetMainBundlePath(BW_MAKER_BUNDLE_SOURCE);
}
#endif

}  // namespace
