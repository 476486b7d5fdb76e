// The completion callback of the long operations.
#include "app/core/PlixOperation.h"

ThunkClass::~ThunkClass() {
  if (mCallback) mCallback(this, mValue, mParam);
}

int32_t ThunkClass::Run(void* param) {
  mParam = param;
  return 0;
}
