// The source table of the report's item templates (ReportItemTexts.txt): one line per item
// with its number, its style and its text, from which the build writes each template as a
// rich-text file with the same styles.
#pragma once
#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

class QTextDocument;

struct ReportTemplateRow {
  int32_t number = 0;
  QString style;  // heading, title, summary, details, glossary, phrase
  QString text;   // "\n" already turned into line ends
};

// The rows of the table's text; false with *why naming the first bad line (a missing column,
// a bad number, an unknown style, a number given twice, a glossary text without its term).
bool ParseReportTemplateSource(const QString& table, std::vector<ReportTemplateRow>* rows, QString* why);

// The template of one row as a document with the row's style.
std::unique_ptr<QTextDocument> BuildReportTemplate(const ReportTemplateRow& row);
