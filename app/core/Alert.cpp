// Alerts and the numbered-alert catalogue.
#include "app/core/Alert.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

#include "PropertyListTree.h"
#include "common/MainBundle.h"
#include "common/MainThread.h"
#include "core/Log.h"
#include "app/core/PlixAppController.h"

// Shows alerts on the main thread and builds numbered ones from catalogue entries. PlixAlert reads
// an entry from the property list, fills its placeholders, checks its style and hands the texts to
// DisplayAlertMessage, whose shorter overloads all end in the six-argument one. That one packs the
// values into a variant list and blocks while the main thread runs
// DisplayAlertMessageUsingParamArray, which picks QFAlert or QMessageBox by this flag. Each lookup
// reads the catalogue anew, so no parsed entries are kept between alerts.
std::atomic<bool> gUseAlertPanel{false};

namespace {

std::optional<QString> StringField(const PropertyListNode& entry, const char* key) {
  const PropertyListNode* node = entry.Find(key);
  if (!node || node->kind != PropertyListNode::kString) return std::nullopt;
  return QString::fromUtf8(node->text.data(), static_cast<qsizetype>(node->text.size()));
}

std::optional<int64_t> IntegerField(const PropertyListNode& entry, const char* key) {
  const PropertyListNode* node = entry.Find(key);
  if (!node || node->kind != PropertyListNode::kInteger) return std::nullopt;
  return node->integer;
}

AlertCatalogEntry EntryFrom(const PropertyListNode& node) {
  AlertCatalogEntry entry;
  entry.message = StringField(node, "Message");
  entry.info = StringField(node, "Info");
  // hasStyle tells an entry that states style 0 from one that states none, since both end up with
  // kAlertStyleWarning.
  if (auto style = IntegerField(node, "Style")) {
    entry.style = *style;
    entry.hasStyle = true;
  }
  entry.defaultButton = StringField(node, "DefaultButton");
  entry.alternateButton = StringField(node, "AlternateButton");
  entry.otherButton = StringField(node, "OtherButton");
  entry.flags = IntegerField(node, "Flags").value_or(0);
  return entry;
}

int ReadCatalogTree(const std::string& path, PropertyListNode* root, std::string* error) {
  if (path.empty()) {
    if (error) *error = "the bundle has no alert catalogue";
    return kNoSuchEntryErr;
  }
  int status = ReadPropertyListTree(path.c_str(), kAlertCatalogMaxBytes, root, error);
  if (status != 0) return status;
  // Alerts are found by key, so any other kind of root is an error here rather than a catalogue
  // without entries.
  if (root->kind != PropertyListNode::kDictionary) {
    if (error) *error = "the property list is not a dictionary";
    return kInvalidArgumentErr;
  }
  return 0;
}

QString Nullable(const std::optional<QString>& text) { return text ? *text : QString(); }

QMessageBox::Icon IconForStyle(int style) {
  switch (style) {
    case kAlertStyleInformational:
      return QMessageBox::Information;
    case kAlertStyleCritical:
      return QMessageBox::Critical;
    default:
      return QMessageBox::Warning;
  }
}

}  // namespace

int LookUpAlertCatalogEntry(const std::string& path, int32_t number, AlertCatalogEntry* entry, bool* found,
                            std::string* error) {
  *found = false;
  PropertyListNode root;
  int status = ReadCatalogTree(path, &root, error);
  if (status != 0) return status;
  // The key is the plain decimal form: number 7 finds "7" but not "007".
  const PropertyListNode* node = root.Find(std::to_string(number));
  // An absent entry, or one that is no dictionary, is no read failure: the status is 0, found
  // stays false and entry is left untouched.
  if (!node || node->kind != PropertyListNode::kDictionary) return 0;
  *entry = EntryFrom(*node);
  *found = true;
  return 0;
}

int ReadAlertCatalog(const std::string& path, std::vector<std::pair<int32_t, AlertCatalogEntry>>* entries,
                     std::string* error) {
  entries->clear();
  PropertyListNode root;
  int status = ReadCatalogTree(path, &root, error);
  if (status != 0) return status;
  for (const auto& [key, node] : root.dictionary) {
    bool ok = false;
    int number = QString::fromStdString(key).toInt(&ok, 10);
    // Converting the number back drops keys such as "007", which parses as 7 but which
    // LookUpAlertCatalogEntry would not find under that number.
    if (!ok || std::to_string(number) != key || node.kind != PropertyListNode::kDictionary) continue;
    entries->emplace_back(number, EntryFrom(node));
  }
  return 0;
}

QString ReplaceAlertPlaceholders(const QString& text, const std::vector<QString>& params) {
  QString result;
  result.reserve(text.size());
  qsizetype i = 0;
  while (i < text.size()) {
    // A colon that starts no placeholder is copied alone and the scan moves on by one, so ":::1"
    // gives ":" followed by the first parameter.
    if (text[i] == u':' && i + 2 < text.size() && text[i + 1] == u':' && text[i + 2].isDigit()) {
      qsizetype end = i + 2;
      uint64_t number = 0;
      // The bound stops the loop once number reaches 1000000, so a long run of digits cannot
      // overflow it. Digits are taken greedily: with three parameters "::12" is number 12 and
      // stays as it is, not the first parameter followed by "2".
      while (end < text.size() && text[end].isDigit() && number < 1000000) {
        number = number * 10 + static_cast<uint64_t>(text[end].digitValue());
        ++end;
      }
      if (number >= 1 && number <= params.size()) {
        result += params[number - 1];
        i = end;
        continue;
      }
    }
    result += text[i];
    ++i;
  }
  return result;
}

namespace Alert {

int DisplayAlertMessageUsingParamArray(const QVariantList& params) {
  if (params.size() < 6) return kParamErr;
  const QString message = params[0].toString();
  const QString info = params[1].toString();
  const int style = params[2].toInt();
  const QString defaultTitle = params[3].toString();
  const QString alternateTitle = params[4].toString();
  const QString otherTitle = params[5].toString();
  if (gUseAlertPanel.load()) {
    return QFAlert::DisplayQFAlertMessage(params[0].isNull() ? QString() : message,
                                          params[1].isNull() ? QString() : info,
                                          params[3].isNull() ? QString() : defaultTitle,
                                          params[4].isNull() ? QString() : alternateTitle,
                                          params[5].isNull() ? QString() : otherTitle);
  }
  QMessageBox box;
  box.setIcon(IconForStyle(style));
  // Under Qt's default format a message that looks like markup would be rendered as rich text;
  // this shows its characters as they are.
  box.setTextFormat(Qt::PlainText);
  if (!params[0].isNull()) box.setText(message);
  if (!params[1].isNull()) box.setInformativeText(info);
  QAbstractButton* buttons[3] = {nullptr, nullptr, nullptr};
  // Each button needs the one before it: an alternate title without a default title adds nothing.
  // With no titles at all QMessageBox supplies its own OK button, and the answer is
  // kAlertDefaultReturn.
  if (!params[3].isNull()) {
    buttons[0] = box.addButton(defaultTitle, QMessageBox::AcceptRole);
    box.setDefaultButton(static_cast<QPushButton*>(buttons[0]));
    if (!params[4].isNull()) {
      buttons[1] = box.addButton(alternateTitle, QMessageBox::RejectRole);
      if (!params[5].isNull()) buttons[2] = box.addButton(otherTitle, QMessageBox::DestructiveRole);
    }
  }
  box.exec();
  QAbstractButton* clicked = box.clickedButton();
  // Unused slots are null as well, so without the null test a box that reports no clicked button
  // would match a missing alternate button.
  if (clicked && clicked == buttons[1]) return kAlertAlternateReturn;
  if (clicked && clicked == buttons[2]) return kAlertOtherReturn;
  return kAlertDefaultReturn;
}

int DisplayAlertMessage(const QString& message, const QString& info, int style, const QString& defaultTitle,
                        const QString& alternateTitle, const QString& otherTitle) {
  // Null strings travel as null variants, so "none" stays apart from an empty text.
  auto variant = [](const QString& text) { return text.isNull() ? QVariant() : QVariant(text); };
  QVariantList params{variant(message), variant(info), QVariant(style),
                      variant(defaultTitle), variant(alternateTitle), variant(otherTitle)};
  int result = -1;
  // The lambda may capture result and params by reference because this call returns only after it
  // has run. If it cannot be run, result keeps its -1, which is none of the button codes.
  if (!PerformOnMainThreadAndWait([&] { result = DisplayAlertMessageUsingParamArray(params); })) {
    WriteLogMessage("No application to show an alert: %s", EscapeLogText(message.toUtf8().constData()).c_str());
  }
  return result;
}

int DisplayAlertMessage(const QString& message) { return DisplayAlertMessage(message, QString(), kAlertStyleWarning); }

int DisplayAlertMessage(const QString& message, int style) { return DisplayAlertMessage(message, QString(), style); }

int DisplayAlertMessage(const QString& message, const QString& info, int style) {
  return DisplayAlertMessage(message, info, style, QApplication::tr("OK"), QString(), QString());
}

int DisplayAlertMessageWithError(const QString& message, int32_t error, int style) {
  return DisplayAlertMessage(message, QApplication::tr("error %1").arg(error), style);
}

int PlixAlert(int32_t number, const std::vector<QString>& params) {
  AlertCatalogEntry entry;
  bool found = false;
  std::string error;
  if (LookUpAlertCatalogEntry(MainBundleResourcePath("Alerts", "plist"), number, &entry, &found, &error) != 0) {
    WriteLogMessage("Error reading alert plist: %s", EscapeLogText(error.c_str()).c_str());
    return -1;
  }
  if (!found) return -1;
  QString message = entry.message ? ReplaceAlertPlaceholders(*entry.message, params) : QString();
  QString info = entry.info ? ReplaceAlertPlaceholders(*entry.info, params) : QString();
  // The range is tested on the 64-bit value before the cast. Cast first, 4294967298 would
  // typically become 2 and pass for a critical alert; here it falls back to a warning, as -1 or 3
  // does.
  int style = entry.style >= kAlertStyleWarning && entry.style <= kAlertStyleCritical ? static_cast<int>(entry.style)
                                                                                        : kAlertStyleWarning;
  int answer = DisplayAlertMessage(message, info, style, Nullable(entry.defaultButton), Nullable(entry.alternateButton),
                                   Nullable(entry.otherButton));
  // Tested after the answer is in, so the user has seen the alert before the application quits.
  // Other bits are ignored: flags 3 quits, flags 2 does not.
  if (entry.flags & 1) {
    // Quitting is the main thread's business, whichever thread asked for the alert.
    PerformOnMainThreadAndWait([] {
      if (PlixAppController* controller = PlixAppController::SharedAppController()) controller->QuitRunning();
    });
  }
  return answer;
}

}  // namespace Alert
