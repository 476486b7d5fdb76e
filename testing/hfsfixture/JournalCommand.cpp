// hfsfixture's journal command: lays a journal of synthetic transactions, not yet replayed, over
// the journal of a journaled HFS Plus volume image, so that tests can replay it on a real volume.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "HfsFixtureCommands.h"
#include "JournalBuilder.h"

namespace {

constexpr uint64_t kSector = 512;
constexpr uint32_t kBlockListEntrySize = 16;

const char kJournalUsage[] =
    "usage: hfsfixture journal IMAGE [OPTIONS] --transaction BLOCK... [--transaction BLOCK...]...\n"
    "  Replaces the journal of the journaled HFS Plus volume in IMAGE (mkfs.hfsplus -J; the volume\n"
    "  inside an HFS wrapper is found) with one holding the transactions given, not yet replayed.\n"
    "  BLOCK is SECTOR:COUNT=CONTENT: COUNT sectors of 512 bytes written at SECTOR of the volume's\n"
    "  device (counted from the start of IMAGE, or of --offset); both whole journal blocks (the\n"
    "  header size). SECTOR 'cancelled' makes a cancelled entry. CONTENT is one of\n"
    "    zero | fill:HH (the byte HH) | tag:TEXT (each sector \"TEXT:SECTOR;\" repeated) |\n"
    "    file:PATH (its first COUNT x 512 bytes) | copy:SECTOR (IMAGE's sectors from there on)\n"
    "  options:\n"
    "    --offset BYTES           the volume's device starts this far into IMAGE (a partition)\n"
    "    --order little|big       byte order of the journal (default little, as an Intel Mac writes)\n"
    "    --checksum short|block   header checksum over its first 44 bytes (default) or the header block\n"
    "    --magic JNLx|JHDR        the header's magic (default JNLx)\n"
    "    --header-size BYTES      journal header and block size (default 512)\n"
    "    --block-list-size BYTES  block list header size of each transaction (default 4096)\n"
    "    --wrap BYTES             the first transaction starts BYTES before the journal's end\n"
    "    --repeat N               lay the transactions given N times in turn (tags get \"#ROUND\")\n"
    "    --bad-checksum K         spoil the block list checksum of transaction K (from 1)\n"
    "    --unclean                mark the volume as left mounted by a journaling system\n"
    "  Prints the journal's offset in IMAGE, its size, start and end and the transaction count.\n";

int BadUsage(const std::string& why) {
  std::fprintf(stderr, "hfsfixture journal: %s\n%s", why.c_str(), kJournalUsage);
  return 2;
}

bool ParseNumber(const std::string& text, uint64_t* value) {
  if (text.empty() || text[0] == '-') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0') return false;
  *value = v;
  return true;
}

// One block entry as given on the command line.
struct BlockArgument {
  bool cancelled = false;
  uint64_t sector = 0;
  uint64_t count = 0;
  std::string kind;     // zero, fill, tag, file, copy
  std::string value;
};

struct Arguments {
  std::string image;
  uint64_t offset = 0;
  bwtest::JournalSpec spec;
  uint64_t wrap = 0;
  uint64_t repeat = 1;
  uint64_t badChecksum = 0;
  bool unclean = false;
  std::vector<std::vector<BlockArgument>> transactions;
};

bool ParseBlock(const std::string& text, BlockArgument* block, std::string* why) {
  const size_t colon = text.find(':');
  const size_t equals = text.find('=');
  if (colon == std::string::npos || equals == std::string::npos || colon > equals) {
    *why = "a block is SECTOR:COUNT=CONTENT: " + text;
    return false;
  }
  const std::string sector = text.substr(0, colon);
  block->cancelled = sector == "cancelled";
  if (!block->cancelled && !ParseNumber(sector, &block->sector)) {
    *why = "bad sector: " + text;
    return false;
  }
  if (!ParseNumber(text.substr(colon + 1, equals - colon - 1), &block->count) || block->count == 0 ||
      block->count > (uint64_t{1} << 22)) {
    *why = "bad sector count: " + text;
    return false;
  }
  const std::string content = text.substr(equals + 1);
  const size_t split = content.find(':');
  block->kind = content.substr(0, split);
  block->value = split == std::string::npos ? "" : content.substr(split + 1);
  const bool needsValue = block->kind != "zero";
  if (block->kind != "zero" && block->kind != "fill" && block->kind != "tag" && block->kind != "file" &&
      block->kind != "copy") {
    *why = "unknown content: " + content;
    return false;
  }
  if (needsValue == (split == std::string::npos) || (needsValue && block->value.empty())) {
    *why = "bad content: " + content;
    return false;
  }
  uint64_t number = 0;
  if ((block->kind == "fill" && (!ParseNumber("0x" + block->value, &number) || number > 0xFF ||
                                 block->value.size() > 2)) ||
      (block->kind == "copy" && !ParseNumber(block->value, &number))) {
    *why = "bad content: " + content;
    return false;
  }
  return true;
}

// Fills *args from the command line; the reason in *why when it cannot.
bool ParseArguments(int argc, char** argv, Arguments* args, std::string* why) {
  if (argc < 1) {
    *why = "no image given";
    return false;
  }
  args->image = argv[0];
  auto number = [&](int& i, uint64_t* value) {
    if (i + 1 >= argc || !ParseNumber(argv[i + 1], value)) {
      *why = std::string("a number must follow ") + argv[i];
      return false;
    }
    ++i;
    return true;
  };
  auto word = [&](int& i, std::string* value) {
    if (i + 1 >= argc) {
      *why = std::string("a value must follow ") + argv[i];
      return false;
    }
    *value = argv[++i];
    return true;
  };
  bool inTransaction = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string text;
    uint64_t value = 0;
    if (arg == "--transaction") {
      args->transactions.emplace_back();
      inTransaction = true;
    } else if (arg == "--offset") {
      if (!number(i, &args->offset)) return false;
    } else if (arg == "--order") {
      if (!word(i, &text)) return false;
      if (text != "little" && text != "big") {
        *why = "the order is little or big";
        return false;
      }
      args->spec.order = text == "big" ? bwtest::JournalByteOrder::Big : bwtest::JournalByteOrder::Little;
    } else if (arg == "--checksum") {
      if (!word(i, &text)) return false;
      if (text != "short" && text != "block") {
        *why = "the checksum is short or block";
        return false;
      }
      args->spec.checksumBytes = text == "short" ? bwtest::kJournalChecksumShort : 0;
    } else if (arg == "--magic") {
      if (!word(i, &text)) return false;
      if (text != "JNLx" && text != "JHDR") {
        *why = "the magic is JNLx or JHDR";
        return false;
      }
      args->spec.magic = text == "JNLx" ? bwtest::kJournalMagicJNLx : bwtest::kJournalMagicJHDR;
    } else if (arg == "--header-size") {
      if (!number(i, &value)) return false;
      if (value == 0 || value % kSector != 0 || value > (1u << 20)) {
        *why = "the header size must be whole sectors, at most 1 MiB";
        return false;
      }
      args->spec.headerSize = static_cast<uint32_t>(value);
    } else if (arg == "--block-list-size") {
      if (!number(i, &value)) return false;
      if (value < 2 * kBlockListEntrySize || value % kSector != 0 || value > (1u << 20)) {
        *why = "the block list size must be whole sectors, at most 1 MiB";
        return false;
      }
      args->spec.blockListHeaderSize = static_cast<uint32_t>(value);
    } else if (arg == "--wrap") {
      if (!number(i, &args->wrap)) return false;
      if (args->wrap == 0 || args->wrap % kSector != 0) {
        *why = "--wrap takes a positive number of whole sectors";
        return false;
      }
    } else if (arg == "--repeat") {
      if (!number(i, &args->repeat)) return false;
      if (args->repeat == 0 || args->repeat > 100000) {
        *why = "--repeat takes 1 to 100000";
        return false;
      }
    } else if (arg == "--bad-checksum") {
      if (!number(i, &args->badChecksum)) return false;
      if (args->badChecksum == 0) {
        *why = "transactions count from 1";
        return false;
      }
    } else if (arg == "--unclean") {
      args->unclean = true;
    } else if (arg.rfind("--", 0) == 0 || !inTransaction) {
      *why = "unexpected argument: " + arg;
      return false;
    } else {
      BlockArgument block;
      if (!ParseBlock(arg, &block, why)) return false;
      args->transactions.back().push_back(block);
    }
  }
  if (args->transactions.empty()) {
    *why = "no --transaction given";
    return false;
  }
  for (const auto& transaction : args->transactions) {
    if (transaction.empty()) {
      *why = "a transaction without blocks";
      return false;
    }
  }
  if (args->spec.checksumBytes == 0) args->spec.checksumBytes = args->spec.headerSize;
  return true;
}

uint64_t BigEndian(const std::string& bytes, size_t offset, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | static_cast<uint8_t>(bytes[offset + i]);
  return v;
}

void PutBigEndian(std::string& bytes, size_t offset, uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i, value >>= 8) bytes[offset + i] = static_cast<char>(value & 0xFF);
}

// The byte offset in the image of the HFS Plus volume on the device at deviceOffset: the
// device's start, or the start of the volume inside an HFS wrapper.
uint64_t FindHFSPlusVolume(const std::string& image, uint64_t deviceOffset) {
  const std::string mdb = bwtest::ReadImageBytes(image, deviceOffset + 1024, 512);
  if (BigEndian(mdb, 0, 2) != 0x4244) return deviceOffset;  // not 'BD': the volume itself
  const uint64_t embeddedSignature = BigEndian(mdb, 124, 2);
  if (embeddedSignature != 0x482B && embeddedSignature != 0x4858)
    throw std::runtime_error("a classic HFS volume has no journal");
  const uint64_t blockSize = BigEndian(mdb, 20, 4);
  if (blockSize < kSector || blockSize % kSector != 0) throw std::runtime_error("damaged HFS wrapper");
  return deviceOffset + (BigEndian(mdb, 28, 2) + BigEndian(mdb, 126, 2) * (blockSize / kSector)) * kSector;
}

// The bytes of one block entry.
std::string BlockContent(const Arguments& args, const BlockArgument& block, uint64_t round, uint64_t deviceBytes) {
  const uint64_t bytes = block.count * kSector;
  if (block.kind == "zero") return std::string(bytes, '\0');
  if (block.kind == "fill") return std::string(bytes, static_cast<char>(std::strtoul(block.value.c_str(), nullptr, 16)));
  if (block.kind == "tag") {
    const std::string tag = args.repeat > 1 ? block.value + "#" + std::to_string(round + 1) : block.value;
    return bwtest::TaggedSectors(tag, block.cancelled ? 0 : block.sector, block.count);
  }
  if (block.kind == "copy") {
    uint64_t from = 0;
    ParseNumber(block.value, &from);
    if (from > deviceBytes / kSector || block.count > deviceBytes / kSector - from)
      throw std::runtime_error("copy:" + block.value + " lies past the end of the device");
    return bwtest::ReadImageBytes(args.image, args.offset + from * kSector, bytes);
  }
  std::error_code error;
  const uint64_t fileSize = std::filesystem::file_size(block.value, error);
  if (error || fileSize < bytes)
    throw std::runtime_error(block.value + " does not hold " + std::to_string(bytes) + " bytes");
  return bwtest::ReadImageBytes(block.value, 0, bytes);
}

// Marks both volume headers as a journaling system leaves a volume it had mounted: last
// mounted by 'HFSJ', the unmounted bit clear.
void MarkUnclean(const std::string& image, uint64_t volumeOffset, uint64_t volumeBytes) {
  for (uint64_t at : {volumeOffset + 1024, volumeOffset + volumeBytes - 1024}) {
    std::string header = bwtest::ReadImageBytes(image, at, 512);
    PutBigEndian(header, 4, BigEndian(header, 4, 4) & ~uint64_t{0x100}, 4);
    PutBigEndian(header, 8, 0x4846534A, 4);
    bwtest::WriteImageBytes(image, at, header);
  }
}

int Run(const Arguments& args) {
  std::error_code error;
  const uint64_t imageBytes = std::filesystem::file_size(args.image, error);
  if (error) throw std::runtime_error("cannot read " + args.image + ": " + error.message());
  if (args.offset % kSector != 0 || args.offset >= imageBytes)
    throw std::runtime_error("--offset must be whole sectors inside the image");
  const uint64_t deviceBytes = imageBytes - args.offset;
  const uint64_t volumeOffset = FindHFSPlusVolume(args.image, args.offset);
  const bwtest::VolumeJournal layout = bwtest::FindVolumeJournal(args.image, volumeOffset);
  if (layout.infoFlags & 0x2) throw std::runtime_error("the volume's journal lies on another device");

  bwtest::JournalSpec spec = args.spec;
  spec.size = layout.journalSize;
  if (spec.size <= spec.headerSize || spec.size % kSector != 0)
    throw std::runtime_error("the volume's journal has an unusable size");
  if (args.wrap) {
    if (args.wrap > spec.size - spec.headerSize) throw std::runtime_error("--wrap is larger than the journal");
    spec.start = spec.size - args.wrap;
  }
  const uint64_t unit = spec.headerSize / kSector;
  const uint64_t maxEntries = spec.blockListHeaderSize / kBlockListEntrySize - 1;
  const uint64_t ring = spec.size - spec.headerSize;
  uint64_t used = 0;
  for (const auto& transaction : args.transactions) {
    if (transaction.size() > maxEntries)
      throw std::runtime_error("a transaction has more blocks than its block list header holds");
    uint64_t bytes = spec.blockListHeaderSize;
    for (const BlockArgument& block : transaction) {
      if (block.count % unit != 0 || (!block.cancelled && block.sector % unit != 0))
        throw std::runtime_error("blocks must be whole journal blocks of " + std::to_string(spec.headerSize) +
                                 " bytes");
      if (!block.cancelled && (block.sector > deviceBytes / kSector || block.count > deviceBytes / kSector - block.sector))
        throw std::runtime_error("a block lies past the end of the device");
      bytes += block.count * kSector;
    }
    used += bytes;
  }
  // The ring holds every transaction at once, and one byte more: start equal to end is empty.
  if (used > ring || args.repeat > (ring - 1) / used)
    throw std::runtime_error("the transactions do not fit in the journal of " + std::to_string(spec.size) + " bytes");
  if (args.badChecksum > args.transactions.size() * args.repeat)
    throw std::runtime_error("--bad-checksum names a transaction that is not given");

  bwtest::JournalBuilder builder(spec);
  uint64_t number = 0;
  for (uint64_t round = 0; round < args.repeat; ++round) {
    for (const auto& transaction : args.transactions) {
      std::vector<bwtest::JournalBlock> blocks;
      for (const BlockArgument& block : transaction)
        blocks.push_back({block.cancelled ? bwtest::kCancelledJournalBlock : block.sector / unit,
                          BlockContent(args, block, round, deviceBytes)});
      bwtest::TransactionDamage damage;
      damage.badChecksum = ++number == args.badChecksum;
      builder.AddTransaction(blocks, damage);
    }
  }
  bwtest::InstallJournal(args.image, builder, volumeOffset);
  if (args.unclean) MarkUnclean(args.image, volumeOffset, uint64_t{layout.totalBlocks} * layout.blockSize);
  std::printf("journal offset %llu size %llu start %llu end %llu transactions %llu\n",
              static_cast<unsigned long long>(layout.journalOffset), static_cast<unsigned long long>(spec.size),
              static_cast<unsigned long long>(builder.Start()), static_cast<unsigned long long>(builder.End()),
              static_cast<unsigned long long>(number));
  return 0;
}

}  // namespace

int JournalCommand(int argc, char** argv) {
  if (argc == 1 && (std::strcmp(argv[0], "--help") == 0 || std::strcmp(argv[0], "-h") == 0)) {
    std::fputs(kJournalUsage, stdout);
    return 0;
  }
  Arguments args;
  std::string why;
  if (!ParseArguments(argc, argv, &args, &why)) return BadUsage(why);
  try {
    return Run(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hfsfixture journal: %s\n", e.what());
    return 1;
  }
}
