// The system information block and its heading.
#include "SystemInformation.h"

#include <QTextDocument>
#include <QtGlobal>

#include "common/FoundationAdditions.h"
#include "core/Log.h"
#include "protocol/ReportItemCatalog.h"

namespace {

// Marks a text as made by this program; the flag is true only for texts from Outside().
ReportArgument Own(const QString& text) { return ReportArgument{text, false}; }
// Texts the system hands over are shown as they are.
ReportArgument Outside(const std::string& text) { return ReportArgument{QString::fromStdString(text), true}; }

QString BinaryBytes(uint64_t bytes) { return CreateFormattedByteString(bytes, 0, true); }

// A missing count shows as "N/A", whereas a count of 0 is a real value and is shown as a number.
QString Count(const std::optional<uint64_t>& value) {
  return value ? FormattedStringWithUnsignedLongLong(*value) : QString::fromLatin1(kFactUnavailable);
}

}  // namespace

// Fills the arguments by position, a[0] being ::1 in the template. A fact that is missing gets the
// "N/A" text instead of an empty place.
ReportArguments SystemInfoArguments(const SystemFacts& facts, bool bootedFromDiscOrRecovery) {
  const QString unavailable = QString::fromLatin1(kFactUnavailable);
  ReportArguments a;
  a[0] = Own(facts.installedMemory ? BinaryBytes(*facts.installedMemory) : unavailable);
  // Kernel memory is what the user cannot have of the installed memory; a user memory larger
  // than the installed memory has no such difference.
  if (facts.installedMemory && facts.userMemory && *facts.userMemory <= *facts.installedMemory)
    a[1] = Own(BinaryBytes(*facts.installedMemory - *facts.userMemory));
  else
    a[1] = Own(unavailable);
  // Free memory is added after a comma only when it is known; the user memory before it may itself
  // be "N/A".
  QString memory = facts.userMemory ? BinaryBytes(*facts.userMemory) : unavailable;
  if (facts.freeMemory) memory += QStringLiteral(", ") + CreateFormattedByteString(*facts.freeMemory, 1);
  a[2] = Own(memory);
  a[3] = Own(Count(facts.pageIns));
  a[4] = Own(Count(facts.pageOuts));
  // The suffix is independent of the answer, giving for example "Yes (CD)" or "No (CD)".
  a[5] = Own(QString(facts.runningAsRoot ? "Yes" : "No") + (bootedFromDiscOrRecovery ? " (CD)" : ""));
  a[6] = Own(facts.networkBoot ? QString(*facts.networkBoot ? "Yes" : "No") : unavailable);
  a[7] = facts.kernelVersion.empty() ? Own(unavailable) : Outside(facts.kernelVersion);
  // Settled when the program is built, not asked of the system.
  a[8] = Own(Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? QStringLiteral("Little") : QStringLiteral("Big"));
  return a;
}

// Works like the block's arguments but with the longer text for missing facts, and an empty string
// counts as missing.
ReportArguments SystemInfoHeadingArguments(const SystemFacts& facts) {
  const QString unavailable = QString::fromLatin1(kServicesUnavailable);
  ReportArguments a;
  a[0] = facts.systemVersion.empty() ? Own(unavailable) : Outside(facts.systemVersion);
  a[1] = facts.model.empty() ? Own(unavailable) : Outside(facts.model);
  // A serial number is shown only together with a model; without the model it counts as
  // unavailable even if it is known.
  a[2] = facts.model.empty() || facts.serialNumber.empty() ? Own(unavailable) : Outside(facts.serialNumber);
  return a;
}

// The caller owns the document and must allow for nullptr, which comes back when the template
// could not be loaded.
std::unique_ptr<QTextDocument> BuildSystemInfoText(const SystemFacts& facts, bool bootedFromDiscOrRecovery) {
  std::unique_ptr<QTextDocument> text = ReportItemFile::LoadNumber(
      int32_t(reportcatalog::kSystemInformation), SystemInfoArguments(facts, bootedFromDiscOrRecovery));
  if (!text) WriteLogMessage("Error generating drive info for report (%ld).\n", long(reportcatalog::kDriveInformation));
  return text;
}

// Passes a nullptr on to the caller and, unlike the block, adds no log line of its own.
std::unique_ptr<QTextDocument> BuildSystemInfoHeading(const SystemFacts& facts) {
  return ReportItemFile::LoadNumber(int32_t(reportcatalog::kSystemInformationHeading),
                                    SystemInfoHeadingArguments(facts));
}
