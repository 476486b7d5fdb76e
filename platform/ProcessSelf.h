// What a process sets or asks about itself: its user and group, its scheduling priority, its
// limit of open files, its own ID and its parent, the last system error of a failed call, and
// leaving at once.
// Results are 0 or errno values.
#pragma once
#include <cstdint>

// Takes the user or group ID. 0 or the errno value.
int SetProcessUserID(uint32_t user);
int SetProcessGroupID(uint32_t group);
// Sets the scheduling priority (a nice value: -20 highest, 0 normal). 0 or the errno value.
int SetProcessPriority(int niceValue);
// The scheduling priority now. 0 or the errno value.
int GetProcessPriority(int* niceValue);
// The soft and hard limits of open files. 0 or the errno value.
int GetOpenFilesLimit(uint64_t* soft, uint64_t* hard);
// Sets the soft limit of open files, the hard limit unchanged. 0 or the errno value.
int SetOpenFilesSoftLimit(uint64_t soft);
// This process's ID.
int32_t CurrentProcessID();
// Whether the process acts with root's rights (its effective user is 0).
bool RunsAsRoot();
// The process ID of this process's parent (1 once the parent has ended and the process was
// handed on).
int32_t ParentProcessID();
// The error value the last failed system call of this thread left (0 when none); ClearLastSystemError
// sets it to 0 before a call whose failure is told only this way.
int LastSystemError();
void ClearLastSystemError();
// Ends the process at once with the status, without running exit handlers or destructors.
[[noreturn]] void ExitProcessNow(int status);
