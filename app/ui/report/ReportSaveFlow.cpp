// The save of a report to a chosen file.
#include "ReportSaveFlow.h"

QString ProposedReportFileName(const QString& diskName) {
  if (diskName.isEmpty()) return QStringLiteral("Brindlewick Report");
  return QStringLiteral("%1 %2").arg(diskName, QStringLiteral("Report"));
}

bool RunReportSave(const ReportSaveSteps& steps, const QString& diskName, const QString& bundleName) {
  const QString proposed = ProposedReportFileName(diskName);
  // Each round is ended by the user: a written file or a cancelled panel.
  for (;;) {
    const std::optional<QString> path = steps.choosePath ? steps.choosePath(proposed) : std::nullopt;
    if (!path) return false;
    QString why;
    if (steps.save && steps.save(*path, &why)) return true;
    if (steps.alert) steps.alert(kReportFileNotWrittenAlert, {QString(), QString(), QStringLiteral("30"), bundleName});
  }
}
