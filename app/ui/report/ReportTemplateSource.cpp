// Reading the templates' source table and styling each row into a document.
#include "ReportTemplateSource.h"

#include <QSet>
#include <QStringList>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>

namespace {

// A row with a style outside this list fails the whole table. "details" and "phrase" have no
// branch of their own in BuildReportTemplate and share its last one.
const QStringList kStyles = {"heading", "title", "summary", "details", "glossary", "phrase"};

QTextCharFormat Format(double points, bool bold) {
  QTextCharFormat format;
  format.setFontFamilies({QStringLiteral("Helvetica")});
  format.setFontPointSize(points);
  format.setFontWeight(bold ? QFont::Bold : QFont::Normal);
  return format;
}

}  // namespace

// Stops at the first bad line: rows then holds the rows before it, so they count only when the
// result is true. On success *why is not touched.
bool ParseReportTemplateSource(const QString& table, std::vector<ReportTemplateRow>* rows, QString* why) {
  rows->clear();
  QSet<int32_t> seen;
  const QStringList lines = table.split(u'\n');
  for (qsizetype i = 0; i < lines.size(); ++i) {
    const QString& line = lines[i];
    if (line.trimmed().isEmpty() || line.startsWith(u'#')) continue;
    // The number counts from 1 and includes blank lines and "#" lines, so it matches the line in
    // the table.
    const auto bad = [&](const QString& what) {
      *why = QStringLiteral("line %1: %2").arg(i + 1).arg(what);
      return false;
    };
    // Empty columns are kept by the split, so a row ending in its second tab passes here and fails
    // later for its empty text.
    const QStringList columns = line.split(u'\t');
    if (columns.size() != 3) return bad(QStringLiteral("it needs three tab-separated columns"));
    bool ok = false;
    ReportTemplateRow row;
    row.number = columns[0].toInt(&ok);
    if (!ok || row.number <= 0) return bad(QStringLiteral("\"%1\" is not an item number").arg(columns[0]));
    if (seen.contains(row.number)) return bad(QStringLiteral("item %1 is given twice").arg(row.number));
    seen.insert(row.number);
    row.style = columns[1];
    if (!kStyles.contains(row.style)) return bad(QStringLiteral("unknown style \"%1\"").arg(row.style));
    row.text = columns[2];
    // The table writes a line break as a backslash and an "n", because a real one would end the
    // row. This has to come after the split into lines.
    row.text.replace(QStringLiteral("\\n"), QStringLiteral("\n"));
    if (row.text.isEmpty()) return bad(QStringLiteral("the text is empty"));
    // The search gives -1 without a bar and 0 for an empty term; both are refused.
    if (row.style == u"glossary" && row.text.indexOf(u'|') <= 0)
      return bad(QStringLiteral("a glossary text starts with its term and a \"|\""));
    rows->push_back(row);
  }
  return true;
}

std::unique_ptr<QTextDocument> BuildReportTemplate(const ReportTemplateRow& row) {
  auto document = std::make_unique<QTextDocument>();
  document->setUndoRedoEnabled(false);
  QTextCursor cursor(document.get());
  QTextBlockFormat block;
  if (row.style == u"title") block.setAlignment(Qt::AlignHCenter);
  // A new document already has its first paragraph, so that one is formatted here and the later
  // ones as they are inserted.
  cursor.setBlockFormat(block);
  const QStringList lines = row.text.split(u'\n');
  for (qsizetype i = 0; i < lines.size(); ++i) {
    if (i > 0) cursor.insertBlock(block);
    const QString& line = lines[i];
    if (row.style == u"glossary" && i == 0) {
      // "Fork|A part|B" becomes a bold "Fork" and a plain ": A part|B": only the first bar
      // divides.
      const qsizetype bar = line.indexOf(u'|');
      cursor.insertText(line.left(bar), Format(11, true));
      cursor.insertText(QStringLiteral(": ") + line.mid(bar + 1), Format(11, false));
    } else if (row.style == u"heading") {
      cursor.insertText(line, Format(13, true));
    } else if (row.style == u"title") {
      cursor.insertText(line, Format(14, true));
    } else if (row.style == u"summary") {
      cursor.insertText(line, Format(12, false));
    } else {
      // Takes details, phrases and the lines of a glossary text after its first.
      cursor.insertText(line, Format(11, false));
    }
  }
  // Every template but a phrase ends its paragraph, so that appended items stand on lines of
  // their own.
  if (row.style != u"phrase") cursor.insertBlock(block);
  return document;
}
