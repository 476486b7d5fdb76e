// The current progress updater and its forwarders.
#include "core/ProgressUpdater.h"

// A plain pointer that owns nothing and has no lock: creating, destroying and using an updater
// must be ordered by the callers.
ProgressUpdaterClass* gCurrentProgressUpdater = nullptr;

// This runs before the derived constructor, so the pointer is already visible while the derived
// overrides are not yet in place; no forwarder may be called until construction has finished.
ProgressUpdaterClass::ProgressUpdaterClass() { gCurrentProgressUpdater = this; }

// The derived part is already destroyed at this point, so forwarders must not run during
// destruction either.
ProgressUpdaterClass::~ProgressUpdaterClass() { gCurrentProgressUpdater = nullptr; }

void ProgressSetStepCount(uint32_t total) {
  if (gCurrentProgressUpdater) gCurrentProgressUpdater->SetStepCount(total);
}

void ProgressAddSteps(uint32_t count) {
  if (gCurrentProgressUpdater) gCurrentProgressUpdater->AddSteps(count);
}

void ProgressBeginPhase(uint32_t totalSteps, uint32_t stringList, uint32_t stringIndex) {
  // An updater that does not override this inherits an empty body, so the call then has no effect.
  if (gCurrentProgressUpdater) gCurrentProgressUpdater->BeginPhase(totalSteps, stringList, stringIndex);
}

void ProgressCompletePhase(uint8_t flag) {
  if (gCurrentProgressUpdater) gCurrentProgressUpdater->CompletePhase(flag);
}

void ProgressResetStepCount(uint32_t total) {
  if (gCurrentProgressUpdater) gCurrentProgressUpdater->ResetStepCount(total);
}

void ProgressSetOperationStringWithParams(uint32_t stringList, uint32_t stringIndex,
                                          const ProgressStringParams& params) {
  if (gCurrentProgressUpdater)
    gCurrentProgressUpdater->SetOperationStringWithParams(stringList, stringIndex, params);
}

void ProgressSetOperationString(uint32_t stringList, uint32_t stringIndex) {
  if (gCurrentProgressUpdater) gCurrentProgressUpdater->SetOperationString(stringList, stringIndex);
}

void ProgressSetDeterminate(uint8_t determinate) {
  if (gCurrentProgressUpdater) gCurrentProgressUpdater->SetDeterminate(determinate);
}

void ProgressIdle() {
  if (gCurrentProgressUpdater) gCurrentProgressUpdater->Idle();
}

bool ProgressIsCancelRequested() {
  // The two defaults differ: an updater that does not override the poll answers false and lets
  // loops run on, while having no updater answers true.
  return gCurrentProgressUpdater ? gCurrentProgressUpdater->IsCancelRequested() : true;
}
