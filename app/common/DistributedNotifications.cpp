// Session-bus notifications and events.
#include "common/DistributedNotifications.h"

#include <QtDBus/QDBusArgument>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusConnectionInterface>
#include <QtDBus/QDBusMetaType>

#include "core/Log.h"

namespace {

// Text from the bus made fit for a log line.
std::string Escaped(const QString& text) { return EscapeLogText(text.left(256).toUtf8().constData()); }

// An a{sv} argument as a map, or false for anything else or too many entries.
bool TakeDictionary(const QVariant& argument, QVariantMap* map) {
  // A map sent from within this process can arrive as a plain QVariantMap; one read off the wire
  // arrives as a QDBusArgument and must be unpacked by hand.
  if (argument.userType() == QMetaType::QVariantMap) {
    *map = argument.toMap();
  } else if (argument.canConvert<QDBusArgument>()) {
    const QDBusArgument arg = argument.value<QDBusArgument>();
    // The signature is compared before beginMap, because the loop below reads each entry as a
    // string and a variant and would misread a map of another shape.
    if (arg.currentType() != QDBusArgument::MapType || arg.currentSignature() != QLatin1String("a{sv}")) return false;
    map->clear();
    arg.beginMap();
    while (!arg.atEnd()) {
      // The count is tested before the next entry is read: 64 entries pass, and a 65th ends the
      // read with false. The map keeps what was read until then, so callers must discard it on
      // failure.
      if (map->size() >= kMaxBusDictionaryEntries) {
        arg.endMap();
        return false;
      }
      QString key;
      QDBusVariant value;
      arg.beginMapEntry();
      arg >> key >> value;
      arg.endMapEntry();
      // A repeated key replaces its earlier value and does not raise the size the limit looks at.
      map->insert(key, value.variant());
    }
    arg.endMap();
  } else {
    return false;
  }
  // This repeats the limit for the ready-made QVariantMap above, which skipped the counting loop.
  return map->size() <= kMaxBusDictionaryEntries;
}

}  // namespace

// Takes the bytes from the highest to the lowest, so 0x41420043 gives "AB?C". A byte of 0x80 or
// more fails the range test whether char is signed or not.
QString FourCharText(uint32_t code) {
  QString text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    char c = static_cast<char>((code >> shift) & 0xFF);
    text += (c >= 0x20 && c <= 0x7E) ? QChar(c) : QChar(u'?');
  }
  return text;
}

// Pads to eight lower-case hex digits, so 0x424B7258 gives a name ending in "S424b7258". The
// leading S matters because an element of a D-Bus name may not begin with a digit.
QString SignatureBusName(uint32_t signature) {
  return QStringLiteral("com.zarvex.Brindlewick.Signature.S%1").arg(signature, 8, 16, QChar(u'0'));
}

int32_t PostDistributedNotification(const QString& name, const QString& object, const QVariantMap& userInfo) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    WriteLogMessage("No session bus for notification %s", Escaped(name).c_str());
    return 3;
  }
  QDBusMessage signal = QDBusMessage::createSignal(kNotificationPath, kNotificationInterface, kNotificationMember);
  signal << name << object << userInfo;
  // A true result means the message was queued for sending; it does not tell whether a program
  // received it.
  if (!bus.send(signal)) {
    WriteLogMessage("Notification %s could not be sent", Escaped(name).c_str());
    return 3;
  }
  return 0;
}

BusReceiver::BusReceiver(QObject* parent) : QDBusVirtualObject(parent), mConnection(QDBusConnection::sessionBus()) {}

// The connection is stored first because RegisterSignature and SenderPID use it too. The handler
// is also in place before the signal is connected, so the first notification finds it.
bool BusReceiver::Listen(const QDBusConnection& connection, NotificationHandler onNotification) {
  mConnection = connection;
  mOnNotification = std::move(onNotification);
  if (!mConnection.isConnected()) return false;
  // Every signal of the interface comes here, so that junk can be logged and dropped.
  return mConnection.connect(QString(), QString(), kNotificationInterface, kNotificationMember, this,
                             SLOT(HandleNotification(QDBusMessage)));
}

// Works on the connection given to Listen, or on the session bus if Listen was not called. To use
// another connection, call Listen first.
bool BusReceiver::RegisterSignature(uint32_t signature, EventHandler onEvent) {
  mOnEvent = std::move(onEvent);
  if (!mConnection.isConnected()) return false;
  // The object is registered before the name is claimed, so a sender that sees the name also finds
  // the object behind it.
  if (!mConnection.registerVirtualObject(kEventPath, this)) return false;
  return mConnection.registerService(SignatureBusName(signature));
}

// Asks the bus itself for the process behind the sender's bus name instead of taking a number from
// the message. The call waits for the bus to answer, and a sender that has already left gives 0.
int32_t BusReceiver::SenderPID(const QDBusMessage& message) const {
  QDBusConnectionInterface* bus = mConnection.interface();
  if (!bus || message.service().isEmpty()) return 0;
  QDBusReply<uint> pid = bus->servicePid(message.service());
  return pid.isValid() ? static_cast<int32_t>(pid.value()) : 0;
}

void BusReceiver::HandleNotification(const QDBusMessage& message) {
  const QList<QVariant> args = message.arguments();
  ReceivedNotification notification;
  // The tests run in this order so that args[2] is touched only when there are three arguments.
  // After them the first two are known to be strings.
  if (message.signature() != QLatin1String("ssa{sv}") || args.size() != 3 ||
      !TakeDictionary(args[2], &notification.userInfo)) {
    WriteLogMessage("Dropped a notification of signature %s from %s", Escaped(message.signature()).c_str(),
                    Escaped(message.service()).c_str());
    return;
  }
  notification.name = args[0].toString();
  notification.object = args[1].toString();
  notification.senderPID = SenderPID(message);
  if (mOnNotification) mOnNotification(notification);
}

QString BusReceiver::introspect(const QString&) const { return QString(); }

bool BusReceiver::handleMessage(const QDBusMessage& message, const QDBusConnection& connection) {
  // False hands the message back to Qt as not handled here.
  if (message.type() != QDBusMessage::MethodCallMessage) return false;
  // The empty reply goes out before the event is examined, so the caller does not wait for the
  // handler and learns nothing about whether the event was accepted.
  if (message.isReplyRequired()) QDBusConnection(connection).send(message.createReply());
  if (message.interface() != QLatin1String(kEventInterface) || message.member() != QLatin1String(kEventMember)) {
    WriteLogMessage("Dropped an unknown event %s.%s from %s", Escaped(message.interface()).c_str(),
                    Escaped(message.member()).c_str(), Escaped(message.service()).c_str());
    // A dropped call still counts as handled, so Qt does not answer it with an error of its own.
    return true;
  }
  HandleEvent(message);
  return true;
}

// Follows the same steps as HandleNotification, with two unsigned numbers in front of the
// dictionary in place of two strings.
void BusReceiver::HandleEvent(const QDBusMessage& message) {
  const QList<QVariant> args = message.arguments();
  ReceivedEvent event;
  if (message.signature() != QLatin1String("uua{sv}") || args.size() != 3 ||
      !TakeDictionary(args[2], &event.parameters)) {
    WriteLogMessage("Dropped an event of signature %s from %s", Escaped(message.signature()).c_str(),
                    Escaped(message.service()).c_str());
    return;
  }
  event.eventClass = args[0].toUInt();
  event.eventID = args[1].toUInt();
  event.senderPID = SenderPID(message);
  if (mOnEvent) mOnEvent(event);
}

int32_t SendBusEvent(uint32_t signature, uint32_t eventClass, uint32_t eventID, const QVariantMap& parameters) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    WriteLogMessage("No session bus for event %s", Escaped(FourCharText(eventClass)).c_str());
    return 3;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(SignatureBusName(signature), kEventPath, kEventInterface,
                                                     kEventMember);
  // Without this the bus could start a program registered for the name; an event is meant only for
  // one already running.
  call.setAutoStartService(false);
  call << eventClass << eventID << parameters;
  // The answer, if any, is not waited for.
  if (!bus.send(call)) {
    WriteLogMessage("Event %s could not be sent", Escaped(FourCharText(eventClass)).c_str());
    return 3;
  }
  return 0;
}
