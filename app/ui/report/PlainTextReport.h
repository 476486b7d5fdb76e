// The report as plain text: the rows of the details index in key order, each row's rendered
// text, and the plain-text report file (the summary, then "Details:" and every row).
#pragma once
#include <QString>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "ReportDetailIndexClass.h"
#include "ReportRenderer.h"

// The row of an index key in its stored form; false when the key is malformed.
bool ReportEntryRefFromKey(const ReportIndexKey& key, ReportEntryRef* ref);
// Every entry of the index in key order, at most maxRows.
std::vector<ReportEntryRef> ReportEntryRows(ReportDetailIndexClass* index, size_t maxRows = SIZE_MAX);

// The plain text of one row, rendered by a renderer of its own.
QString RenderedRowText(ReportType type, MessageLogClass* log, ReportDetailIndexClass* index,
                        const QString& diskName, ReportNameSource* names, const ReportEntryRef& row);

// Writes the report to path in UTF-8: the summary, three line ends; when there are rows,
// "Details:", two line ends and each row's text followed by two line ends. A file that was
// there already is replaced whole, so no tail of an older, longer report is left. False with
// *why in words when the file cannot be written (one log line).
bool WritePlainTextReport(const QString& path, const QString& summary, size_t rows,
                          const std::function<QString(size_t)>& rowText, QString* why);
