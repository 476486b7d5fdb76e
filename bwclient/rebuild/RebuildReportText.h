// The rebuild's report as `bwclient rebuild` prints and saves it: the summary as the report
// window shows it (its sentences, what was counted, the time and version lines), then
// "Details:" and every entry of the details index, each rendered through the report item
// templates with catalog names asked of the rebuild server; and the same report on PDF pages.
#pragma once
#include <QString>
#include <string>
#include <vector>

#include "RebuildHost.h"
#include "ReportRenderer.h"

struct PlixServerComm;

// Catalog names through the rebuild server link ('BthC' and 'FCaT').
class LinkNameSource : public ReportNameSource {
 public:
  explicit LinkNameSource(PlixServerComm* link) : mLink(link) {}
  bool NodeWithPath(uint32_t cnid, ReportCatalogNode* node) override;
  bool Node(uint32_t cnid, ReportCatalogNode* node) override;

 private:
  PlixServerComm* mLink;
};

struct ReadableReport {
  QString summary;
  std::vector<QString> rows;
};

// Makes the text machinery ready in a program without windows (the offscreen platform) and
// points the templates at the folder the build wrote them to when the program is outside the
// bundle. False when the templates cannot be found.
bool PrepareReportText(const std::string& templatesFolder);

// The report of contents: a rebuild report (type 1) or a repair report (type 2).
ReadableReport BuildReadableReport(const RebuildReportContents& contents, ReportNameSource* names);

// The lines as printed: the summary, a blank line, "Details:" and the rows.
std::string PrintedReport(const ReadableReport& report);

// Saves the report as a PDF file at path: the summary, then the rows (none split across pages),
// each page numbered. False with *why in words when the file cannot be written.
bool SaveReadableReportPDF(const ReadableReport& report, const QString& path, QString* why);
