// The damage kinds of hfsfixture damage: each edits the working copies of a DamageSession in
// one named way, as a disk's own failures or a faulty writer would.
#pragma once
#include <vector>

#include "DamageSession.h"

namespace hfsfixture {

struct DamageKind {
  const char* name;
  const char* description;
  void (*apply)(DamageSession& session);
};

const std::vector<DamageKind>& DamageKinds();

}  // namespace hfsfixture
