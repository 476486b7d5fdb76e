// Status codes shared by every component: 0 is success, negative values are the classic
// result codes, positive values are POSIX errno values or a component's own range.
//
// Ranges owned by components (each owner's header names its codes):
//   14            memory pool: block belongs to none of the pool's chunks
//   32..37, 64    B-tree engine
//   770..855, 2565 B-tree engine and classes
//   2150..2193    rebuild session steps        12150..12176 rebuild session sub-steps
//   2201..2220    volume information block validator
//   2250..2257    HFS wrapper                  2300..2317 preview controller
//   2351          write of the rebuilt directory failed with an I/O error
//   3000..3012, 3050 node scavengers          3100..3116 directory builder
//   4100          file extents I/O             4300..4306, 4350..4356 extent ownership maps
//   4900..4908    disk arbitration services    8500, 8502..8504 journal access
//   9000..9010    volume file reader           9100..9104 folder reader
#pragma once
#include <cstdint>

using StatusCode = int32_t;

constexpr StatusCode kNoErr = 0;
constexpr StatusCode kDiskFullErr = -34;       // a file cannot grow: no room in its allocated space
constexpr StatusCode kIOErr = -36;             // I/O error
constexpr StatusCode kEOFErr = -39;            // a block or position past the end of a file
constexpr StatusCode kWrongNodeSizeErr = -40;  // a block asked for with a size other than the node size
constexpr StatusCode kParamErr = -50;          // missing or out-of-range argument, wrong record kind
constexpr StatusCode kVolumeMountedErr = -55;  // the volume is mounted where it must not be
constexpr StatusCode kNoHFSHeaderErr = -60;    // no usable HFS or HFS Plus volume header
constexpr StatusCode kMemFullErr = -108;       // out of memory
constexpr StatusCode kUserCanceledErr = -128;  // cancelled by the user

constexpr StatusCode kPoolBlockNotOwned = 14;  // memory pool: block lies in none of its chunks

// Codes the host hands on as errno values, by the names this system gives them.
constexpr StatusCode kNotPermittedErrno = 1;     // the operation is not permitted to this process
constexpr StatusCode kNoSuchEntryErr = 2;        // no such file, device, mount or entry
constexpr StatusCode kIOErrno = 5;               // an I/O error, or a transfer cut short
constexpr StatusCode kTryAgainErrno = 11;        // nothing to read yet; the call would have to wait
constexpr StatusCode kAccessDeniedErrno = 13;    // the item's permissions refuse the access
constexpr StatusCode kNotImplementedErrno = 38;  // the system has no such call
constexpr StatusCode kLinkLoopErrno = 40;        // too many symbolic links on the way
constexpr StatusCode kPropertyMissingErr = 6;    // a device property that is not there (no such device or address)
constexpr StatusCode kArgumentTooLongErrno = 7;  // an answer or argument larger than the room for it
constexpr StatusCode kNoMemoryErrno = 12;        // memory could not be had
constexpr StatusCode kBusyErr = 16;              // the device or resource is in use
constexpr StatusCode kNoDeviceErrno = 19;        // no such device
constexpr StatusCode kNotAFolderErrno = 20;      // a folder was needed and the item is none
constexpr StatusCode kIsAFolderErrno = 21;       // the item is a folder where a file was needed
constexpr StatusCode kInvalidArgumentErr = 22;   // a missing or invalid argument or request
constexpr StatusCode kFileTooLargeErrno = 27;    // a position or size beyond what a file offset holds
constexpr StatusCode kReadOnlyErrno = 30;        // the file system is read-only
constexpr StatusCode kOutOfRangeErrno = 34;      // a count or number outside the range it must lie in
constexpr StatusCode kNameTooLongErrno = 36;     // a name or path component too long
constexpr StatusCode kNoAttributeErrno = 61;     // the item has no extended attribute of that name
constexpr StatusCode kNotSupportedErr = 95;      // the operation is not supported here
