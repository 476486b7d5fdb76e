// hfsfixture's list command: every folder and file of a volume image's catalog, one a line.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "CatalogListing.h"
#include "CatalogView.h"
#include "HfsFixtureCommands.h"

namespace {

int ListUsage() {
  std::fprintf(stderr,
               "usage: hfsfixture list IMAGE\n"
               "Lists every folder and file of the catalog of the volume in IMAGE (HFS Plus, HFSX,\n"
               "classic HFS, or HFS Plus inside an HFS wrapper), one line each, sorted by PATH\n"
               "byte by byte. Five fields separated by one tab:\n"
               "  KIND CNID DATA RSRC PATH\n"
               "KIND   dir, file, symlink, hardlink:N (a file hard link to inode CNID N) or\n"
               "       dirlink:N (a directory hard link to folder CNID N)\n"
               "CNID   the item's own catalog node ID, in decimal\n"
               "DATA   the data fork's logical size in bytes (a hard link: its inode's)\n"
               "RSRC   the resource fork's logical size in bytes (a hard link: its inode's)\n"
               "PATH   '/' and the names from the root folder down, joined by '/' (the root\n"
               "       folder itself is '/'); names are UTF-8 as stored (HFS Plus: decomposed),\n"
               "       a '/' inside a name is shown as ':', a '\\' as '\\\\', and control\n"
               "       characters and DEL as '\\xNN' (two lower-case hex digits).\n"
               "An item whose folder cannot be reached is listed as '?P/NAME' (P its parent's\n"
               "CNID) and makes the exit status 1.\n");
  return 2;
}

}  // namespace

int ListCommand(int argc, char** argv) {
  if (argc != 1 || std::strncmp(argv[0], "-", 1) == 0) return ListUsage();
  try {
    hfsfixture::ImageVolume volume(argv[0]);
    bwtest::CatalogListing listing;
    const StatusCode err = bwtest::ListCatalog(volume.Trees().Catalog(), volume.IsHFSPlus(), &listing);
    if (err != kNoErr) {
      std::fprintf(stderr, "hfsfixture: reading the catalog failed (status %d)\n", err);
      return 1;
    }
    for (const std::string& problem : listing.problems) std::fprintf(stderr, "hfsfixture: %s\n", problem.c_str());
    for (const std::string& line : listing.lines) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fputc('\n', stdout);
    }
    if (std::fflush(stdout) != 0) return 1;
    return listing.unreachable ? 1 : 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hfsfixture: %s\n", e.what());
    return 1;
  }
}
