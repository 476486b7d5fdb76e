// The parsed report item templates kept in memory, so that a report of many rows reads and
// parses each template file once and hands out copies. A copy is handed out only while the file
// still has the size, modification and status-change times (to the millisecond) it had when it
// was read; a file changed or removed since is read again, and a removed one gives no template.
// Safe to use from several threads: the report window measures its rows on a background thread
// while the main thread renders.
#pragma once
#include <QHash>
#include <QString>
#include <QTextDocumentFragment>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

class QTextCursor;
class QTextDocument;

class ReportTemplateCache {
 public:
  // Room for every template of the bundle many times over; a template is at most 1 MiB.
  static constexpr qint64 kDefaultMaxBytes = qint64(16) << 20;
  // Files that failed, remembered so that each is logged once while it stays as it is.
  static constexpr int kMaxRememberedFailures = 4096;

  explicit ReportTemplateCache(qint64 maxBytes = kDefaultMaxBytes);
  ~ReportTemplateCache();
  ReportTemplateCache(const ReportTemplateCache&) = delete;
  ReportTemplateCache& operator=(const ReportTemplateCache&) = delete;

  // The one the report item templates are loaded through.
  static ReportTemplateCache& Shared();

  // A copy of the template at path, nullptr when it is missing, unreadable, too long or not
  // rich text. A failure is written to the log once for the file as it stands, and is not
  // remembered as a template: the next call looks at the file again.
  std::unique_ptr<QTextDocument> Copy(const QString& path);
  // A copy of the template at path when a reading of it is kept and the file is as it was
  // then; nullptr otherwise, with nothing read, dropped or logged.
  std::unique_ptr<QTextDocument> CopyIfKept(const QString& path);
  // Inserts the template at path at the cursor, as inserting a copy would, when a reading of it
  // is kept and the file is as it was then; false otherwise, with nothing inserted or read.
  bool InsertIfKept(const QString& path, QTextCursor* at);

  void Clear();
  // True when a reading of the file at path is kept.
  bool Holds(const QString& path) const;
  // The templates kept and the bytes of their files, which the bound counts.
  int Count() const;
  qint64 Bytes() const;

 private:
  // What the file looked like when it was read; a difference means it was changed or replaced.
  struct Stamp {
    bool exists = false;
    qint64 size = 0;
    qint64 modified = 0;  // milliseconds since the epoch
    qint64 changed = 0;
    bool operator==(const Stamp&) const = default;
  };
  struct Entry {
    QString path;
    Stamp stamp;
    // The template's whole text; copies are made by inserting it into a fresh document.
    QTextDocumentFragment text;
    qint64 cost = 0;
  };
  static Stamp StampOf(const QString& path);
  // Reads and parses the file; nullptr with *why.
  static std::unique_ptr<QTextDocument> Read(const QString& path, const Stamp& stamp, QString* why);
  void LogFailureOnce(const QString& path, const Stamp& stamp, const QString& why);
  static std::unique_ptr<QTextDocument> CopyOf(const QTextDocumentFragment& text);
  void DropLocked(QHash<QString, std::list<Entry>::iterator>::iterator at);

  const qint64 mMaxBytes;
  mutable std::mutex mMutex;
  // Most recently used first.
  std::list<Entry> mEntries;
  QHash<QString, std::list<Entry>::iterator> mIndex;
  qint64 mBytes = 0;
  QHash<QString, Stamp> mLoggedFailures;
};
