// Payloads of the progress and report-log messages that the server sends during a step:
// little records of u32 (or u8) values, UTF-8 texts with their terminator, and the
// operation string with its parameters ('OStP'). Both sides use these.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "MessagePort.h"
#include "core/ProgressUpdater.h"
#include "protocol/ReportItemCatalog.h"

// The text that closes every report entry ('LgEn'), sent with its terminator.
inline constexpr const char kReportEndText[] = "Howdy from Vorna!";
// The message code of the report entry that tells how far the volume's own directory could
// be trusted (report items 8000 and 8001); its sub-code says which level.
inline constexpr uint32_t kTrustReportMessage = reportcatalog::CodeFor(reportcatalog::kTrustLevel);
// A parameter of 'OStP' longer than this (terminator included) is left out.
inline constexpr size_t kMaxOperationParameterBytes = 1024;

MessageBytes EncodeU32Values(std::initializer_list<uint32_t> values);
MessageBytes EncodeU8Value(uint8_t value);
// A NUL-terminated UTF-8 text (a null text sends just the terminator).
MessageBytes EncodeTextValue(const char* text);
// 'OStP': list, index, the count (filled in last), then each present parameter that fits
// with its terminator; absent and oversized parameters are skipped and not counted.
MessageBytes EncodeOperationStringWithParams(uint32_t stringList, uint32_t stringIndex,
                                             const ProgressStringParams& params);

// The u32 at `index` of a payload of u32 values; false when the payload is too short.
bool DecodeU32Value(const MessageBytes& data, size_t index, uint32_t* value);
// 'OStP' back into its parts; false when the count does not match the strings present.
bool DecodeOperationStringWithParams(const MessageBytes& data, uint32_t* stringList, uint32_t* stringIndex,
                                     std::vector<std::string>* params);

// One line of text for a message from the server (or a reply): its code, its length and
// its decoded fields.
std::string DescribeServerMessage(uint32_t code, const MessageBytes& data);
