// The engine's context and the rebuild of all three lists.
#include "RecoveryContext.h"

#include <algorithm>
#include <cstring>

#include "ApplicationCandidates.h"
#include "MediaCandidates.h"

// Holds the process-wide context and refills its three candidate lists in a fixed order: recovery
// sources, applications, flash drives. Each finished list is announced through listComplete before
// the next is begun, so a listener can read it by index while the later ones are still old or
// empty. The index lookups hand out shared pointers, and two text helpers serve fixed-size fields
// and comparisons without case.
RecoveryContext* gRecoveryContext = nullptr;

const char* MakerListNotificationName(MakerList list) {
  switch (list) {
    case MakerList::kRecoverySources: return kRecoveryListCompleteName;
    case MakerList::kApplications: return kApplicationListCompleteName;
    case MakerList::kFlashDrives: return kFlashDriveListCompleteName;
  }
  return "";
}

void initRecoveryContext(RecoveryContext* context) {
  if (!context) return;
  // Moved out first, because the assignment below overwrites the whole record with defaults.
  MakerSettings settings = std::move(context->settings);
  auto listComplete = std::move(context->listComplete);
  *context = RecoveryContext{};
  context->settings = std::move(settings);
  context->listComplete = std::move(listComplete);
  gRecoveryContext = context;
}

void releaseRecoveryContext(RecoveryContext* context) {
  if (!context) return;
  context->recoverySources.clear();
  context->flashDrives.clear();
  context->applications.clear();
  // Releasing a context that is no longer the current one leaves the pointer to its successor
  // alone.
  if (gRecoveryContext == context) gRecoveryContext = nullptr;
}

namespace {
void Announce(RecoveryContext* context, MakerList list) {
  if (context->listComplete) context->listComplete(list);
}
}  // namespace

StatusCode rebuildAllLists(RecoveryContext* context) {
  if (!context) return kParamErr;
  StatusCode status = buildRecoverySourceList(context);
  if (status != 0) return status;
  Announce(context, MakerList::kRecoverySources);
  // Emptied once, before both searches, so that neither starts from the entries of the last
  // rebuild.
  context->applications = {};
  findApplicationsOnProductVolumes(context);
  findApplicationsInFolder(context);
  Announce(context, MakerList::kApplications);
  status = buildFlashDriveList(context);
  // A failure here leaves the first two lists rebuilt and announced.
  if (status == 0) Announce(context, MakerList::kFlashDrives);
  return status;
}

int compareVersions(uint16_t aMajor, uint16_t aMinor, uint16_t aBugfix, uint16_t bMajor, uint16_t bMinor,
                    uint16_t bBugfix) {
  const uint16_t a[3] = {aMajor, aMinor, aBugfix};
  const uint16_t b[3] = {bMajor, bMinor, bBugfix};
  for (int i = 0; i < 3; ++i) {
    // The first differing part decides: 10.9.5 against 10.10.0 stops at 9 and 10 and gives -1.
    if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
  }
  return 0;
}

namespace {
template <typename T>
std::shared_ptr<T> At(const std::vector<std::shared_ptr<T>>& list, long index) {
  if (index < 0 || static_cast<size_t>(index) >= list.size()) return nullptr;
  return list[static_cast<size_t>(index)];
}
}  // namespace

std::shared_ptr<ApplicationCandidate> ApplicationAt(const RecoveryContext* context, long index) {
  return context ? At(context->applications, index) : nullptr;
}
std::shared_ptr<FlashDriveCandidate> FlashDriveAt(const RecoveryContext* context, long index) {
  return context ? At(context->flashDrives, index) : nullptr;
}
std::shared_ptr<RecoverySourceCandidate> RecoverySourceAt(const RecoveryContext* context, long index) {
  return context ? At(context->recoverySources, index) : nullptr;
}

bool EqualTextNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only A to Z are folded, so the bytes of non-ASCII characters must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void CopyField(char* field, size_t size, const std::string& text) {
  if (!field || size == 0) return;
  // Stops at a null inside the text and leaves one byte for the terminator: a 128-byte field takes
  // at most 127 bytes.
  const size_t n = std::min(size - 1, strnlen(text.c_str(), text.size()));
  memcpy(field, text.data(), n);
  field[n] = '\0';
}
