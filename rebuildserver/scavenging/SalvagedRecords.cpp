// The record-list entries of the node scavengers: building them in a list's pool, reading them
// back, removing one, and deleting a whole list.
#include "SalvagedRecords.h"

#include <cstring>
#include <new>

#include "core/ByteOrder.h"

namespace {
uint32_t Even(uint32_t n) { return (n + 1) & ~1u; }
}  // namespace

bool ReadScavengedEntry(const void* entry, ScavengedRecordView* view) {
  if (entry == nullptr || view == nullptr) return false;
  const uint8_t* e = static_cast<const uint8_t*>(entry);
  const uint16_t total = LoadU16(e + scventry::kTotalLength);
  if (total < scventry::kOverhead) return false;
  const uint8_t* trailer = e + total - scventry::kTrailerSize;
  const uint16_t keyLength = LoadU16(trailer);
  const uint16_t dataLength = LoadU16(trailer + 2);
  if (uint32_t(keyLength) + dataLength + scventry::kOverhead != total) return false;
  view->key = e + scventry::kKey;
  view->keyLength = keyLength;
  view->data = e + scventry::kKey + keyLength;
  view->dataLength = dataLength;
  view->level = LoadU16(trailer + 4);
  view->repairFlags = LoadU16(trailer + 6);
  return true;
}

uint16_t ScavengedEntryLevel(const void* entry) {
  ScavengedRecordView view;
  return ReadScavengedEntry(entry, &view) ? view.level : 0xFFFF;
}

QFList* NewRecordList(int32_t pagesPerChunk) {
  QFList* list = new (std::nothrow) QFList;
  if (list != nullptr) {
    list->EnablePool(true, true, pagesPerChunk);
    // Entries are made by the hundred thousand and mostly leave in the reverse order: packed
    // one after another, each takes its list node and its bytes and no block header.
    list->PackNewItems();
  }
  return list;
}

StatusCode MakeScavengedEntry(QFList* list, const void* key, uint32_t keyLength, const void* data,
                              uint32_t dataLength, uint16_t level, uint16_t repairFlags) {
  if (list == nullptr) return kParamErr;
  const uint32_t evenKey = Even(keyLength);
  const uint32_t evenData = Even(dataLength);
  const uint32_t total = evenKey + evenData + scventry::kOverhead;
  if (total > 0xFFFF) return kMemFullErr;
  // The entry shares one pool block with its list node. Every byte of it is written below,
  // the pad bytes as zeros: no clearing beforehand.
  uint8_t* e = static_cast<uint8_t*>(list->InsertFirstNewItem(total));
  if (e == nullptr) return kMemFullErr;
  StoreU16(e + scventry::kTotalLength, uint16_t(total));
  if (keyLength != 0) std::memcpy(e + scventry::kKey, key, keyLength);
  if (evenKey != keyLength) e[scventry::kKey + keyLength] = 0;
  if (dataLength != 0) std::memcpy(e + scventry::kKey + evenKey, data, dataLength);
  if (evenData != dataLength) e[scventry::kKey + evenKey + dataLength] = 0;
  uint8_t* trailer = e + scventry::kKey + evenKey + evenData;
  StoreU16(trailer, uint16_t(evenKey));
  StoreU16(trailer + 2, uint16_t(evenData));
  StoreU16(trailer + 4, level);
  StoreU16(trailer + 6, repairFlags);
  return kNoErr;
}

void RemoveScavengedEntry(QFList* list, void* entry) {
  if (list == nullptr || entry == nullptr) return;
  if (list->RemoveItem(entry) != 0) list->PoolFree(entry);
}

void DeleteRecordList(QFList* list) {
  // The entries live in the list's pool and go with it.
  delete list;
}
