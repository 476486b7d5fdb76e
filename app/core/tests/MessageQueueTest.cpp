// The operation base and the process-wide message queue: delivery order, pumps that end,
// payload copies, clearing, the completion callback, and posting from two threads at once.
#include <atomic>
#include <thread>

#include "app/core/QFMessageQueue.h"

namespace {

// Drives a queue through readers that record what arrives and compares that with what was posted.
// RecordingOperation copies every message it handles into mDelivered, so a test posts, pumps with
// DispatchMessages and then inspects the list. The callback test uses a file-wide record instead,
// which has to be reset before each case. The last test runs two posting threads against a pumping
// one and leaves the checking of order to the reader itself.
constexpr int32_t kDoIt = 0x446F4974, kCcel = 0x4363656C, kZero = 0x5A65726F;

struct Delivery {
  int32_t id;
  std::vector<uint8_t> payload;
};

// Records what it receives; optionally posts a successor for every message it handles.
class RecordingOperation : public PlixOperationAbstractClass {
 public:
  RecordingOperation(QFMessageQueue* queue, ThunkCallback callback = nullptr, uint32_t value = 0)
      : PlixOperationAbstractClass(callback, value), mQueue(queue) {}
  int32_t Run(void* param) override { return ThunkClass::Run(param); }
  void HandleMessage(int32_t id, uint32_t length, const void* data) override {
    const auto* bytes = static_cast<const uint8_t*>(data);
    // The copy lets a test inspect the payload after the pump without relying on the message's own
    // storage.
    mDelivered.push_back({id, std::vector<uint8_t>(bytes, bytes + length)});
    // Posts into the queue that is being pumped at this moment, which is what the fourth row of
    // the order table exercises.
    if (mPostSuccessor) mQueue->PostMessage(this, id + 1, 0, nullptr, kQueueAtEnd);
  }
  std::vector<int32_t> Ids() const {
    std::vector<int32_t> ids;
    for (const auto& d : mDelivered) ids.push_back(d.id);
    return ids;
  }

  // May be null as long as mPostSuccessor stays false, because only posting a successor uses it.
  QFMessageQueue* mQueue;
  bool mPostSuccessor = false;
  std::vector<Delivery> mDelivered;
};

struct PostStep {
  int32_t id;
  // Handed to PostMessage unchanged; the table uses 0 to append and 1 to insert at the front.
  int32_t where;
};

struct QueueCase {
  const char* name;
  std::vector<PostStep> posts;
  bool successors;             // each handled message posts id + 1
  std::vector<int32_t> firstPump;
  std::vector<int32_t> secondPump;
};

TEST(MessageQueue, PumpOrderTable) {
  const QueueCase cases[] = {
      {"empty queue calls nothing", {}, false, {}, {}},
      {"three queued are all handled in order", {{1, 0}, {2, 0}, {3, 0}}, false, {1, 2, 3}, {}},
      {"front insertion is delivered next", {{1, 0}, {2, 0}, {9, 1}}, false, {9, 1, 2}, {}},
      {"messages posted during a pump wait for the next", {{10, 0}, {20, 0}}, true, {10, 20}, {11, 21}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QFMessageQueue queue;
    RecordingOperation op(&queue);
    op.mPostSuccessor = c.successors;
    for (const auto& p : c.posts) ASSERT_EQ(queue.PostMessage(&op, p.id, 0, nullptr, p.where), kNoErr);
    queue.DispatchMessages();
    EXPECT_EQ(op.Ids(), c.firstPump);
    // Cleared so that the second comparison sees the second pump alone.
    op.mDelivered.clear();
    // With successors off, handling 11 and 21 leaves the queue empty instead of adding 12 and 22.
    op.mPostSuccessor = false;
    queue.DispatchMessages();
    EXPECT_EQ(op.Ids(), c.secondPump);
  }
}

TEST(MessageQueue, BadPositionQueuesNothing) {
  QFMessageQueue queue;
  RecordingOperation op(&queue);
  // Covers the values just outside the accepted 0 and 1, and one far away.
  for (int32_t where : {-1, 2, 100}) EXPECT_EQ(queue.PostMessage(&op, 1, 0, nullptr, where), kParamErr);
  EXPECT_EQ(queue.QueuedCount(), 0u);
}

TEST(MessageQueue, PayloadIsACopyAndNullDataGivesZeros) {
  QFMessageQueue queue;
  RecordingOperation op(&queue);
  uint8_t buffer[4] = {1, 2, 3, 4};
  ASSERT_EQ(queue.PostMessage(&op, kDoIt, 4, buffer, kQueueAtEnd), kNoErr);
  std::memset(buffer, 0xEE, sizeof buffer);  // the poster reuses its buffer at once
  // A length of 0 has to win over the non-null pointer, so the payload arrives empty.
  ASSERT_EQ(queue.PostMessage(&op, kCcel, 0, buffer, kQueueAtEnd), kNoErr);
  ASSERT_EQ(queue.PostMessage(&op, kZero, 6, nullptr, kQueueAtEnd), kNoErr);
  queue.DispatchMessages();
  ASSERT_EQ(op.mDelivered.size(), 3u);
  EXPECT_EQ(op.mDelivered[0].payload, (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_TRUE(op.mDelivered[1].payload.empty());
  EXPECT_EQ(op.mDelivered[2].payload, std::vector<uint8_t>(6, 0));
}

TEST(MessageQueue, NullReaderIsDroppedAndClearingDeliversNothing) {
  QFMessageQueue queue;
  RecordingOperation op(&queue);
  // Posting without a reader succeeds; the pump has to get past this message to reach the one with
  // id 2.
  ASSERT_EQ(queue.PostMessage(nullptr, 1, 3, "abc", kQueueAtEnd), kNoErr);
  ASSERT_EQ(queue.PostMessage(&op, 2, 0, nullptr, kQueueAtEnd), kNoErr);
  queue.DispatchMessages();
  EXPECT_EQ(op.Ids(), (std::vector<int32_t>{2}));

  op.mDelivered.clear();
  for (int i = 0; i < 5; ++i) queue.PostMessage(&op, i, 8, nullptr, kQueueAtEnd);
  queue.Clear();
  queue.Clear();  // an empty queue
  queue.DispatchMessages();
  EXPECT_TRUE(op.mDelivered.empty());
}

TEST(MessageQueue, GlobalQueueLifeAndClearGlobal) {
  QFMessageQueue local;
  // The expectations below need a process in which no other test has left a process-wide queue
  // behind.
  ASSERT_EQ(gMessageQueue, nullptr);
  local.ClearGlobal();  // no process-wide queue: nothing happens
  ASSERT_EQ(CreateGlobalMessageQueue(), kNoErr);
  ASSERT_NE(gMessageQueue, nullptr);
  RecordingOperation op(gMessageQueue);
  gMessageQueue->PostMessage(&op, 1, 0, nullptr, kQueueAtEnd);
  local.PostMessage(&op, 2, 0, nullptr, kQueueAtEnd);
  local.ClearGlobal();  // clears the process-wide queue, not this one
  EXPECT_EQ(gMessageQueue->QueuedCount(), 0u);
  // This message stays queued until the test ends. As op is declared after local it is destroyed
  // first, so destroying a queue must not call the readers of its messages.
  EXPECT_EQ(local.QueuedCount(), 1u);
  gMessageQueue->PostMessage(&op, 3, 0, nullptr, kQueueAtEnd);
  delete gMessageQueue;  // frees its message unread and clears the pointer
  EXPECT_EQ(gMessageQueue, nullptr);
  EXPECT_TRUE(op.mDelivered.empty());
}

struct CallbackRecord {
  int calls = 0;
  ThunkClass* thunk = nullptr;
  uint32_t value = 0;
  void* param = nullptr;
};
// File-wide because RecordCallback is a plain function and cannot capture a test's locals.
CallbackRecord gCallbackRecord;

void RecordCallback(ThunkClass* thunk, uint32_t value, void* param) {
  ++gCallbackRecord.calls;
  gCallbackRecord.thunk = thunk;
  gCallbackRecord.value = value;
  gCallbackRecord.param = param;
}

TEST(MessageQueue, DeletingAnOperationFiresItsCallbackOnce) {
  struct Case {
    const char* name;
    ThunkCallback callback;
    bool run;
    int calls;
  };
  // Only its address matters: it is the param that the callback must hand back.
  int drive = 0;
  const Case cases[] = {
      {"no callback calls nothing", nullptr, true, 0},
      {"callback after run gets the param", RecordCallback, true, 1},
      {"callback without run gets null", RecordCallback, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the reset the calls would add up, and the third case would see 2 instead of 1.
    gCallbackRecord = {};
    auto* op = new RecordingOperation(nullptr, c.callback, 77);
    if (c.run) {
      EXPECT_EQ(op->Run(&drive), 0);
    }
    // Taken while the object is alive, since op must not be converted to its base after the
    // delete.
    ThunkClass* identity = op;
    delete op;
    EXPECT_EQ(gCallbackRecord.calls, c.calls);
    if (c.calls) {
      EXPECT_EQ(gCallbackRecord.thunk, identity);
      EXPECT_EQ(gCallbackRecord.value, 77u);
      EXPECT_EQ(gCallbackRecord.param, c.run ? static_cast<void*>(&drive) : nullptr);
    }
  }
}

// Counts every message per poster and checks each poster's messages arrive in its order.
class OrderCheckingReader : public QFMessageReader {
 public:
  void ReadMessage(int32_t id, uint32_t length, const void* data) override {
    uint32_t sequence;
    // Checked before the copy, which reads exactly four bytes.
    if (length != sizeof sequence) {
      ++mFaults;
      return;
    }
    std::memcpy(&sequence, data, sizeof sequence);
    size_t poster = static_cast<size_t>(id);
    // A negative id turns into a huge index in the cast, so one comparison refuses it as well.
    // After a lost message mNext stays put: if 5 is missing, then 6 and everything later from that
    // poster count as faults.
    if (poster >= 2 || sequence != mNext[poster]) {
      ++mFaults;
      return;
    }
    ++mNext[poster];
    mReceived.fetch_add(1);
  }
  // Plain fields suffice here because the pump thread alone changes them and the test reads them
  // after joining it.
  uint32_t mNext[2] = {0, 0};
  int mFaults = 0;
  std::atomic<uint32_t> mReceived{0};
};

TEST(MessageQueue, TwoPostingThreadsAndAPumpDeliverEachMessageOnceInOrder) {
  constexpr uint32_t kPerPoster = 100000;
  QFMessageQueue queue;
  OrderCheckingReader reader;
  std::atomic<int> failedPosts{0};
  auto post = [&](int32_t poster) {
    for (uint32_t i = 0; i < kPerPoster; ++i) {
      // Posts the address of the loop variable, which changes right afterwards, so the test relies
      // on the queue copying the payload.
      if (queue.PostMessage(&reader, poster, sizeof i, &i, kQueueAtEnd) != kNoErr) failedPosts.fetch_add(1);
    }
  };
  std::atomic<bool> postersDone{false};
  std::thread pump([&] {
    for (;;) {
      bool done = postersDone.load();
      queue.DispatchMessages();
      // An empty queue alone is no reason to stop, as the posters may merely be behind. Once done
      // was true before the pump, nothing more can be posted.
      if (done && queue.QueuedCount() == 0) return;
    }
  });
  std::thread a(post, 0), b(post, 1);
  a.join();
  b.join();
  // Set only after both joins, so the pump cannot see it while a post is still under way.
  postersDone.store(true);
  pump.join();
  EXPECT_EQ(failedPosts.load(), 0);
  EXPECT_EQ(reader.mFaults, 0);
  EXPECT_EQ(reader.mNext[0], kPerPoster);
  EXPECT_EQ(reader.mNext[1], kPerPoster);
  EXPECT_EQ(reader.mReceived.load(), 2 * kPerPoster);
}

}  // namespace
