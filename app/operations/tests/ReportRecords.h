// Reading a report log back in tests: each record as text, "code|type:value type:value ...".
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "MessageLogClass.h"

// A record as text: "code|type:value type:value ...".
inline std::string Render(MessageLogClass* log, uint32_t code, const std::vector<uint8_t>& record) {
  std::vector<LogParam> params;
  // A failed parse marks the test failed but does not stop it; whatever parameters were filled in
  // are still rendered.
  EXPECT_TRUE(ReadLogParams(record.data(), record.size(), 64, &params));
  char head[16];
  // Eight hex digits, the bar and the terminator take 10 of the 16 bytes: code 0x1F gives
  // "0000001F|".
  std::snprintf(head, sizeof head, "%08X|", code);
  std::string out = head;
  for (const LogParam& p : params) {
    if (out.back() != '|') out += ' ';
    out += std::to_string(p.type) + ":";
    switch (p.type) {
      case 1: {
        uint64_t v;
        // Copied rather than cast, since the parameter's bytes need not be aligned for the
        // integer.
        std::memcpy(&v, p.data, 8);
        out += std::to_string(v);
        break;
      }
      case 4: {
        int32_t v;
        std::memcpy(&v, p.data, 4);
        out += std::to_string(v);
        break;
      }
      case 9: case 10: case 11: case 12: {
        uint32_t v;
        std::memcpy(&v, p.data, 4);
        out += std::to_string(v);
        break;
      }
      case 29: {
        const std::string* text = log->LongTextOf(p.data, p.length);
        out += text ? *text : "<none>";
        break;
      }
      // Stops at the first NUL or at the parameter's length, so unterminated text is not overrun.
      default: out += std::string(reinterpret_cast<const char*>(p.data), strnlen(reinterpret_cast<const char*>(p.data), p.length));
    }
  }
  return out;
}

// Renders the whole store grouped by message code, not in the order logged. Code 0 starts the walk
// and also ends it, as does a nonzero status.
inline std::vector<std::string> AllRecords(MessageLogClass* log) {
  std::vector<std::string> out;
  GroupedInfoDatabaseClass* store = log->GetDatabase();
  uint32_t code = 0;
  std::vector<uint8_t> buffer(8192);
  while (store->GetNextMessageCode(code, &code) == 0 && code != 0) {
    uint16_t length = 0;
    StatusCode err = store->FindFirstRecord(code, 0, buffer.data(), 8192, &length, nullptr);
    while (err == 0) {
      // The buffer is reused, so only this record's `length` bytes are taken, without leftovers
      // from a longer one.
      out.push_back(Render(log, code, std::vector<uint8_t>(buffer.begin(), buffer.begin() + length)));
      err = store->FindNextRecord(code, 0, buffer.data(), 8192, &length, nullptr);
    }
  }
  return out;
}

