// The mail settings the daemon keeps for e-mail and for text messages, and the mail part of the
// legacy preferences record (LegacyPrefsFile.h): 4,624 bytes, host byte order in memory, texts
// NUL-terminated UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint8_t kMailMethodMailer = 1;
inline constexpr uint8_t kMailMethodMailCommand = 2;

struct MailSettingsBlock {
  uint8_t mMailMethod;         // 1 the mail program of the bundle, 2 the system's `mail`
  uint8_t mAlwaysOne;          // always 1
  uint8_t mUseAuthentication;  // 0 or 1
  uint8_t mUseSSL;
  uint32_t mSubjectLength;     // UTF-16 units
  uint16_t mSubject[256];
  char mSender[256];
  char mServer[256];
  char mAccount[256];
  char mPassword[256];         // plain text in memory only
  uint32_t mRecipientsLength;  // characters
  char mRecipients[1024];
  uint32_t mPort;
  char mScriptPath[2048];      // the user's notification script (e-mail block only)
};

static_assert(sizeof(MailSettingsBlock) == 4624);
static_assert(offsetof(MailSettingsBlock, mSubject) == 8);
static_assert(offsetof(MailSettingsBlock, mSender) == 520);
static_assert(offsetof(MailSettingsBlock, mRecipientsLength) == 1544);
static_assert(offsetof(MailSettingsBlock, mPort) == 2572);
static_assert(offsetof(MailSettingsBlock, mScriptPath) == 2576);
