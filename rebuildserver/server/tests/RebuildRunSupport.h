// What the server's whole-volume rebuild tests share: host trees that hfsfixture populate
// copies into fresh volumes, the catalog listings a rebuilt directory is compared with (the
// original volume's, read through the library, and the rebuilt directory's catalog), the 'BtrR'
// request for a volume, and a rebuild by a session of a server in the test's own process.
#pragma once
#include <cstddef>
#include <functional>
#include <string>

#include "CatalogListing.h"
#include "RebuiltDirectory.h"
#include "protocol/ServerProtocol.h"
#include "ServerTestSupport.h"
#include "TempDir.h"
#include "VolumeImages.h"

namespace rebuildrun {

// A file of size bytes whose content depends on the seed, given a time of its own: files made
// in one second would share their dates, which marks two records of one ID as copies of one
// file.
void DatedFile(const std::string& path, size_t size, int seed);
// A user extended attribute, which populate stores under the name without "user.".
void SetAttribute(const std::string& path, const std::string& name, const std::string& value);

// Four folders of twelve files. uniform: every file three blocks of 512 bytes long, as a
// volume for damage wants; otherwise files of many sizes, the largest of many blocks.
void FoldersOfFiles(const std::string& root, bool uniform);

// Groups of 2, 3 and 5 names of one file spread over folders, besides ordinary files.
void HardLinkTree(const std::string& root);
// A file-security block as the access-control list attribute holds it (big-endian): the
// 44-byte header and 24 bytes per entry; an entry count of 0xFFFFFFFF says there is no list.
std::string AccessControlList(uint32_t entries);
// Folders of files with inline attributes, an attribute too large to lie inline, access
// control lists (with entries, with none, without a list), Finder information and a resource
// fork.
void AttributeTree(const std::string& root);

// An HFS Plus volume of 512-byte blocks and 24 MiB named "Populated", filled by hfsfixture
// from the tree fill makes under a fresh folder (fragment: populate's --fragment, 0 for none).
std::string PopulatedImage(const bwtest::TempDir& dir, bwtest::VolumeKind kind, unsigned fragment,
                           const std::function<void(const std::string& root)>& fill);

// The catalog of the volume in the image, listed as hfsfixture list lists it.
bwtest::CatalogListing OriginalListing(const std::string& image);
// The name of the volume in the image, from its root folder's record (UTF-8).
std::string VolumeNameOf(const std::string& image);
// The rebuilt directory's catalog, listed the same way.
bwtest::CatalogListing FinalListing(RebuiltDirectory& rebuilt);

// A 'BtrR' request for the volume of the image on the device, with the header its 'VIB1'
// would return (the volume's own header or master directory block, in host order). An HFS Plus
// volume inside an HFS wrapper is asked for where the wrapper puts it.
RebuildBTreesRequest RequestForImage(const std::string& device, const std::string& image);

// The record of the root's item of that name in the rebuilt directory's catalog, false when
// there is none. Its Finder type and creator, for a file.
struct RootItem {
  bwtest::CatalogItem item;
  uint32_t fileType = 0;
  uint32_t creator = 0;
};
bool FindRootItem(RebuiltDirectory& rebuilt, const std::string& name, RootItem* found);

// A session of the server in this process (on the manual clock, so the steps' minimum time
// costs nothing) that rebuilds volumes on loop devices.
class InProcessRebuild : public bwtest::ServerFixture {
 protected:
  void SetUp() override;
  // 'RebS' and 'BtrR' on the volume of the image, then 'RebF'; look sees the
  // session's rebuilt directory (the builder is gone by then), when the build succeeded. The 'BtrD' record.
  RebuildBTreesResponse Rebuild(const std::string& image, const std::function<void(RebuiltDirectory&)>& look);
  // The same on the device that serves the image.
  RebuildBTreesResponse RebuildOn(const std::string& device, const std::string& image,
                                  const std::function<void(RebuiltDirectory&)>& look);
};

}  // namespace rebuildrun
