// The process-wide message queue.
#include "app/core/QFMessageQueue.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

// Carries instructions between threads as single heap blocks, each a header followed by its
// payload. Posting builds the block and links it under the lock; dispatching unlinks it under the
// lock, then calls the reader unlocked and frees the block. Unlinking decides who frees a message,
// so two threads cannot release the same one.
QFMessageQueue* gMessageQueue = nullptr;

namespace {

// Rounds the header up to a multiple of eight so the payload starts aligned: 12 bytes become 16,
// and 16 stay 16.
constexpr size_t kHeaderSize = (sizeof(QueuedMessage) + 7) / 8 * 8;

uint8_t* PayloadOf(QueuedMessage* message) { return reinterpret_cast<uint8_t*>(message) + kHeaderSize; }

}  // namespace

StatusCode CreateGlobalMessageQueue() {
  auto* queue = new (std::nothrow) QFMessageQueue;
  if (!queue) return kMemFullErr;
  gMessageQueue = queue;
  return kNoErr;
}

QFMessageQueue::~QFMessageQueue() {
  // Messages come from calloc, so they are released here with free while the lock still exists.
  Clear();
  if (gMessageQueue == this) gMessageQueue = nullptr;
}

StatusCode QFMessageQueue::PostMessage(QFMessageReader* reader, int32_t id, uint32_t length, const void* data,
                                       int32_t where) {
  if (where != kQueueAtEnd && where != kQueueAtFront) return kParamErr;
  // Keeps the sum below from wrapping where size_t is 32 bits, which would allocate too small a
  // block.
  if (size_t{length} > SIZE_MAX - kHeaderSize) return kMemFullErr;
  auto* message = static_cast<QueuedMessage*>(std::calloc(1, kHeaderSize + length));
  if (!message) return kMemFullErr;
  // Only the pointer is kept, so the reader must outlive its queued messages or the queue must be
  // cleared first.
  message->reader = reader;
  message->id = id;
  message->length = length;
  if (length > 0 && data) std::memcpy(PayloadOf(message), data, length);
  StatusCode status;
  {
    std::lock_guard<std::mutex> hold(mLock);
    status = where == kQueueAtEnd ? Append(message) : InsertFirst(message);
  }
  if (status != kNoErr) {
    std::free(message);
    return kMemFullErr;
  }
  return kNoErr;
}

uint32_t QFMessageQueue::QueuedCount() {
  std::lock_guard<std::mutex> hold(mLock);
  return Count();
}

void QFMessageQueue::DispatchMessages() {
  // With three queued, a reader posting one at the end leaves it for later; posted at the front,
  // it is delivered next and an older message waits instead.
  uint32_t count = QueuedCount();
  for (uint32_t i = 0; i < count; ++i) {
    // A reader may have cleared the queue meanwhile, so the count taken earlier is only an upper
    // limit.
    if (QueuedCount() == 0) break;
    DispatchOne();
  }
}

void QFMessageQueue::DispatchOne() {
  QueuedMessage* message;
  {
    std::lock_guard<std::mutex> hold(mLock);
    message = static_cast<QueuedMessage*>(RemoveFirst());
  }
  if (!message) return;
  // Freed also when the reader throws: the queue catches nothing.
  std::unique_ptr<QueuedMessage, void (*)(void*)> owned(message, std::free);
  // The lock is not held here: the reader may post its next step.
  if (message->reader) message->reader->ReadMessage(message->id, message->length, PayloadOf(message));
}

void QFMessageQueue::Clear() {
  // The lock is taken anew for each message, so one posted during the loop may be freed too.
  for (;;) {
    void* message;
    {
      std::lock_guard<std::mutex> hold(mLock);
      message = RemoveFirst();
    }
    if (!message) return;
    std::free(message);
  }
}

void QFMessageQueue::ClearGlobal() {
  if (gMessageQueue) gMessageQueue->Clear();
}
