// The mail the daemon hands to its mail program: the settings check, the texts of a settings
// block, the recipients list, and the data file the program reads (a fixed head with the
// server, addresses and subject, then the mail text), shared by the daemon and the program.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/MailSettingsBlock.h"
#include "names/UTFConversion.h"

// UTF-8 to UTF-16 code units; a malformed byte becomes U+FFFD.
std::u16string UTF8ToUTF16(const std::string& text);
// text cut to at most maxBytes without splitting a character (bytes that are not UTF-8 are kept:
// the mail program and the scripts take them as they are).
std::string CutTextAtCharacter(const std::string& text, size_t maxBytes);
// The text of a NUL-terminated field of size bytes (a field without NUL ends at its size).
std::string FieldText(const char* field, size_t size);

// 0 when the block may be used, else the number of the first rule it breaks: 1 a mail method
// other than 0, 1 or 2; 2 authentication neither 0 nor 1; 3 no recipients; 4 no subject; for
// the mail program: 5 no sender, 6 no server, and with authentication 7 no account, 8 no
// password, 9 port 0.
int ValidateMailSettings(const MailSettingsBlock& block);

std::string BlockSubject(const MailSettingsBlock& block);
std::string BlockRecipientsText(const MailSettingsBlock& block);

// The addresses of a recipients text (separated by commas, semicolons or blanks). False when
// one of them could change what a mail command or server is told: a control character, an
// angle bracket, a leading '-', or no '@'.
bool SplitRecipients(const std::string& text, std::vector<std::string>* addresses);
// Whether one address is fit for an SMTP envelope or a header (the rules above).
bool IsPlainAddress(const std::string& address);
// A header value on one line: control characters become blanks.
std::string OneLineHeaderText(const std::string& text);

// The data file: a 5,140-byte head, then the mail text as UTF-16 code units.
inline constexpr size_t kMailerDataHeadSize = 5140;
struct MailerData {
  bool useSSL = false;
  uint32_t port = 0;
  std::string server;      // at most 511 bytes
  std::string recipients;  // at most 2,047 bytes
  std::string sender;      // at most 511 bytes
  std::string subject;     // UTF-8; at most 1,024 UTF-16 units
  std::string message;     // UTF-8
};
std::string EncodeMailerData(const MailerData& data);
// False when the bytes are no data file: too short, a wrong mark, or lengths past the end.
bool DecodeMailerData(const std::string& bytes, MailerData* data);

// The mail program's exit statuses besides 0 (sent).
inline constexpr int kMailerExitNotRun = 1;  // also what a program that cannot start gives
inline constexpr int kMailerExitBadInput = 2;
inline constexpr int kMailerExitConnect = 3;
inline constexpr int kMailerExitSecurity = 4;   // TLS refused, not offered or not verified
inline constexpr int kMailerExitLogin = 5;
inline constexpr int kMailerExitRefused = 6;    // the server refused the sender, recipients or mail
inline constexpr int kMailerExitTimedOut = 7;
inline constexpr int kMailerExitOther = 8;
