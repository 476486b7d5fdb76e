// The report renderer: turns the report log into text through the item templates. The summary
// is one line per message code with its record count, the glossary one entry per summary line
// in term order, and a details entry the heading of one item of the detail index, a line per
// finding about it and a closing line with its location. Catalog IDs are named through the
// rebuild server's catalog look-ups (a ReportNameSource).
#pragma once
#include <QString>
#include <QTextDocument>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "ReportItemFile.h"
#include "core/StatusCodes.h"

class GroupedInfoDatabaseClass;
class MessageLogClass;
class ReportDetailIndexClass;
class QCollator;

enum class ReportType : uint8_t { kRebuild = 1, kWrapperRepair = 2, kFileTests = 3 };

// The catalog node of an ID as the rebuild server finds it in the rebuilt catalog.
struct ReportCatalogNode {
  QString name;        // empty: no name
  uint32_t parentID = 0;
  QString path;        // the folder path the server sends with 'BthC'; empty: none
};
class ReportNameSource {
 public:
  virtual ~ReportNameSource() = default;
  // 'BthC': the node and its path. False when there is no answer (no link, a failed request).
  virtual bool NodeWithPath(uint32_t cnid, ReportCatalogNode* node) = 0;
  // 'FCaT': the node alone.
  virtual bool Node(uint32_t cnid, ReportCatalogNode* node) = 0;
};

// A node's name and parent from the catalog key and record of a look-up reply (in host order,
// as the server link hands them over): HFS Plus folder and file records (types 1, 2) take the
// key's Unicode name, HFS ones (0x100, 0x200) the Pascal name converted. False when the reply
// names nothing.
bool ReportNodeFromCatalogReply(const uint8_t* key, size_t keySize, const uint8_t* record, size_t recordSize,
                                ReportCatalogNode* node);

// A row of the report window: one index entry by its kind (0 volume, 1 folder, 2 file) and
// its form (0 catalog ID, 1 Pascal name, 2 Unicode name).
struct ReportEntryRef {
  uint8_t kind = 0;
  uint8_t form = 0;
  uint32_t cnid = 0;
  std::vector<uint8_t> pascalName;  // form 1: length byte + bytes
  std::u16string unicodeName;       // form 2
};

// Statuses of the glossary.
inline constexpr StatusCode kGlossaryTermErr = 22;
inline constexpr StatusCode kMissingSummaryTemplateErr = -43;

class ReportRenderer {
 public:
  ReportRenderer(ReportType type, MessageLogClass* log, ReportDetailIndexClass* index, QString diskName,
                 ReportNameSource* names = nullptr);
  ~ReportRenderer();
  ReportRenderer(const ReportRenderer&) = delete;
  ReportRenderer& operator=(const ReportRenderer&) = delete;

  // The whole summary into the output text, collecting the glossary's terms: 0, -43 for a
  // missing summary template, or the log's status.
  StatusCode RenderSummary(const QString& volumePath = QString());
  // The collected glossary entries, in term order, into the glossary text.
  StatusCode BuildGlossary();
  // One details entry appended to the output text. An entry that is not found adds nothing.
  StatusCode RenderEntry(const ReportEntryRef& ref);

  QTextDocument& Output() { return mOutput; }
  QTextDocument& GlossaryText() { return mGlossary; }

  // The text of argument i (1 to 9) as the last record left it (tests).
  std::optional<QString> Argument(int i) const;

 private:
  void Release();
  void SetArgument(int position, const QString& text, bool outside);
  void FillArguments(const uint8_t* record, size_t length);
  void FillCatalogIDArgument(int position, uint32_t cnid);
  void Append(int32_t item, bool* missing = nullptr);
  StatusCode RenderSummaryLine(uint32_t code);
  void AddGlossaryItem(uint32_t summaryItem);
  void RenderEntryHeader(const ReportEntryRef& ref, const std::vector<std::vector<uint8_t>>& items);
  QString FindEntryName(const std::vector<std::vector<uint8_t>>& items);

  ReportType mType;
  MessageLogClass* mLog;
  GroupedInfoDatabaseClass* mStore;
  ReportDetailIndexClass* mIndex;
  QString mDiskName;
  ReportNameSource* mNames;
  QString mVolumePath;
  ReportArguments mArguments;
  QTextDocument mOutput;
  QTextDocument mGlossary;
  std::unique_ptr<QCollator> mCollator;
  struct TermLess {
    const QCollator* collator;
    bool operator()(const QString& a, const QString& b) const;
  };
  std::optional<std::map<QString, uint32_t, TermLess>> mTerms;
};

// A document's text appended to another's end, formats kept.
void AppendDocument(QTextDocument* to, const QTextDocument& from);
