// Finding, loading and filling the report's item templates.
#include "ReportItemFile.h"

#include <QFileInfo>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <mutex>
#include <string>
#include <vector>

#include "ReportTemplateCache.h"
#include "common/MainBundle.h"

namespace {

struct Range {
  int start;
  int end;
};

}  // namespace

namespace {
QString& FolderOverride() {
  static QString folder;
  return folder;
}

// The folder the templates were last found in, with what it was found from: the folder named
// for the program and the bundle. Shared with the background row measuring.
struct FoundFolder {
  std::mutex lock;
  QString folder;
  QString override;
  std::string bundle;
};
FoundFolder& LastFoundFolder() {
  static FoundFolder* found = new FoundFolder();
  return *found;
}

// The folder the templates were last found in, while the folder named for the program and the
// bundle are what they were then; empty otherwise.
QString RememberedFolder() {
  const std::string bundle = MainBundlePath();
  FoundFolder& found = LastFoundFolder();
  std::lock_guard hold(found.lock);
  if (found.folder.isEmpty() || found.override != FolderOverride() || found.bundle != bundle) return {};
  return found.folder;
}

// The full path of a template in folder; empty when folder is or name is not a template's.
QString TemplatePathIn(const QString& folder, const QString& name) {
  if (folder.isEmpty() || name.isEmpty() || name.contains(u'/') || name == u".." || name == u".") return {};
  QString file = name;
  const qsizetype dot = file.lastIndexOf(u'.');
  QString extension = dot < 0 ? QString() : file.mid(dot + 1).toLower();
  if (extension.isEmpty()) {
    if (dot < 0) file += u'.';
    file += QStringLiteral("rtf");
    extension = QStringLiteral("rtf");
  }
  if (extension != u"rtf") return {};
  return folder + u'/' + file;
}

}  // namespace

void ReportItemFile::SetReportFolder(const QString& folder) { FolderOverride() = folder; }

QString ReportItemFile::ReportFolderPath() {
  const std::string bundle = MainBundlePath();
  QString folder;
  if (!FolderOverride().isEmpty()) {
    if (QFileInfo(FolderOverride()).isDir()) folder = FolderOverride();
  } else {
    const std::string path = MainBundleResourcePath("Report", nullptr);
    if (!path.empty() && QFileInfo(QString::fromStdString(path)).isDir()) folder = QString::fromStdString(path);
  }
  if (!folder.isEmpty()) {
    FoundFolder& found = LastFoundFolder();
    std::lock_guard hold(found.lock);
    found.folder = folder;
    found.override = FolderOverride();
    found.bundle = bundle;
  }
  return folder;
}

QString ReportItemFile::Path(const QString& name) { return TemplatePathIn(ReportFolderPath(), name); }

QString ReportItemFile::PathForNumber(int32_t item) { return Path(QString::number(item)); }

bool ReportItemFile::Exists(const QString& name) {
  const QString path = Path(name);
  return !path.isEmpty() && QFileInfo::exists(path);
}

std::unique_ptr<QTextDocument> ReportItemFile::Load(const QString& name) {
  // A kept template whose file is as it was lies in a folder that is still there: the folder
  // is not looked up again, which cost more than the copy.
  const QString known = TemplatePathIn(RememberedFolder(), name);
  if (!known.isEmpty()) {
    if (std::unique_ptr<QTextDocument> copy = ReportTemplateCache::Shared().CopyIfKept(known)) return copy;
  }
  const QString path = Path(name);
  if (path.isEmpty()) return nullptr;
  return ReportTemplateCache::Shared().Copy(path);
}

std::unique_ptr<QTextDocument> ReportItemFile::LoadNumber(int32_t item) { return Load(QString::number(item)); }

std::unique_ptr<QTextDocument> ReportItemFile::Load(const QString& name, const ReportArguments& arguments) {
  std::unique_ptr<QTextDocument> document = Load(name);
  if (document) Substitute(document.get(), arguments);
  return document;
}

std::unique_ptr<QTextDocument> ReportItemFile::LoadNumber(int32_t item, const ReportArguments& arguments) {
  return Load(QString::number(item), arguments);
}

std::unique_ptr<QTextDocument> ReportItemFile::LoadNumber(int32_t item, std::initializer_list<ReportArgument> list) {
  ReportArguments arguments;
  size_t i = 0;
  for (const ReportArgument& argument : list) {
    if (i == arguments.size()) break;
    arguments[i++] = argument;
  }
  return LoadNumber(item, arguments);
}

bool ReportItemFile::AppendNumber(QTextDocument* document, int32_t item, const ReportArguments& arguments) {
  const QString name = QString::number(item);
  QTextCursor end(document);
  end.movePosition(QTextCursor::End);
  // A kept template goes straight into the document and is filled in there: no copy of it is
  // made and copied again.
  const QString known = TemplatePathIn(RememberedFolder(), name);
  const int start = end.position();
  if (!known.isEmpty() && ReportTemplateCache::Shared().InsertIfKept(known, &end)) {
    Substitute(document, arguments, start);
    return true;
  }
  const std::unique_ptr<QTextDocument> filled = Load(name, arguments);
  if (!filled) return false;
  end.insertFragment(QTextDocumentFragment(filled.get()));
  return true;
}

void ReportItemFile::Substitute(QTextDocument* document, const ReportArguments& arguments, int start) {
  // The spans outside text was put into: no marker inside one is replaced.
  std::vector<Range> guarded;
  for (int i = 0; i < int(arguments.size()); ++i) {
    if (!arguments[i]) continue;
    const ReportArgument& argument = *arguments[i];
    const QString marker = QStringLiteral("::%1").arg(i + 1);
    int from = start;
    for (;;) {
      QTextCursor found = document->find(marker, from, QTextDocument::FindCaseSensitively);
      if (found.isNull()) break;
      const int start = found.selectionStart();
      const int end = found.selectionEnd();
      bool inside = false;
      for (const Range& r : guarded)
        if (start < r.end && end > r.start) inside = true;
      if (inside) {
        from = start + 1;
        continue;
      }
      // The marker's own format: that of its last character.
      const QTextCharFormat format = found.charFormat();
      found.insertText(argument.text, format);
      const int inserted = found.position() - start;
      const int shift = inserted - (end - start);
      for (Range& r : guarded)
        if (r.start >= end) {
          r.start += shift;
          r.end += shift;
        }
      if (argument.outside) guarded.push_back({start, start + inserted});
      // The inserted text is not searched again for the same marker.
      from = start + inserted;
    }
  }
}
