// bwreportbench: how long a large report takes to render, and what the report window's rows
// cost in memory. It builds a real report log of file-test findings, one record and one details
// entry per damaged file, rendered through the bundle's own templates.
//
//   bwreportbench [--templates DIR] [--entries N] [--out DIR]
//       Times, in the same run: one walk of every entry's records through the log store (the
//       baseline), building the window's row cache, writing the plain-text report and laying
//       out and saving the PDF. Prints "<name>: <seconds> s" lines and each ratio to the walk.
//       Also "layout floor": only laying out each row's finished plain text in a document of the
//       row's width, no templates and no log, which is what any measured or printed row costs
//       at least with Qt's text layout.
//   bwreportbench [--templates DIR] [--entries N] --window empty|rows
//       Opens the report window on the log, with no rows (the Show Details cover) or with every
//       row measured, and prints "peak: <KiB> KiB", the process's peak resident memory.
// The templates are the build's bundle's unless --templates names another folder of them.
#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QThread>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "MessageLogClass.h"
#include "PlainTextReport.h"
#include "ReportDetailIndexClass.h"
#include "ReportItemFile.h"
#include "ReportPrintLayout.h"
#include "ReportRenderer.h"
#include "ReportRowCache.h"
#include "ReportWindow.h"

#ifndef BW_REPORT_TEMPLATES_DIR
#define BW_REPORT_TEMPLATES_DIR ""
#endif

namespace {

// "The resources of "::1" are damaged: ::9", summed up as "Damaged resources: ::8".
constexpr uint32_t kDamagedResourcesCode = 0x5A585A59;
constexpr double kRowWidth = 560;

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A file-tests report of entries damaged files. The log holds a few thousand distinct findings,
// which the details index lists in turn, one entry per file.
constexpr int kDistinctRecords = 2000;

struct BenchLog {
  MessageLogClass log;
  ReportDetailIndexClass index;
  explicit BenchLog(int entries) {
    log.OpenDatabase(false);
    index.Create();
    const int records = std::min(entries, kDistinctRecords);
    for (int i = 0; i < records; ++i) {
      const std::string name = "Document " + std::to_string(i) + ".rtfd";
      const std::string location = "Bench:Users:shared:Projects:" + std::to_string(i / 100) + ":";
      log.BeginRecord(kDamagedResourcesCode, 0);
      log.AppendCStringParam25(name.c_str());
      log.AppendCStringParam27(location.c_str());
      log.EndRecord();
    }
    std::vector<std::array<uint8_t, kLogKeySize>> keys;
    std::vector<uint8_t> data(8192);
    uint16_t length = 0;
    MessageLogKey key;
    for (StatusCode status = log.GetDatabase()->FindFirstRecord(kDamagedResourcesCode, 0, data.data(),
                                                                uint16_t(data.size()), &length, &key);
         status == kNoErr; status = log.GetDatabase()->FindNextRecord(kDamagedResourcesCode, 0, data.data(),
                                                                      uint16_t(data.size()), &length, &key)) {
      keys.emplace_back();
      EncodeLogKey(key, keys.back().data());
    }
    for (int i = 0; i < entries && !keys.empty(); ++i)
      index.InsertIDKeyEntry(kItemFile, uint32_t(100 + i), keys[size_t(i) % keys.size()].data(), kLogKeySize);
  }
  ~BenchLog() {
    index.DisposeTree();
    log.Dispose();
  }
};

// The baseline: every entry of the index and each of its records read through the log store.
int64_t WalkRecords(BenchLog* bench) {
  int64_t bytes = 0;
  ReportIndexKey key;
  std::vector<uint8_t> entry(8192), record(8192);
  uint16_t length = 0;
  for (int16_t move = -0x7FFF; bench->index.GetEntry(move, &key, entry.data(), uint16_t(entry.size()), &length) == kNoErr;
       move = 1) {
    std::vector<std::vector<uint8_t>> items;
    ReportDetailIndexClass::ReadEntryItems(entry.data(), length, &items);
    for (const std::vector<uint8_t>& item : items) {
      if (item.size() < kLogKeySize) continue;
      uint16_t size = 0;
      if (bench->log.GetDatabase()->SearchRecord(DecodeLogKey(item.data()), record.data(), uint16_t(record.size()),
                                                 &size) == kNoErr)
        bytes += size;
    }
  }
  return bytes;
}

std::unique_ptr<QTextDocument> RenderRow(BenchLog* bench, const ReportEntryRef& ref) {
  ReportRenderer renderer(ReportType::kFileTests, &bench->log, &bench->index, "Bench");
  if (renderer.RenderEntry(ref) != kNoErr || renderer.Output().isEmpty()) return nullptr;
  return std::unique_ptr<QTextDocument>(renderer.Output().clone());
}

long PeakResidentKiB() {
  QFile status("/proc/self/status");
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').first().toLong();
  return -1;
}

int Timings(BenchLog* bench, const QString& out) {
  double start = Now();
  const int64_t walked = WalkRecords(bench);
  const double walk = Now() - start;

  start = Now();
  ReportRowCacheControl control;
  std::vector<ReportCacheRow> rows;
  const RowCacheResult built = BuildReportRowCache(
      &bench->index, [&](const ReportEntryRef& ref) { return RenderRow(bench, ref); }, kRowWidth, &control, &rows);
  const double rowCache = Now() - start;

  std::vector<ReportEntryRef> refs;
  refs.reserve(rows.size());
  for (const ReportCacheRow& row : rows) refs.push_back(row.ref);

  ReportRenderer summaryRenderer(ReportType::kFileTests, &bench->log, &bench->index, "Bench");
  summaryRenderer.RenderSummary();
  summaryRenderer.BuildGlossary();

  start = Now();
  QString why;
  const bool textWritten = WritePlainTextReport(
      out + "/report.txt", summaryRenderer.Output().toPlainText(), refs.size(),
      [&](size_t i) {
        return RenderedRowText(ReportType::kFileTests, &bench->log, &bench->index, "Bench", nullptr, refs[i]);
      },
      &why);
  const double text = Now() - start;

  // The floor under measuring and printing rows: each row's finished text, already rendered,
  // only laid out at the row's width.
  std::vector<QString> texts;
  texts.reserve(refs.size());
  for (const ReportEntryRef& ref : refs)
    texts.push_back(RenderedRowText(ReportType::kFileTests, &bench->log, &bench->index, "Bench", nullptr, ref));
  start = Now();
  double laidOutHeight = 0;
  for (const QString& rowText : texts) {
    QTextDocument document;
    document.setUndoRedoEnabled(false);
    document.setPlainText(rowText);
    document.setTextWidth(kRowWidth);
    laidOutHeight += document.size().height();
  }
  const double layoutFloor = Now() - start;
  if (laidOutHeight <= 0) fprintf(stderr, "bwreportbench: the rows' text laid out to nothing\n");

  start = Now();
  ReportPrintContents contents;
  contents.summary = &summaryRenderer.Output();
  contents.glossary = &summaryRenderer.GlossaryText();
  contents.rowCount = refs.size();
  contents.row = [&](size_t i) { return RenderRow(bench, refs[i]); };
  ReportPrintLayout layout(contents);
  const bool pdfWritten = SaveReportPDF(layout, out + "/report.pdf", &why);
  const double pdf = Now() - start;

  printf("rows: %zu (row cache %s), %lld record bytes walked, %lld pages\n", rows.size(),
         built == RowCacheResult::kComplete ? "complete" : "incomplete", static_cast<long long>(walked),
         static_cast<long long>(layout.TotalPages()));
  if (!textWritten || !pdfWritten) fprintf(stderr, "bwreportbench: %s\n", why.toUtf8().constData());
  const struct {
    const char* name;
    double seconds;
  } figures[] = {{"walk", walk}, {"row cache", rowCache}, {"plain text", text}, {"pdf", pdf},
                 {"layout floor", layoutFloor}};
  for (const auto& f : figures) {
    printf("%s: %.3f s", f.name, f.seconds);
    if (f.seconds != walk) printf(" (%.1f x walk)", walk > 0 ? f.seconds / walk : 0.0);
    printf("\n");
  }
  return textWritten && pdfWritten && built == RowCacheResult::kComplete ? 0 : 1;
}

int Window(BenchLog* bench, bool withRows) {
  ReportWindow window(ReportType::kFileTests, &bench->log, &bench->index, "Bench");
  window.Open();
  window.show();
  QCoreApplication::processEvents();
  if (withRows) {
    bool ended = false;
    bool cancelled = false;
    QObject::connect(&window, &ReportWindow::BuildEnded, [&](bool c) {
      ended = true;
      cancelled = c;
    });
    window.ShowDetails();
    while (!ended) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QCoreApplication::processEvents();
    if (cancelled || window.CacheRowCount() != bench->index.GetEntryCount()) {
      fprintf(stderr, "bwreportbench: the rows were not all measured\n");
      return 1;
    }
    printf("rows cached: %lld\n", static_cast<long long>(window.CacheRowCount()));
  }
  printf("peak: %ld KiB\n", PeakResidentKiB());
  return 0;
}

int Usage() {
  fprintf(stderr, "usage: bwreportbench [--templates DIR] [--entries N] [--out DIR | --window empty|rows]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  int entries = 100000;
  QString templates = QStringLiteral(BW_REPORT_TEMPLATES_DIR), out, window;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    if (arg == "--entries") entries = atoi(argv[++i]);
    else if (arg == "--templates") templates = QString::fromLocal8Bit(argv[++i]);
    else if (arg == "--out") out = QString::fromLocal8Bit(argv[++i]);
    else if (arg == "--window") window = QString::fromLocal8Bit(argv[++i]);
    else return Usage();
  }
  if (templates.isEmpty() || entries <= 0 || (!window.isEmpty() && window != "empty" && window != "rows"))
    return Usage();
  ReportItemFile::SetReportFolder(templates);
  if (ReportItemFile::ReportFolderPath().isEmpty()) {
    fprintf(stderr, "bwreportbench: %s is not a folder of report templates; build them first\n",
            templates.toLocal8Bit().constData());
    return 2;
  }
  BenchLog bench(entries);
  if (!window.isEmpty()) return Window(&bench, window == "rows");
  QTemporaryDir scratch;
  if (out.isEmpty()) out = scratch.path();
  return Timings(&bench, out);
}
