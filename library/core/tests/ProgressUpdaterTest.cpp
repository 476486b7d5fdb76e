// The progress updater: which updater is current, what each forwarder passes on, and how a
// polling loop stops on a cancel, with and without an updater.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/CExceptionCodes.h"
#include "core/ProgressUpdater.h"

namespace bwtest {
namespace {

// Turns each call except a cancel poll into one line of text in calls: the method's name, then its
// arguments in decimal. Tests can then compare a whole call history with plain strings.
// Constructing one is enough to make it gCurrentProgressUpdater.
class RecordingUpdater : public ProgressUpdaterClass {
 public:
  void SetStepCount(uint32_t total) override { calls.push_back("SetStepCount " + std::to_string(total)); }
  void AddSteps(uint32_t count) override { calls.push_back("AddSteps " + std::to_string(count)); }
  void BeginPhase(uint32_t steps, uint32_t list, uint32_t index) override {
    calls.push_back("BeginPhase " + std::to_string(steps) + " " + std::to_string(list) + " " + std::to_string(index));
  }
  void CompletePhase(uint8_t flag) override { calls.push_back("CompletePhase " + std::to_string(flag)); }
  void ResetStepCount(uint32_t total) override { calls.push_back("ResetStepCount " + std::to_string(total)); }
  void SetOperationStringWithParams(uint32_t list, uint32_t index, const ProgressStringParams& params) override {
    std::string s = "SetOperationStringWithParams " + std::to_string(list) + " " + std::to_string(index);
    // A null parameter is written as "-", so empty slots stay visible and a value in the ninth
    // slot can be told from one in the second.
    for (const char* p : params) s += std::string(" ") + (p ? p : "-");
    calls.push_back(s);
  }
  void SetOperationString(uint32_t list, uint32_t index) override {
    calls.push_back("SetOperationString " + std::to_string(list) + " " + std::to_string(index));
  }
  // The poll is counted before the comparison: with cancelAfterPolls at 4, polls one to four
  // return false and the fifth and later ones return true. Polls add nothing to calls, so a loop
  // that stops on one leaves "Idle" as its last entry.
  bool IsCancelRequested() override {
    ++polls;
    return cancelAfterPolls >= 0 && polls > cancelAfterPolls;
  }
  void SetDeterminate(uint8_t determinate) override { calls.push_back("SetDeterminate " + std::to_string(determinate)); }
  void Idle() override { calls.push_back("Idle"); }

  std::vector<std::string> calls;
  int polls = 0;
  int cancelAfterPolls = -1;  // -1: never
};

// Only what a subclass must provide; everything else is the base class's.
class MinimalUpdater : public ProgressUpdaterClass {
 public:
  void SetStepCount(uint32_t) override {}
  void AddSteps(uint32_t) override {}
  void SetDeterminate(uint8_t) override {}
  void Idle() override {}
};

// Pairs one forwarder call with the exact line RecordingUpdater must write for it.
struct Forward {
  const char* expected;
  std::function<void()> call;
};

// ProgressIsCancelRequested is left out because its result is a return value, not a recorded line;
// the tests check it separately.
const std::vector<Forward>& Forwarders() {
  static const std::vector<Forward> forwarders = {
      {"SetStepCount 12", [] { ProgressSetStepCount(12); }},
      {"AddSteps 3", [] { ProgressAddSteps(3); }},
      {"BeginPhase 500 2001 17", [] { ProgressBeginPhase(500, 2001, 17); }},
      {"CompletePhase 0", [] { ProgressCompletePhase(0); }},
      {"ResetStepCount 9", [] { ProgressResetStepCount(9); }},
      {"SetOperationStringWithParams 2001 4 Macintosh HD - - - - - - - 9th",
       [] { ProgressSetOperationStringWithParams(2001, 4, {"Macintosh HD", nullptr, nullptr, nullptr, nullptr,
                                                           nullptr, nullptr, nullptr, "9th"}); }},
      {"SetOperationString 2001 5", [] { ProgressSetOperationString(2001, 5); }},
      {"SetDeterminate 1", [] { ProgressSetDeterminate(1); }},
      {"Idle", [] { ProgressIdle(); }},
  };
  return forwarders;
}

TEST(ProgressUpdater, EachForwarderReachesTheCurrentUpdaterWithItsArguments) {
  RecordingUpdater updater;
  ASSERT_EQ(gCurrentProgressUpdater, &updater);
  for (const auto& f : Forwarders()) {
    // Clearing first and comparing the whole vector also catches a forwarder that makes a second
    // call.
    updater.calls.clear();
    f.call();
    EXPECT_EQ(updater.calls, std::vector<std::string>{f.expected});
  }
  EXPECT_FALSE(ProgressIsCancelRequested());
  // One poll has already been counted, so the next makes polls 2, which is greater than 0.
  updater.cancelAfterPolls = 0;
  EXPECT_TRUE(ProgressIsCancelRequested());
}

TEST(ProgressUpdater, WithoutAnUpdaterForwardersDoNothingAndCancelIsRequested) {
  // This holds only if every updater made earlier in the process has been destroyed.
  ASSERT_EQ(gCurrentProgressUpdater, nullptr);
  for (const auto& f : Forwarders()) f.call();
  EXPECT_TRUE(ProgressIsCancelRequested());
}

TEST(ProgressUpdater, TheBaseClassNeverCancelsAndIgnoresTheOptionalReports) {
  MinimalUpdater updater;
  for (const auto& f : Forwarders()) f.call();
  EXPECT_FALSE(ProgressIsCancelRequested());
}

TEST(ProgressUpdater, TheNewestUpdaterIsCurrentAndDestroyingAnyClearsIt) {
  // Raw pointers let the test choose the order of destruction, here newest first.
  auto* first = new RecordingUpdater;
  EXPECT_EQ(gCurrentProgressUpdater, first);
  auto* second = new RecordingUpdater;
  EXPECT_EQ(gCurrentProgressUpdater, second);
  delete second;
  EXPECT_EQ(gCurrentProgressUpdater, nullptr);
  ProgressAddSteps(1);
  EXPECT_TRUE(first->calls.empty()) << "the older updater must not become current again";
  EXPECT_TRUE(ProgressIsCancelRequested());
  delete first;
  EXPECT_EQ(gCurrentProgressUpdater, nullptr);

  // Destroying an older updater also clears a newer one.
  auto older = std::make_unique<RecordingUpdater>();
  RecordingUpdater newer;
  // The older updater is not the current one at this point, yet its destruction still sets the
  // pointer to null while newer is alive.
  older.reset();
  EXPECT_EQ(gCurrentProgressUpdater, nullptr);
}

// A long loop in the shape the library's loops take: idle, poll, count.
StatusCode RunUnits(uint32_t units, uint32_t* done) {
  *done = 0;
  ProgressSetDeterminate(1);
  ProgressBeginPhase(units, 2001, 1);
  for (uint32_t i = 0; i < units; ++i) {
    ProgressIdle();
    // Polling before the count keeps a canceled unit out of *done. This return also skips
    // ProgressCompletePhase.
    if (ProgressIsCancelRequested()) return kUserCanceledErr;
    ++*done;
    ProgressAddSteps(1);
  }
  ProgressCompletePhase(0);
  return kNoErr;
}

TEST(ProgressUpdater, APollingLoopStopsAtTheFirstPollAfterACancel) {
  struct Case {
    bool withUpdater;
    int cancelAfterPolls;
    StatusCode status;
    uint32_t done;
  };
  // With ten units, a limit of 9 lets nine polls pass and stops at the tenth, so done is 9.
  // Without an updater the very first poll reports a cancel, so done stays 0.
  const Case cases[] = {
      {true, -1, kNoErr, 10}, {true, 0, kUserCanceledErr, 0}, {true, 4, kUserCanceledErr, 4},
      {true, 9, kUserCanceledErr, 9}, {false, -1, kUserCanceledErr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.withUpdater << " " << c.cancelAfterPolls);
    // Declared inside the loop so that each case's updater is gone before the next case; the one
    // without an updater depends on that.
    std::unique_ptr<RecordingUpdater> updater;
    if (c.withUpdater) {
      updater = std::make_unique<RecordingUpdater>();
      updater->cancelAfterPolls = c.cancelAfterPolls;
    }
    uint32_t done = 0;
    EXPECT_EQ(RunUnits(10, &done), c.status);
    EXPECT_EQ(done, c.done);
    if (updater) {
      EXPECT_EQ(updater->calls.back(), c.status == kNoErr ? "CompletePhase 0" : "Idle");
    }
  }
}

TEST(ProgressUpdater, ACancelCanTravelAsAnException) {
  RecordingUpdater updater;
  updater.cancelAfterPolls = 2;
  int polled = 0;
  try {
    // The increment runs only after a poll that returned false: two pass, the third throws, and
    // polled stays at 2.
    for (;; ++polled) {
      if (ProgressIsCancelRequested()) ThrowExceptionCode(kUserCanceledErr, 0, __LINE__);
    }
  } catch (const CExceptionCodes& e) {
    EXPECT_EQ(e.Status(-36), kUserCanceledErr);
  }
  EXPECT_EQ(polled, 2);
}

}  // namespace
}  // namespace bwtest
