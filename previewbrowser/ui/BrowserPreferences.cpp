// The browser's preferences.
#include "BrowserPreferences.h"

#include "BrowserViewController.h"
#include "common/NotificationCenter.h"
#include "core/Log.h"

// Keeps on/off preferences in a stored domain and tells the panes when one changes. store sets the
// value, writes it out and posts the new state; PanesFollowPreferences hears that and hands it to
// its panes. It holds plain pointers, so the panes must outlive it.
BrowserPreferences::BrowserPreferences(const std::string& folder) : mDomain(kBrowserPreferenceDomain, folder) {
  mDomain.Load();
}

bool BrowserPreferences::read(const char* key) const {
  bool value = false;  // the registered default
  // A key that is missing or cannot be read as a boolean counts as off.
  return mDomain.GetBoolean(key, &value) && value;
}

void BrowserPreferences::store(const char* key, const char* notification, bool state) {
  mDomain.SetBoolean(key, state);
  std::string error;
  // A failed write is only logged; the notification still goes out, so the panes follow the new
  // state.
  if (!mDomain.Synchronize(&error))
    WriteLogMessage("preference %s could not be stored in %s: %s\n", key, EscapeLogText(mDomain.FilePath().c_str()).c_str(),
                    EscapeLogText(error.c_str()).c_str());
  NotificationCenter::Default().PostNotification({notification, nullptr, {{kPrefChangeStateKey, state}}});
}

PanesFollowPreferences::PanesFollowPreferences(std::vector<BrowserViewController*> panes) : mPanes(std::move(panes)) {
  auto& center = NotificationCenter::Default();
  // Panes hear of changes only; no current value is handed over here.
  mTokens.push_back(center.AddObserver(kShowHiddenFilesPrefChangeNotification, nullptr, [this](const Notification& n) {
    for (auto* pane : mPanes) pane->setShowHiddenFiles(n.userInfo.value(kPrefChangeStateKey).toBool());
  }));
  mTokens.push_back(
      center.AddObserver(kShowFileExtensionsPrefChangeNotification, nullptr, [this](const Notification& n) {
        for (auto* pane : mPanes) pane->setShowFileExtensions(n.userInfo.value(kPrefChangeStateKey).toBool());
      }));
}

PanesFollowPreferences::~PanesFollowPreferences() {
  // The callbacks capture this, so they must be gone before the object is.
  for (auto token : mTokens) NotificationCenter::Default().RemoveObserver(token);
}
