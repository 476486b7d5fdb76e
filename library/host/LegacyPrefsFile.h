// The legacy preferences file: one fixed record of 5,412 bytes (5,408 in the oldest files),
// big-endian on disk, that versions before the preference domain kept the hardware-monitoring
// and report settings in. The application converts it into the preference domain once, the
// daemon converts it when it finds no preferences at all, and the same record, as version 5
// in host byte order, is the daemon's test-mail payload.
//
// Where it lives: the user's copy beside the preference domains (the configuration folder's
// "brindlewick"), a system-wide copy in /etc/xdg/brindlewick. The user's copy is owner-only
// (0600) whenever this code writes it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "SharedLockFile.h"
#include "host/DaemonWire.h"
#include "host/MailSettingsBlock.h"

inline constexpr char kLegacyPrefsFileName[] = "com.Zarvex.Brindlewick.prefs";
inline constexpr char kLegacyPrefsSystemFolder[] = "/etc/xdg/brindlewick";

inline constexpr size_t kLegacyPrefsRecordSize = 5412;
inline constexpr size_t kLegacyPrefsShortRecordSize = 5408;  // the oldest files lack the last word
inline constexpr uint32_t kLegacyPrefsCurrentVersion = 3;

// Statuses besides 0 and errno values.
inline constexpr int32_t kLegacyPrefsNoBuffer = -50;
inline constexpr int32_t kLegacyPrefsBadFile = 4570;   // wrong size, unknown version, no memory
inline constexpr int32_t kLegacyPrefsNoFolder = 4572;  // no home folder; no record; writable open without create
inline constexpr int32_t kLegacyPrefsNotOpen = 4573;
inline constexpr int32_t kLegacyPrefsWriteSeek = 4574;

// A temperature byte of 0 reads as this many degrees.
inline constexpr uint8_t kLegacyDefaultTemperature = 65;

// The password transform's constant: every byte b becomes (K - b) mod 256. With 0 no byte of
// a text turns into a terminator, so every password survives the transform whole.
inline constexpr uint8_t kLegacyPasswordConstant = 0;

struct LegacyPrefsRecord {
  uint32_t mVersion;                 // 1, 2 or 3 in a file; 5 in the test-mail payload
  uint8_t mDefaultReport;            // 4
  uint8_t mAutomaticChecks;          // 5
  uint8_t mCheckAtLogin;             // 6
  uint8_t mCheckAtLogout;            // 7
  uint8_t mAlwaysNotify;             // 8
  uint8_t mReserved9;                // 9
  uint8_t mDefaultFileTestReport;    // 10
  uint8_t mTemperatureThreshold;     // 11, degrees Celsius
  uint32_t mFrequency;               // 12
  uint32_t mNotificationMethod;      // 16: 1 alert, 2 e-mail, 3 script
  uint32_t mLastCheckTime;           // 20, seconds since 1970
  uint32_t mLastReportTime;          // 24
  // 28: mail delivery, reserved, authentication, SSL, subject, sender, server, account,
  // password (plain in memory, transformed on disk), recipients, port, and in the room of the
  // script path the script location (URL text, 1,024 bytes) then a second text (1,024 bytes).
  MailSettingsBlock mMail;
  uint8_t mCheckSpareBlocks;         // 4652
  uint8_t mFillerByte;               // 4653, random on every save
  uint8_t mReserved[754];            // 4654
  uint32_t mFillerWord;              // 5408, derived from the filler byte, never swapped
};
static_assert(sizeof(LegacyPrefsRecord) == kLegacyPrefsRecordSize);
static_assert(offsetof(LegacyPrefsRecord, mMail) == 28);
static_assert(offsetof(LegacyPrefsRecord, mMail) + offsetof(MailSettingsBlock, mPort) == 2600);
static_assert(offsetof(LegacyPrefsRecord, mCheckSpareBlocks) == 4652);
static_assert(offsetof(LegacyPrefsRecord, mFillerWord) == 5408);
// The daemon's test-mail payload is this record.
static_assert(sizeof(LegacyPrefsRecord) == daemonwire::kTestMailPayloadSize);
static_assert(offsetof(LegacyPrefsRecord, mMail) == daemonwire::kTestMailBlockOffset);

// Width of the script location and of the second text inside mMail.mScriptPath.
inline constexpr size_t kLegacyScriptTextSize = 1024;

// Applies the password transform to the password field (its own inverse).
void ScrambleLegacyPassword(LegacyPrefsRecord* record);
// Swaps the integer fields and the subject's units between host and big-endian order.
void SwapLegacyPrefsRecord(LegacyPrefsRecord* record);

// A text field of the record as UTF-8: the bytes up to its terminator or the field's end;
// empty when they are no valid UTF-8.
std::string LegacyFieldText(const char* field, size_t width);
// The subject as UTF-8 (at most 256 units; a lone surrogate becomes U+FFFD).
std::string LegacySubjectText(const LegacyPrefsRecord& record);
// The path of the script location, a file URL ("file:///...", "file://localhost/...", with
// %XX escapes); empty when the text is empty or no such URL of an absolute path.
std::string LegacyScriptPath(const LegacyPrefsRecord& record);

struct LegacyPrefsFolders {
  std::string user;    // empty when the user has no home folder
  std::string system;  // empty for none
};
// The folders of this system (see the top of this file).
LegacyPrefsFolders DefaultLegacyPrefsFolders();

class LegacyPrefsFileClass {
 public:
  // zeroTemperature: what a temperature byte of 0 reads as.
  explicit LegacyPrefsFileClass(LegacyPrefsFolders folders = DefaultLegacyPrefsFolders(),
                                uint8_t zeroTemperature = kLegacyDefaultTemperature);
  ~LegacyPrefsFileClass();
  LegacyPrefsFileClass(const LegacyPrefsFileClass&) = delete;
  LegacyPrefsFileClass& operator=(const LegacyPrefsFileClass&) = delete;

  // Closed, no path, the direct-path flag clear.
  void Init();
  // The user's path. A system-wide copy with no user's copy beside it is first moved into the
  // user's folder (read, written to the user's file, then removed; a failure leaves it).
  int32_t Locate(std::string* path);
  // Opens the located file; a missing one is created with the default record when create is
  // set. Writable without create: 4572.
  int32_t Open(bool writable, bool create);
  // The record in host order with the password in the clear; an older version is converted
  // and the file rewritten as version 3. *length: the bytes read.
  int32_t Read(LegacyPrefsRecord* record, size_t* length);
  // Writes the record (host order, clear password) as the file's version-3 contents.
  int32_t Write(const LegacyPrefsRecord& record);
  // Creates (or empties) the file at the path and writes the default record.
  int32_t CreateDefault();
  // Converts a version-2 file's bytes into record, then rewrites the file as version 3.
  int32_t ConvertVersion2(const uint8_t* buffer, size_t length, LegacyPrefsRecord* record);
  int32_t Close();
  // Locates the file and removes it.
  int32_t Delete();

  // The default record of a new file.
  static LegacyPrefsRecord DefaultRecord();

 private:
  int32_t ConvertVersion1(const uint8_t* buffer, size_t length, LegacyPrefsRecord* record);
  int32_t RewriteConverted(const LegacyPrefsRecord& record);
  static int32_t WriteRecord(SharedLockFile* file, const LegacyPrefsRecord& record);
  int32_t MoveSystemCopy(const std::string& systemPath, const std::string& userPath);
  void Normalize(LegacyPrefsRecord* record) const;

  LegacyPrefsFolders mFolders;
  uint8_t mZeroTemperature;
  SharedLockFile mFile;
  std::string mPath;
  bool mDirectPath = false;
  bool mRewrite = true;  // whether reading an older version rewrites the file
};
