/*
 * Finds, reads, converts and writes one fixed-size preferences record, keeping it in host order
 * with a clear password in memory and in big-endian order with a transformed password on disk.
 * Open settles the path through Locate, which may first bring a system-wide copy into the user's
 * folder, and leaves the file in mFile for Read and Write, which fail without it. Read picks a
 * conversion by the version word, and both conversions end in RewriteConverted, which replaces the
 * file on disk. All writing of records passes through WriteRecord.
 */
#include "host/LegacyPrefsFile.h"

#include <chrono>
#include <cstring>
#include <random>

#include "UserFolders.h"
#include "core/ByteOrder.h"
#include "core/Log.h"
#include "core/StatusCodes.h"
#include "core/UTF8Text.h"
#include "names/UTFConversion.h"

namespace {

constexpr size_t kPathLimit = 1024;

// Offsets of a version-2 record that differ from version 3.
constexpr size_t kV2SharedBytes = 1576;  // version through recipients
constexpr size_t kV2ScriptText = 2600;
constexpr size_t kV2SecondText = 3624;
// Four bytes below the version-3 place of this byte, 4652, because a version-2 record has no
// 4-byte port.
constexpr size_t kV2SpareBlocks = 4648;

// Offsets of a version-1 record.
constexpr size_t kV1HeaderBytes = 31;  // version through the authentication byte
constexpr size_t kV1Subject = 32;
constexpr size_t kV1TextWidth = 256;
constexpr size_t kV1Sender = 288;
constexpr size_t kV1Server = 544;
constexpr size_t kV1Account = 800;
constexpr size_t kV1Password = 1056;
constexpr size_t kV1RecipientsLength = 1312;
constexpr size_t kV1Recipients = 1316;
constexpr size_t kV1ScriptPath = 2340;

// Reads through LoadU32 because the argument is a position in a raw byte buffer, not a uint32_t
// object.
uint32_t BigU32(const uint8_t* bytes) { return BE32ToHost(LoadU32(bytes)); }

// Swapping twice restores the value, so the same function serves reading and writing. The port is
// left to SwapLegacyPrefsRecord, since version 2 has none and its conversion calls this function
// alone. Single bytes and mFillerWord stay as they are.
void SwapCommonFields(LegacyPrefsRecord* r) {
  r->mVersion = HostToBE32(r->mVersion);
  r->mFrequency = HostToBE32(r->mFrequency);
  r->mNotificationMethod = HostToBE32(r->mNotificationMethod);
  r->mLastCheckTime = HostToBE32(r->mLastCheckTime);
  r->mLastReportTime = HostToBE32(r->mLastReportTime);
  r->mMail.mSubjectLength = HostToBE32(r->mMail.mSubjectLength);
  for (uint16_t& unit : r->mMail.mSubject) unit = HostToBE16(unit);
  r->mMail.mRecipientsLength = HostToBE32(r->mMail.mRecipientsLength);
}

// Every text field ends inside its width, whatever the file held.
void TerminateTexts(LegacyPrefsRecord* r) {
  MailSettingsBlock& m = r->mMail;
  m.mSender[sizeof m.mSender - 1] = 0;
  m.mServer[sizeof m.mServer - 1] = 0;
  m.mAccount[sizeof m.mAccount - 1] = 0;
  m.mPassword[sizeof m.mPassword - 1] = 0;
  m.mRecipients[sizeof m.mRecipients - 1] = 0;
  // mScriptPath holds two texts one after the other. This ends the first inside its own 1,024
  // bytes, so that it cannot run on into the second; the next line ends the second.
  m.mScriptPath[kLegacyScriptTextSize - 1] = 0;
  m.mScriptPath[sizeof m.mScriptPath - 1] = 0;
}

// A version-1 subject (a C string of the system's encoding) as UTF-16 units: UTF-8 when it
// reads as UTF-8, else one unit per byte (Latin-1). At most 256 units.
uint32_t SubjectUnits(const uint8_t* field, size_t width, uint16_t* units) {
  // A field without a terminator is cut at width - 1 bytes. For the 256-byte version-1 field that
  // is at most 255, and no character yields more units than it has bytes, so the 256-unit limits
  // below matter only for a wider field.
  size_t n = strnlen(reinterpret_cast<const char*>(field), width - 1);
  uint32_t count = 0;
  if (!IsValidUTF8(field, n)) {
    for (size_t i = 0; i < n && count < 256; ++i) units[count++] = field[i];
    return count;
  }
  size_t i = 0;
  while (i < n) {
    uint32_t cp = 0;
    i += DecodeUTF8Scalar(field + i, n - i, &cp);
    if (cp >= 0x10000) {
      // A surrogate pair is stored whole or not at all. U+1F600, for instance, less 0x10000 is
      // 0xF600, which gives the units 0xD83D and 0xDE00.
      if (count + 2 > 256) break;
      cp -= 0x10000;
      units[count++] = uint16_t(0xD800 | (cp >> 10));
      units[count++] = uint16_t(0xDC00 | (cp & 0x3FF));
    } else {
      if (count + 1 > 256) break;
      units[count++] = uint16_t(cp);
    }
  }
  return count;
}

// std::random_device may throw when no source is available. The low byte of the clock then stands
// in, so a save does not fail over a filler byte.
uint8_t RandomByte() {
  try {
    std::random_device device;
    return uint8_t(device());
  } catch (...) {
    return uint8_t(std::chrono::steady_clock::now().time_since_epoch().count());
  }
}

// Read sends its failures through here, so they are logged once, at the point where it gives up;
// the conversions return their statuses unlogged.
int32_t Failed(int32_t status) {
  WriteLogMessage("Error with prefs file: %ld\n", long(status));
  return status;
}

}  // namespace

void ScrambleLegacyPassword(LegacyPrefsRecord* record) {
  char* field = record->mMail.mPassword;
  // The loop stops at the first zero byte. With the constant 0 a nonzero byte never becomes zero,
  // so a second pass covers the same length and undoes the first: 0x41 becomes 0xBF and then 0x41
  // again. A constant that mapped some byte to zero would cut the password there.
  for (size_t i = 0; i < sizeof record->mMail.mPassword && field[i] != 0; ++i)
    field[i] = char(uint8_t(kLegacyPasswordConstant - uint8_t(field[i])));
}

void SwapLegacyPrefsRecord(LegacyPrefsRecord* record) {
  SwapCommonFields(record);
  record->mMail.mPort = HostToBE32(record->mMail.mPort);
}

std::string LegacyFieldText(const char* field, size_t width) {
  size_t n = strnlen(field, width);
  if (!IsValidUTF8(reinterpret_cast<const uint8_t*>(field), n)) return {};
  return std::string(field, n);
}

std::string LegacySubjectText(const LegacyPrefsRecord& record) {
  const uint16_t* units = record.mMail.mSubject;
  size_t count = record.mMail.mSubjectLength;
  // The length comes straight from the file and may exceed the array, so it is limited before
  // units are read.
  if (count > 256) count = 256;
  return UTF16ToUTF8(units, count);
}

std::string LegacyScriptPath(const LegacyPrefsRecord& record) {
  const std::string url = LegacyFieldText(record.mMail.mScriptPath, kLegacyScriptTextSize);
  std::string rest;
  for (const char* prefix : {"file://localhost/", "file:///"}) {
    if (url.rfind(prefix, 0) == 0) {
      rest = url.substr(std::strlen(prefix) - 1);
      break;
    }
  }
  if (rest.empty()) return {};
  std::string path;
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == '%') {
      auto hex = [](char h) -> int {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
      };
      // Both digits must lie inside the text, so a cut-off escape such as %4 at the end makes the
      // whole path empty.
      int high = i + 2 < rest.size() ? hex(rest[i + 1]) : -1;
      int low = high >= 0 ? hex(rest[i + 2]) : -1;
      // %00 is refused because a zero byte would end the path early once it is used as a C string.
      if (low < 0 || (high == 0 && low == 0)) return {};
      path.push_back(char(high * 16 + low));
      i += 2;
    } else if (c == '?' || c == '#') {
      // A query or fragment is no part of the path. An escaped %3F or %23 has been decoded above
      // and stays in the name.
      break;
    } else {
      path.push_back(c);
    }
  }
  // The check comes after decoding because escapes can produce bytes that are not valid UTF-8
  // although the URL text was.
  if (!IsValidUTF8(path)) return {};
  return path;
}

LegacyPrefsFolders DefaultLegacyPrefsFolders() {
  LegacyPrefsFolders folders;
  std::string config = UserConfigFolder();
  // Without a configuration folder the user entry stays empty, which Locate answers with
  // kLegacyPrefsNoFolder.
  if (!config.empty()) folders.user = config + "/brindlewick";
  folders.system = kLegacyPrefsSystemFolder;
  return folders;
}

LegacyPrefsFileClass::LegacyPrefsFileClass(LegacyPrefsFolders folders, uint8_t zeroTemperature)
    : mFolders(std::move(folders)), mZeroTemperature(zeroTemperature) {}

// The result of closing is lost here; a caller that needs to know of a failure calls Close itself.
LegacyPrefsFileClass::~LegacyPrefsFileClass() { Close(); }

void LegacyPrefsFileClass::Init() {
  mFile.Close();
  mPath.clear();
  mDirectPath = false;
  mRewrite = true;
}

LegacyPrefsRecord LegacyPrefsFileClass::DefaultRecord() {
  LegacyPrefsRecord record;
  // WriteRecord stores the structure byte for byte, so the reserved bytes and the texts need a
  // defined value too.
  std::memset(&record, 0, sizeof record);
  record.mVersion = kLegacyPrefsCurrentVersion;
  record.mTemperatureThreshold = kLegacyDefaultTemperature;
  record.mFrequency = 1;
  record.mNotificationMethod = 1;
  record.mMail.mMailMethod = kMailMethodMailer;
  record.mCheckSpareBlocks = 1;
  record.mMail.mPort = 25;
  return record;
}

int32_t LegacyPrefsFileClass::Locate(std::string* path) {
  if (path) path->clear();
  if (mFolders.user.empty()) return kLegacyPrefsNoFolder;
  const std::string userPath = mFolders.user + "/" + kLegacyPrefsFileName;
  if (userPath.size() >= kPathLimit) return kNameTooLongErrno;
  if (!mFolders.system.empty()) {
    const std::string systemPath = mFolders.system + "/" + kLegacyPrefsFileName;
    if (systemPath.size() >= kPathLimit) return kNameTooLongErrno;
    bool systemExists = false, userExists = false;
    int error = ItemExistsNoFollow(systemPath.c_str(), &systemExists);
    // The user's copy matters only if there is a system-wide one to move. A failed lookup is
    // returned and not taken as absent, since the move would otherwise write over a user's copy
    // that could not be seen.
    if (error == 0 && systemExists) error = ItemExistsNoFollow(userPath.c_str(), &userExists);
    if (error != 0) return error;
    if (systemExists && !userExists) {
      int32_t status = MoveSystemCopy(systemPath, userPath);
      // MoveSystemCopy set the flag. It is cleared before the status is looked at, so that after a
      // failed move the next Open locates the file again and does not stay on the system-wide
      // path.
      mDirectPath = false;
      if (status != 0) return status;
    }
  }
  mDirectPath = false;
  mPath = userPath;
  if (path) *path = userPath;
  return 0;
}

int32_t LegacyPrefsFileClass::MoveSystemCopy(const std::string& systemPath, const std::string& userPath) {
  LegacyPrefsRecord record;
  size_t length = 0;
  // With the flag set, Open uses mPath as it stands. Otherwise it would call Locate, which would
  // come back here without end.
  mDirectPath = true;
  mPath = systemPath;
  int32_t status = Open(false, false);
  if (status == 0) {
    // The system-wide copy is only read: an older version is converted in memory.
    mRewrite = false;
    status = Read(&record, &length);
    mRewrite = true;
  }
  mFile.Close();
  if (status != 0) return status;
  const size_t slash = mFolders.user.rfind('/');
  // Creates the parent first, for example /home/u/.config for /home/u/.config/brindlewick. Its
  // result is dropped; the status of the user's folder on the next line decides.
  if (slash != std::string::npos && slash > 0) MakeOwnerOnlyFolder(mFolders.user.substr(0, slash).c_str());
  status = MakeOwnerOnlyFolder(mFolders.user.c_str());
  if (status == 0) status = mFile.Create(userPath.c_str());
  if (status == 0) status = Write(record);
  // An error reported only on closing counts as a failed write, so the system-wide copy is not
  // removed after it.
  int closed = mFile.Close();
  if (status == 0) status = closed;
  std::memset(record.mMail.mPassword, 0, sizeof record.mMail.mPassword);
  if (status != 0) {
    // A user's copy that did not get the record whole would hide the system-wide one.
    RemoveFileItem(userPath.c_str());
    return status;
  }
  // The source goes last, once the user's copy is written and closed. If its removal fails the
  // caller gets that error, but a later Locate finds both copies and uses the user's.
  return RemoveFileItem(systemPath.c_str());
}

int32_t LegacyPrefsFileClass::Open(bool writable, bool create) {
  if (writable && !create) return kLegacyPrefsNoFolder;
  if (!mDirectPath) {
    int32_t status = Locate(nullptr);
    if (status != 0) return status;
  }
  int error = mFile.Open(mPath.c_str(), writable);
  // Only a missing file leads to a new one; any other error, such as a refused permission, is
  // returned so that existing settings are not replaced by defaults. The created file stays open
  // in mFile even when writable is false.
  if (error == kNoSuchEntryErr && create) return CreateDefault();
  return error;
}

int32_t LegacyPrefsFileClass::CreateDefault() {
  if (mPath.empty()) return kLegacyPrefsNoFolder;
  int error = mFile.Create(mPath.c_str());
  if (error != 0) return error;
  return Write(DefaultRecord());
}

// Gives each version the same rules after reading: 0 degrees becomes the constructor's
// temperature, and a spare-blocks byte other than 0xFF becomes 1, 0 included.
void LegacyPrefsFileClass::Normalize(LegacyPrefsRecord* record) const {
  TerminateTexts(record);
  if (record->mTemperatureThreshold == 0) record->mTemperatureThreshold = mZeroTemperature;
  if (record->mCheckSpareBlocks != 0xFF) record->mCheckSpareBlocks = 1;
}

int32_t LegacyPrefsFileClass::Read(LegacyPrefsRecord* record, size_t* length) {
  if (!record || !length) return Failed(kLegacyPrefsNoBuffer);
  std::memset(record, 0, sizeof *record);
  *length = 0;
  if (!mFile.IsOpen()) return Failed(kLegacyPrefsNotOpen);
  uint64_t size = 0;
  int error = mFile.Size(&size);
  if (error != 0) return Failed(error);
  // Never more than a record: the size a damaged or hostile file claims is not trusted.
  if (size != kLegacyPrefsRecordSize && size != kLegacyPrefsShortRecordSize) return Failed(kLegacyPrefsBadFile);
  // The extra byte shows a file that grew after its size was taken: the read then returns 5,413
  // bytes and is refused below. The zero fill supplies the last word that a 5,408-byte file lacks.
  uint8_t bytes[kLegacyPrefsRecordSize + 1] = {};
  size_t got = 0;
  error = mFile.ReadFromStart(bytes, sizeof bytes, &got);
  if (error != 0) return Failed(error);
  if (got != kLegacyPrefsRecordSize && got != kLegacyPrefsShortRecordSize) return Failed(kLegacyPrefsBadFile);
  *length = got;
  int32_t status = 0;
  // The version is taken from the raw bytes, because it decides which layout the rest is read
  // with.
  switch (BigU32(bytes)) {
    case 3:
      std::memcpy(record, bytes, kLegacyPrefsRecordSize);
      SwapLegacyPrefsRecord(record);
      // The texts are ended before the transform, so an unterminated password has its last byte
      // set to zero and is not transformed to the very end of the field.
      TerminateTexts(record);
      ScrambleLegacyPassword(record);
      Normalize(record);
      break;
    case 2: status = ConvertVersion2(bytes, got, record); break;
    case 1: status = ConvertVersion1(bytes, got, record); break;
    default: status = kLegacyPrefsBadFile; break;
  }
  std::memset(bytes, 0, sizeof bytes);
  // This also covers a failed rewrite: the caller then gets a zeroed record, even though the
  // conversion in memory had succeeded.
  if (status != 0) {
    std::memset(record, 0, sizeof *record);
    return Failed(status);
  }
  return 0;
}

int32_t LegacyPrefsFileClass::ConvertVersion2(const uint8_t* buffer, size_t length, LegacyPrefsRecord* record) {
  if (!buffer || !record) return kLegacyPrefsNoBuffer;
  if (length > kLegacyPrefsRecordSize) length = kLegacyPrefsRecordSize;
  uint8_t v2[kLegacyPrefsRecordSize] = {};
  std::memcpy(v2, buffer, length);
  std::memset(record, 0, sizeof *record);
  std::memcpy(record, v2, kV2SharedBytes);
  SwapCommonFields(record);
  TerminateTexts(record);
  ScrambleLegacyPassword(record);
  record->mVersion = kLegacyPrefsCurrentVersion;
  record->mMail.mPort = 25;
  char* texts = record->mMail.mScriptPath;
  // One byte less than the width is copied; the record was zeroed above, so the last byte of each
  // text remains its terminator.
  std::memcpy(texts, v2 + kV2ScriptText, kLegacyScriptTextSize - 1);
  std::memcpy(texts + kLegacyScriptTextSize, v2 + kV2SecondText, kLegacyScriptTextSize - 1);
  record->mCheckSpareBlocks = v2[kV2SpareBlocks];
  std::memset(v2, 0, sizeof v2);
  Normalize(record);
  return RewriteConverted(*record);
}

int32_t LegacyPrefsFileClass::ConvertVersion1(const uint8_t* buffer, size_t length, LegacyPrefsRecord* record) {
  if (!buffer || !record) return kLegacyPrefsNoBuffer;
  if (length > kLegacyPrefsRecordSize) length = kLegacyPrefsRecordSize;
  uint8_t v1[kLegacyPrefsRecordSize] = {};
  std::memcpy(v1, buffer, length);
  std::memset(record, 0, sizeof *record);
  // These bytes bring the single-byte settings across. The integers among them arrive in
  // big-endian order and are each set again below, so no swap follows; swapping the finished
  // record would reverse them.
  std::memcpy(record, v1, kV1HeaderBytes);
  record->mVersion = kLegacyPrefsCurrentVersion;
  record->mFrequency = BigU32(v1 + 12);
  record->mNotificationMethod = BigU32(v1 + 16);
  record->mLastCheckTime = BigU32(v1 + 20);
  record->mLastReportTime = BigU32(v1 + 24);
  MailSettingsBlock& m = record->mMail;
  m.mUseSSL = 0;
  // A version-1 subject is bytes, not UTF-16, so the length is counted anew in units.
  m.mSubjectLength = SubjectUnits(v1 + kV1Subject, kV1TextWidth, m.mSubject);
  std::memcpy(m.mSender, v1 + kV1Sender, kV1TextWidth);
  std::memcpy(m.mServer, v1 + kV1Server, kV1TextWidth);
  std::memcpy(m.mAccount, v1 + kV1Account, kV1TextWidth);
  std::memcpy(m.mPassword, v1 + kV1Password, kV1TextWidth);
  m.mRecipientsLength = BigU32(v1 + kV1RecipientsLength);
  std::memcpy(m.mRecipients, v1 + kV1Recipients, sizeof m.mRecipients);
  std::memcpy(m.mScriptPath, v1 + kV1ScriptPath, sizeof m.mScriptPath);
  m.mPort = 0;
  record->mCheckSpareBlocks = 1;
  std::memset(v1, 0, sizeof v1);
  TerminateTexts(record);
  // The password field is transformed on disk in every version.
  ScrambleLegacyPassword(record);
  Normalize(record);
  return RewriteConverted(*record);
}

int32_t LegacyPrefsFileClass::RewriteConverted(const LegacyPrefsRecord& record) {
  // MoveSystemCopy turns this off because it only reads the system-wide file and writes the user's
  // copy itself.
  if (!mRewrite) return 0;
  // The old file is the only copy of these settings until the new one is whole: the record is
  // written beside it and renamed over it.
  const std::string converting = mPath + ".converting";
  RemoveFileItem(converting.c_str());  // what an interrupted rewrite left
  SharedLockFile replacement;
  int32_t status = replacement.Create(converting.c_str());
  if (status == 0) status = WriteRecord(&replacement, record);
  // The contents must reach the disk before the rename; otherwise a crash could leave the new name
  // on an incomplete file with the old one gone.
  if (status == 0) status = replacement.Sync();
  int closed = replacement.Close();
  if (status == 0) status = closed;
  if (status == 0) status = RenameItem(converting.c_str(), mPath.c_str());
  if (status != 0) {
    RemoveFileItem(converting.c_str());
    return status;
  }
  // The open file still refers to the old contents that the rename replaced. Reopening by path
  // makes later reads and writes reach the new file, now writable even if Open asked for reading
  // only.
  mFile.Close();
  return mFile.Open(mPath.c_str(), true);
}

int32_t LegacyPrefsFileClass::WriteRecord(SharedLockFile* file, const LegacyPrefsRecord& record) {
  if (!file->IsOpen()) return kLegacyPrefsNotOpen;
  // Works on a copy, so the caller's record keeps its host order and clear password. The texts are
  // ended and transformed before the swap, which is the reverse of Read.
  LegacyPrefsRecord disk = record;
  TerminateTexts(&disk);
  ScrambleLegacyPassword(&disk);
  disk.mFillerByte = RandomByte();
  // The product wraps modulo 2^32: a filler byte of 2 gives 0x3C6EF362.
  disk.mFillerWord = uint32_t(disk.mFillerByte) * 0x9E3779B1u;
  SwapLegacyPrefsRecord(&disk);
  int error = file->WriteFromStart(&disk, sizeof disk);
  std::memset(disk.mMail.mPassword, 0, sizeof disk.mMail.mPassword);
  return error;
}

int32_t LegacyPrefsFileClass::Write(const LegacyPrefsRecord& record) { return WriteRecord(&mFile, record); }

int32_t LegacyPrefsFileClass::Close() { return mFile.Close(); }

int32_t LegacyPrefsFileClass::Delete() {
  mFile.Close();
  std::string path;
  // Locate may first move a lone system-wide copy into the user's folder, and that copy is then
  // removed here. If Locate fails, nothing is deleted.
  int32_t status = Locate(&path);
  if (status == 0) status = RemoveFileItem(path.c_str());
  mPath.clear();
  return status;
}
