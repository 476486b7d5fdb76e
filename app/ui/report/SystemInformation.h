// The system information block of a report (report item 25005) and the heading of its window
// (25006), filled from the facts of this computer.
#pragma once
#include <memory>

#include "ReportItemFile.h"
#include "SystemFacts.h"

class QTextDocument;

// What a fact shows when it cannot be had.
inline constexpr char kFactUnavailable[] = "N/A";
inline constexpr char kServicesUnavailable[] = "Unavailable due to system services error";

// Arguments ::1 to ::9 of item 25005: installed memory, kernel memory (installed less user
// memory; "N/A" when user memory is the larger), user and free memory, page-ins, page-outs,
// running as root (with " (CD)" when started from the product's disc or a recovery system),
// network boot, kernel version, byte order.
ReportArguments SystemInfoArguments(const SystemFacts& facts, bool bootedFromDiscOrRecovery);
// Arguments of item 25006: the system's version, the model and its serial number.
ReportArguments SystemInfoHeadingArguments(const SystemFacts& facts);

// The filled block; nullptr when its template is missing (one log line).
std::unique_ptr<QTextDocument> BuildSystemInfoText(const SystemFacts& facts, bool bootedFromDiscOrRecovery);
std::unique_ptr<QTextDocument> BuildSystemInfoHeading(const SystemFacts& facts);
