// Runs hfsfixture damage on a volume image (a copy: the image is edited in place) and reads
// back what it says it changed: runs of node and image bytes, and the records it destroyed,
// so that a test can leave those out of what must come back.
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace bwtest {

// "changed catalog node 17 bytes 0..4095 image 1052672..1056767" or
// "changed volume-header bytes 0..511 image 1024..1535" (ranges inclusive).
struct DamageChange {
  std::string file;        // "catalog", "extents", "attributes" or "volume-header"
  int64_t node = -1;       // -1 for the volume header
  uint32_t first = 0, last = 0;
  uint64_t imageFirst = 0, imageLast = 0;
};

// "destroyed cnid 34 file", "destroyed extents cnid 21 fork data start 8", ...
struct DestroyedRecord {
  std::string what;        // folder, file, folder-thread, file-thread, extents, attribute, record
  uint32_t cnid = 0;       // 0 for "record of ..." lines
  std::string line;        // the text after "destroyed "
};

struct DamageReport {
  int exitCode = -1;       // 0 damaged, 3 the kind does not apply (image untouched)
  std::string err;
  std::string kind;
  std::vector<DamageChange> changes;
  std::vector<DestroyedRecord> destroyed;
  // CNIDs of destroyed folder and file records (the items that need not come back).
  std::set<uint32_t> DestroyedItems() const;
  // CNIDs of destroyed thread records.
  std::set<uint32_t> DestroyedThreads() const;
};

struct DamageOptions {
  std::optional<uint32_t> node;
  uint64_t seed = 1;
  std::string tree;        // empty: the catalog
};

// Runs the command; exit statuses other than 0 leave changes and destroyed empty. Throws
// std::runtime_error when a line of a successful run cannot be read.
DamageReport DamageImage(const std::string& image, const std::string& kind, const DamageOptions& options = {});
// Parses the output of a successful run (throws on a malformed line).
DamageReport ParseDamageOutput(const std::string& out);
// Every kind the tool knows, from its usage text.
std::vector<std::string> DamageKindNames();

}  // namespace bwtest
