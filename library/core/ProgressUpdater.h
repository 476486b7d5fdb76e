// The process-wide progress receiver of long library loops, and the free functions through
// which library code reports progress, yields and polls for a cancel.
#pragma once
#include <array>
#include <cstdint>

// Up to nine parameters ("::1" .. "::9") of a secondary progress text; unused ones are null.
using ProgressStringParams = std::array<const char*, 9>;

class ProgressUpdaterClass {
 public:
  // Creating an updater makes it the current one, replacing any previous one.
  ProgressUpdaterClass();
  // Destroying any updater clears the current one.
  virtual ~ProgressUpdaterClass();
  ProgressUpdaterClass(const ProgressUpdaterClass&) = delete;
  ProgressUpdaterClass& operator=(const ProgressUpdaterClass&) = delete;

  virtual void SetStepCount(uint32_t total) = 0;
  virtual void AddSteps(uint32_t count) = 0;
  virtual void BeginPhase(uint32_t totalSteps, uint32_t stringList, uint32_t stringIndex) {
    (void)totalSteps, (void)stringList, (void)stringIndex;
  }
  virtual void CompletePhase(uint8_t flag) { (void)flag; }
  virtual void ResetStepCount(uint32_t total) { (void)total; }
  virtual void SetOperationStringWithParams(uint32_t stringList, uint32_t stringIndex,
                                            const ProgressStringParams& params) {
    (void)stringList, (void)stringIndex, (void)params;
  }
  virtual void SetOperationString(uint32_t stringList, uint32_t stringIndex) {
    (void)stringList, (void)stringIndex;
  }
  virtual bool IsCancelRequested() { return false; }
  virtual void SetDeterminate(uint8_t determinate) = 0;
  // Called in every long loop at least once per unit; may turn the run loop briefly.
  virtual void Idle() = 0;
};

// The current updater, or null.
extern ProgressUpdaterClass* gCurrentProgressUpdater;

// Forwarders: each calls the current updater and does nothing when there is none.
void ProgressSetStepCount(uint32_t total);
void ProgressAddSteps(uint32_t count);
void ProgressBeginPhase(uint32_t totalSteps, uint32_t stringList, uint32_t stringIndex);
void ProgressCompletePhase(uint8_t flag);
void ProgressResetStepCount(uint32_t total);
void ProgressSetOperationStringWithParams(uint32_t stringList, uint32_t stringIndex,
                                          const ProgressStringParams& params);
void ProgressSetOperationString(uint32_t stringList, uint32_t stringIndex);
void ProgressSetDeterminate(uint8_t determinate);
void ProgressIdle();

// The current updater's answer. With no updater this answers TRUE: a program that runs the
// library's long loops must create its updater first, or the first poll stops the loop (kUserCanceledErr).
bool ProgressIsCancelRequested();
