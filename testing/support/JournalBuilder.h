// Synthetic HFS Plus journals for tests and fixtures: a journal header and transactions
// (block list headers, block entries and block data) laid into the journal's ring in either
// byte order, with either checksum form, wrapping past the ring's end, and with damage on
// demand; and placing such a journal over the journal of a journaled volume image.
// Written from Apple's published journal format, independently of the library's reader.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bwtest {

enum class JournalByteOrder { Little, Big };

constexpr uint32_t kJournalMagicJNLx = 0x4A4E4C78;
constexpr uint32_t kJournalMagicJHDR = 0x4A484452;
constexpr uint32_t kJournalChecksumShort = 44;   // the header's fields before its sequence number

struct JournalSpec {
  uint64_t size = 512 * 1024;            // the whole journal, header included
  uint32_t headerSize = 512;             // the ring starts here; block numbers count in these units
  uint32_t blockListHeaderSize = 4096;
  JournalByteOrder order = JournalByteOrder::Little;
  uint32_t magic = kJournalMagicJNLx;
  uint32_t checksumBytes = kJournalChecksumShort;  // or a whole device block from the journal's start
  uint64_t start = 0;                    // ring offset of the first transaction; 0: right after the header
  uint32_t sequence = 1;
};

// One block of a transaction: its number on the volume's device (in units of the header
// size; all ones for a cancelled block) and its bytes.
struct JournalBlock {
  uint64_t blockNumber = 0;
  std::string data;
};
constexpr uint64_t kCancelledJournalBlock = ~uint64_t{0};

// Offsets in a block list header and its entries.
namespace jblist {
constexpr size_t kMaxBlocks = 0, kNumBlocks = 2, kBytesUsed = 4, kChecksum = 8, kFlags = 12;
constexpr size_t kFirstEntry = 16, kEntrySize = 16;
constexpr size_t kEntryBlockNumber = 0, kEntryBlockSize = 8, kEntryNext = 12;
}  // namespace jblist
// Offsets in the journal header.
namespace jheader {
constexpr size_t kMagic = 0, kEndian = 4, kStart = 8, kEnd = 16, kSize = 24, kBlockListHeaderSize = 32;
constexpr size_t kChecksum = 36, kHeaderSize = 40, kSequence = 44;
}  // namespace jheader

class JournalBuilder;

// Damage to one transaction: an edit of its block list header before its checksum is taken,
// and a checksum made wrong afterwards.
struct TransactionDamage {
  std::function<void(const JournalBuilder&, std::string& blockList)> edit;
  bool badChecksum = false;
};

class JournalBuilder {
 public:
  explicit JournalBuilder(const JournalSpec& spec);

  // Appends a transaction after the previous one, its bytes wrapping past the ring's end;
  // returns its ring offset.
  uint64_t AddTransaction(const std::vector<JournalBlock>& blocks, const TransactionDamage& damage = {});

  // An edit of the header's fields before its checksum is taken, and a wrong checksum.
  std::function<void(const JournalBuilder&, std::string& header)> headerEdit;
  bool badHeaderChecksum = false;

  // The whole journal: the header and the ring.
  std::string Bytes() const;
  const JournalSpec& Spec() const { return mSpec; }
  uint64_t Start() const { return mStart; }
  uint64_t End() const { return mEnd; }

  // Field stores in the journal's byte order.
  void Put16(std::string& bytes, size_t offset, uint16_t value) const;
  void Put32(std::string& bytes, size_t offset, uint32_t value) const;
  void Put64(std::string& bytes, size_t offset, uint64_t value) const;

  // Apple's journal checksum.
  static uint32_t Checksum(const std::string& bytes, size_t length);

 private:
  void PutRing(uint64_t offset, const std::string& bytes);
  uint64_t Advance(uint64_t offset, uint64_t bytes) const;

  JournalSpec mSpec;
  std::string mJournal;
  uint64_t mStart = 0;
  uint64_t mEnd = 0;
};

// Stretches of an image file, read and written in place; throw when they cannot be.
std::string ReadImageBytes(const std::string& path, uint64_t offset, uint64_t length);
void WriteImageBytes(const std::string& path, uint64_t offset, const std::string& bytes);

// Bytes for count sectors from firstSector on, each sector filled with "TAG:NUMBER;" repeated,
// so that a sector that lands in the wrong place, or an older copy, shows.
std::string TaggedSectors(const std::string& tag, uint64_t firstSector, uint64_t count);

// Where the journal of an HFS Plus volume image lies (byte offsets in the image file).
struct VolumeJournal {
  uint64_t volumeOffset = 0;
  uint32_t blockSize = 0;
  uint32_t totalBlocks = 0;
  uint32_t infoBlockNumber = 0;
  uint64_t infoBlockOffset = 0;
  uint32_t infoFlags = 0;
  uint64_t journalOffset = 0;      // in the image: volume offset + the info block's offset
  uint64_t journalSize = 0;
};
// Reads the volume header and journal info block of the volume at volumeOffset bytes.
VolumeJournal FindVolumeJournal(const std::string& imagePath, uint64_t volumeOffset = 0);
// Writes the journal over the volume's journal and clears the info block's "needs
// initialisation" flag. The journal's size must be the volume's journal size.
void InstallJournal(const std::string& imagePath, const JournalBuilder& journal, uint64_t volumeOffset = 0);
// Turns the volume's info block into one naming a journal on another device by its UUID.
void MakeJournalInfoExternal(const std::string& imagePath, const std::string& uuid, const std::string& serial,
                             uint64_t volumeOffset = 0);

}  // namespace bwtest
