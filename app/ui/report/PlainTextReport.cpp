// The report's rows and its plain-text file.
#include "PlainTextReport.h"

#include <QFile>
#include <QTextDocument>
#include <cstring>

#include "MessageLogClass.h"
#include "ReportDetailIndexClass.h"
#include "core/Log.h"

// The leading 16-bit length does not count itself: it covers the kind byte, the form byte and the
// value. A length of 8 therefore leaves 6 value bytes, starting at offset 4. On false, ref may be
// untouched or partly filled, so use it only on true.
bool ReportEntryRefFromKey(const ReportIndexKey& key, ReportEntryRef* ref) {
  uint16_t keyLength;
  std::memcpy(&keyLength, key.bytes, 2);
  if (keyLength < 2 || size_t(keyLength) + 2 > sizeof key.bytes) return false;
  const uint8_t* value = key.bytes + 4;
  const size_t valueSize = keyLength - 2u;
  *ref = ReportEntryRef{};
  ref->kind = key.bytes[2];
  ref->form = key.bytes[3];
  switch (ref->form) {
    case kKeyByID:
      if (valueSize < 4) return false;
      std::memcpy(&ref->cnid, value, 4);
      return true;
    case kKeyByPascalName: {
      if (valueSize < 1 || size_t(value[0]) + 1 > valueSize) return false;
      // The length byte stays in front of the name: a value[0] of 3 copies 4 bytes.
      ref->pascalName.assign(value, value + 1 + value[0]);
      return true;
    }
    case kKeyByUnicodeName: {
      if (valueSize < 2) return false;
      uint16_t count;
      std::memcpy(&count, value, 2);
      // The count is in 16-bit units, not bytes, so 3 units need 2 + 6 = 8 value bytes.
      if (size_t(count) * 2 + 2 > valueSize) return false;
      ref->unicodeName.resize(count);
      if (count) std::memcpy(ref->unicodeName.data(), value + 2, size_t(count) * 2);
      return true;
    }
    default: return false;
  }
}

// The first call positions the index at its start and each later one steps by 1. Malformed keys
// are skipped without counting towards maxRows. Any status but kNoErr ends the walk, keeping the
// rows gathered so far.
std::vector<ReportEntryRef> ReportEntryRows(ReportDetailIndexClass* index, size_t maxRows) {
  std::vector<ReportEntryRef> rows;
  if (!index) return rows;
  ReportIndexKey key;
  StatusCode status = index->GetEntry(-0x7FFF, &key, nullptr, 0, nullptr);
  while (status == kNoErr && rows.size() < maxRows) {
    ReportEntryRef ref;
    if (ReportEntryRefFromKey(key, &ref)) rows.push_back(std::move(ref));
    status = index->GetEntry(1, &key, nullptr, 0, nullptr);
  }
  return rows;
}

QString RenderedRowText(ReportType type, MessageLogClass* log, ReportDetailIndexClass* index,
                        const QString& diskName, ReportNameSource* names, const ReportEntryRef& row) {
  ReportRenderer renderer(type, log, index, diskName, names);
  // A failed rendering gives an empty string, which the caller cannot tell from a row without
  // text.
  if (renderer.RenderEntry(row) != kNoErr) return {};
  QString text = renderer.Output().toPlainText();
  while (text.endsWith(u'\n')) text.chop(1);
  return text;
}

bool WritePlainTextReport(const QString& path, const QString& summary, size_t rows,
                          const std::function<QString(size_t)>& rowText, QString* why) {
  QFile file(path);
  // Truncate: a report shorter than the file it replaces must not keep that file's tail.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    if (why) *why = file.errorString();
    WriteLogMessage("Unable to create report file at %s (%s)\n", EscapeLogText(path.toUtf8().constData()).c_str(),
                    file.errorString().toUtf8().constData());
    return false;
  }
  bool ok = file.write((summary + QStringLiteral("\n\n\n")).toUtf8()) >= 0;
  if (rows > 0) ok = ok && file.write("Details:\n\n") >= 0;
  // Each text is requested just before it is written, and the first failed write stops the
  // requests.
  for (size_t i = 0; ok && i < rows; ++i) ok = file.write((rowText(i) + QStringLiteral("\n\n")).toUtf8()) >= 0;
  // QFile buffers writes, so a full disk may only show here. Flush before close, which ignores
  // flush errors and clears the error text read below.
  if (ok && !file.flush()) ok = false;
  if (!ok) {
    if (why) *why = file.errorString();
    WriteLogMessage("Unable to write the report file at %s (%s)\n", EscapeLogText(path.toUtf8().constData()).c_str(),
                    file.errorString().toUtf8().constData());
  }
  file.close();
  return ok;
}
