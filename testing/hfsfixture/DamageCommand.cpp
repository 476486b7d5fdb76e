// hfsfixture's damage command: damages a volume image (a copy the caller made) in one named way
// and prints what it changed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "DamageKinds.h"
#include "HfsFixtureCommands.h"

namespace {

// Runs one damage from command line to report. The kind is looked up by name in the table from
// DamageKinds(), a DamageSession is built on the image, and the kind's function edits that
// session. The session then gives the changed byte runs and the destroyed records, and
// WriteChanges puts the result into the image. That order matters: a damage found not to apply has
// to be noticed before the write. The report of a finished damage goes to stdout, usage and errors
// go to stderr.
constexpr int kNotApplicable = 3;

// Returns 2, the status for bad usage, so that callers can return its result directly. The kinds
// are listed from the same table the command looks names up in, so a new entry shows up without a
// change here.
int DamageUsage() {
  std::fprintf(stderr,
               "usage: hfsfixture damage IMAGE KIND [--node N] [--seed S] [--tree catalog|extents|attributes]\n"
               "Damages the volume in IMAGE (HFS Plus, HFSX, journaled, inside an HFS wrapper, or classic\n"
               "HFS) in place, in one way; work on a copy. The node kinds work on the catalog unless\n"
               "--tree names another B-tree file. --node picks the node (a node number of that file),\n"
               "else one is picked from the nodes reached from the tree's root with the seed (default 1).\n"
               "Output, one item a line:\n"
               "  damage KIND\n"
               "  changed FILE node N bytes A..B image C..D     (FILE: catalog, extents, attributes)\n"
               "  changed volume-header bytes A..B image C..D\n"
               "      node (or header sector) bytes A to B and image bytes C to D, both inclusive,\n"
               "      may have changed; every other byte of the image is as it was\n"
               "  destroyed cnid N folder|file|folder-thread|file-thread\n"
               "  destroyed extents cnid N fork data|rsrc start B\n"
               "  destroyed attribute cnid N\n"
               "  destroyed record of FILE node N at byte B    (a record of unknown kind)\n"
               "      a leaf record reached from the tree's root, one of whose bytes changed or whose\n"
               "      node no longer reads (kind changed, offset table broken); records of intact\n"
               "      nodes that merely lost their way in the tree are not destroyed\n"
               "Exit status: 0 damaged; 1 failure; 2 bad usage; 3 the kind does not apply to this\n"
               "volume (the image is left untouched).\n"
               "Kinds:\n");
  for (const hfsfixture::DamageKind& kind : hfsfixture::DamageKinds())
    std::fprintf(stderr, "  %-26s %s\n", kind.name, kind.description);
  return 2;
}

// Takes the whole word as a decimal number up to limit, and leaves *value alone on failure. A
// leading minus is refused because strtoull accepts one and would turn "-1" into 2^64 - 1.
bool ParseNumber(const char* text, uint64_t limit, uint64_t* value) {
  if (!*text || *text == '-') return false;
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an older error would
  // otherwise be taken for its own.
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || v > limit) return false;
  *value = v;
  return true;
}

}  // namespace

int DamageCommand(int argc, char** argv) {
  if (argc < 2 || argv[0][0] == '-' || argv[1][0] == '-') return DamageUsage();
  const std::string image = argv[0];
  const hfsfixture::DamageKind* kind = nullptr;
  for (const hfsfixture::DamageKind& k : hfsfixture::DamageKinds())
    if (std::strcmp(k.name, argv[1]) == 0) kind = &k;
  if (!kind) {
    std::fprintf(stderr, "hfsfixture: no damage kind '%s'\n", argv[1]);
    return DamageUsage();
  }
  std::optional<uint32_t> node;
  uint64_t seed = 1;
  hfsfixture::TreeFile tree = hfsfixture::TreeFile::Catalog;
  // Each option takes the word after it.
  for (int i = 2; i < argc; i += 2) {
    uint64_t value = 0;
    // An option that ends the line has no word after it; the test of i + 1 fails before argv[i +
    // 1] is used as a value, and the usage text is shown.
    if (std::strcmp(argv[i], "--node") == 0 && i + 1 < argc && ParseNumber(argv[i + 1], UINT32_MAX, &value)) {
      node = uint32_t(value);
    } else if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc && ParseNumber(argv[i + 1], UINT64_MAX, &value)) {
      seed = value;
    } else if (std::strcmp(argv[i], "--tree") == 0 && i + 1 < argc) {
      const std::string name = argv[i + 1];
      if (name == "catalog") {
        tree = hfsfixture::TreeFile::Catalog;
      } else if (name == "extents") {
        tree = hfsfixture::TreeFile::Extents;
      } else if (name == "attributes") {
        tree = hfsfixture::TreeFile::Attributes;
      } else {
        return DamageUsage();
      }
    } else {
      return DamageUsage();
    }
  }
  try {
    hfsfixture::DamageSession session(image, node, seed, tree);
    kind->apply(session);
    if (session.ChosenNodeUnused()) throw hfsfixture::DamageNotApplicable("it picks no node; --node has no meaning");
    const std::vector<hfsfixture::ChangedRun> runs = session.ChangedRuns();
    // A kind may run to its end and still leave the bytes as they were, for instance by zeroing
    // what was zero already. That counts as not applicable, status 3, instead of a damage without
    // changes.
    if (runs.empty()) throw hfsfixture::DamageNotApplicable("the damage would change no byte of this volume");
    const std::vector<std::string> destroyed = session.DestroyedRecords();
    // The first write to the image in this function; what throws above this line ends in a catch
    // block without reaching it.
    session.WriteChanges(image);
    std::printf("damage %s\n", kind->name);
    for (const hfsfixture::ChangedRun& r : runs)
      std::printf("changed %s bytes %u..%u image %llu..%llu\n", r.where.c_str(), r.first, r.last,
                  static_cast<unsigned long long>(r.imageFirst), static_cast<unsigned long long>(r.imageLast));
    for (const std::string& d : destroyed) std::printf("destroyed %s\n", d.c_str());
    // A report that cannot be written gives status 1, although the image has been changed by then.
    return std::fflush(stdout) == 0 ? 0 : 1;
  } catch (const hfsfixture::DamageNotApplicable& e) {
    std::fprintf(stderr, "hfsfixture: %s does not apply: %s\n", kind->name, e.what());
    return kNotApplicable;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hfsfixture: %s\n", e.what());
    return 1;
  }
}
