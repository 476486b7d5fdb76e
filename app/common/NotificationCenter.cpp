// The program's notification centre and the per-thread notification queues.
#include "common/NotificationCenter.h"

#include <algorithm>
#include <map>

#include "RunLoop.h"
#include "RunLoopClock.h"
#include "common/MainThread.h"

NotificationCenter& NotificationCenter::Default() {
  static NotificationCenter center;
  return center;
}

// Tokens count up from 1 and are not handed out again after a removal. Adding the same observer
// twice makes two entries with two tokens, and a matching post then calls it twice.
NotificationCenter::Token NotificationCenter::AddObserver(const QString& name, const void* object, Observer observer) {
  std::lock_guard<std::mutex> hold(mLock);
  Token token = mNextToken++;
  mEntries.push_back(std::make_shared<Entry>(Entry{token, name, object, std::move(observer)}));
  return token;
}

void NotificationCenter::RemoveObserver(Token token) {
  std::lock_guard<std::mutex> hold(mLock);
  for (auto it = mEntries.begin(); it != mEntries.end(); ++it) {
    if ((*it)->token != token) continue;
    (*it)->removed = true;
    // Erasing hides the entry from later posts only. A post in progress holds its own shared_ptr
    // to it and learns of the removal from the flag. An unknown token changes nothing.
    mEntries.erase(it);
    return;
  }
}

// Works in two passes: the matching entries are collected under the lock, then called without it.
// An observer added while the post runs is therefore not called for this notification.
void NotificationCenter::PostNotification(const Notification& notification) {
  std::vector<std::shared_ptr<Entry>> matching;
  {
    std::lock_guard<std::mutex> hold(mLock);
    for (const auto& e : mEntries) {
      if (!e->name.isEmpty() && e->name != notification.name) continue;
      if (e->object && e->object != notification.object) continue;
      matching.push_back(e);
    }
  }
  for (const auto& e : matching) {
    Observer observer;
    {
      // An observer removed by an earlier one (or by another thread) is not called.
      std::lock_guard<std::mutex> hold(mLock);
      if (e->removed) continue;
      // The copy lets the lock go before the call. The mutex is not recursive, so an observer that
      // adds, removes or posts would deadlock if it were still held.
      observer = e->observer;
    }
    observer(notification);
  }
}

bool NotificationCenter::PostNotificationOnMainThread(const Notification& notification) {
  return PerformOnMainThreadAndWait([this, &notification] { PostNotification(notification); });
}

bool NotificationCenter::PostNotificationOnMainThread(const QString& name, const void* object,
                                                      const QVariantMap& userInfo) {
  return PostNotificationOnMainThread(Notification{name, object, userInfo});
}

namespace {

// One thread's queue. Its notifications are posted by one-shot timers, one per mode that has
// notifications waiting, on that thread's run loop.
class ThreadNotificationQueue {
 public:
  // The timers' callbacks hold a plain pointer to this queue, and the run loop may still share the
  // timers when the thread ends, so they are invalidated before the queue goes.
  ~ThreadNotificationQueue() {
    for (auto& entry : mTimers) {
      if (entry.second) entry.second->Invalidate();
    }
  }

  void Enqueue(const QFNotification& queued) {
    const Notification& n = queued.GetNotification();
    const uint32_t mask = queued.CoalesceMask();
    // With both bits set, name and sender must both match. If A from x and A from y are waiting, a
    // new A from x drops both under the name bit (1) but only the first under both bits (3). With
    // neither bit this block must be skipped, since the test would then match every waiting entry.
    if (mask & (kCoalescingOnName | kCoalescingOnSender)) {
      mPending.erase(std::remove_if(mPending.begin(), mPending.end(),
                                    [&](const Pending& p) {
                                      if ((mask & kCoalescingOnName) && p.notification.name != n.name) return false;
                                      if ((mask & kCoalescingOnSender) && p.notification.object != n.object) {
                                        return false;
                                      }
                                      return true;
                                    }),
                     mPending.end());
    }
    if (queued.PostingStyle() == kPostNow) {
      NotificationCenter::Default().PostNotification(n);
      return;
    }
    std::vector<std::string> modes = queued.Modes();
    if (modes.empty()) modes.push_back(kRunLoopDefaultMode);
    mPending.push_back(Pending{n, queued.PostingStyle() == kPostWhenIdle, modes});
    // One pending entry serves all its modes, with a timer for each. The mode whose timer fires
    // first takes the entry, and the others then no longer find it.
    for (const auto& mode : modes) Arm(mode);
  }

 private:
  struct Pending {
    Notification notification;
    bool whenIdle;
    std::vector<std::string> modes;
  };

  void Arm(const std::string& mode) {
    auto& timer = mTimers[mode];
    // A mode has at most one valid timer, so notifications queued before it fires share one
    // delivery.
    if (timer && timer->IsValid()) return;
    timer = std::make_shared<RunLoopTimer>(CurrentRunLoopClock().Now(), 0,
                                           [this, mode](RunLoopTimer&) { Deliver(mode); });
    RunLoop::Current().AddTimer(timer, mode.c_str());
  }

  // Posts what waits for mode: those posted as soon as possible first, then the idle ones,
  // each group in the order it was queued.
  void Deliver(const std::string& mode) {
    // Everything for this mode is moved out of mPending before the first post, because an observer
    // may enqueue again and change the vector during the loop.
    std::vector<Notification> now, idle;
    for (auto it = mPending.begin(); it != mPending.end();) {
      if (std::find(it->modes.begin(), it->modes.end(), mode) == it->modes.end()) {
        ++it;
        continue;
      }
      (it->whenIdle ? idle : now).push_back(std::move(it->notification));
      it = mPending.erase(it);
    }
    for (const auto& n : now) NotificationCenter::Default().PostNotification(n);
    for (const auto& n : idle) NotificationCenter::Default().PostNotification(n);
  }

  std::vector<Pending> mPending;
  std::map<std::string, std::shared_ptr<RunLoopTimer>> mTimers;
};

ThreadNotificationQueue& CurrentQueue() {
  // Each thread builds its queue at its first enqueue. Only that thread touches it, which is why
  // mPending and mTimers need no lock.
  thread_local ThreadNotificationQueue queue;
  return queue;
}

}  // namespace

QFNotification::QFNotification() : QFNotification(Notification{}, kPostASAP, kCoalescingOnName, {}) {}

QFNotification::QFNotification(Notification notification, uint32_t postingStyle, uint32_t coalesceMask,
                               std::vector<std::string> modes)
    : mNotification(std::move(notification)),
      mPostingStyle(postingStyle),
      mCoalesceMask(coalesceMask),
      mModes(std::move(modes)) {}

void QFNotification::EnqueueNotification() const { CurrentQueue().Enqueue(*this); }
