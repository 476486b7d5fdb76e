// The catalogue's own check: no two report items share a number. Made once here rather than in
// every file that names an item.
#include "protocol/ReportItemCatalog.h"

namespace reportcatalog {

constexpr bool CatalogIsConsistent() {
  uint32_t numbers[1024] = {};
  std::size_t count = 0;
  bool ok = true;
  ForEachItem([&](uint32_t number, ItemKind, uint16_t) {
    for (std::size_t i = 0; i < count; ++i) ok = ok && numbers[i] != number;
    if (count < 1024) numbers[count++] = number;
    else ok = false;
  });
  return ok;
}
static_assert(CatalogIsConsistent(), "two report items share a number");

}  // namespace reportcatalog
