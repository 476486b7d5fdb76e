// Alerts from any thread, always shown on the main thread while the requester waits, and
// numbered alerts whose texts, style and buttons come from the bundle's catalogue "Alerts".
#pragma once
#include <QString>
#include <QVariantList>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/QFAlert.h"
#include "core/StatusCodes.h"

// Set once at start-up where the system's message box is not wanted: alerts then use QFAlert.
extern std::atomic<bool> gUseAlertPanel;

// Alert styles of the catalogue.
inline constexpr int kAlertStyleWarning = 0;
inline constexpr int kAlertStyleInformational = 1;
inline constexpr int kAlertStyleCritical = 2;

// Largest catalogue file read.
inline constexpr size_t kAlertCatalogMaxBytes = 1024 * 1024;

// One entry of the catalogue; a field of the wrong type counts as missing.
struct AlertCatalogEntry {
  std::optional<QString> message;
  std::optional<QString> info;
  int64_t style = kAlertStyleWarning;
  bool hasStyle = false;
  std::optional<QString> defaultButton;
  std::optional<QString> alternateButton;
  std::optional<QString> otherButton;
  int64_t flags = 0;
};

// Looks up alert `number` in the catalogue file at path. 0 with *found telling whether there is
// an entry; otherwise the read's status, with its description in error.
int LookUpAlertCatalogEntry(const std::string& path, int32_t number, AlertCatalogEntry* entry, bool* found,
                            std::string* error);
// Every entry of the catalogue at path, by number (keys that are no decimal number are left out).
int ReadAlertCatalog(const std::string& path, std::vector<std::pair<int32_t, AlertCatalogEntry>>* entries,
                     std::string* error);

// Replaces "::n" by params[n-1] in one pass over text: inserted text is never expanded again,
// and placeholders without a parameter stay as they are.
QString ReplaceAlertPlaceholders(const QString& text, const std::vector<QString>& params);

namespace Alert {

// Any thread. A null string means none. Answers the button code (1000, 1001, 1002).
int DisplayAlertMessage(const QString& message, const QString& info, int style, const QString& defaultTitle,
                        const QString& alternateTitle, const QString& otherTitle);
// The main-thread worker: six elements (message, info, style, three titles); kParamErr for fewer.
int DisplayAlertMessageUsingParamArray(const QVariantList& params);
int DisplayAlertMessage(const QString& message);
int DisplayAlertMessage(const QString& message, int style);
int DisplayAlertMessage(const QString& message, const QString& info, int style);
int DisplayAlertMessageWithError(const QString& message, int32_t error, int style);

// Numbered alert from the main bundle's catalogue with its parameters ("::1", "::2", ...):
// the button code, or -1 when the catalogue cannot be read or has no such entry (nothing shown).
// An entry whose "Flags" has bit 0 set makes the application quit after it was answered.
int PlixAlert(int32_t number, const std::vector<QString>& params);

}  // namespace Alert
