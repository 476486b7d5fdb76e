// The FileVault image list and its 'BlFV' reply parser.
#include "FileVaultInfoClass.h"

#include <cstring>

#include "PlixServerComm.h"
#include "core/Log.h"
#include "host/MediaRegistry.h"
#include "volume/PartitionContent.h"

namespace {

// The single list behind each function of this file. FetchFileVaultList fills it through
// ParseFileVaultList, and both empty it first, so pointers from FindFileVaultByIdentifier last
// only until the next fetch or parse.
FileVaultList& List() {
  static FileVaultList list;
  return list;
}

// The caller's buffer must hold the text and its terminator. Parsed texts are shorter than the
// field size given to ReplyReader::Text, so a buffer of that size is enough. A null buffer is
// ignored.
void CopyOut(const std::string& text, char* out) {
  if (out) memcpy(out, text.c_str(), text.size() + 1);
}

// A little-endian reader that never passes the end of the reply.
class ReplyReader {
 public:
  ReplyReader(const uint8_t* data, size_t size) : mData(data), mSize(size) {}
  bool Take(size_t count, const uint8_t** bytes) {
    // mOffset never exceeds mSize, so the subtraction cannot wrap, whereas mOffset + count could.
    // A refused request leaves the position unchanged.
    if (count > mSize - mOffset) return false;
    *bytes = mData + mOffset;
    mOffset += count;
    return true;
  }
  bool U16(uint16_t* v) {
    const uint8_t* p = nullptr;
    if (!Take(2, &p)) return false;
    *v = static_cast<uint16_t>(p[0] | p[1] << 8);
    return true;
  }
  bool U32(uint32_t* v) {
    const uint8_t* p = nullptr;
    if (!Take(4, &p)) return false;
    *v = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    return true;
  }
  // The low word comes first: 01 00 00 00 02 00 00 00 gives 0x0000000200000001.
  bool U64(uint64_t* v) {
    uint32_t low = 0, high = 0;
    if (!U32(&low) || !U32(&high)) return false;
    *v = uint64_t{high} << 32 | low;
    return true;
  }
  // A text of a length word and its bytes, kept only when it fits fieldSize with a terminator
  // and holds no NUL.
  bool Text(size_t fieldSize, std::string* text) {
    uint32_t length = 0;
    const uint8_t* p = nullptr;
    // For a field of 256 bytes a length of 255 is the longest accepted, which leaves one byte for
    // the terminator. A length of 0 is valid and gives an empty text.
    if (!U32(&length) || length >= fieldSize || !Take(length, &p)) return false;
    // The texts are later handed out as C strings, which an embedded NUL would cut short.
    if (memchr(p, 0, length) != nullptr) return false;
    text->assign(reinterpret_cast<const char*>(p), length);
    return true;
  }

 private:
  const uint8_t* mData;
  size_t mSize;
  size_t mOffset = 0;
};

}  // namespace

void FileVaultInfoClass::CopyOwnerName(char* out) const { CopyOut(mOwnerName, out); }
void FileVaultInfoClass::CopyResidesOn(char* out) const { CopyOut(mResidesOn, out); }
void FileVaultInfoClass::CopyPath(char* out) const { CopyOut(mFolderPath, out); }
void FileVaultInfoClass::CopyImagePath(char* out) const { CopyOut(mImagePath, out); }
void FileVaultInfoClass::CopyIdentifier(char* out) const { CopyOut(mIdentifier, out); }

const FileVaultList& GetFileVaultList() { return List(); }

StatusCode ParseFileVaultList(const uint8_t* data, size_t size) {
  FileVaultList& list = List();
  list.clear();
  // An empty reply differs from a reply with a count of 0, which succeeds with an empty list.
  if (!data || size == 0) return kNoSuchEntryErr;
  ReplyReader reader(data, size);
  uint32_t count = 0;
  if (!reader.U32(&count)) return kInvalidArgumentErr;
  // No memory is set aside from count, so an oversized value ends at the first record that does
  // not fit. Bytes after the last record are ignored.
  for (uint32_t i = 0; i < count; ++i) {
    auto record = std::make_unique<FileVaultInfoClass>();
    // The chain follows the order of the fields in the reply and stops at the first failure, so
    // reordering it would misread them all. A record takes at least 42 bytes: 18 for the numbers
    // and six length words of 4.
    const bool read = reader.U32(&record->mFlags) && reader.U32(&record->mModificationDate) &&
                      reader.U64(&record->mSize) && reader.U16(&record->mImageType) &&
                      reader.Text(kFileVaultTextSize, &record->mOwnerName) &&
                      reader.Text(kFileVaultTextSize, &record->mFileName) &&
                      reader.Text(kFileVaultTextSize, &record->mResidesOn) &&
                      reader.Text(kFileVaultTextSize, &record->mFolderPath) &&
                      reader.Text(kFileVaultTextSize, &record->mImagePath) &&
                      reader.Text(kFileVaultIdentifierSize, &record->mIdentifier);
    if (!read) {
      WriteLogMessage("The File Vault list from the rebuild server breaks off in record %u of %u; it is ignored.\n",
                      i + 1, count);
      // The result is all or nothing: records already read are dropped too, so callers do not see
      // a partial list.
      list.clear();
      return kInvalidArgumentErr;
    }
    list.push_back(std::move(record));
  }
  return 0;
}

StatusCode FetchFileVaultList() {
  List().clear();
  MessageBytes reply;
  PlixServerComm* link = GlobalServerComm();
  // No link, a failed request and an empty reply all give 0 with an empty list.
  if (!link || !ServerCommBuildFileVaultList(link, &reply) || reply.empty()) return 0;
  // A reply this short has no room for a record and is read as a status, padded with zeros: the
  // single byte 05 gives 5. Four zero bytes mean success with no images.
  if (reply.size() <= 4) {
    uint8_t word[4] = {};
    memcpy(word, reply.data(), reply.size());
    return static_cast<StatusCode>(uint32_t{word[0]} | uint32_t{word[1]} << 8 | uint32_t{word[2]} << 16 |
                                   uint32_t{word[3]} << 24);
  }
  return ParseFileVaultList(reply.data(), reply.size());
}

FileVaultInfoClass* FindFileVaultByIdentifier(const char* identifier) {
  if (!identifier || identifier[0] == '\0') return nullptr;
  for (const auto& record : List())
    if (record->mIdentifier == identifier) return record.get();
  return nullptr;
}

// Looks up the current device of each image on every call, so the answer follows attaching and
// detaching. Records without an image path and failed lookups are passed over. The names must
// match in full: "disk2s1" is not found when the image is attached as "disk2".
bool IsAttachedFileVaultDevice(const char* bsdName) {
  if (!bsdName || bsdName[0] == '\0') return false;
  for (const auto& record : List()) {
    char attached[kBSDNameSize] = {};
    if (!record->mImagePath.empty() && FindBSDNameForDiskImage(record->mImagePath.c_str(), attached) == 0 &&
        strcmp(attached, bsdName) == 0)
      return true;
  }
  return false;
}
