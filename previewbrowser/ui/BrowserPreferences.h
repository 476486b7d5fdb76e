// The browser's two preferences, whether hidden items are listed and whether name extensions
// show, in the browser's own preference domain (both off unless stored), and the announcement
// of a change inside the program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "PreferenceDomain.h"

inline constexpr char kBrowserPreferenceDomain[] = "com.zarvex.BrindlewickPreview";
inline constexpr char kZPPrefShowHiddenFiles[] = "ZPPrefShowHiddenFiles";
inline constexpr char kZPPrefShowFileExtensions[] = "ZPPrefShowFileExtensions";
inline constexpr char kShowHiddenFilesPrefChangeNotification[] = "ZPShowHiddenFilesPrefChangeNotification";
inline constexpr char kShowFileExtensionsPrefChangeNotification[] = "ZPShowFileExtensionsPrefChangeNotification";
// The changed state in the announcement's user information, a Boolean.
inline constexpr char kPrefChangeStateKey[] = "state";

class BrowserPreferences {
 public:
  // folder: where the domain's file lives; empty for the user's configuration folder.
  explicit BrowserPreferences(const std::string& folder = "");

  bool showHiddenFiles() const { return read(kZPPrefShowHiddenFiles); }
  bool showFileExtensions() const { return read(kZPPrefShowFileExtensions); }
  // Stores the state and announces it in the program's notification centre (even when it
  // cannot be written: the running program follows it, and the failure is logged).
  void setShowHiddenFiles(bool state) { store(kZPPrefShowHiddenFiles, kShowHiddenFilesPrefChangeNotification, state); }
  void setShowFileExtensions(bool state) {
    store(kZPPrefShowFileExtensions, kShowFileExtensionsPrefChangeNotification, state);
  }
  const PreferenceDomain& domain() const { return mDomain; }

 private:
  bool read(const char* key) const;
  void store(const char* key, const char* notification, bool state);

  PreferenceDomain mDomain;
};

class BrowserViewController;

// Passes each announced change on to the panes: hidden items list the folder again, extensions
// redraw the names. Panes start with both off whatever is stored and follow only changes.
class PanesFollowPreferences {
 public:
  explicit PanesFollowPreferences(std::vector<BrowserViewController*> panes);
  ~PanesFollowPreferences();
  PanesFollowPreferences(const PanesFollowPreferences&) = delete;
  PanesFollowPreferences& operator=(const PanesFollowPreferences&) = delete;

 private:
  std::vector<BrowserViewController*> mPanes;
  std::vector<uint64_t> mTokens;
};
