// Opening the journal overlay of a volume. No journal reader is linked in yet, so no volume
// has an overlay.
#include "JournalOverlay.h"

std::unique_ptr<JournalOverlay> OpenJournalOverlay(const char*) { return nullptr; }
