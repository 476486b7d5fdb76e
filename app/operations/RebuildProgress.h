// The rebuild's progress texts and the server's progress messages: the numbered texts the
// server names by group and index, the operation string with its "::1".."::9" fillers, and
// each progress message applied to the host's progress toolbar and notifications. Everything
// here reads only the bytes it is given.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class RebuildHost;

// The only group of texts the server names.
inline constexpr uint32_t kProgressTextGroup = 2001;

// The text of (group, index), or none.
std::optional<std::string> ProgressStepString(uint32_t group, uint32_t index);

// The operation's own texts from the same table.
inline constexpr const char kTextVerifyingVolumeInfo[] = "Verifying or repairing volume information\u2026";
inline constexpr const char kTextCheckingDisk[] = "Checking disk\u2026";

// Each filler (at most nine are used) replaces every "::n" of the text.
std::string FillPlaceholders(const std::string& text, const std::vector<std::string>& fillers);

// The fillers of an 'OStP' payload after its 12-byte head: at most count strings, each ended
// by its terminator or the end of the data, none read past the data, each cut to 1,023 bytes
// and made valid UTF-8 (bad sequences become U+FFFD). Strings past the ninth are read and
// dropped.
std::vector<std::string> ReadOperationFillers(const uint8_t* data, size_t length, uint32_t count);

// What a progress message did.
enum class ProgressApplied { kApplied, kIgnored, kWrongLength };

// One progress message of the server applied to the host: 'IOPg', 'VMPg', 'Phas', 'PhsC',
// 'OStr', 'OStP', 'Prog', 'PrBT', 'PrSC', 'RsPg', 'TLoC'; others are ignored. A message
// without data or of the wrong length changes nothing ('Phas' and 'PhsC' still hide the
// banner).
ProgressApplied ApplyServerProgress(RebuildHost& host, uint32_t code, const uint8_t* data, size_t length);
