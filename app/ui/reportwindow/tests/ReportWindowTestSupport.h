// What the report window's tests share: the application object on the offscreen platform, a
// bundle of the tests' own with small report templates, and a real report log whose details
// index has as many entries as a test asks, all about one finding with a name and a location.
#pragma once
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "GuiTestSupport.h"
#include "MessageLogClass.h"
#include "ReportDetailIndexClass.h"
#include "common/MainBundle.h"

namespace rwtest {

// The finding every entry shows: its details item is 12288.
inline constexpr uint32_t kFindingCode = 0x30003001;

// The templates, in a bundle made the main bundle for the whole test program.
inline void EnsureTemplates() {
  static QTemporaryDir* dir = [] {
    guitest::EnsureApplication();
    auto* made = new QTemporaryDir;
    const QString bundle = made->path() + "/Test.app";
    const QString folder = bundle + "/Contents/Resources/Report";
    QDir().mkpath(folder);
    const std::pair<const char*, const char*> items[] = {
        {"12288.rtf", "D ::2 at ::9"}, {"12289.rtf", "S ::8"},        {"12290.rtf", "{\\b Term}: meaning"},
        {"8900.rtf", "Volume ::1"},    {"8901.rtf", "Folder ::1"},   {"8902.rtf", "File ::1"},
        {"8903.rtf", "Location ::9"},  {"8904.rtf", "Top level"},    {"8905.rtf", "Glossary"},
    };
    for (const auto& [name, text] : items) {
      QFile file(folder + "/" + name);
      if (file.open(QIODevice::WriteOnly))
        file.write(QByteArray("{\\rtf1\\ansi\\fs24 ") + text + "\\par }");
    }
    SetMainBundlePath(bundle.toStdString());
    return made;
  }();
  (void)dir;
}

// A log with one finding about an item called name in location, and entries index entries
// (files 100, 101, …) that all list it.
struct ReportFixture {
  MessageLogClass log;
  ReportDetailIndexClass index;
  ReportFixture(int entries, const char* name = "notes.txt", const char* location = "Disk/Docs") {
    EnsureTemplates();
    log.OpenDatabase(false);
    index.Create();
    log.BeginRecord(kFindingCode, 0);
    log.AppendCatalogIDParam11(40);
    log.AppendCStringParam25(name);
    log.AppendCStringParam27(location);
    log.EndRecord();
    std::vector<uint8_t> data(8192);
    uint16_t length = 0;
    MessageLogKey key;
    log.GetDatabase()->FindFirstRecord(kFindingCode, 0, data.data(), 8192, &length, &key);
    uint8_t bytes[kLogKeySize];
    EncodeLogKey(key, bytes);
    for (int i = 0; i < entries; ++i) index.InsertIDKeyEntry(kItemFile, uint32_t(100 + i), bytes, kLogKeySize);
  }
  ~ReportFixture() {
    index.DisposeTree();
    log.Dispose();
  }
};

// Keeps a picture of what the widget shows, for review, beside the other test pictures.
inline void KeepPicture(QWidget* widget, const QString& name) {
  const QString folder = QDir::tempPath() + "/brindlewick-test-pictures/reportwindow";
  QDir().mkpath(folder);
  widget->grab().save(folder + "/" + name + ".png");
}

}  // namespace rwtest
