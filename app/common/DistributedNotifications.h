// Notifications and events between the product's programs over the session bus. A
// notification is a signal (name, object, a{sv}); an event is a call without reply to the bus
// name the target program owns for its signature. Anything else arriving is dropped with one
// escaped log line.
#pragma once
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusVirtualObject>
#include <cstdint>
#include <functional>

inline constexpr const char kNotificationPath[] = "/com/zarvex/Brindlewick/Notifications";
inline constexpr const char kNotificationInterface[] = "com.zarvex.Brindlewick.Notifications";
inline constexpr const char kNotificationMember[] = "Notification";
inline constexpr const char kEventPath[] = "/com/zarvex/Brindlewick/Events";
inline constexpr const char kEventInterface[] = "com.zarvex.Brindlewick.Events";
inline constexpr const char kEventMember[] = "Event";
// Largest user info or parameter dictionary taken from the bus.
inline constexpr int kMaxBusDictionaryEntries = 64;

// Four characters read as a big-endian number ('BKrX').
constexpr uint32_t FourCharCode(const char (&text)[5]) {
  return (uint32_t(uint8_t(text[0])) << 24) | (uint32_t(uint8_t(text[1])) << 16) | (uint32_t(uint8_t(text[2])) << 8) |
         uint32_t(uint8_t(text[3]));
}
// The four characters of a code (non-printable bytes as '?').
QString FourCharText(uint32_t code);
// The bus name a program with the signature owns to receive events.
QString SignatureBusName(uint32_t signature);

// Posts a notification to every program of the session: 0; 3 (and one log line) when there is
// no session bus or the signal cannot be sent.
int32_t PostDistributedNotification(const QString& name, const QString& object, const QVariantMap& userInfo);

// A notification as received, with the process ID of its sender (0 when the bus cannot say).
struct ReceivedNotification {
  QString name;
  QString object;
  QVariantMap userInfo;
  int32_t senderPID = 0;
};
// An event as received.
struct ReceivedEvent {
  uint32_t eventClass = 0;
  uint32_t eventID = 0;
  QVariantMap parameters;  // keyword (four characters) → value
  int32_t senderPID = 0;
};

// Receives the session's notifications and, once RegisterSignature was called, the events
// addressed to that signature.
class BusReceiver : public QDBusVirtualObject {
  Q_OBJECT
 public:
  using NotificationHandler = std::function<void(const ReceivedNotification&)>;
  using EventHandler = std::function<void(const ReceivedEvent&)>;

  // Listens on connection (the session bus by default); false when there is none.
  explicit BusReceiver(QObject* parent = nullptr);
  bool Listen(const QDBusConnection& connection, NotificationHandler onNotification);
  // Owns the signature's bus name and takes events addressed to it.
  bool RegisterSignature(uint32_t signature, EventHandler onEvent);

  // The event object's side of the bus.
  QString introspect(const QString& path) const override;
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

 public slots:
  void HandleNotification(const QDBusMessage& message);

 private:
  void HandleEvent(const QDBusMessage& message);
  int32_t SenderPID(const QDBusMessage& message) const;

  QDBusConnection mConnection;
  NotificationHandler mOnNotification;
  EventHandler mOnEvent;
};

// Sends an event to the program owning the signature's bus name, without waiting for a
// reply. 0; 3 without a session bus; the bus's refusal otherwise (logged).
int32_t SendBusEvent(uint32_t signature, uint32_t eventClass, uint32_t eventID, const QVariantMap& parameters);
