// The summaries of the two reports as the report window shows them, in words through the report
// item templates: the rebuild's (its opening sentences, what the log's records count, the drive
// information, the time and version lines) and the file tests' (its heading, what the records
// count, the time and version lines), with the glossary of the counted items.
#pragma once
#include <QDateTime>
#include <QString>
#include <QTextDocument>
#include <cstdint>
#include <memory>
#include <vector>

#include "ReportRenderer.h"
#include "core/StatusCodes.h"

class MessageLogClass;
class ReportDetailIndexClass;

// Appends "Time: ..." (short date and time) and, when the application's bundle has a version,
// "Brindlewick Version: ..." to summary, in the format of its first character.
void AppendReportHeader(QTextDocument* summary, const QDateTime& when);

// What a rebuild or repair report's summary is made of.
struct RebuildSummaryParts {
  ReportType type = ReportType::kRebuild;
  QString diskName;
  std::vector<uint32_t> items;  // the first names the disk
  QString secondArgument;       // the second item's argument; empty: the disk's name
  QString replaceRefusal;       // why Replace is not offered; empty: it is
  // The drive information's nine arguments; empty: none. ::7 and ::9 came from the system and
  // the disk and are shown as they stand.
  std::vector<QString> driveInfo;
  QDateTime time;  // invalid: no time line
  MessageLogClass* log = nullptr;
  ReportDetailIndexClass* index = nullptr;
};
struct ReportSummaryText {
  std::unique_ptr<QTextDocument> summary = std::make_unique<QTextDocument>();
  std::unique_ptr<QTextDocument> glossary = std::make_unique<QTextDocument>();
};
// The rebuild's summary and glossary. 0, or the renderer's status (kUserCanceledErr when its
// walk was cancelled); the summary then holds what was made before.
StatusCode BuildRebuildSummary(const RebuildSummaryParts& parts, ReportNameSource* names, ReportSummaryText* out);

// The file tests' summary and glossary: heading 7400 when the file checks were chosen, else
// 7401, with the disk's name; what the records count (volumePath: where the volume is
// mounted); the time and version lines. 0, or the renderer's status.
StatusCode BuildFileTestsReportText(const QString& diskName, const QString& volumePath, bool fileChecksChosen,
                                    MessageLogClass* log, ReportDetailIndexClass* index, const QDateTime& time,
                                    ReportSummaryText* out);
