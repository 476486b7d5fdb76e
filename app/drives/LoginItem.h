// The login item: an XDG autostart entry that starts the hardware-monitoring daemon (without a
// client process) when the user logs in, kept exactly while automatic checks are on. Ours is
// "com.zarvex.BrindlewickStarter.desktop" in the user's autostart folder naming our daemon. A
// system-wide entry of the same name is overridden by a user entry with Hidden=true. Another
// copy's starter is an entry whose program is named BrindlewickStarter or BrindlewickDaemon (in
// any case) at another path.
#pragma once
#include <string>

#include "core/StatusCodes.h"

inline constexpr char kLoginItemFileName[] = "com.zarvex.BrindlewickStarter.desktop";

// Login-item failures (the App Error codes; the OS code of 2751 is -43, of the others the same).
inline constexpr StatusCode kLoginItemNoStarter = 2751;
inline constexpr StatusCode kLoginItemAddFailed = 2752;
inline constexpr StatusCode kLoginItemRemoveFailed = 2753;

struct LoginItemPlaces {
  std::string userFolder;    // empty: $XDG_CONFIG_HOME/autostart (or ~/.config/autostart)
  std::string systemFolder = "/etc/xdg/autostart";
  std::string daemon;        // empty: the main bundle's Contents/Helpers/BrindlewickDaemon
};

class DaemonStarterApp {
 public:
  explicit DaemonStarterApp(LoginItemPlaces places = LoginItemPlaces());

  // The program the entry starts; empty when the bundle cannot be found.
  std::string path() const;
  bool exists() const;
  // Whether the entry in effect under our name starts our daemon and is not hidden.
  bool isInUserLoginItems() const;
  // The file of the first entry in effect that starts another copy's daemon; empty when none.
  std::string differentDaemonStarterInLoginItems() const;
  // Takes the entry of that file out of effect: the user's file is deleted, or, when a
  // system-wide entry of its name exists, replaced by one with Hidden=true. Whether it is out.
  bool removeFromUserLoginItems(const std::string& entryFile) const;
  // Writes our entry (atomically). Whether it was written.
  bool addToUserLoginItems() const;
  // Enables or disables: 0, or kLoginItemNoStarter / kLoginItemAddFailed / kLoginItemRemoveFailed.
  StatusCode setEnabled(bool enable) const;

  const std::string& userFolder() const { return mPlaces.userFolder; }

 private:
  LoginItemPlaces mPlaces;
};

// The login item brought in line with automatic checks, raising the App Error convention on
// failure (the application's start-up, the Hardware view and quit call it).
void LoginItemSetEnabled(bool enable);
void UpdateLoginItemState();
