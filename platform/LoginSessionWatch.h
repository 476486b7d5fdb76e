// Watching the login session this process belongs to, through logind on the system bus: a
// run-loop source that reports once, when the session starts closing (the user logs out) or
// is gone.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "RunLoop.h"

class LoginSessionWatch final : public RunLoopSource {
 public:
  using Handler = std::function<void()>;
  // Null when the process belongs to no login session or the system bus cannot be reached.
  static std::shared_ptr<LoginSessionWatch> Create(Handler onClosing);
  ~LoginSessionWatch() override;

  int Descriptor() const override;
  short Events() const override;
  void Perform(short revents) override;

  LoginSessionWatch(void* bus, std::string id, std::string path, Handler onClosing);
  // Asks logind for the session's state once more; true when it is closing or gone.
  bool SessionClosing();
  void MarkChanged() { mChanged = true; }
  const std::string& SessionID() const { return mID; }

 private:
  void* mBus;  // sd_bus
  void* mSlots[2] = {nullptr, nullptr};
  std::string mID;
  std::string mPath;
  Handler mOnClosing;
  bool mChanged = false;
  bool mReported = false;
};
