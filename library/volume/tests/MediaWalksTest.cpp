// The walks over the media registry, on a partitioned loop device.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "LoopDevice.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "volume/MediaWalks.h"

namespace bwtest {
namespace {

TEST(MediaWalks, LeafMediaThatCanHoldAVolumeAreListed) {
  BW_REQUIRE_LOOP_DEVICES();
  TempDir dir;
  const std::string image = dir / "disk.img";
  // Sixteen MiB hold both partitions of 8192 sectors (4 MiB each) and the tables GPT keeps at
  // either end of the disk.
  CreateSparseFile(image, 16ull << 20);
  // An HFS Plus partition and an EFI system partition (which holds no volume of interest).
  ASSERT_EQ(RunCommand({"sfdisk", "--quiet", image},
                       "label: gpt\nsize=8192, type=48465300-0000-11AA-AA11-00306543ECAC\n"
                       "size=8192, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n")
                .exitCode,
            0);
  LoopOptions options;
  options.partitions = true;
  LoopDevice loop(image, options);
  const std::string hfs = loop.PartitionName(1);
  const std::string efi = loop.PartitionName(2);

  // The entry already in the list has to survive, because the walk appends to what the caller
  // passes in.
  std::vector<std::string> names = {"kept"};
  // Started at the whole disk, the walk passes over the disk itself, which has partitions below
  // it, and over the EFI partition.
  ASSERT_EQ(ListLeafMediaNames(RegistryEntry::ForKernelName(loop.Name().c_str()), &names), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"kept", hfs}));
  names.clear();
  // A start with nothing to list answers 2 and adds no name; a null start answers 22.
  EXPECT_EQ(ListLeafMediaNames(RegistryEntry::ForKernelName(efi.c_str()), &names), 2);
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(ListLeafMediaNames(nullptr, &names), 22);

  // The walk meets every medium once and stops where the callback says.
  std::vector<std::string> seen;
  ASSERT_EQ(ForEachMediaBSDClient(
                [&](void*, const RegistryEntryRef& media, bool*) {
                  seen.push_back(media->KernelName());
                  return StatusCode(0);
                },
                nullptr),
            0);
  // The machine may have other media, so the test counts its own three names instead of comparing
  // the whole list.
  for (const std::string& name : {loop.Name(), hfs, efi})
    EXPECT_EQ(std::count(seen.begin(), seen.end(), name), 1) << name;
  int calls = 0;
  // Stopping through the flag is no error: the second call sets it and the walk still returns 0.
  EXPECT_EQ(ForEachMediaBSDClient(
                [&](void*, const RegistryEntryRef&, bool* stop) {
                  *stop = ++calls == 2;
                  return StatusCode(0);
                },
                nullptr),
            0);
  EXPECT_EQ(calls, 2);
  calls = 0;
  // A status other than 0 ends the walk at once and comes back unchanged, here 7 after a single
  // call.
  EXPECT_EQ(ForEachMediaBSDClient(
                [&](void*, const RegistryEntryRef&, bool*) {
                  ++calls;
                  return StatusCode(7);
                },
                nullptr),
            7);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace bwtest
