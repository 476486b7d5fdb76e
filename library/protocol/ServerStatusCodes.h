// Status codes of the rebuild server process, its session and its steps.
#pragma once
#include "core/StatusCodes.h"

// 'RebS', 'RebF' or 'QUIT' while a step runs answer kBusyErr.
constexpr StatusCode kStepNotAvailableErr = 38;            // a step or command this build cannot run yet

constexpr StatusCode kStepCancelledErr = 2151;             // the user cancelled a step
constexpr StatusCode kStepOutOfMemoryErr = 2154;           // out of memory in a step
constexpr StatusCode kNoCompareSubjectErr = 2160;           // 'DrCm' without a request, preview or rebuilt directory
constexpr StatusCode kNoDeviceNameErr = 2167;              // 'VIB1' without a device name
constexpr StatusCode kNoDeviceNameOSErr = 2150;            // its OS code
constexpr StatusCode kNoWrapperStateErr = 2250;            // 'Wrp3' without the state of 'Wrp1'
constexpr StatusCode kAbandonedPreviewsRemainErr = 2309;   // preview media could not be cleared
constexpr StatusCode kPreviewControllerVersionErr = 2310;  // a preview controller of another version

constexpr StatusCode kServerPortErr = 12150;               // the ports could not be set up
constexpr StatusCode kRequestSizeErr = 12151;              // payload missing or of the wrong size; no bundle
constexpr StatusCode kReplyNotMadeErr = 12153;             // a look-up's reply could not be made
constexpr StatusCode kNoCountsErr = 12154;                 // 'DrVy': the counting produced no result
constexpr StatusCode kLocalizedStringErr = 12167;          // a string or resource cannot be had
constexpr StatusCode kPreviewsPreventQuitErr = 12173;      // 'QUIT' refused while preview media exist
constexpr StatusCode kResourcePathTooLongErr = 12174;      // a resource path does not fit the buffer
constexpr StatusCode kNoDiskArbitrationErr = 12176;        // the disk-arbitration object cannot be made
