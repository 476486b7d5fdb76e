// How the main application steers the browser from outside: session-bus notifications (which
// volume each pane shows and how it is labelled, one pane or two and the window title, a menu
// item to enable or disable, the locked-boot-disk state, an item to reveal, quit) and the events
// addressed to the browser's signature, which do the same by keyword. Nothing is answered.
// Every message comes from another process: only this user's processes are heard, and a message
// with a required value missing, a value of the wrong kind or out of bounds is dropped with one
// log line. Main thread only.
#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <QtDBus/QDBusConnection>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/DistributedNotifications.h"
#include "common/PreviewBrowserMessages.h"

class PelomarAppController;


// The property that carries a menu item's tag, and the tag of the item the main application
// may disable.
inline constexpr char kMenuItemTagProperty[] = "menuItemTag";
inline constexpr int32_t kRemoteDisabledMenuTag = 106;
// Longest text taken from a message, in UTF-8 bytes.
inline constexpr int kMaxRemoteTextBytes = 1024;

// The presentation options after a request to add bits: unchanged on a system older than 10.6
// or one whose version could not be read (versionKnown false); otherwise the bits are added.
uint32_t AddedPresentationOptions(uint32_t current, uint32_t bits, bool versionKnown, int32_t major, int32_t minor);

class RemoteControl : public QObject {
  Q_OBJECT
 public:
  explicit RemoteControl(PelomarAppController& controller, QObject* parent = nullptr);
  ~RemoteControl() override;

  // Listens for the notifications and takes the events addressed to the browser's signature;
  // false (logged) when the bus refused either.
  bool install(const QDBusConnection& connection = QDBusConnection::sessionBus());

  // A message as it came from the bus.
  void handleNotification(const ReceivedNotification& notification);
  void handleEvent(const ReceivedEvent& event);

  // The effects.
  // pane: 1 for the right pane, any other value for the left.
  void setBrowserVolume(int32_t pane, int32_t type, const std::string& bsdName, std::optional<bool> ejectable);
  // The first item with the tag among the main menu's submenus: false when none carries it.
  bool setMenuItemState(int32_t tag, bool enabled);
  // dualPanes: 1 for two panes, 0 for one.
  void configWindow(std::optional<int32_t> dualPanes, const std::optional<QString>& title);
  void setEnvironmentInfo(bool bootedFromLockedDisk);
  void revealItem(int32_t pane, const std::string& path);
  void addPresentationOptions(uint32_t bits);
  // Closes the window, announcing the quit only when asked to; closing ends the browser.
  void quit(bool announce);

  // The presentation options asked for so far (the desktop has none to apply).
  uint32_t presentationOptions() const { return mPresentationOptions; }

 private:
  bool senderIsThisUser(int32_t pid, const QString& what) const;

  PelomarAppController& mController;
  std::unique_ptr<BusReceiver> mReceiver;
  std::optional<QDBusConnection> mConnection;
  bool mOwnsSignature = false;
  uint32_t mPresentationOptions = 0;
};
