// The print and save panels of the whole report.
#include "ReportPrinting.h"

#include <QFileDialog>
#include <QPrintDialog>
#include <QPrinter>
#include <algorithm>
#include <cstdint>

#include "ProgressWindow.h"
#include "ReportLayoutProgressPresenter.h"
#include "ReportSaveFlow.h"
#include "app/core/Alert.h"
#include "common/MainBundle.h"
#include "core/Log.h"

// The window's presenter is declared first because the view and the progress both hold its
// address; they are destroyed before it.
std::unique_ptr<ReportPrintLayout> LayOutReportForPrinting(const ReportPrintContents& contents, QWidget* parent) {
  ProgressWindowPresenter window;
  ProgressWindow view(&window, parent);
  ReportLayoutProgressPresenter progress(&window);
  auto layout = std::make_unique<ReportPrintLayout>(contents, ReportPageGeometry{}, &progress);
  if (layout->Cancelled()) return nullptr;
  return layout;
}

bool PrintReportWithPanel(const ReportPrintLayout& layout, QWidget* parent) {
  QPrinter printer(QPrinter::HighResolution);
  SetReportPageLayout(&printer, layout.Geometry());
  printer.setCollateCopies(true);
  // A range of 0 to 0 means no choice of pages. It stays so unless the panel sets one, and
  // DrawReportPages reads a last page of 0 as the report's end.
  printer.setFromTo(0, 0);
  QPrintDialog panel(&printer, parent);
  // The panel takes int page numbers, so the 64-bit total is capped.
  panel.setMinMax(1, int(std::min<int64_t>(layout.TotalPages(), INT32_MAX)));
  if (panel.exec() != QDialog::Accepted) return false;
  // The pages the panel chose (0 and 0: all of them).
  QString why;
  // A failure here is only logged; the caller gets the same false as for a cancelled panel.
  if (!DrawReportPages(layout, &printer, &why, printer.fromPage(), printer.toPage())) {
    WriteLogMessage("Unable to print the report (%s)\n", why.toUtf8().constData());
    return false;
  }
  return true;
}

// RunReportSave drives the three steps given here and decides their order. The steps refer to the
// layout without owning it, so it must live until that call returns.
bool SaveReportWithPanel(const ReportPrintLayout& layout, const QString& diskName, QWidget* parent) {
  ReportSaveSteps steps;
  steps.choosePath = [parent](const QString& proposed) -> std::optional<QString> {
    QFileDialog panel(parent, QStringLiteral("Save Report File"));
    panel.setAcceptMode(QFileDialog::AcceptSave);
    panel.setLabelText(QFileDialog::FileName, QStringLiteral("Report name:"));
    panel.setNameFilter(QStringLiteral("PDF (*.pdf)"));
    // A name typed without an extension, such as Report, becomes Report.pdf.
    panel.setDefaultSuffix(QStringLiteral("pdf"));
    panel.selectFile(proposed);
    if (panel.exec() != QDialog::Accepted || panel.selectedFiles().isEmpty()) return std::nullopt;
    return panel.selectedFiles().front();
  };
  steps.save = [&layout](const QString& path, QString* why) { return SaveReportPDF(layout, path, why); };
  steps.alert = [](int32_t number, const std::vector<QString>& params) { Alert::PlixAlert(number, params); };
  std::string bundleName = MainBundleInfoString("CFBundleName");
  return RunReportSave(steps, diskName, QString::fromStdString(bundleName));
}
