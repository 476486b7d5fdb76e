// Synthetic HFS Plus journals: header, transactions in the ring, and placing them in volumes.
#include "JournalBuilder.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

namespace bwtest {
namespace {

constexpr uint32_t kEndianMark = 0x12345678;
constexpr uint32_t kSector = 512;

// The volume header fields and journal info block fields read here (big-endian).
constexpr uint64_t kVolumeHeaderOffset = 1024;
constexpr size_t kVHSignature = 0, kVHAttributes = 4, kVHJournalInfoBlock = 12, kVHBlockSize = 40,
                 kVHTotalBlocks = 44;
constexpr size_t kJIFlags = 0, kJIOffset = 36, kJISize = 44, kJIUUID = 52, kJISerial = 89;
constexpr size_t kJIUUIDSize = 37, kJISerialSize = 48;
constexpr uint32_t kJIInFS = 1, kJIOtherDevice = 2, kJINeedsInit = 4;
constexpr uint32_t kJournaledAttribute = 0x2000;

uint64_t GetBE(const std::string& bytes, size_t offset, int width) {
  if (offset + width > bytes.size()) throw std::runtime_error("read past the end of the image");
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | uint8_t(bytes[offset + i]);
  return v;
}

void PutBE(std::string& bytes, size_t offset, uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i, value >>= 8) bytes[offset + i] = char(value & 0xFF);
}

}  // namespace

std::string ReadImageBytes(const std::string& path, uint64_t offset, uint64_t length) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  std::string bytes(length, '\0');
  const ssize_t n = pread(fd, bytes.data(), length, static_cast<off_t>(offset));
  close(fd);
  if (n != static_cast<ssize_t>(length)) throw std::runtime_error("cannot read " + path);
  return bytes;
}

void WriteImageBytes(const std::string& path, uint64_t offset, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  const ssize_t n = pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
  close(fd);
  if (n != static_cast<ssize_t>(bytes.size())) throw std::runtime_error("cannot write " + path);
}

JournalBuilder::JournalBuilder(const JournalSpec& spec) : mSpec(spec) {
  if (spec.headerSize == 0 || spec.headerSize % kSector || spec.size % kSector || spec.headerSize >= spec.size)
    throw std::runtime_error("journal sizes must be whole sectors, the header smaller than the journal");
  mJournal.assign(spec.size, '\0');
  mStart = mEnd = spec.start == 0 ? spec.headerSize : spec.start;
  if (mStart < spec.headerSize || mStart >= spec.size) throw std::runtime_error("journal start outside the ring");
}

void JournalBuilder::Put16(std::string& bytes, size_t offset, uint16_t value) const {
  if (mSpec.order == JournalByteOrder::Big) {
    PutBE(bytes, offset, value, 2);
  } else {
    bytes[offset] = char(value & 0xFF);
    bytes[offset + 1] = char(value >> 8);
  }
}

void JournalBuilder::Put32(std::string& bytes, size_t offset, uint32_t value) const {
  if (mSpec.order == JournalByteOrder::Big) {
    PutBE(bytes, offset, value, 4);
  } else {
    for (int i = 0; i < 4; ++i) bytes[offset + i] = char((value >> (8 * i)) & 0xFF);
  }
}

void JournalBuilder::Put64(std::string& bytes, size_t offset, uint64_t value) const {
  if (mSpec.order == JournalByteOrder::Big) {
    PutBE(bytes, offset, value, 8);
  } else {
    for (int i = 0; i < 8; ++i) bytes[offset + i] = char((value >> (8 * i)) & 0xFF);
  }
}

uint32_t JournalBuilder::Checksum(const std::string& bytes, size_t length) {
  uint32_t sum = 0;
  for (size_t i = 0; i < length; ++i) sum = (sum << 8) ^ (sum + uint8_t(bytes[i]));
  return ~sum;
}

uint64_t JournalBuilder::Advance(uint64_t offset, uint64_t bytes) const {
  uint64_t next = offset + bytes;
  while (next >= mSpec.size) next = next - mSpec.size + mSpec.headerSize;
  return next;
}

void JournalBuilder::PutRing(uint64_t offset, const std::string& bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    mJournal[offset] = bytes[i];
    offset = Advance(offset, 1);
  }
}

uint64_t JournalBuilder::AddTransaction(const std::vector<JournalBlock>& blocks, const TransactionDamage& damage) {
  const uint32_t listSize = mSpec.blockListHeaderSize;
  if (jblist::kFirstEntry + (blocks.size() + 1) * jblist::kEntrySize > listSize)
    throw std::runtime_error("too many blocks for the block list header");
  std::string list(listSize, '\0');
  uint64_t used = listSize;
  std::string data;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const size_t entry = jblist::kFirstEntry + (i + 1) * jblist::kEntrySize;
    Put64(list, entry + jblist::kEntryBlockNumber, blocks[i].blockNumber);
    Put32(list, entry + jblist::kEntryBlockSize, uint32_t(blocks[i].data.size()));
    used += blocks[i].data.size();
    data += blocks[i].data;
  }
  Put16(list, jblist::kMaxBlocks, uint16_t(listSize / jblist::kEntrySize - 1));
  Put16(list, jblist::kNumBlocks, uint16_t(blocks.size() + 1));
  Put32(list, jblist::kBytesUsed, uint32_t(used));
  Put32(list, jblist::kFirstEntry + jblist::kEntryNext, mSpec.sequence);
  if (damage.edit) damage.edit(*this, list);
  Put32(list, jblist::kChecksum, 0);
  uint32_t checksum = Checksum(list, 32);
  if (damage.badChecksum) checksum ^= 0x00010000;
  Put32(list, jblist::kChecksum, checksum);

  const uint64_t offset = mEnd;
  PutRing(offset, list);
  PutRing(Advance(offset, listSize), data);
  mEnd = Advance(offset, used);
  return offset;
}

std::string JournalBuilder::Bytes() const {
  std::string journal = mJournal;
  std::string header(mSpec.headerSize, '\0');
  Put32(header, jheader::kMagic, mSpec.magic);
  Put32(header, jheader::kEndian, kEndianMark);
  Put64(header, jheader::kStart, mStart);
  Put64(header, jheader::kEnd, mEnd);
  Put64(header, jheader::kSize, mSpec.size);
  Put32(header, jheader::kBlockListHeaderSize, mSpec.blockListHeaderSize);
  Put32(header, jheader::kHeaderSize, mSpec.headerSize);
  Put32(header, jheader::kSequence, mSpec.sequence);
  if (headerEdit) headerEdit(*this, header);
  Put32(header, jheader::kChecksum, 0);
  journal.replace(0, header.size(), header);
  uint32_t checksum = Checksum(journal, mSpec.checksumBytes);
  if (badHeaderChecksum) checksum ^= 0x00000100;
  Put32(journal, jheader::kChecksum, checksum);
  return journal;
}

std::string TaggedSectors(const std::string& tag, uint64_t firstSector, uint64_t count) {
  std::string out;
  out.reserve(count * kSector);
  for (uint64_t s = 0; s < count; ++s) {
    const std::string unit = tag + ":" + std::to_string(firstSector + s) + ";";
    std::string sector;
    while (sector.size() < kSector) sector += unit;
    out += sector.substr(0, kSector);
  }
  return out;
}

VolumeJournal FindVolumeJournal(const std::string& imagePath, uint64_t volumeOffset) {
  VolumeJournal v;
  v.volumeOffset = volumeOffset;
  const std::string vh = ReadImageBytes(imagePath, volumeOffset + kVolumeHeaderOffset, 512);
  const uint64_t signature = GetBE(vh, kVHSignature, 2);
  if (signature != 0x482B && signature != 0x4858) throw std::runtime_error("no HFS Plus volume header");
  if (!(GetBE(vh, kVHAttributes, 4) & kJournaledAttribute)) throw std::runtime_error("volume is not journaled");
  v.blockSize = uint32_t(GetBE(vh, kVHBlockSize, 4));
  v.totalBlocks = uint32_t(GetBE(vh, kVHTotalBlocks, 4));
  v.infoBlockNumber = uint32_t(GetBE(vh, kVHJournalInfoBlock, 4));
  v.infoBlockOffset = volumeOffset + uint64_t(v.infoBlockNumber) * v.blockSize;
  const std::string info = ReadImageBytes(imagePath, v.infoBlockOffset, 512);
  v.infoFlags = uint32_t(GetBE(info, kJIFlags, 4));
  v.journalOffset = volumeOffset + GetBE(info, kJIOffset, 8);
  v.journalSize = GetBE(info, kJISize, 8);
  return v;
}

void InstallJournal(const std::string& imagePath, const JournalBuilder& journal, uint64_t volumeOffset) {
  const VolumeJournal v = FindVolumeJournal(imagePath, volumeOffset);
  if (journal.Spec().size != v.journalSize) throw std::runtime_error("journal size differs from the volume's");
  WriteImageBytes(imagePath, v.journalOffset, journal.Bytes());
  std::string flags(4, '\0');
  PutBE(flags, 0, (v.infoFlags & ~kJINeedsInit) | kJIInFS, 4);
  WriteImageBytes(imagePath, v.infoBlockOffset + kJIFlags, flags);
}

void MakeJournalInfoExternal(const std::string& imagePath, const std::string& uuid, const std::string& serial,
                             uint64_t volumeOffset) {
  const VolumeJournal v = FindVolumeJournal(imagePath, volumeOffset);
  if (uuid.size() >= kJIUUIDSize || serial.size() >= kJISerialSize) throw std::runtime_error("text too long");
  std::string info = ReadImageBytes(imagePath, v.infoBlockOffset, 512);
  PutBE(info, kJIFlags, kJIOtherDevice, 4);
  PutBE(info, kJIOffset, 0, 8);
  info.replace(kJIUUID, kJIUUIDSize, std::string(kJIUUIDSize, '\0'));
  info.replace(kJIUUID, uuid.size(), uuid);
  info.replace(kJISerial, kJISerialSize, std::string(kJISerialSize, '\0'));
  info.replace(kJISerial, serial.size(), serial);
  WriteImageBytes(imagePath, v.infoBlockOffset, info);
}

}  // namespace bwtest
