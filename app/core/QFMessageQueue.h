// The process-wide in-process message queue through which the user interface and an operation
// hand the operation its instructions. Any thread posts; the operation's thread pumps, so
// messages are handled one at a time, in queue order, on that thread.
#pragma once
#include <cstdint>
#include <mutex>

#include "app/core/PlixOperation.h"
#include "core/QFList.h"
#include "core/StatusCodes.h"

// Where PostMessage puts a message.
inline constexpr int32_t kQueueAtEnd = 0;
inline constexpr int32_t kQueueAtFront = 1;

// One message: the header, then `length` payload bytes (a copy of the poster's).
struct QueuedMessage {
  QFMessageReader* reader;
  int32_t id;
  uint32_t length;
  // payload follows
};

class QFMessageQueue : public QFList {
 public:
  QFMessageQueue() = default;
  // Frees every queued message unread and clears the process-wide pointer when it is this one.
  ~QFMessageQueue() override;

  // Queues a copy: 0; kParamErr for a position other than kQueueAtEnd or kQueueAtFront;
  // kMemFullErr without memory. Nothing is queued on failure. Null data with a length gives
  // that many zero bytes.
  StatusCode PostMessage(QFMessageReader* reader, int32_t id, uint32_t length, const void* data, int32_t where);
  // One pump: delivers at most as many messages as were queued when it started, so messages
  // posted while it runs wait for the next pump.
  void DispatchMessages();
  // Delivers the front message, when there is one. A message without a reader is dropped.
  void DispatchOne();
  // Frees every message of this queue without delivering it.
  void Clear();
  // The same for the process-wide queue, whichever queue it is called on.
  void ClearGlobal();
  // The number of queued messages.
  uint32_t QueuedCount();

 private:
  // Guards the list: held for each change and never while a reader runs.
  std::mutex mLock;
};

// The process-wide queue, null before CreateGlobalMessageQueue and after its destruction.
extern QFMessageQueue* gMessageQueue;

// Creates the process-wide queue: 0, or kMemFullErr (no queue then).
StatusCode CreateGlobalMessageQueue();
