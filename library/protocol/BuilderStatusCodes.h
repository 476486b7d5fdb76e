// Status codes of the directory builder and its stages (the 3100 range).
#pragma once
#include "core/StatusCodes.h"

constexpr StatusCode kBuilderMalformedEntry = 3100;       // a scavenged entry is not well formed or does not fit
constexpr StatusCode kBuilderWrongRecordKind = 3101;      // a catalog record is not of the expected kind
constexpr StatusCode kBuilderNoSpecialFileSpace = 3102;   // a special file cannot get the blocks its tree needs
constexpr StatusCode kBuilderAllocationFileTooSmall = 3103;
constexpr StatusCode kBuilderDuplicateCNID = 3104;        // the CNID is in the working catalog already
constexpr StatusCode kBuilderFileRecordsStopped = 3108;
constexpr StatusCode kBuilderWalkStackEmpty = 3109;
constexpr StatusCode kBuilderWalkStackLeftOver = 3110;
constexpr StatusCode kBuilderNoAttributesTree = 3111;     // first-link attribute used without an attributes tree
constexpr StatusCode kBuilderOtherInodeRecord = 3112;     // an inode tree record belongs to another inode
constexpr StatusCode kBuilderRecordVanished = 3113;       // a record vanished during a walk
constexpr StatusCode kBuilderBadForkType = 3114;          // an attribute fork walk with a fork type other than 1
// A build stage that this version of the builder does not have: the build stops with it, so
// that no build reports success without having done that stage's work.
constexpr StatusCode kBuilderStageNotAvailable = 3115;
// Numbering a clashing name ran out of tries without finding a free key.
constexpr StatusCode kBuilderNameClashUnresolved = 3116;
