// What the alias rewrite tests of the builder share: the build as the session runs it on the
// device, and an in-place write-back of the builder's final trees, bitmap and header that
// stands in for the replacement step.
#pragma once
#include <string>

#include "DirLinkVolumes.h"
#include "DirectoryBuilderClass.h"
#include "ScavengeResults.h"
#include "WholeVolumeSupport.h"
#include "volume/VolumeHandle.h"
#include "volume/VolumeHeaderLocation.h"

namespace aliastest {

// The scavenged header and results, released with the object.
using Scavenged = wholevol::Scavenged;
// Scavenges the volume of the handle and builds its directory as the session does, the builder
// reading and writing through the handle (which must outlive it); the status of the build (the
// scavenging must succeed).
StatusCode BuildOnDevice(DirectoryBuilderClass& builder, VolumeHandle& volume, Scavenged* scavenged);

// Writes the final catalog, extents and attributes trees into the forks the rebuilt header
// names, the rebuilt bitmap into the allocation file and the header (marked cleanly
// unmounted) into both places, as the replacement step would for a volume with room in
// place. Fails the test when a fork needs overflow records.
void WriteBackInPlace(DirectoryBuilderClass& builder, const std::string& device);

}  // namespace aliastest
