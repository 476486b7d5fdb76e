// Status codes of the volume header validator (2201..2220) and of the HFS wrapper check and
// rebuild (2250..2257), and the classic statuses these steps pass on.
#pragma once
#include "protocol/ServerStatusCodes.h"
#include "core/StatusCodes.h"

// Classic statuses the validators and the wrapper return as they stand (with kParamErr,
// kIOErr and kMemFullErr of StatusCodes.h).
constexpr StatusCode kNoJournalHeaderErr = -57;   // no header and no journal to take one from
constexpr StatusCode kIgnoredCopy = -9999;        // a copy the validator was told to ignore

// The header validator.
constexpr StatusCode kImplausibleCopyErr = 2201;            // a copy's block size or total blocks
constexpr StatusCode kNotHFSHeaderErr = 2202;               // neither copy is an HFS or HFS Plus header
constexpr StatusCode kEmbeddedExtentErr = 2203;             // embedded extent or block count unsettled
constexpr StatusCode kOptionalForkErr = 2206;               // attributes or startup fork unacceptable
constexpr StatusCode kAllocationForkErr = 2207;
constexpr StatusCode kExtentsFileSizeErr = 2208;            // master directory block only
constexpr StatusCode kExtentsForkErr = 2209;
constexpr StatusCode kCatalogFileSizeErr = 2210;            // master directory block only
constexpr StatusCode kCatalogForkErr = 2211;
constexpr StatusCode kForkOverlapErr = 2213;
constexpr StatusCode kForkWithoutBlocksErr = 2215;          // a fork choice found no blocks (internal)
constexpr StatusCode kExtentsFileEmptyErr = 2216;
constexpr StatusCode kCatalogFileEmptyErr = 2217;
constexpr StatusCode kAllocationFileEmptyErr = 2218;
constexpr StatusCode kSpecialFileNoExtentErr = 2219;
constexpr StatusCode kEmbeddedBeyondDeviceErr = 2220;

// The HFS wrapper (2250, a 'Wrp3' without an earlier 'Wrp1', is in ServerStatusCodes.h).
constexpr StatusCode kNotAWrapperErr = 2251;
constexpr StatusCode kWrapperWithoutSystemFilesErr = 2252;
constexpr StatusCode kWrapperNoRoomErr = 2253;
constexpr StatusCode kWrapperResourcePathErr = 2257;
