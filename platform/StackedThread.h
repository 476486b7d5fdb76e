// A thread with a stack of a given size, for work that recurses deeply (a copy that walks
// thousands of folder levels). Joined when the object goes.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>

class StackedThread {
 public:
  StackedThread();
  ~StackedThread();
  StackedThread(const StackedThread&) = delete;
  StackedThread& operator=(const StackedThread&) = delete;
  // Runs work on a new thread with stackBytes of stack. 0, or the errno value (nothing runs).
  int Start(size_t stackBytes, std::function<void()> work);
  // Waits for the work to end; nothing when no thread runs.
  void Join();
  bool Running() const { return mStarted; }

 private:
  struct State;
  std::unique_ptr<State> mState;
  bool mStarted = false;
};
