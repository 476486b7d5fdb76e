// placeholder
#include "HFSWrapper.h"
WrapperClass::WrapperClass() {}
StatusCode WrapperClass::Validate(const VolumeInfoBlock*, const char*, bool) { return 0; }
StatusCode WrapperClass::Rebuild() { return 0; }
