// Walking one owner's records in the owner tree of an extent ownership map (32-bit blocks and
// IDs): the owner key of a fork's extent, and a step from a key to the record some positions
// before or after it.
#pragma once
#include <cstdint>

#include "volume/ExtentOwnerMap.h"

// The owner key of (fileID, forkType, startBlock): key length 10, fork type, a zero pad byte,
// the file ID and the file's start block, in host order. key holds
// ExtentOwnerMap::kOwnerKeySize bytes.
void MakeOwnerKey(uint32_t fileID, uint8_t forkType, uint32_t startBlock, uint8_t* key);

// Finds key in the owner tree (the record with it, or the place where it would go) and reads
// the record position steps from there (0 that record, 1 the next, -1 the one before; as
// BTreeAbstractClass::GetRecord). On success key becomes the record's key and forkType and
// startBlock (each optional) its fork and start block. kExtentMapNotFoundErr when there is no
// such record or it belongs to an owner other than fileID; kExtentMapInconsistentErr when the
// map does not index owners and fileID is not the free-space owner 0; other tree failures as
// the map reports them; kParamErr without a key.
StatusCode StepOwnerRecord(ExtentOwnerMap& map, int16_t position, uint32_t fileID, uint8_t* key, uint8_t* forkType,
                           uint32_t* startBlock);
