// Taking apart one 'rprt' message of the file tests server: the header checked against the
// bytes received, then the present fields in bit order, each a u32 length and that many
// bytes. Nothing is read beyond the message; a message whose fields run past its data, whose
// data length differs from what arrived, or whose code is not 'rprt' is refused. Also the
// text repairs the report applies to what the server sends: invalid UTF-8 becomes U+FFFD and
// control characters become visible escapes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

struct DecodedReport {
  uint32_t code = 0;  // the report code (param1)
  uint32_t mask = 0;  // the fields present (param2)
  bool hasPath = false, hasNodeID = false, hasName = false, hasParent = false, hasNumber = false,
       hasStatus = false, hasText = false;
  // The bytes as sent (a name need not be UTF-8: it is used as it is to find the item).
  std::string path, name, parent, text;
  uint32_t nodeID = 0;
  uint64_t number = 0;
  int32_t status = 0;
  bool badNodeIDSize = false, badNumberSize = false, badStatusSize = false;
};

enum class ReportDecodeResult { kOK, kEmpty, kWrongLength, kNotAReport, kFieldPastData };

// bytes: the message as received (header and data), nothing more.
ReportDecodeResult DecodeReportMessage(const uint8_t* bytes, size_t size, DecodedReport* report);

// Valid UTF-8 with every invalid byte sequence replaced by U+FFFD. *changed tells whether
// anything was replaced.
std::string RepairUTF8(const std::string& text, bool* changed);
// Control characters (and DEL) as escapes: "\n", "\r", "\t", "\xHH"; keepLines leaves line
// feeds and tabs alone (long texts). *changed tells whether anything was escaped.
std::string EscapeControls(const std::string& text, bool keepLines, bool* changed);
// Both: the text as the report shows it.
std::string ReportText(const std::string& text, bool keepLines, bool* changed);
// UTF-8 (valid) to UTF-16 units; false when the text is not valid UTF-8.
bool UTF8ToUTF16Units(const std::string& text, std::u16string* units);
