// Saving a report to a file the user chooses: the name proposed, and the loop that asks for a
// file again after a file that could not be written (alert 2012) until one is written or the
// user cancels. The panels and the alert are the window's; the decisions are here.
#pragma once
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

// The alert that says the report file could not be written.
inline constexpr int32_t kReportFileNotWrittenAlert = 2012;

// "<disk> Report", or "Brindlewick Report" without a disk name.
QString ProposedReportFileName(const QString& diskName);

struct ReportSaveSteps {
  // The save panel: the chosen path, nothing when the user cancelled.
  std::function<std::optional<QString>(const QString& proposedName)> choosePath;
  // Writes the report at path: false with *why in words.
  std::function<bool(const QString& path, QString* why)> save;
  // Shows a numbered alert with its parameters.
  std::function<void(int32_t number, const std::vector<QString>& params)> alert;
};

// True once the report was saved; false when the user cancelled a save panel.
bool RunReportSave(const ReportSaveSteps& steps, const QString& diskName, const QString& bundleName);
