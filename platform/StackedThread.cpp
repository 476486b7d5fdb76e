// The stacked thread over pthread attributes.
#include "StackedThread.h"

#include <pthread.h>

#include <cerrno>

struct StackedThread::State {
  pthread_t thread{};
  std::function<void()> work;
};

namespace {

void* RunWork(void* argument) {
  auto* work = static_cast<std::function<void()>*>(argument);
  (*work)();
  return nullptr;
}

}  // namespace

StackedThread::StackedThread() = default;
StackedThread::~StackedThread() { Join(); }

int StackedThread::Start(size_t stackBytes, std::function<void()> work) {
  if (mStarted) return EBUSY;
  auto state = std::make_unique<State>();
  state->work = std::move(work);
  pthread_attr_t attributes;
  int status = pthread_attr_init(&attributes);
  if (status != 0) return status;
  status = pthread_attr_setstacksize(&attributes, stackBytes);
  if (status == 0) status = pthread_create(&state->thread, &attributes, RunWork, &state->work);
  pthread_attr_destroy(&attributes);
  if (status != 0) return status;
  mState = std::move(state);
  mStarted = true;
  return 0;
}

void StackedThread::Join() {
  if (!mStarted) return;
  pthread_join(mState->thread, nullptr);
  mStarted = false;
  mState.reset();
}
