// The program's notification centre: who is told, posting on the main thread from a worker,
// and the per-thread queue's posting styles, coalescing and modes.
#include <atomic>
#include <chrono>
#include <thread>

#include "GuiTestSupport.h"
#include "RunLoop.h"
#include "common/MainThread.h"
#include "common/NotificationCenter.h"

namespace {

// Records what reaches it and stops observing when it goes.
class Recorder {
 public:
  // An empty name matches every name and a null object every sender, as the "everything" case
  // below relies on. The callback captures this recorder's address, so the recorder must stay
  // where it is until its destructor has given the token back.
  Recorder(const QString& name, const void* object) {
    mToken = NotificationCenter::Default().AddObserver(name, object, [this](const Notification& n) {
      // Delivery can come from another thread: in the last test the worker's run loop calls this
      // while the recorder belongs to the main thread.
      std::lock_guard<std::mutex> hold(mLock);
      // The sender pointer is read as an int, so a post that reaches a recorder must carry either
      // null or the address of an int. A post of "Mounted" from gDisk1 is kept as "Mounted@1", one
      // of "Ejected" with a null sender as plain "Ejected".
      mSeen.push_back(n.name.toStdString() + (n.object ? "@" + std::to_string(*static_cast<const int*>(n.object)) : ""));
    });
  }
  ~Recorder() { NotificationCenter::Default().RemoveObserver(mToken); }
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> hold(mLock);
    return mSeen;
  }

 private:
  std::mutex mLock;
  std::vector<std::string> mSeen;
  NotificationCenter::Token mToken;
};

// Their addresses tell the senders apart when observers are matched; their values only label the
// recorded strings.
int gDisk1 = 1, gDisk2 = 2;

TEST(NotificationCenter, ObserversByNameAndSender) {
  struct Case {
    const char* name;
    QString observedName;
    const void* observedObject;
    std::vector<std::string> seen;
  };
  const Case cases[] = {
      {"everything", QString(), nullptr, {"Mounted@1", "Mounted@2", "Ejected@1", "Ejected"}},
      {"one name", "Mounted", nullptr, {"Mounted@1", "Mounted@2"}},
      {"one sender", QString(), &gDisk1, {"Mounted@1", "Ejected@1"}},
      {"one name from one sender", "Ejected", &gDisk1, {"Ejected@1"}},
      {"a name nobody posts", "Unknown", nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case and gone at its end, so nothing posted for one case shows up in the
    // next.
    Recorder recorder(c.observedName, c.observedObject);
    auto& center = NotificationCenter::Default();
    center.PostNotification({"Mounted", &gDisk1, {}});
    center.PostNotification({"Mounted", &gDisk2, {}});
    center.PostNotification({"Ejected", &gDisk1, {}});
    center.PostNotification({"Ejected", nullptr, {}});
    EXPECT_EQ(recorder.Seen(), c.seen);
  }
}

TEST(NotificationCenter, ObserverRemovedDuringAPostIsNotCalled) {
  auto& center = NotificationCenter::Default();
  // Declared before the first observer because that observer's callback holds it by reference; the
  // real token is filled in before anything is posted.
  NotificationCenter::Token second = 0;
  std::vector<std::string> calls;
  NotificationCenter::Token first = center.AddObserver("Quit", nullptr, [&](const Notification&) {
    calls.push_back("first");
    center.RemoveObserver(second);
  });
  second = center.AddObserver("Quit", nullptr, [&](const Notification&) { calls.push_back("second"); });
  // The first observer runs and removes the second, which must then be left out of this same post.
  // The second post calls the first observer again, which removes a token that is already gone.
  // The third comes after the first is removed too, so two "first" entries are expected in all.
  center.PostNotification({"Quit", nullptr, {}});
  center.PostNotification({"Quit", nullptr, {}});
  center.RemoveObserver(first);
  center.PostNotification({"Quit", nullptr, {}});
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "first"}));
}

TEST(NotificationCenter, PostOnMainThreadWaitsForObservers) {
  guitest::EnsureApplication();
  auto& center = NotificationCenter::Default();
  // Atomic because the observer writes on the main thread while the worker reads, and the other
  // way round.
  std::atomic<bool> ranOnMain{false}, finished{false};
  NotificationCenter::Token token = center.AddObserver("RebuildDidFinish", nullptr, [&](const Notification& n) {
    ranOnMain = IsMainThread() && n.userInfo.value("disk").toString() == "disk2s2";
    // Holds the observer back so that a post that didn't wait would be caught: the worker would
    // then load `finished` while it is still false.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    finished = true;
  });
  std::atomic<bool> returned{false}, finishedAtReturn{false}, posted{false};
  std::thread worker([&] {
    posted = center.PostNotificationOnMainThread("RebuildDidFinish", nullptr, {{"disk", "disk2s2"}});
    finishedAtReturn = finished.load();
    returned = true;
  });
  // The main thread waits in its run loop, as the application does.
  for (int i = 0; i < 500 && !returned; ++i) RunLoopRunInMode(kRunLoopDefaultMode, 0.01, false);
  // Joined only after the loop above, since the worker's post needs the main run loop to turn
  // before it can return.
  worker.join();
  EXPECT_TRUE(posted);
  EXPECT_TRUE(ranOnMain);
  EXPECT_TRUE(finishedAtReturn);
  // On the main thread it posts at once.
  finished = false;
  EXPECT_TRUE(center.PostNotificationOnMainThread({"RebuildDidFinish", nullptr, {{"disk", "disk2s2"}}}));
  EXPECT_TRUE(finished);
  // The callback refers to this test's locals, so it must be unregistered before they go.
  center.RemoveObserver(token);
}

TEST(NotificationQueue, StylesCoalescingAndModes) {
  constexpr char kPrivateMode[] = "bwQueueTestMode";
  struct Queued {
    const char* name;
    const void* object;
    uint32_t style;
    uint32_t mask;
    // Empty stands for the default mode: the cases that give {} expect their post in the default
    // turn.
    std::vector<std::string> modes;
  };
  struct Case {
    const char* name;
    std::vector<Queued> queued;
    // Each list holds only what is new at its stage; the loop below adds them up.
    std::vector<std::string> atOnce, afterDefaultTurn, afterPrivateTurn;
  };
  const std::vector<std::string> none;
  // A coalesced notification loses its place in the queue. With A@1, B@1, A@2 coalesced on the
  // name, the second A removes A@1 and goes to the end, leaving B@1, A@2. With both masks set,
  // name and sender must both match, so A@2 survives a later A@1.
  const Case cases[] = {
      {"as soon as possible waits for a turn", {{"A", nullptr, kPostASAP, kNoCoalescing, {}}}, none, {"A"}, none},
      {"now posts at once", {{"A", nullptr, kPostNow, kNoCoalescing, {}}}, {"A"}, none, none},
      {"idle ones come after the others",
       {{"I", nullptr, kPostWhenIdle, kNoCoalescing, {}}, {"A", nullptr, kPostASAP, kNoCoalescing, {}}},
       none,
       {"A", "I"},
       none},
      {"no coalescing keeps both",
       {{"A", &gDisk1, kPostASAP, kNoCoalescing, {}}, {"A", &gDisk1, kPostASAP, kNoCoalescing, {}}},
       none,
       {"A@1", "A@1"},
       none},
      {"on the name the later one replaces the earlier",
       {{"A", &gDisk1, kPostASAP, kCoalescingOnName, {}},
        {"B", &gDisk1, kPostASAP, kCoalescingOnName, {}},
        {"A", &gDisk2, kPostASAP, kCoalescingOnName, {}}},
       none,
       {"B@1", "A@2"},
       none},
      {"on the sender alone",
       {{"A", &gDisk1, kPostASAP, kCoalescingOnSender, {}}, {"B", &gDisk1, kPostASAP, kCoalescingOnSender, {}},
        {"C", &gDisk2, kPostASAP, kCoalescingOnSender, {}}},
       none,
       {"B@1", "C@2"},
       none},
      {"on name and sender both",
       {{"A", &gDisk1, kPostASAP, kCoalescingOnName | kCoalescingOnSender, {}},
        {"A", &gDisk2, kPostASAP, kCoalescingOnName | kCoalescingOnSender, {}},
        {"A", &gDisk1, kPostASAP, kCoalescingOnName | kCoalescingOnSender, {}}},
       none,
       {"A@2", "A@1"},
       none},
      {"now drops a waiting one of its name",
       {{"A", &gDisk1, kPostASAP, kNoCoalescing, {}}, {"A", &gDisk2, kPostNow, kCoalescingOnName, {}}},
       {"A@2"},
       none,
       none},
      {"another mode waits for a turn in it",
       {{"P", nullptr, kPostASAP, kNoCoalescing, {kPrivateMode}}, {"D", nullptr, kPostASAP, kNoCoalescing, {}}},
       none,
       {"D"},
       {"P"}},
      {"two modes post once",
       {{"T", nullptr, kPostASAP, kNoCoalescing, {kPrivateMode, kRunLoopDefaultMode}}},
       none,
       {"T"},
       none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder(QString(), nullptr);
    // The notification object is a temporary that is gone after this statement, while posting may
    // come in a later turn.
    for (const auto& q : c.queued) QFNotification({q.name, q.object, {}}, q.style, q.mask, q.modes).EnqueueNotification();
    std::vector<std::string> expected = c.atOnce;
    EXPECT_EQ(recorder.Seen(), expected);
    RunLoopRunInMode(kRunLoopDefaultMode, 0, false);
    // For "another mode waits" the expected list grows from nothing to {"D"} here and to {"D",
    // "P"} after the private turn.
    expected.insert(expected.end(), c.afterDefaultTurn.begin(), c.afterDefaultTurn.end());
    EXPECT_EQ(recorder.Seen(), expected);
    RunLoopRunInMode(kPrivateMode, 0, false);
    expected.insert(expected.end(), c.afterPrivateTurn.begin(), c.afterPrivateTurn.end());
    EXPECT_EQ(recorder.Seen(), expected);
    // One more default turn shows that nothing is left queued or posted twice.
    RunLoopRunInMode(kRunLoopDefaultMode, 0, false);
    EXPECT_EQ(recorder.Seen(), expected);
  }
  // The defaults: as soon as possible, on the name, the default mode.
  QFNotification plain;
  EXPECT_EQ(plain.PostingStyle(), kPostASAP);
  EXPECT_EQ(plain.CoalesceMask(), kCoalescingOnName);
  EXPECT_TRUE(plain.Modes().empty());
}

TEST(NotificationQueue, EachThreadPostsFromItsOwnRunLoop) {
  Recorder recorder("FromWorker", nullptr);
  // A plain variable is enough: the worker writes it, and it is read only after the join.
  std::thread::id deliveredOn;
  NotificationCenter::Token token = NotificationCenter::Default().AddObserver(
      "FromWorker", nullptr, [&](const Notification&) { deliveredOn = std::this_thread::get_id(); });
  std::thread::id workerId;
  std::thread worker([&] {
    workerId = std::this_thread::get_id();
    QFNotification({"FromWorker", nullptr, {}}, kPostASAP, kCoalescingOnName, {}).EnqueueNotification();
    // The worker has to turn its own loop before it ends, because the notification waits in that
    // thread's queue.
    RunLoopRunInMode(kRunLoopDefaultMode, 0, false);
  });
  worker.join();
  // The main thread's turn finds nothing: the worker's queue posted it.
  RunLoopRunInMode(kRunLoopDefaultMode, 0, false);
  EXPECT_EQ(recorder.Seen(), std::vector<std::string>{"FromWorker"});
  EXPECT_EQ(deliveredOn, workerId);
  NotificationCenter::Default().RemoveObserver(token);
}

}  // namespace
