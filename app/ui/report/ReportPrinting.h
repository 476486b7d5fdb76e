// The whole report printed through the print panel or saved as PDF through the save panel,
// laid out first with the progress window when it has many rows. The decisions (the layout,
// when progress shows, what a failed save leads to) are in ReportPrintLayout,
// ReportLayoutProgressPresenter and ReportSaveFlow; here are the panels.
#pragma once
#include <QString>
#include <memory>

#include "ReportPrintLayout.h"

class QWidget;

// The report laid out on US Letter pages; null when the user cancelled the layout.
std::unique_ptr<ReportPrintLayout> LayOutReportForPrinting(const ReportPrintContents& contents,
                                                           QWidget* parent = nullptr);

// Shows the print panel and prints the layout: false when the panel was cancelled or the
// printer could not be drawn on.
bool PrintReportWithPanel(const ReportPrintLayout& layout, QWidget* parent = nullptr);

// Asks for a PDF file and saves the layout there; a file that cannot be written is said by
// alert 2012 and the panel asks again. False when the user cancelled the panel.
bool SaveReportWithPanel(const ReportPrintLayout& layout, const QString& diskName, QWidget* parent = nullptr);
