// The summaries of the rebuild and file tests reports in words.
#include "ReportSummaryText.h"

#include <QLocale>
#include <QTextBlock>
#include <QTextCursor>

#include "MessageLogClass.h"
#include "common/MainBundle.h"
#include "protocol/ReportItemCatalog.h"

namespace {

// A missing log or a log without a database counts as an empty one, so callers may pass null.
bool LogHoldsRecords(MessageLogClass* log) {
  return log && log->GetDatabase() && log->GetDatabase()->GetRecordCount() > 0;
}

// An item whose template does not load adds nothing and reports no status, so the rest of the
// summary is still built.
void AppendItem(QTextDocument* to, uint32_t item, const ReportArguments& arguments) {
  if (auto text = ReportItemFile::LoadNumber(int32_t(item), arguments)) AppendDocument(to, *text);
}

// The line break leaves an empty last paragraph, so the text appended next starts on a line of its
// own.
void AppendLine(QTextDocument* to, const QString& line) {
  QTextDocument text;
  text.setPlainText(line + QStringLiteral("\n"));
  AppendDocument(to, text);
}

// What the log's records count, and the glossary of the counted items.
StatusCode AppendCounted(ReportType type, const QString& diskName, const QString& volumePath, MessageLogClass* log,
                         ReportDetailIndexClass* index, ReportNameSource* names, ReportSummaryText* out) {
  // An empty log is a success that leaves both texts as they are, and no renderer is made.
  if (!LogHoldsRecords(log)) return kNoErr;
  ReportRenderer renderer(type, log, index, diskName, names);
  // RenderSummary must run before BuildGlossary, because it collects the terms the glossary is
  // made from. The summary is handed over in between, so it stays in out when the glossary fails.
  StatusCode status = renderer.RenderSummary(volumePath);
  if (status != kNoErr) return status;
  AppendDocument(out->summary.get(), renderer.Output());
  status = renderer.BuildGlossary();
  if (status != kNoErr) return status;
  AppendDocument(out->glossary.get(), renderer.GlossaryText());
  return kNoErr;
}

}  // namespace

void AppendReportHeader(QTextDocument* summary, const QDateTime& when) {
  // Taken before anything is inserted: at the start of a paragraph with text, the cursor gives the
  // format of the character after it.
  QTextCharFormat format = QTextCursor(summary->begin()).charFormat();
  QTextCursor end(summary);
  end.movePosition(QTextCursor::End);
  // A new paragraph is started only when the last one has text: "abc" gets one, while "abc" with a
  // closing line break already ends in an empty paragraph.
  if (!summary->isEmpty() && !summary->toPlainText().endsWith(u'\n')) end.insertBlock();
  const QLocale locale;
  QString lines = QStringLiteral("Time: %1\n").arg(locale.toString(when, QLocale::ShortFormat));
  const std::string version = MainBundleInfoString("CFBundleShortVersionString");
  if (!version.empty()) lines += QStringLiteral("Brindlewick Version: %1").arg(QString::fromStdString(version));
  end.insertText(lines, format);
}

StatusCode BuildRebuildSummary(const RebuildSummaryParts& parts, ReportNameSource* names, ReportSummaryText* out) {
  for (size_t i = 0; i < parts.items.size(); ++i) {
    // The first item names the disk; the second, where it has one, takes its own argument.
    ReportArguments arguments;
    // Items after the second take the second argument too: with disk "A" and second argument "B",
    // three items get A, B, B.
    if (i > 0 && !parts.secondArgument.isEmpty()) arguments[0] = ReportArgument{parts.secondArgument, false};
    else arguments[0] = ReportArgument{parts.diskName, true};
    AppendItem(out->summary.get(), parts.items[i], arguments);
  }
  if (!parts.replaceRefusal.isEmpty())
    AppendLine(out->summary.get(), QStringLiteral("Replace is not offered: %1.").arg(parts.replaceRefusal));
  const StatusCode status =
      AppendCounted(parts.type, parts.diskName, QString(), parts.log, parts.index, names, out);
  // A failure here also leaves out the drive information and the time and version lines.
  if (status != kNoErr) return status;
  // A list of any other length is left out whole, as the loop reads exactly nine entries. Indexes
  // 6 and 8 are the arguments ::7 and ::9.
  if (parts.driveInfo.size() == 9) {
    ReportArguments arguments;
    for (size_t i = 0; i < 9; ++i) arguments[i] = ReportArgument{parts.driveInfo[i], i == 6 || i == 8};
    AppendItem(out->summary.get(), reportcatalog::kDriveInformation, arguments);
  }
  // Without a valid time the version line is left out as well, since both come from the same call.
  if (parts.time.isValid()) AppendReportHeader(out->summary.get(), parts.time);
  return kNoErr;
}

StatusCode BuildFileTestsReportText(const QString& diskName, const QString& volumePath, bool fileChecksChosen,
                                    MessageLogClass* log, ReportDetailIndexClass* index, const QDateTime& time,
                                    ReportSummaryText* out) {
  // Both texts start empty, so the same out can be used for one report after another;
  // BuildRebuildSummary appends to what it is given.
  out->summary->clear();
  out->glossary->clear();
  ReportArguments arguments;
  arguments[0] = ReportArgument{diskName, true};
  AppendItem(out->summary.get(),
             fileChecksChosen ? reportcatalog::kFileTestsHeading : reportcatalog::kPermissionsOnlyHeading, arguments);
  // The file tests look up no catalog names: their records carry the names themselves.
  const StatusCode status = AppendCounted(ReportType::kFileTests, diskName, volumePath, log, index, nullptr, out);
  if (status != kNoErr) return status;
  AppendReportHeader(out->summary.get(), time);
  return kNoErr;
}
