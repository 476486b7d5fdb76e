// bwmakereporttemplates TABLE FOLDER: writes every report item template of the source table
// into FOLDER as NUMBER.rtf (build time, offscreen).
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QSaveFile>
#include <QTextDocument>
#include <cstdio>
#include <cstdlib>

#include "ReportTemplateSource.h"
#include "RichText.h"

// Reads the source table, parses it, then builds and writes one template file per row. Nothing is
// written until the whole table has parsed; after that the first failure ends the run and leaves
// the files already committed. The exit status is 2 for wrong arguments, 1 for a failure and 0
// when all files are written.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bwmakereporttemplates TABLE FOLDER\n");
    return 2;
  }
  // Qt picks its platform when the application object is made, so this must come first.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QGuiApplication app(argc, argv);
  QFile table(QString::fromLocal8Bit(argv[1]));
  if (!table.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "bwmakereporttemplates: cannot read %s: %s\n", argv[1], qPrintable(table.errorString()));
    return 1;
  }
  std::vector<ReportTemplateRow> rows;
  QString why;
  if (!ParseReportTemplateSource(QString::fromUtf8(table.readAll()), &rows, &why)) {
    std::fprintf(stderr, "bwmakereporttemplates: %s: %s\n", argv[1], qPrintable(why));
    return 1;
  }
  const QString folder = QString::fromLocal8Bit(argv[2]);
  if (!QDir().mkpath(folder)) {
    std::fprintf(stderr, "bwmakereporttemplates: cannot make the folder %s\n", argv[2]);
    return 1;
  }
  for (const ReportTemplateRow& row : rows) {
    // QSaveFile replaces the target only at commit, so a failed write leaves an earlier template
    // whole.
    QSaveFile file(folder + QStringLiteral("/%1.rtf").arg(row.number));
    if (!file.open(QIODevice::WriteOnly) || file.write(WriteRichText(*BuildReportTemplate(row))) < 0 ||
        !file.commit()) {
      std::fprintf(stderr, "bwmakereporttemplates: cannot write %s: %s\n", qPrintable(file.fileName()),
                   qPrintable(file.errorString()));
      return 1;
    }
  }
  return 0;
}
