// Reading each report item template once and handing out copies of it.
#include "ReportTemplateCache.h"

#include <QFile>
#include <QDateTime>
#include <QTextCursor>
#include <QTextDocument>
#include <algorithm>

#include "RichText.h"
#include "core/Log.h"

ReportTemplateCache::ReportTemplateCache(qint64 maxBytes) : mMaxBytes(maxBytes) {}

ReportTemplateCache::~ReportTemplateCache() = default;

ReportTemplateCache& ReportTemplateCache::Shared() {
  // Never destroyed: a background thread may still load while the program ends.
  static ReportTemplateCache* shared = new ReportTemplateCache();
  return *shared;
}

ReportTemplateCache::Stamp ReportTemplateCache::StampOf(const QString& path) {
  // One look at the file gives all of it: the size looks, and the times come from that look.
  // They are taken in UTC, as turning each into local time read the time zone again, which
  // cost more than the rest of a copy. A file that cannot be looked at has no times.
  QFile file(path);
  const qint64 size = file.size();
  const QDateTime modified = file.fileTime(QFileDevice::FileModificationTime);
  Stamp stamp;
  stamp.exists = modified.isValid();
  if (!stamp.exists) return stamp;
  stamp.size = size;
  stamp.modified = modified.toMSecsSinceEpoch();
  stamp.changed = file.fileTime(QFileDevice::FileMetadataChangeTime).toMSecsSinceEpoch();
  return stamp;
}

std::unique_ptr<QTextDocument> ReportTemplateCache::Read(const QString& path, const Stamp& stamp, QString* why) {
  if (!stamp.exists) {
    *why = QStringLiteral("the file is missing");
    return nullptr;
  }
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    *why = file.errorString();
    return nullptr;
  }
  if (file.size() > kMaxRichTextBytes) {
    *why = QStringLiteral("the file is longer than %1 bytes").arg(kMaxRichTextBytes);
    return nullptr;
  }
  const QByteArray bytes = file.read(kMaxRichTextBytes + 1);
  return ReadRichText(bytes, why);
}

void ReportTemplateCache::LogFailureOnce(const QString& path, const Stamp& stamp, const QString& why) {
  {
    std::lock_guard lock(mMutex);
    const auto at = mLoggedFailures.constFind(path);
    if (at != mLoggedFailures.cend() && *at == stamp) return;
    // Item numbers come from the report log: the remembered failures are bounded too.
    if (mLoggedFailures.size() >= kMaxRememberedFailures) mLoggedFailures.clear();
    mLoggedFailures.insert(path, stamp);
  }
  WriteLogMessage("The report item template %s could not be read: %s. The report leaves out its text; installing "
                  "the application again restores the templates.\n",
                  EscapeLogText(path.toUtf8().constData()).c_str(), why.toUtf8().constData());
}

std::unique_ptr<QTextDocument> ReportTemplateCache::CopyOf(const QTextDocumentFragment& text) {
  auto copy = std::make_unique<QTextDocument>();
  copy->setUndoRedoEnabled(false);
  QTextCursor(copy.get()).insertFragment(text);
  return copy;
}

void ReportTemplateCache::DropLocked(QHash<QString, std::list<Entry>::iterator>::iterator at) {
  mBytes -= (*at)->cost;
  mEntries.erase(*at);
  mIndex.erase(at);
}

std::unique_ptr<QTextDocument> ReportTemplateCache::Copy(const QString& path) {
  const Stamp stamp = StampOf(path);
  {
    std::lock_guard lock(mMutex);
    auto at = mIndex.find(path);
    if (at != mIndex.end()) {
      if ((*at)->stamp == stamp) {
        mEntries.splice(mEntries.begin(), mEntries, *at);
        // Copying sets up a cursor inside the kept text, so it is done under the lock.
        return CopyOf((*at)->text);
      }
      DropLocked(at);
    }
  }

  QString why;
  std::unique_ptr<QTextDocument> document = Read(path, stamp, &why);
  if (!document) {
    LogFailureOnce(path, stamp, why);
    return nullptr;
  }
  const qint64 cost = std::max<qint64>(stamp.size, 1);
  if (cost > mMaxBytes) return document;
  QTextDocumentFragment text(document.get());
  // The first copy is made here, on the reading thread: it sets up the parts of the kept text
  // that are made on first use, so that no other thread makes them later.
  std::unique_ptr<QTextDocument> copy = CopyOf(text);

  std::lock_guard lock(mMutex);
  mLoggedFailures.remove(path);
  // Another thread may have read the same file meanwhile: this reading replaces it. Each is kept
  // with the stamp taken before its read, so a reading older than the file fails its stamp on
  // the next call and the file is read again.
  if (auto at = mIndex.find(path); at != mIndex.end()) DropLocked(at);
  while (mBytes + cost > mMaxBytes && !mEntries.empty()) {
    auto oldest = mIndex.find(mEntries.back().path);
    DropLocked(oldest);
  }
  mEntries.push_front(Entry{path, stamp, text, cost});
  mIndex.insert(path, mEntries.begin());
  mBytes += cost;
  return copy;
}

std::unique_ptr<QTextDocument> ReportTemplateCache::CopyIfKept(const QString& path) {
  const Stamp stamp = StampOf(path);
  if (!stamp.exists) return nullptr;
  std::lock_guard lock(mMutex);
  const auto at = mIndex.find(path);
  if (at == mIndex.end() || (*at)->stamp != stamp) return nullptr;
  mEntries.splice(mEntries.begin(), mEntries, *at);
  return CopyOf((*at)->text);
}

bool ReportTemplateCache::InsertIfKept(const QString& path, QTextCursor* at) {
  const Stamp stamp = StampOf(path);
  if (!stamp.exists) return false;
  std::lock_guard lock(mMutex);
  const auto kept = mIndex.find(path);
  if (kept == mIndex.end() || (*kept)->stamp != stamp) return false;
  mEntries.splice(mEntries.begin(), mEntries, *kept);
  at->insertFragment((*kept)->text);
  return true;
}

void ReportTemplateCache::Clear() {
  std::lock_guard lock(mMutex);
  mIndex.clear();
  mEntries.clear();
  mBytes = 0;
  mLoggedFailures.clear();
}

bool ReportTemplateCache::Holds(const QString& path) const {
  std::lock_guard lock(mMutex);
  return mIndex.contains(path);
}

int ReportTemplateCache::Count() const {
  std::lock_guard lock(mMutex);
  return int(mEntries.size());
}

qint64 ReportTemplateCache::Bytes() const {
  std::lock_guard lock(mMutex);
  return mBytes;
}
