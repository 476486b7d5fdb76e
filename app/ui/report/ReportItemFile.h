// The report's item templates: one rich-text file per report item number in the bundle's
// "Report" folder, loaded into a QTextDocument and filled in at its markers "::1" to "::9".
// Every text a report shows goes through here, so a report is styled by its template files.
#pragma once
#include <QString>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>

class QTextDocument;

// One argument of a template. Text that came from a disk or another process (names, paths)
// is outside text: it is inserted as it is, and no later argument replaces a marker inside it.
struct ReportArgument {
  QString text;
  bool outside = false;
};
// Arguments ::1 to ::9 (index 0 is ::1); a missing one leaves its marker in the text.
using ReportArguments = std::array<std::optional<ReportArgument>, 9>;

class ReportItemFile {
 public:
  // The bundle's "Report" folder (or the one SetReportFolder named); empty when there is none.
  static QString ReportFolderPath();
  // Makes folder the report folder of a program that runs outside the bundle; empty: the
  // bundle's again.
  static void SetReportFolder(const QString& folder);
  // The full path of a template given its file name: the name with "rtf" added when it has no
  // extension; empty when there is no folder or the extension (in any case) is not "rtf".
  static QString Path(const QString& name);
  static QString PathForNumber(int32_t item);
  static bool Exists(const QString& name);

  // The template as it is; nullptr when missing, unreadable or not a template (one log line
  // for the file as it stands). Each file is read once and copies are handed out while it stays
  // unchanged (ReportTemplateCache).
  static std::unique_ptr<QTextDocument> Load(const QString& name);
  static std::unique_ptr<QTextDocument> LoadNumber(int32_t item);
  // The template filled in: for i = 1 to 9 in order, every "::i" outside earlier outside
  // arguments is replaced by argument i, taking the marker's character format.
  static std::unique_ptr<QTextDocument> Load(const QString& name, const ReportArguments& arguments);
  static std::unique_ptr<QTextDocument> LoadNumber(int32_t item, const ReportArguments& arguments);
  // The list form: the texts fill ::1, ::2 ... in order, at most nine.
  static std::unique_ptr<QTextDocument> LoadNumber(int32_t item, std::initializer_list<ReportArgument> list);

  // The template filled in as LoadNumber fills it, added at the end of document as its own
  // text would be; false, adding nothing, when there is no template.
  static bool AppendNumber(QTextDocument* document, int32_t item, const ReportArguments& arguments);

  // Replaces the markers of document as Load does, those at start and after.
  static void Substitute(QTextDocument* document, const ReportArguments& arguments, int start = 0);
};
