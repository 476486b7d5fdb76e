// The system information block from the facts of a fixture root (sysfs, procfs, os-release):
// memory from online blocks or MemTotal, kernel memory that never wraps, memory activity,
// network boot, the kernel on one line, and the window that shows it with its heading.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTextDocument>

#include "ReportTestSupport.h"
#include "SystemInfoWindow.h"
#include "SystemInformation.h"
#include "common/FoundationAdditions.h"

namespace {

// Builds small folder trees that imitate /sys, /proc and /etc and checks the texts made from them.
// FactRoot writes the files, ReadSystemFacts reads them under the given root, and
// SystemInfoArguments or SystemInfoHeadingArguments turns the facts into numbered arguments, which
// Arg looks up. The window test adds templates whose ::N marks take those arguments. A file a test
// does not write is absent, and this is how the "N/A" cases arise.
constexpr uint64_t kGiB = 1024ull * 1024 * 1024;

// A root folder holding the files the facts come from.
class FactRoot {
 public:
  FactRoot() { EXPECT_TRUE(mDir.isValid()); }
  std::string Path() const { return mDir.path().toStdString(); }
  // Makes the parent folders first. A failed ASSERT_TRUE leaves only this helper, so the calling
  // test goes on with the file missing.
  void Write(const QString& name, const QByteArray& text) const {
    const QString path = mDir.path() + "/" + name;
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
  }
  // count memory blocks of blockBytes, online ones first.
  void MemoryBlocks(int online, int offline, uint64_t blockBytes) const {
    // The size is written in hexadecimal without a prefix, as the kernel does: 128 MiB becomes
    // "8000000".
    Write("sys/devices/system/memory/block_size_bytes", QByteArray::number(qulonglong(blockBytes), 16) + "\n");
    for (int i = 0; i < online + offline; ++i)
      Write(QStringLiteral("sys/devices/system/memory/memory%1/online").arg(i), i < online ? "1\n" : "0\n");
  }
  // MemAvailable differs from the MemFree values used here, so taking the wrong line would show in
  // argument 3.
  void MemInfo(uint64_t totalKiB, uint64_t freeKiB) const {
    Write("proc/meminfo", QStringLiteral("MemTotal:       %1 kB\nMemFree:        %2 kB\nMemAvailable:   1 kB\n")
                              .arg(totalKiB)
                              .arg(freeKiB)
                              .toLatin1());
  }
  // Both lines have / as their fourth field; only the fifth, the mount point, tells the root from
  // /proc. The file system type is the word after the lone hyphen.
  void RootType(const char* type) const {
    Write("proc/self/mountinfo",
          QByteArray("22 1 0:21 / /proc rw - proc proc rw\n25 1 8:1 / / rw,relatime shared:1 - ") + type +
              " /dev/sda1 rw\n");
  }

 private:
  QTemporaryDir mDir;
};

// Arguments count from 1, as in the ::N marks. An unset one gives "(none)", which cannot be
// mistaken for an "N/A" the code produced.
QString Arg(const ReportArguments& a, int i) { return a[i - 1] ? a[i - 1]->text : QStringLiteral("(none)"); }

}  // namespace

TEST(SystemInformation, FactsFromAFixtureRootFillTheBlock) {
  reporttest::EnsureGuiApplication();
  FactRoot full;
  // Counting the 8 offline blocks as well would give 17 GiB.
  full.MemoryBlocks(128, 8, 128ull * 1024 * 1024);  // 16 GiB online
  // 16 GiB installed less 11 GiB of MemTotal leaves the 5 GiB expected as argument 2.
  full.MemInfo(11 * kGiB / 1024, 2000000);
  full.Write("proc/vmstat", "nr_free_pages 5\npgpgin 1234567\npgpgout 89\npswpin 0\n");
  full.RootType("ext4");
  // The line break and the trailing blanks must be gone from argument 8, which is a single line.
  full.Write("proc/version", "Linux version 6.1.0 (gcc 12)\n#1 SMP Debian   \n");
  full.Write("etc/os-release", "NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  full.Write("sys/class/dmi/id/product_name", "Model X\n");
  full.Write("sys/class/dmi/id/product_serial", "SN-42\n");

  FactRoot userLarger;  // more user memory than online blocks: no wrapped difference
  userLarger.MemoryBlocks(2, 0, kGiB);
  // 2 GiB installed less 3 GiB would wrap to a huge unsigned number; "N/A" is expected.
  userLarger.MemInfo(3 * kGiB / 1024, 1000);
  userLarger.RootType("nfs4");

  FactRoot noBlocks;  // no memory folder: the installed memory is MemTotal
  noBlocks.MemInfo(4 * kGiB / 1024, 1000);
  noBlocks.RootType("nfs");

  FactRoot empty;
  struct Case {
    const char* name;
    const FactRoot* root;
    bool booted;
    // Argument number and expected text; a number that is not listed is not checked for that case.
    std::vector<std::pair<int, QString>> arguments;
  } cases[] = {
      {"everything readable", &full, false,
       {{1, CreateFormattedByteString(16 * kGiB, 0, true)},
        {2, "5.00 GB"},
        {3, CreateFormattedByteString(11 * kGiB, 0, true) + ", " + CreateFormattedByteString(2000000ull * 1024, 1)},
        {4, FormattedStringWithUnsignedLongLong(1234567)},
        {5, "89"},
        {7, "No"},
        {8, "Linux version 6.1.0 (gcc 12) #1 SMP Debian"},
        {9, "Little"}}},
      {"user memory larger than installed", &userLarger, true,
       {{1, CreateFormattedByteString(2 * kGiB, 0, true)}, {2, "N/A"}, {4, "N/A"}, {5, "N/A"}, {7, "Yes"}}},
      {"installed memory from MemTotal", &noBlocks, false,
       {{1, CreateFormattedByteString(4 * kGiB, 0, true)}, {2, CreateFormattedByteString(0, 0, true)}, {7, "Yes"}}},
      {"nothing readable", &empty, false,
       {{1, "N/A"}, {2, "N/A"}, {3, "N/A"}, {4, "N/A"}, {5, "N/A"}, {7, "N/A"}, {8, "N/A"}}},
  };
  for (const Case& c : cases) {
    const SystemFacts facts = ReadSystemFacts(c.root->Path());
    const ReportArguments a = SystemInfoArguments(facts, c.booted);
    for (const auto& [i, text] : c.arguments) EXPECT_EQ(Arg(a, i).toStdString(), text.toStdString()) << c.name << " ::" << i;
    // Argument 6 depends on the user who runs the tests, so its expected text comes from the facts
    // and not from the table.
    const QString root = facts.runningAsRoot ? "Yes" : "No";
    EXPECT_EQ(Arg(a, 6), c.booted ? root + " (CD)" : root) << c.name;
  }
  const ReportArguments heading = SystemInfoHeadingArguments(ReadSystemFacts(full.Path()));
  EXPECT_EQ(Arg(heading, 1), "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(Arg(heading, 2), "Model X");
  const ReportArguments none = SystemInfoHeadingArguments(ReadSystemFacts(empty.Path()));
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(Arg(none, i), kServicesUnavailable) << i;
}

TEST(SystemInformation, TheWindowShowsTheHeadingAndTheBlock) {
  reporttest::TemplateBundle bundle;
  bundle.Write("25005.rtf", "{\\rtf1 Installed ::1, byte order ::9\\par }");
  bundle.Write("25006.rtf", "{\\rtf1\\qc {\\b ::1 on ::2 (::3)}\\par }");
  FactRoot root;
  // 1024 * 1024 KiB are 1 GiB, which counts as the installed memory because there is no memory
  // folder.
  root.MemInfo(1024 * 1024, 10);
  // The name itself holds RTF markup and a ::9 mark. Both must appear as they stand, so a fact put
  // into a template must not be parsed or filled in again.
  root.Write("etc/os-release", "PRETTY_NAME=\"System {\\b 1} ::9\"\n");
  root.Write("sys/class/dmi/id/product_name", "Box\n");
  auto* window = new SystemInfoWindow(ReadSystemFacts(root.Path()), false);
  window->show();
  const QString text = window->TextView()->toPlainText();
  EXPECT_TRUE(text.startsWith("System {\\b 1} ::9 on Box (" + QString(kServicesUnavailable) + ")\n"))
      << text.toStdString();
  EXPECT_TRUE(text.contains("Installed " + CreateFormattedByteString(kGiB, 0, true) + ", byte order Little"))
      << text.toStdString();
  EXPECT_FALSE(window->grab().isNull());
  QPointer<SystemInfoWindow> watch(window);
  window->close();
  // The deletion is a posted event and no event loop runs here, so it is delivered by hand before
  // the pointer is checked.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(watch.isNull()) << "the window deletes itself when it closes";
}

TEST(SystemInformation, WithoutItsTemplateTheBlockIsAbsent) {
  // The Report folder exists but is empty, so the template file itself is what is lacking.
  reporttest::TemplateBundle bundle;
  EXPECT_FALSE(BuildSystemInfoText(SystemFacts{}, false));
}
