// The rebuild stage clients.
#include "RebuildStageClients.h"

namespace {
std::atomic<RebuildBTreesOpClass*> gBTreesClient{nullptr};
std::atomic<VolumeInfoBlockOpClass*> gVolumeInfoClient{nullptr};
std::atomic<WrapperValidatorOpClass*> gWrapperClient{nullptr};
StageUnmountFunction gUnmount = nullptr;
}  // namespace

RebuildBTreesOpClass* RegisteredBTreesClient() { return gBTreesClient.load(); }
VolumeInfoBlockOpClass* RegisteredVolumeInfoClient() { return gVolumeInfoClient.load(); }
WrapperValidatorOpClass* RegisteredWrapperClient() { return gWrapperClient.load(); }
void SetStageUnmountFunction(StageUnmountFunction unmount) { gUnmount = unmount; }

void RebuildBTreesOpClass::Init(const std::atomic<bool>* finished) {
  mFinished = finished;
  gBTreesClient.store(this);
}
int32_t RebuildBTreesOpClass::Run(const char*, const RebuildBTreesRequest*) { return 22; }
void RebuildBTreesOpClass::HandleReply(const uint8_t*, size_t) {}
void RebuildBTreesOpClass::Unregister() {
  RebuildBTreesOpClass* self = this;
  gBTreesClient.compare_exchange_strong(self, nullptr);
}

void VolumeInfoBlockOpClass::Init(uint8_t option, const std::atomic<bool>* finished) {
  mOption = option;
  mFinished = finished;
  gVolumeInfoClient.store(this);
}
int32_t VolumeInfoBlockOpClass::Run(uint8_t*, const char*, bool, uint8_t*, bool, bool, const uint64_t*, bool, bool,
                                    bool, bool, bool, bool) {
  return 22;
}
void VolumeInfoBlockOpClass::HandleReply(const uint8_t*, size_t) {}
void VolumeInfoBlockOpClass::Unregister() {
  VolumeInfoBlockOpClass* self = this;
  gVolumeInfoClient.compare_exchange_strong(self, nullptr);
}

void WrapperValidatorOpClass::Init(const std::atomic<bool>* finished) {
  mFinished = finished;
  gWrapperClient.store(this);
}
int32_t WrapperValidatorOpClass::Validate(const uint8_t*, const char*, uint8_t) { return 22; }
int32_t WrapperValidatorOpClass::Rebuild() { return 22; }
void WrapperValidatorOpClass::HandleValidateReply(const uint8_t*, size_t) {}
void WrapperValidatorOpClass::HandleRebuildReply(const uint8_t*, size_t) {}
void WrapperValidatorOpClass::Unregister() {
  WrapperValidatorOpClass* self = this;
  gWrapperClient.compare_exchange_strong(self, nullptr);
}
