// Deleting leaf records.
#pragma once
#include <cstdint>

#include "btree/BTreeControlBlock.h"
#include "hfs/BTreeStatus.h"

// Deletes the record with the iterator's key (kBTRecordNotFoundErr when there is none).
StatusCode BTreeDeleteRecord(FileControlBlock* fcb, BTreeIterator* iterator);
