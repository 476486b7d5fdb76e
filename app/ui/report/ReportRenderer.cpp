// The report renderer: summary lines, the glossary and details entries from the report log.
#include "ReportRenderer.h"

#include <QCollator>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocumentFragment>
#include <QTextFragment>
#include <cstring>

#include "MessageLogClass.h"
#include "ReportDetailIndexClass.h"
#include "common/FoundationAdditions.h"
#include "core/ByteOrder.h"
#include "core/Log.h"
#include "hfs/BTreeStatus.h"
#include "hfs/HFSKeys.h"
#include "names/TextEncodings.h"
#include "protocol/ReportItemCatalog.h"

namespace {

// Buffer sizes are handed to the store and the index as uint16_t, so this must stay below 65536.
constexpr size_t kBufferSize = 8192;
// A template has nine arguments, numbered from 1. Parameters fill them by position, while 6 and 7
// also take the folder and file words, 8 the record count and 9 the location.
constexpr size_t kMaxArgumentParams = 9;
// Summary codes whose folder and file words follow the first record's second parameter.
constexpr uint32_t kPlistCountCode = 0x5A0A5A0B;
constexpr uint32_t kResourceTotalCode = 0x5A105A11;

// Unpaired surrogates become U+FFFD, so that a damaged name still shows.
QString FromUnits(const char16_t* units, size_t count) {
  QString text(reinterpret_cast<const QChar*>(units), qsizetype(count));
  // A proper pair is stepped over as a whole. D83D DE00 stays as it is, while D83D followed by
  // 0041 becomes FFFD 0041; the length never changes.
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
      ++i;
    } else if (c.isSurrogate()) {
      text[i] = QChar(QChar::ReplacementCharacter);
    }
  }
  return text;
}

// A count + UTF-16 name in host order, bounded by the parameter.
QString UnicodeParam(const uint8_t* data, uint16_t length) {
  if (length < 2) return {};
  // The stored count is not relied on: in a parameter of 10 bytes a count of 6 is cut to the 4
  // units that follow it.
  const size_t count = std::min<size_t>(LoadU16(data), (length - 2u) / 2u);
  std::u16string units(count, u'\0');
  if (count) std::memcpy(units.data(), data + 2, count * 2);
  return FromUnits(units.data(), units.size());
}

QString CStringParam(const uint8_t* data, uint16_t length) {
  const char* text = reinterpret_cast<const char*>(data);
  // The search for the terminating zero stops at the parameter's end, so a text that fills its
  // parameter needs no terminator.
  return QString::fromUtf8(text, qsizetype(strnlen(text, length)));
}

QString PascalUTF8Param(const uint8_t* data, uint16_t length) {
  if (length < 1) return {};
  // The first byte is the length, limited to the bytes behind it: 9 in a parameter of 6 bytes
  // reads 5.
  const size_t count = std::min<size_t>(data[0], length - 1u);
  return QString::fromUtf8(reinterpret_cast<const char*>(data + 1), qsizetype(count));
}

// The name is copied first so that the converter sees a length byte already limited to the
// parameter. A name that can't be converted comes back empty, which FillArguments takes as nothing
// to set.
QString PascalHFSParam(const uint8_t* data, uint16_t length) {
  if (length < 1) return {};
  uint8_t name[256] = {};
  const size_t count = std::min<size_t>(data[0], length - 1u);
  name[0] = uint8_t(count);
  std::memcpy(name + 1, data + 1, count);
  uint16_t unicode[256] = {};
  if (ConvertPascalToUnicode(name, unicode) != kNoErr) return {};
  const size_t units = std::min<size_t>(unicode[0], 255);
  return FromUnits(reinterpret_cast<const char16_t*>(unicode + 1), units);
}

// The plain text of an item, without its paragraph end.
QString PlainItemText(int32_t item) {
  std::unique_ptr<QTextDocument> document = ReportItemFile::LoadNumber(item);
  if (!document) return {};
  QString text = document->toPlainText();
  while (text.endsWith(u'\n')) text.chop(1);
  return text;
}

// A return inside a name would break the line it is put in. Such names exist: a Mac folder's
// custom icon file is called Icon followed by a return.
QString WithoutReturns(QString text) { return text.replace(u'\r', u' '); }

// These types go to argument 9 wherever they stand in the record.
bool IsLocationType(uint16_t type) {
  return type == kParamPascalLocation || type == kParamUnicodeLocation || type == kParamLocation;
}

}  // namespace

// The node is emptied first, so a refused reply leaves nothing of an earlier one. Types 1 and 2
// are the folder and file records of HFS Plus, 0x100 and 0x200 those of HFS; thread records and
// others are refused.
bool ReportNodeFromCatalogReply(const uint8_t* key, size_t keySize, const uint8_t* record, size_t recordSize,
                                ReportCatalogNode* node) {
  *node = ReportCatalogNode{};
  if (!key || !record || recordSize < 2) return false;
  const uint16_t type = LoadU16(record);
  if (type == 1 || type == 2) {
    if (keySize < hfskey::kPlusCatName) return false;
    node->parentID = LoadU32(key + hfskey::kPlusCatParentID);
    // The name is limited by its stored length, by the 255 units HFS Plus allows and by the key
    // itself: 20 bytes behind the name's offset hold at most 10 units.
    const size_t count =
        std::min<size_t>({LoadU16(key + hfskey::kPlusCatNameLength), 255, (keySize - hfskey::kPlusCatName) / 2});
    std::u16string units(count, u'\0');
    for (size_t i = 0; i < count; ++i) units[i] = char16_t(LoadU16(key + hfskey::kPlusCatName + 2 * i));
    node->name = FromUnits(units.data(), units.size());
    return true;
  }
  if (type == 0x100 || type == 0x200) {
    // At least the name's length byte must be there, so a key ending right at the offset is
    // refused too.
    if (keySize <= hfskey::kHFSCatName) return false;
    node->parentID = LoadU32(key + hfskey::kHFSCatParentID);
    node->name = PascalHFSParam(key + hfskey::kHFSCatName, uint16_t(std::min<size_t>(keySize - hfskey::kHFSCatName, 256)));
    return true;
  }
  return false;
}

// The first paragraph added continues the last one of the target. A caller that wants it on a line
// of its own has to insert a block before.
void AppendDocument(QTextDocument* to, const QTextDocument& from) {
  QTextCursor cursor(to);
  cursor.movePosition(QTextCursor::End);
  cursor.insertFragment(QTextDocumentFragment(&from));
}

// Two terms for which neither is less are one key to the map, so Apple and apple share an entry.
bool ReportRenderer::TermLess::operator()(const QString& a, const QString& b) const {
  return collator->compare(a, b) < 0;
}

// Without a log there is no store, and RenderSummary and RenderEntry then return kParamErr.
ReportRenderer::ReportRenderer(ReportType type, MessageLogClass* log, ReportDetailIndexClass* index,
                               QString diskName, ReportNameSource* names)
    : mType(type),
      mLog(log),
      mStore(log ? log->GetDatabase() : nullptr),
      mIndex(index),
      mDiskName(std::move(diskName)),
      mNames(names),
      mCollator(std::make_unique<QCollator>()) {
  // Terms sort as words do, letter case aside; terms that differ only in case are one entry.
  mCollator->setCaseSensitivity(Qt::CaseInsensitive);
  mOutput.setUndoRedoEnabled(false);
  mGlossary.setUndoRedoEnabled(false);
}

ReportRenderer::~ReportRenderer() = default;

// The position counts from 1, as in the templates. What RenderEntry filled in can be read until
// the next Release.
std::optional<QString> ReportRenderer::Argument(int i) const {
  if (i < 1 || i > 9 || !mArguments[i - 1]) return std::nullopt;
  return mArguments[i - 1]->text;
}

void ReportRenderer::Release() { mArguments = ReportArguments{}; }

// The position must be 1 to 9; it is not checked here. The outside flag is set for names and texts
// taken from the disk or the log, and not for numbers or the report's own wording.
void ReportRenderer::SetArgument(int position, const QString& text, bool outside) {
  mArguments[position - 1] = ReportArgument{WithoutReturns(text), outside};
}

void ReportRenderer::Append(int32_t item, bool* missing) {
  const bool appended = ReportItemFile::AppendNumber(&mOutput, item, mArguments);
  if (missing) *missing = !appended;
}

// Catalog IDs below 16 are reserved and get their names from the report's items. ID 2 is the
// exception: it is the root folder, which has a real name on the disk and is looked up like any
// other.
void ReportRenderer::FillCatalogIDArgument(int position, uint32_t cnid) {
  QString name;
  ReportCatalogNode node;
  bool outside = false;
  if (cnid <= 15 && cnid != 2) {
    name = PlainItemText(int32_t(reportcatalog::ReservedNameItem(cnid)));
  } else if (mNames && mNames->NodeWithPath(cnid, &node)) {
    name = node.name;
    outside = true;
  }
  if (name.isEmpty()) {
    name = QStringLiteral("bad name");
    outside = false;
  }
  SetArgument(position, name, outside);
  // A parent ID of 1 marks the root folder, whose name is the volume's, so it replaces whatever
  // location is there. In the other cases a location already set is kept; an empty one gets the
  // node's path, or the disk's name when there is no path.
  if (node.parentID == 1) SetArgument(9, name, outside);
  else if (!node.path.isEmpty() && !mArguments[8]) SetArgument(9, node.path, true);
  else if (!mArguments[8]) SetArgument(9, mDiskName, true);
}

// Arguments the record doesn't set keep their values, so across several records of one entry the
// name and the location carry over until a record replaces them.
void ReportRenderer::FillArguments(const uint8_t* record, size_t length) {
  std::vector<LogParam> params;
  ReadLogParams(record, length, kMaxArgumentParams, &params);  // a cut record gives its whole parameters
  for (size_t i = 0; i < params.size() && i < kMaxArgumentParams; ++i) {
    const LogParam& p = params[i];
    // A number, a location and a name in this order fill arguments 1, 9 and 3: the location leaves
    // its place empty and the name doesn't move up.
    const int position = IsLocationType(p.type) ? 9 : int(i) + 1;
    switch (p.type) {
      case kParamUInt64:
        // Here and in the other number cases a parameter too short for its type is skipped,
        // leaving the argument as it was.
        if (p.length >= 8) SetArgument(position, FormattedStringWithUnsignedLongLong(LoadU64(p.data)), false);
        break;
      case kParamUInt32:
        if (p.length >= 4) SetArgument(position, FormattedStringWithUnsignedLongLong(LoadU32(p.data)), false);
        break;
      case 5:
        if (p.length >= 2) SetArgument(position, FormattedStringWithUnsignedLongLong(LoadU16(p.data)), false);
        break;
      case 7:
        if (p.length >= 1) SetArgument(position, FormattedStringWithUnsignedLongLong(p.data[0]), false);
        break;
      case kParamSInt64:
        if (p.length >= 8) SetArgument(position, FormattedStringWithLongLong(int64_t(LoadU64(p.data))), false);
        break;
      case kParamSInt32:
        if (p.length >= 4) SetArgument(position, FormattedStringWithLongLong(int32_t(LoadU32(p.data))), false);
        break;
      case 6:
        // The cast to the signed type comes before the widening, so the bytes of 0xFFFE show as -2
        // and not 65534.
        if (p.length >= 2) SetArgument(position, FormattedStringWithLongLong(int16_t(LoadU16(p.data))), false);
        break;
      case 8:
        if (p.length >= 1) SetArgument(position, FormattedStringWithLongLong(int8_t(p.data[0])), false);
        break;
      case kParamReportItem:
        // The parameter is an item number, and that item's text becomes the argument.
        if (p.length >= 4) SetArgument(position, PlainItemText(int32_t(LoadU32(p.data))), false);
        break;
      case kParamFileID:
      case kParamFolderID:
      case kParamVolumeID:
        // IDs are turned into names only in a rebuild report; in others the argument is left
        // alone.
        if (mType == ReportType::kRebuild && p.length >= 4) FillCatalogIDArgument(position, LoadU32(p.data));
        break;
      case kParamPascalFileName: {
        const QString text = PascalUTF8Param(p.data, p.length);
        // A name that decodes to nothing doesn't replace an earlier value. The Unicode and C
        // string cases below set their argument even when the text is empty.
        if (!text.isEmpty()) SetArgument(position, text, true);
        break;
      }
      case kParamPascalFileName2:
      case kParamPascalFolderName:
      case kParamPascalVolumeName:
      case kParamPascalLocation: {
        const QString text = PascalHFSParam(p.data, p.length);
        if (!text.isEmpty()) SetArgument(position, text, true);
        break;
      }
      case kParamUnicodeFileName:
      case kParamUnicodeFileName2:
      case kParamUnicodeFolderName:
      case kParamUnicodeVolumeName:
      case kParamUnicodeLocation: SetArgument(position, UnicodeParam(p.data, p.length), true); break;
      case kParamLongText: {
        // The parameter only leads to the text, which the log holds. If the log doesn't find it,
        // the argument is left as it was.
        const std::string* text = mLog ? mLog->LongTextOf(p.data, p.length) : nullptr;
        if (text) SetArgument(position, QString::fromUtf8(text->data(), qsizetype(text->size())), true);
        break;
      }
      case kParamShortCString:
      case kParamFileName:
      case kParamFolderName:
      case kParamVolumeName:
      case kParamLocation:
      case 28: SetArgument(position, CStringParam(p.data, p.length), true); break;
      default: break;  // unknown types leave their argument as it is
    }
  }
}

// Each message code in the log gives one summary line, in ascending order, and may add a glossary
// term. The terms gathered here are used up by BuildGlossary, which therefore has to come after.
StatusCode ReportRenderer::RenderSummary(const QString& volumePath) {
  if (!mStore) return kParamErr;
  mVolumePath = volumePath;
  mTerms.emplace(TermLess{mCollator.get()});
  uint32_t code = 0;
  StatusCode status = mStore->GetNextMessageCode(0, &code);
  if (status != kNoErr) return status;
  const int64_t records = mStore->GetRecordCount();
  // Code 0 ends the walk. The record count bounds it as well, since there can't be more different
  // codes than records.
  for (int64_t seen = 0; code != 0 && seen <= records; ++seen) {
    status = RenderSummaryLine(code);
    if (status != kNoErr) return status;
    // The low half of a code is the number of its summary item.
    AddGlossaryItem(code & 0xFFFF);
    uint32_t next = 0;
    status = mStore->GetNextMessageCode(code, &next);
    if (status != kNoErr) return status;
    if (next <= code) break;  // the walk only goes up
    code = next;
  }
  return kNoErr;
}

// The arguments are filled in layers, later ones replacing earlier ones: first the folder and file
// words and the count, then the parameters of the code's first record. For the two special codes
// the words come last, because they depend on that record.
StatusCode ReportRenderer::RenderSummaryLine(uint32_t code) {
  const uint32_t count = mStore->CountRecords(code);
  if (count == 0) return kNoErr;
  const bool special = code == kPlistCountCode || code == kResourceTotalCode;
  if (!special) {
    SetArgument(7, count == 1 ? QStringLiteral("File") : QStringLiteral("Files"), false);
    SetArgument(6, count == 1 ? QStringLiteral("Folder") : QStringLiteral("Folders"), false);
  }
  std::vector<uint8_t> record(kBufferSize);
  uint16_t length = 0;
  const StatusCode status = mStore->FindFirstRecord(code, 0, record.data(), uint16_t(record.size()), &length, nullptr);
  if (status != kNoErr) return status;
  const size_t size = std::min<size_t>(length, record.size());
  SetArgument(8, FormattedStringWithUnsignedLongLong(count), false);
  FillArguments(record.data(), size);
  if (special) {
    // For the special codes the number that decides between File and Files is the second
    // parameter, read as 8 bytes or else as 4. A missing or shorter one counts as 0 and gives the
    // plural.
    std::vector<LogParam> params;
    ReadLogParams(record.data(), size, 2, &params);
    uint64_t value = 0;
    if (params.size() >= 2) {
      const LogParam& p = params[1];
      if (p.length >= 8) value = LoadU64(p.data);
      else if (p.length >= 4) value = LoadU32(p.data);
    }
    SetArgument(7, value == 1 ? QStringLiteral("File") : QStringLiteral("Files"), false);
    SetArgument(6, value == 1 ? QStringLiteral("Folder") : QStringLiteral("Folders"), false);
  }
  bool missing = false;
  // A code holds two item numbers: 0x5A105A11 has the summary item 0x5A11 in its low half and the
  // details item 0x5A10, used by RenderEntry, in its high half.
  Append(int32_t(code & 0xFFFF), &missing);
  Release();
  // A missing template ends the whole summary with an error, since RenderSummary stops at the
  // first failed line.
  return missing ? kMissingSummaryTemplateErr : kNoErr;
}

// The glossary text of a summary item is the item numbered one higher. Having none is normal and
// passes silently; one whose term is blank is logged and left out.
void ReportRenderer::AddGlossaryItem(uint32_t summaryItem) {
  std::unique_ptr<QTextDocument> entry = ReportItemFile::LoadNumber(int32_t(summaryItem + 1));
  if (!entry || entry->isEmpty()) return;
  const QTextBlock first = entry->begin();
  // The term is the first run of equal format in the first paragraph, so it ends where the format
  // changes. It is cut to 256 characters when stored.
  const QString term = first.begin().atEnd() ? QString() : first.begin().fragment().text();
  if (term.trimmed().isEmpty()) {
    WriteLogMessage("Error creating glossary item %ld.\n", long(summaryItem));
    return;
  }
  // The first item under a term wins.
  mTerms->emplace(term.left(256), summaryItem + 1);
}

// The map is already in the collator's order, so the entries are simply appended. Dropping the
// terms afterwards makes a second call do nothing.
StatusCode ReportRenderer::BuildGlossary() {
  if (!mTerms) return kNoErr;
  for (const auto& [term, item] : *mTerms) {
    std::unique_ptr<QTextDocument> entry = ReportItemFile::LoadNumber(int32_t(item));
    if (entry) AppendDocument(&mGlossary, *entry);
  }
  mTerms.reset();
  return kNoErr;
}

// The items are tried in order and the first file, folder or volume name found is taken. Items too
// short for a log key and records that can't be read are passed over; an empty result makes the
// header show [Unknown].
QString ReportRenderer::FindEntryName(const std::vector<std::vector<uint8_t>>& items) {
  std::vector<uint8_t> record(kBufferSize);
  for (const std::vector<uint8_t>& item : items) {
    if (item.size() < kLogKeySize) continue;
    uint16_t length = 0;
    if (mStore->SearchRecord(DecodeLogKey(item.data()), record.data(), uint16_t(record.size()), &length) != kNoErr)
      continue;
    std::vector<LogParam> params;
    ReadLogParams(record.data(), std::min<size_t>(length, record.size()), kMaxArgumentParams, &params);
    for (const LogParam& p : params)
      if (p.type == kParamFileName || p.type == kParamFolderName || p.type == kParamVolumeName)
        return CStringParam(p.data, p.length);
  }
  return {};
}

// The name comes from the entry itself in forms 1 and 2. Otherwise a rebuild report asks the
// catalog by ID, and other reports take the disk's name for a volume or search the entry's
// records.
void ReportRenderer::RenderEntryHeader(const ReportEntryRef& ref, const std::vector<std::vector<uint8_t>>& items) {
  QString name;
  bool outside = true;
  if (ref.form == 1) {
    name = ref.pascalName.empty() ? QString() : PascalUTF8Param(ref.pascalName.data(), uint16_t(ref.pascalName.size()));
  } else if (ref.form == 2) {
    name = FromUnits(ref.unicodeName.data(), ref.unicodeName.size());
  } else if (mType == ReportType::kRebuild) {
    ReportCatalogNode node;
    if (ref.cnid <= 15 && ref.cnid != 2) {
      name = PlainItemText(int32_t(reportcatalog::ReservedNameItem(ref.cnid)));
      outside = false;
    } else if (mNames && mNames->Node(ref.cnid, &node)) {
      name = node.name;
    }
    if (name.isEmpty()) {
      // Without a name the heading would show its bare marker.
      name = QStringLiteral("bad name");
      outside = false;
    }
  } else if (ref.kind == kItemVolume) {
    name = mDiskName;
  } else {
    name = FindEntryName(items);
    if (name.isEmpty()) {
      name = QStringLiteral("[Unknown]");
      outside = false;
    }
  }
  const uint32_t heading = ref.kind == kItemVolume   ? reportcatalog::kEntryHeadingVolume
                           : ref.kind == kItemFolder ? reportcatalog::kEntryHeadingFolder
                                                     : reportcatalog::kEntryHeadingFile;
  // The heading gets arguments of its own, with the name as the first, so it doesn't disturb those
  // being prepared for the records.
  ReportArguments arguments;
  arguments[0] = ReportArgument{WithoutReturns(name), outside};
  ReportItemFile::AppendNumber(&mOutput, int32_t(heading), arguments);
  // The details templates find the entry's name in argument 2, unless a record's own second
  // parameter replaces it. This is why the header has to be rendered before the records.
  SetArgument(2, name, outside);
}

// An entry is found in the index by a key of its own form, and the index gives the log keys of its
// records. Each record is then rendered with its details item between the header and a closing.
StatusCode ReportRenderer::RenderEntry(const ReportEntryRef& ref) {
  if (!mStore || !mIndex) return kParamErr;
  // Arguments left by the previous entry would otherwise show up here, its location above all.
  Release();
  ReportIndexKey key;
  if (ref.form == 2) {
    key = MakeUnicodeIndexKey(ref.kind, reinterpret_cast<const uint16_t*>(ref.unicodeName.data()),
                              ref.unicodeName.size());
  } else if (ref.form == 1) {
    uint8_t name[256] = {};
    // The length byte is limited to the bytes present, so 12 in a name of 8 bytes including the
    // length copies 7.
    const size_t count = ref.pascalName.empty() ? 0 : std::min<size_t>(ref.pascalName[0], ref.pascalName.size() - 1);
    name[0] = uint8_t(count);
    if (count) std::memcpy(name + 1, ref.pascalName.data() + 1, count);
    key = MakePascalIndexKey(ref.kind, name);
  } else {
    key = MakeIDIndexKey(ref.kind, ref.cnid);
  }
  std::vector<uint8_t> entry(kBufferSize);
  uint16_t entryLength = 0;
  // An entry that isn't in the index, is larger than the buffer or can't be split into items adds
  // nothing to the output and is no error.
  if (mIndex->SearchEntry(key, entry.data(), uint16_t(entry.size()), &entryLength) != kNoErr) return kNoErr;
  if (entryLength > entry.size()) return kNoErr;
  std::vector<std::vector<uint8_t>> items;
  if (!ReportDetailIndexClass::ReadEntryItems(entry.data(), entryLength, &items)) return kNoErr;
  RenderEntryHeader(ref, items);
  std::vector<uint8_t> record(kBufferSize);
  StatusCode last = kNoErr;
  for (const std::vector<uint8_t>& item : items) {
    if (item.size() < kLogKeySize) continue;
    const MessageLogKey logKey = DecodeLogKey(item.data());
    uint16_t length = 0;
    last = mStore->SearchRecord(logKey, record.data(), uint16_t(record.size()), &length);
    // An unreadable record is skipped and the others still appear. The status kept is that of the
    // record tried last, and it decides below whether the closing is added.
    if (last != kNoErr) continue;
    FillArguments(record.data(), std::min<size_t>(length, record.size()));
    Append(int32_t(logKey.messageCode >> 16));
  }
  if (last == kNoErr && !items.empty()) {
    // The volume's closing is for entries known by ID 1 or 2. An entry with a name of its own, or
    // with ID 3 or higher, gets the closing that states a location.
    if (ref.form != 0 || ref.cnid > 2) {
      ReportArguments location;
      // Only the location is handed on, so the closing can't pick up numbers or names of the last
      // record.
      location[8] = mArguments[8];
      ReportItemFile::AppendNumber(&mOutput, int32_t(reportcatalog::kEntryClosing), location);
    } else {
      ReportItemFile::AppendNumber(&mOutput, int32_t(reportcatalog::kEntryClosingVolume), ReportArguments{});
    }
    return kNoErr;
  }
  // A record, index or log that isn't there leaves the entry without its closing but is not
  // reported; other failures go to the caller.
  if (last == kBTRecordNotFoundErr || last == kIndexNotFoundErr || last == kLogNotFoundErr) return kNoErr;
  return last;
}
