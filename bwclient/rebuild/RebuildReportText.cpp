// The rebuild's readable report for the command line.
#include "RebuildReportText.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QGuiApplication>
#include <QStringList>
#include <QTextDocument>
#include <cstdlib>

#include "MessageLogClass.h"
#include "PlainTextReport.h"
#include "PlixServerComm.h"
#include "ReportDetailIndexClass.h"
#include "ReportItemFile.h"
#include "ReportPrintLayout.h"
#include "ReportSummaryText.h"

namespace {

// Turns the contents of a rebuild report into plain text for the terminal, a text file or PDF
// pages. PrepareReportText has to succeed first, since it creates the Qt application and finds the
// templates. BuildReadableReport then renders the summary and the rows, asking the name source for
// catalog names, and PrintedReport or SaveReadableReportPDF lays out the finished strings without
// going back to the server.
constexpr size_t kCatalogKeyBytes = 518;
constexpr size_t kCatalogRecordBytes = 520;

// Serves both kinds of lookup. False covers a null link, a nonzero status and a reply that does
// not parse, and the path is set only after the record has been accepted.
bool LookUp(PlixServerComm* link, uint32_t cnid, bool withPath, ReportCatalogNode* node) {
  if (!link) return false;
  std::vector<uint8_t> key(kCatalogKeyBytes), record(kCatalogRecordBytes);
  MessageBytes path;
  const int32_t status = withPath ? ServerCommLookupCatalogPath(link, cnid, key.data(), record.data(), &path)
                                  : ServerCommLookupCatalogNode(link, cnid, key.data(), record.data());
  if (status != 0) return false;
  if (!ReportNodeFromCatalogReply(key.data(), key.size(), record.data(), record.size(), node)) return false;
  // The path comes as raw UTF-16 bytes; an odd last byte is dropped, so 7 bytes give 3 units.
  // Copying avoids reading 16-bit units from an unaligned buffer.
  if (withPath && path.size() >= 2) {
    std::u16string units(path.size() / 2, u'\0');
    std::memcpy(units.data(), path.data(), units.size() * 2);
    node->path = QString::fromUtf16(units.data(), qsizetype(units.size()));
  }
  return true;
}

QString PlainText(const QTextDocument& document) {
  QString text = document.toPlainText();
  while (text.endsWith(u'\n')) text.chop(1);
  return text;
}

}  // namespace

bool LinkNameSource::NodeWithPath(uint32_t cnid, ReportCatalogNode* node) { return LookUp(mLink, cnid, true, node); }
bool LinkNameSource::Node(uint32_t cnid, ReportCatalogNode* node) { return LookUp(mLink, cnid, false, node); }

bool PrepareReportText(const std::string& templatesFolder) {
  if (!QCoreApplication::instance()) {
    // The command shows no window: the text machinery runs on the offscreen platform.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // QGuiApplication keeps a reference to argc and uses argv for as long as it lives, so these
    // are static rather than locals of this call.
    static int argc = 1;
    static char name[] = "bwclient";
    static char* argv[] = {name, nullptr};
    new QGuiApplication(argc, argv);
  }
  // A report folder that is already known wins over the one passed in.
  if (ReportItemFile::ReportFolderPath().isEmpty() && !templatesFolder.empty())
    ReportItemFile::SetReportFolder(QString::fromStdString(templatesFolder));
  return !ReportItemFile::ReportFolderPath().isEmpty();
}

ReadableReport BuildReadableReport(const RebuildReportContents& contents, ReportNameSource* names) {
  ReadableReport report;
  // A type other than 2 is treated as a rebuild report.
  const ReportType type = contents.reportType == 2 ? ReportType::kWrapperRepair : ReportType::kRebuild;
  RebuildSummaryParts parts;
  parts.type = type;
  parts.diskName = QString::fromStdString(contents.diskName);
  parts.items = contents.summaryItems;
  parts.secondArgument = QString::fromStdString(contents.summarySecondArgument);
  parts.replaceRefusal = QString::fromStdString(contents.replaceRefusal);
  for (const std::string& argument : contents.driveInfoArguments) parts.driveInfo.push_back(QString::fromStdString(argument));
  // A time of 0 or less leaves parts.time unset instead of showing the epoch.
  if (contents.reportTime > 0) parts.time = QDateTime::fromSecsSinceEpoch(contents.reportTime);
  parts.log = contents.log;
  parts.index = contents.index;
  ReportSummaryText text;
  // A summary whose counted part could not be made shows the rest.
  BuildRebuildSummary(parts, names, &text);
  report.summary = PlainText(*text.summary);
  for (const ReportEntryRef& row : ReportEntryRows(contents.index))
    report.rows.push_back(RenderedRowText(type, contents.log, contents.index, parts.diskName, names, row));
  return report;
}

std::string PrintedReport(const ReadableReport& report) {
  QString text = report.summary + QStringLiteral("\n");
  if (!report.rows.empty()) {
    text += QStringLiteral("\nDetails:\n");
    for (const QString& row : report.rows) text += QStringLiteral("\n") + row + QStringLiteral("\n");
  }
  return text.toStdString();
}

bool SaveReadableReportPDF(const ReadableReport& report, const QString& path, QString* why) {
  QTextDocument summary;
  summary.setPlainText(report.summary);
  ReportPrintContents contents;
  contents.summary = &summary;
  contents.rowCount = report.rows.size();
  // The layout asks for rows by index and receives a document of its own for each; an index past
  // the end gives an empty one.
  contents.row = [&report](size_t i) {
    auto text = std::make_unique<QTextDocument>();
    if (i < report.rows.size()) text->setPlainText(report.rows[i]);
    return text;
  };
  const ReportPrintLayout layout(contents);
  return SaveReportPDF(layout, path, why);
}
