// The mark the recovery flash-drive tool leaves on every volume it builds: a file at the
// volume's root, whose content nobody reads. The application asks for it so that it does not
// pick such a volume by default.
#pragma once
#include <string>

inline constexpr const char kRecoverySignatureName[] = ".com.zarvex.brindlewick.bootable";

// True when the folder (a volume's mount point) holds an item of the mark's name, a link
// included (it is not followed).
bool HasRecoveryVolumeMark(const std::string& mountPoint);
