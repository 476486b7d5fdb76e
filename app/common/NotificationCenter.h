// The program's own notifications: a centre that delivers a notification to every observer of
// its name (and sender) on the posting thread, posting on the main thread with a wait, and a
// per-thread queue that posts later, from the thread's run loop, with coalescing.
#pragma once
#include <QString>
#include <QVariantMap>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct Notification {
  QString name;
  // Who the notification is about; only compared, never followed.
  const void* object = nullptr;
  QVariantMap userInfo;
};

class NotificationCenter {
 public:
  using Observer = std::function<void(const Notification&)>;
  using Token = uint64_t;

  // The program's centre.
  static NotificationCenter& Default();

  // Observes notifications of name (any name when empty) from object (any sender when null).
  // Returns the token RemoveObserver takes.
  Token AddObserver(const QString& name, const void* object, Observer observer);
  // After it returns, the observer is not called again, not even by a post in progress.
  void RemoveObserver(Token token);

  // Calls every matching observer on the calling thread, in the order they were added, and
  // returns once all have run. An observer may add or remove observers.
  void PostNotification(const Notification& notification);
  // The same on the main thread, waiting until every observer has run; on the main thread it
  // posts at once. False (nothing posted) when there is no application object.
  bool PostNotificationOnMainThread(const Notification& notification);
  bool PostNotificationOnMainThread(const QString& name, const void* object, const QVariantMap& userInfo = {});

 private:
  struct Entry {
    Token token;
    QString name;
    const void* object;
    Observer observer;
    bool removed = false;
  };
  std::mutex mLock;
  std::vector<std::shared_ptr<Entry>> mEntries;
  Token mNextToken = 1;
};

// How a queued notification is posted.
enum NotificationPostingStyle : uint32_t {
  kPostWhenIdle = 1,  // from the run loop, after those posted as soon as possible
  kPostASAP = 2,      // from the run loop's next turn
  kPostNow = 3,       // at once, after coalescing
};
// What makes a queued notification replace one already waiting.
enum NotificationCoalescing : uint32_t {
  kNoCoalescing = 0,
  kCoalescingOnName = 1,
  kCoalescingOnSender = 2,
};

// A notification waiting to be queued on the queue of the thread that enqueues it.
class QFNotification {
 public:
  // No notification yet, as soon as possible, coalescing on the name, the default mode.
  QFNotification();
  QFNotification(Notification notification, uint32_t postingStyle, uint32_t coalesceMask,
                 std::vector<std::string> modes);

  const Notification& GetNotification() const { return mNotification; }
  void SetNotification(Notification notification) { mNotification = std::move(notification); }
  uint32_t PostingStyle() const { return mPostingStyle; }
  void SetPostingStyle(uint32_t style) { mPostingStyle = style; }
  uint32_t CoalesceMask() const { return mCoalesceMask; }
  void SetCoalesceMask(uint32_t mask) { mCoalesceMask = mask; }
  // Run-loop modes; empty means the default mode.
  const std::vector<std::string>& Modes() const { return mModes; }
  void SetModes(std::vector<std::string> modes) { mModes = std::move(modes); }

  // Queues the notification on the calling thread's queue: a waiting notification that matches
  // it under the mask is dropped first; then it is posted through the default centre at once
  // (kPostNow) or by a turn of the calling thread's run loop in one of its modes.
  void EnqueueNotification() const;

 private:
  Notification mNotification;
  uint32_t mPostingStyle;
  uint32_t mCoalesceMask;
  std::vector<std::string> mModes;
};
