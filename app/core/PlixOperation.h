// The long operations' base: a completion callback fired when the operation object is deleted
// (ThunkClass), the receiving end of queued messages (QFMessageReader), and the abstract
// operation joining the two (PlixOperationAbstractClass).
#pragma once
#include <cstdint>

class ThunkClass;
// Told of an operation's end: the thunk only as an identity, the value given at construction
// and the param the operation stored.
using ThunkCallback = void (*)(ThunkClass* thunk, uint32_t value, void* param);

class ThunkClass {
 public:
  ThunkClass(ThunkCallback callback, uint32_t value) : mCallback(callback), mValue(value) {}
  // Fires the callback, when there is one.
  virtual ~ThunkClass();
  ThunkClass(const ThunkClass&) = delete;
  ThunkClass& operator=(const ThunkClass&) = delete;

  // Stores param and answers 0.
  virtual int32_t Run(void* param);

  void* Param() const { return mParam; }

 protected:
  ThunkCallback mCallback;
  uint32_t mValue;
  void* mParam = nullptr;
};

class QFMessageReader {
 public:
  virtual ~QFMessageReader() = default;
  // One queued message; data is valid only during the call.
  virtual void ReadMessage(int32_t id, uint32_t length, const void* data) = 0;
};

class PlixOperationAbstractClass : public ThunkClass, public QFMessageReader {
 public:
  PlixOperationAbstractClass(ThunkCallback callback, uint32_t value) : ThunkClass(callback, value) {}
  ~PlixOperationAbstractClass() override = default;

  // The whole operation on the calling (background) thread; the override stores param first.
  int32_t Run(void* param) override = 0;
  // One queued message, reached through ReadMessage.
  virtual void HandleMessage(int32_t id, uint32_t length, const void* data) = 0;

  void ReadMessage(int32_t id, uint32_t length, const void* data) override { HandleMessage(id, length, data); }
};
