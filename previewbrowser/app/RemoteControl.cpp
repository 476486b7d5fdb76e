#include "RemoteControl.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QToolButton>
#include <limits>

#include "BrowserViewController.h"
#include "FilePath.h"
#include "MainWindowController.h"
#include "PelomarAppController.h"
#include "ProcessIdentity.h"
#include "common/Environment.h"
#include "core/Log.h"

namespace {

enum class RemoteValue { kAbsent, kTaken, kWrong };

// Text from another process made fit for a log line.
std::string RemoteLogText(const QString& text) { return EscapeLogText(text.left(64).toUtf8().constData()); }

// A whole number of any of the bus's integer kinds that fits in 32 bits.
RemoteValue TakeInteger(const QVariantMap& values, const char* key, int64_t low, int64_t high, int64_t* out) {
  const auto found = values.constFind(QString::fromLatin1(key));
  if (found == values.constEnd()) return RemoteValue::kAbsent;
  int64_t number = 0;
  switch (found->userType()) {
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::UChar:
    case QMetaType::LongLong:
      number = found->toLongLong();
      break;
    case QMetaType::UInt:
    case QMetaType::ULongLong: {
      const qulonglong unsignedNumber = found->toULongLong();
      if (unsignedNumber > static_cast<qulonglong>(std::numeric_limits<int64_t>::max())) return RemoteValue::kWrong;
      number = static_cast<int64_t>(unsignedNumber);
      break;
    }
    default:
      return RemoteValue::kWrong;
  }
  if (number < low || number > high) return RemoteValue::kWrong;
  *out = number;
  return RemoteValue::kTaken;
}

RemoteValue TakeInt32(const QVariantMap& values, const char* key, int32_t* out) {
  int64_t number = 0;
  const RemoteValue taken = TakeInteger(values, key, std::numeric_limits<int32_t>::min(),
                                  std::numeric_limits<int32_t>::max(), &number);
  if (taken == RemoteValue::kTaken) *out = static_cast<int32_t>(number);
  return taken;
}

RemoteValue TakeBool(const QVariantMap& values, const char* key, bool* out) {
  const auto found = values.constFind(QString::fromLatin1(key));
  if (found == values.constEnd()) return RemoteValue::kAbsent;
  if (found->userType() != QMetaType::Bool) return RemoteValue::kWrong;
  *out = found->toBool();
  return RemoteValue::kTaken;
}

RemoteValue TakeText(const QVariantMap& values, const char* key, QString* out) {
  const auto found = values.constFind(QString::fromLatin1(key));
  if (found == values.constEnd()) return RemoteValue::kAbsent;
  if (found->userType() != QMetaType::QString) return RemoteValue::kWrong;
  const QString text = found->toString();
  const QByteArray bytes = text.toUtf8();
  if (bytes.size() > kMaxRemoteTextBytes || bytes.contains('\0')) return RemoteValue::kWrong;
  *out = text;
  return RemoteValue::kTaken;
}

// A kernel block-device name as the volume lists keep them: printable, no '/', not "." or
// "..", shorter than a device name's room. It is only compared with the lists, never opened.
bool PlausibleBSDName(const QString& name) {
  const QByteArray bytes = name.toUtf8();
  if (bytes.isEmpty() || bytes.size() >= 128 || bytes == "." || bytes == "..") return false;
  for (char c : bytes)
    if (c <= 0x20 || c >= 0x7F || c == '/') return false;
  return true;
}

// An absolute path without "." or ".." components.
bool PlainAbsolutePath(const QString& path) {
  if (!path.startsWith(u'/')) return false;
  for (const QString& component : path.split(u'/'))
    if (component == QLatin1String(".") || component == QLatin1String("..")) return false;
  return true;
}

}  // namespace

uint32_t AddedPresentationOptions(uint32_t current, uint32_t bits, bool versionKnown, int32_t major, int32_t minor) {
  if (!versionKnown || major < 10 || (major == 10 && minor < 6)) return current;
  return current | bits;
}

RemoteControl::RemoteControl(PelomarAppController& controller, QObject* parent)
    : QObject(parent), mController(controller) {}

RemoteControl::~RemoteControl() {
  // The name goes with the receiver, so that another browser can take the events.
  mReceiver.reset();
  if (mConnection && mOwnsSignature) mConnection->unregisterService(SignatureBusName(kPreviewBrowserSignature));
}

bool RemoteControl::install(const QDBusConnection& connection) {
  mReceiver = std::make_unique<BusReceiver>();
  mConnection = connection;
  if (!mReceiver->Listen(connection, [this](const ReceivedNotification& n) { handleNotification(n); })) {
    WriteLogMessage("The remote control cannot listen: no session bus");
    return false;
  }
  if (!mReceiver->RegisterSignature(kPreviewBrowserSignature, [this](const ReceivedEvent& e) { handleEvent(e); })) {
    WriteLogMessage("The remote control cannot take events: the signature's bus name is taken");
    return false;
  }
  mOwnsSignature = true;
  return true;
}

bool RemoteControl::senderIsThisUser(int32_t pid, const QString& what) const {
  uint32_t uid = 0;
  if (pid > 0 && ReadProcessUser(pid, &uid) == 0 && uid == CurrentUserID()) return true;
  WriteLogMessage("Ignored %s from process %d, which is not this user's", RemoteLogText(what).c_str(), pid);
  return false;
}

void RemoteControl::handleNotification(const ReceivedNotification& notification) {
  const QString& name = notification.name;
  const bool known = name == QLatin1String(kSetBrowserVolumeNotification) ||
                     name == QLatin1String(kSetMenuItemStateNotification) ||
                     name == QLatin1String(kWindowConfigNotification) ||
                     name == QLatin1String(kEnvironmentInfoNotification) ||
                     name == QLatin1String(kRevealItemNotification) ||
                     name == QLatin1String(kQuitRunningNotification) ||
                     name == QLatin1String(kSetPresentationOptionNotification);
  // The session carries the other programs' notifications too: those are not for the browser.
  if (!known) return;
  if (!senderIsThisUser(notification.senderPID, name)) return;
  const QVariantMap& info = notification.userInfo;
  auto ignore = [&name](const char* why) {
    WriteLogMessage("Ignored %s: %s", RemoteLogText(name).c_str(), why);
  };

  if (name == QLatin1String(kSetBrowserVolumeNotification)) {
    QString bsdName;
    int32_t pane = 0, type = 0;
    bool ejectable = false;
    if (TakeText(info, kVolumeBSDNameKey, &bsdName) != RemoteValue::kTaken || !PlausibleBSDName(bsdName))
      return ignore("no BSD name, or not one");
    if (TakeInt32(info, kBrowserIDKey, &pane) == RemoteValue::kWrong) return ignore("the pane is not a number");
    if (TakeInt32(info, kVolumeTypeKey, &type) == RemoteValue::kWrong) return ignore("the type is not a number");
    const RemoteValue ejectableValue = TakeBool(info, kEjectableKey, &ejectable);
    if (ejectableValue == RemoteValue::kWrong) return ignore("the ejectable value is not a boolean");
    setBrowserVolume(pane, type, bsdName.toStdString(),
                     ejectableValue == RemoteValue::kTaken ? std::optional<bool>(ejectable) : std::nullopt);
  } else if (name == QLatin1String(kSetMenuItemStateNotification)) {
    int32_t tag = 0;
    bool enabled = false;
    if (TakeInt32(info, kMenuItemTagKey, &tag) != RemoteValue::kTaken) return ignore("no menu tag");
    if (TakeBool(info, kMenuItemStateKey, &enabled) != RemoteValue::kTaken) return ignore("no menu item state");
    setMenuItemState(tag, enabled);
  } else if (name == QLatin1String(kWindowConfigNotification)) {
    int32_t dual = 0;
    QString title;
    const RemoteValue dualValue = TakeInt32(info, kDualBrowserStateKey, &dual);
    const RemoteValue titleValue = TakeText(info, kWindowTitleKey, &title);
    if (dualValue == RemoteValue::kWrong || (dualValue == RemoteValue::kTaken && dual != 0 && dual != 1))
      return ignore("the pane state is neither 0 nor 1");
    if (titleValue == RemoteValue::kWrong) return ignore("the title is not a text of at most 1,024 bytes");
    configWindow(dualValue == RemoteValue::kTaken ? std::optional<int32_t>(dual) : std::nullopt,
                 titleValue == RemoteValue::kTaken ? std::optional<QString>(title) : std::nullopt);
  } else if (name == QLatin1String(kEnvironmentInfoNotification)) {
    bool locked = false;
    if (TakeBool(info, kBootDiskLockedKey, &locked) != RemoteValue::kTaken) return ignore("no locked-disk state");
    setEnvironmentInfo(locked);
  } else if (name == QLatin1String(kRevealItemNotification)) {
    QString path;
    int32_t pane = 0;
    if (TakeText(info, kRevealItemPathKey, &path) != RemoteValue::kTaken || !PlainAbsolutePath(path))
      return ignore("no absolute path");
    if (TakeInt32(info, kBrowserIDKey, &pane) == RemoteValue::kWrong) return ignore("the pane is not a number");
    revealItem(pane, path.toStdString());
  } else if (name == QLatin1String(kQuitRunningNotification)) {
    quit(false);
  } else if (name == QLatin1String(kSetPresentationOptionNotification)) {
    int64_t bits = 0;
    if (TakeInteger(info, kPresentationOptionKey, 0, std::numeric_limits<uint32_t>::max(), &bits) != RemoteValue::kTaken)
      return ignore("no option bits");
    addPresentationOptions(static_cast<uint32_t>(bits));
  }
}

void RemoteControl::handleEvent(const ReceivedEvent& event) {
  const QString what = QStringLiteral("event %1/%2").arg(FourCharText(event.eventClass), FourCharText(event.eventID));
  if (!senderIsThisUser(event.senderPID, what)) return;
  const QVariantMap& parameters = event.parameters;
  auto ignore = [&what](const char* why) { WriteLogMessage("Ignored %s: %s", RemoteLogText(what).c_str(), why); };
  if (event.eventClass != kPreviewBrowserEventClass) return ignore("unknown event class");

  switch (event.eventID) {
    case kQuitEventID: {
      bool announce = false;
      if (TakeBool(parameters, kSendQuitNotificationKeyword, &announce) == RemoteValue::kWrong)
        return ignore("the announce value is not a boolean");
      quit(announce);
      return;
    }
    case kSetBrowserVolumeEventID: {
      QString bsdName;
      int32_t pane = 0, type = 0;
      bool ejectable = false;
      if (TakeText(parameters, kBSDNameKeyword, &bsdName) != RemoteValue::kTaken || !PlausibleBSDName(bsdName))
        return ignore("no BSD name, or not one");
      if (TakeInt32(parameters, kBrowserIDKeyword, &pane) == RemoteValue::kWrong) return ignore("the pane is not a number");
      if (TakeInt32(parameters, kVolumeTypeKeyword, &type) == RemoteValue::kWrong) return ignore("the type is not a number");
      const RemoteValue ejectableValue = TakeBool(parameters, kEjectableKeyword, &ejectable);
      if (ejectableValue == RemoteValue::kWrong) return ignore("the ejectable value is not a boolean");
      setBrowserVolume(pane, type, bsdName.toStdString(),
                       ejectableValue == RemoteValue::kTaken ? std::optional<bool>(ejectable) : std::nullopt);
      return;
    }
    case kSetCommandStatusEventID: {
      int32_t tag = -1;
      bool enabled = true;
      if (TakeInt32(parameters, kCommandIDKeyword, &tag) == RemoteValue::kWrong) return ignore("the tag is not a number");
      if (TakeBool(parameters, kCommandStateKeyword, &enabled) == RemoteValue::kWrong)
        return ignore("the state is not a boolean");
      setMenuItemState(tag, enabled);
      return;
    }
    case kWindowConfigEventID: {
      int32_t dual = 0;
      QString title;
      const RemoteValue dualValue = TakeInt32(parameters, kDualBrowserStateKeyword, &dual);
      const RemoteValue titleValue = TakeText(parameters, kWindowTitleKeyword, &title);
      if (dualValue == RemoteValue::kWrong || (dualValue == RemoteValue::kTaken && dual != 0 && dual != 1))
        return ignore("the pane state is neither 0 nor 1");
      if (titleValue == RemoteValue::kWrong) return ignore("the title is not a text of at most 1,024 bytes");
      configWindow(dualValue == RemoteValue::kTaken ? std::optional<int32_t>(dual) : std::nullopt,
                   titleValue == RemoteValue::kTaken ? std::optional<QString>(title) : std::nullopt);
      return;
    }
    case kEnvironmentInfoEventID: {
      bool locked = false;
      if (TakeBool(parameters, kBootDiskLockedKeyword, &locked) != RemoteValue::kTaken)
        return ignore("no locked-disk state");
      setEnvironmentInfo(locked);
      return;
    }
    default:
      return ignore("unknown event");
  }
}

void RemoteControl::setBrowserVolume(int32_t pane, int32_t type, const std::string& bsdName,
                                     std::optional<bool> ejectable) {
  MainWindowController* window = mController.mainWindowController();
  if (!window) return;
  BrowserViewController* addressed = pane == 1 ? window->rightBrowserController() : window->leftBrowserController();
  addressed->selectVolumeByBSDName(bsdName);
  for (BrowserViewController* each : {window->leftBrowserController(), window->rightBrowserController()}) {
    each->setTypeForVolume(type, bsdName);
    if (!ejectable) continue;
    if (auto info = each->volumeInfoList().findUsingBSDName(bsdName)) info->setUnmountable(*ejectable);
  }
}

bool RemoteControl::setMenuItemState(int32_t tag, bool enabled) {
  MainWindowController* window = mController.mainWindowController();
  if (!window) return false;
  for (QAction* top : window->menuBar()->actions()) {
    QMenu* submenu = top->menu();
    if (!submenu) continue;
    for (QAction* item : submenu->actions()) {
      const QVariant itemTag = item->property(kMenuItemTagProperty);
      if (itemTag.isValid() && itemTag.toInt() == tag) {
        item->setEnabled(enabled);
        return true;
      }
    }
  }
  return false;
}

void RemoteControl::configWindow(std::optional<int32_t> dualPanes, const std::optional<QString>& title) {
  MainWindowController* window = mController.mainWindowController();
  if (!window) return;
  QToolButton* disclosure = window->disclosureButton();
  if (dualPanes && *dualPanes != (disclosure->isChecked() ? 1 : 0)) disclosure->click();
  if (title) window->setWindowTitle(*title);
}

void RemoteControl::setEnvironmentInfo(bool bootedFromLockedDisk) {
  mController.setBootedFromLockedDisk(bootedFromLockedDisk);
  MainWindowController* window = mController.mainWindowController();
  if (!window) return;
  window->leftBrowserController()->setBootedFromLockedDisk(bootedFromLockedDisk);
  window->rightBrowserController()->setBootedFromLockedDisk(bootedFromLockedDisk);
}

void RemoteControl::revealItem(int32_t pane, const std::string& path) {
  MainWindowController* window = mController.mainWindowController();
  if (!window) return;
  BrowserViewController* addressed = pane == 1 ? window->rightBrowserController() : window->leftBrowserController();
  addressed->revealFile(FilePath(path));
}

void RemoteControl::addPresentationOptions(uint32_t bits) {
  int32_t major = 0, minor = 0;
  const bool versionKnown = SystemVersion(&major, &minor, nullptr) == 0;
  mPresentationOptions = AddedPresentationOptions(mPresentationOptions, bits, versionKnown, major, minor);
}

void RemoteControl::quit(bool announce) {
  MainWindowController* window = mController.mainWindowController();
  if (!window) return;
  window->setPostQuitNotification(announce);
  window->close();
}
