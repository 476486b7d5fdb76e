// Test-only catalog scavenges over images on loop devices.
#include "ScavengeHarness.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

#include "SalvagedRecords.h"
#include "ScavengerStatusCodes.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"

namespace scvtest {

// The base check runs first and its failures are returned unchanged, so `weakened` can only turn
// an accepted record into a rejected one. Until NodesLoaded has set `loaded`, the base answer
// stands, which is how a leaf gets through the scan and fails later.
StatusCode TestCatScavenger::CheckLeafRecord(const uint8_t* node, uint32_t index, const uint8_t** data,
                                             uint32_t* dataLength) {
  const StatusCode status = CatNodeScavengerClass::CheckLeafRecord(node, index, data, dataLength);
  if (status != kNoErr || !loaded || !weakened) return status;
  uint32_t start = 0, end = 0;
  // The predicate gets a pointer to the start of the record, where its key lies. A record whose
  // bounds cannot be found is never shown to it and keeps the accepted status.
  if (GetRecordBounds(node, index, MinLeafRecordSize(), &start, &end) == kNoErr && weakened(node + start))
    return kScavBadRecordType;
  return status;
}

uint16_t Entry::Type() const { return data.size() >= 2 ? LoadU16(data.data()) : 0; }

uint32_t Entry::KeyParent(bool hfsPlus) const {
  // The parent ID lies at offset 2 in both key formats, after a two-byte length in HFS Plus and
  // after a length byte and a reserved byte in HFS, so hfsPlus does not change the answer. A key
  // under 6 bytes cannot hold the ID and gives 0.
  if (key.size() < 6) return 0;
  return LoadU32(key.data() + 2);
  (void)hfsPlus;
}

uint32_t Entry::OwnID(bool hfsPlus) const {
  const uint16_t type = Type();
  if (hfsPlus) {
    // Folder (1) and file (2) records both keep their ID at offset 8, so 12 bytes must be present.
    if ((type == 1 || type == 2) && data.size() >= 12) return LoadU32(data.data() + 8);
    return KeyParent();
  }
  // HFS puts the ID in different places: at offset 6 in a folder record, at offset 20 in a file
  // record.
  if (type == 0x0100 && data.size() >= 10) return LoadU32(data.data() + 6);
  if (type == 0x0200 && data.size() >= 24) return LoadU32(data.data() + 20);
  // A thread is keyed by the ID of the item it describes. Folder and file records too short to
  // hold their ID also end here and give the key's parent instead.
  return KeyParent();
}

// Copies the entries in list order, so the result stays usable after the list is deleted. A null
// list gives an empty vector; an entry that cannot be read throws rather than being skipped.
std::vector<Entry> Entries(const QFList* list) {
  std::vector<Entry> out;
  if (list == nullptr) return out;
  for (QFListNode* n = list->Head(); n != nullptr; n = n->mNextPtr) {
    ScavengedRecordView view;
    if (!ReadScavengedEntry(n->mItemPtr, &view)) throw std::runtime_error("unreadable entry");
    Entry e;
    e.key.assign(view.key, view.key + view.keyLength);
    e.data.assign(view.data, view.data + view.dataLength);
    e.level = view.level;
    e.flags = view.repairFlags;
    out.push_back(std::move(e));
  }
  return out;
}

ImageFile::ImageFile(const Bytes& image, bool faulty) {
  mPath = mDir / "catalog.img";
  Bytes padded = image;
  // Rounds up to a whole sector and adds 4096 zero bytes: 1000 bytes become 1024 + 4096 = 5120.
  // Attach still gets the unpadded size, so the padding lies beyond the extent.
  padded.resize((padded.size() + 511) / 512 * 512 + 4096, 0);
  bwtest::WriteFileBytes(mPath, std::string(padded.begin(), padded.end()));
  Attach(image.size(), faulty);
}

ImageFile::ImageFile(const SparseImage& image, bool faulty) {
  mPath = mDir / "catalog.img";
  bwtest::CreateSparseFile(mPath, (image.size + 511) / 512 * 512 + 4096);
  const int fd = open(mPath.c_str(), O_WRONLY);
  if (fd < 0) throw std::runtime_error("cannot write image");
  // Ranges that no piece covers stay holes and read as zeros. A short write counts as a failure,
  // and the descriptor is closed before the throw.
  for (const auto& [offset, bytes] : image.pieces)
    if (pwrite(fd, bytes.data(), bytes.size(), off_t(offset)) != ssize_t(bytes.size())) {
      close(fd);
      throw std::runtime_error("cannot write image");
    }
  close(fd);
  Attach(image.size, faulty);
}

// The image must be complete at mPath before this call, because the device is made over that file.
// Just one of mFaulty and mLoop is set. mFile is declared after both, so it is destroyed before
// the device under it.
void ImageFile::Attach(uint64_t size, bool faulty) {
  std::string device;
  if (faulty) {
    mFaulty = std::make_unique<bwtest::FaultyDisk>(mPath);
    device = mFaulty->Name();
  } else {
    mLoop = std::make_unique<bwtest::LoopDevice>(mPath);
    device = mLoop->Name();
  }
  DiskExtent extent;
  extent.startSector = 0;
  // Rounds down: an image of 1000 bytes gives an extent of one sector.
  extent.sectorCount = size / 512;
  if (mFile.Open(DiskDevice(device.c_str()), extent, false) != kNoErr) throw std::runtime_error("cannot open image");
}

CatalogScavenge::CatalogScavenge(const Bytes& image, ScavengeOptions opts)
    : options(opts), mImage(image, opts.faultyDisk) {
  SetUp(image.size());
}

CatalogScavenge::CatalogScavenge(const SparseImage& image, ScavengeOptions opts)
    : options(opts), mImage(image, opts.faultyDisk) {
  SetUp(image.size);
}

// Only the signature, and for HFS Plus the version, is filled in; the other header fields stay
// zero.
void CatalogScavenge::SetUp(uint64_t imageSize) {
  if (options.hfsPlus) {
    StoreU16(header.bytes + vhdr::kSignature, options.hfsx ? vhdr::kHFSXSignature : vhdr::kHFSPlusSignature);
    StoreU16(header.bytes + vhdr::kVersion, options.hfsx ? 5 : 4);
  } else {
    StoreU16(header.bytes + mdb::kSigWord, mdb::kHFSSignature);
  }
  // A nonzero fileSize lets a test claim a file size that differs from the image's.
  const uint64_t size = options.fileSize != 0 ? options.fileSize : imageSize;
  if (scavenger.Init(kVolumeBlocks, kBlockSize, options.cacheBudget, &mImage.File(), size, &header, &threadIDs,
                     options.excludeLinkItems) != kNoErr)
    throw std::runtime_error("scavenger set-up failed");
}

CatalogScavenge::~CatalogScavenge() {
  DeleteRecordList(files);
  DeleteRecordList(folders);
  DeleteRecordList(salvagedFiles);
  DeleteRecordList(salvagedFolders);
  delete threadIDs;
  // mImage is destroyed only after this body, so its file still exists when the scavenger closes.
  scavenger.Close();
}

StatusCode CatalogScavenge::Run() {
  return scavenger.Scavenge(options.force, &files, &folders, &salvagedFiles, &salvagedFolders, &nodeCount,
                            &recordCount, &nodeSize, &privateCode);
}

std::vector<Entry> CatalogScavenge::All() const {
  std::vector<Entry> all;
  // Lists that were not handed over are null and add nothing. The order is fixed: files, folders,
  // salvaged files, salvaged folders.
  for (const QFList* l : {files, folders, salvagedFiles, salvagedFolders}) {
    auto e = Entries(l);
    all.insert(all.end(), e.begin(), e.end());
  }
  return all;
}

}  // namespace scvtest
